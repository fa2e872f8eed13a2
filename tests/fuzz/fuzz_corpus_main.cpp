/*
 * Runs a fuzz target's LLVMFuzzerTestOneInput over every file of the given
 * folders (or the given files), one input per file, in name order: the
 * committed corpus as a plain regression test in every build. A target
 * reports a broken rule by aborting. Fails when no input was found, so that
 * a wrong folder cannot pass silently.
 */
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> Inputs(const std::string& arg) {
  struct stat st;
  if (stat(arg.c_str(), &st) != 0) {
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {arg};
  }
  std::vector<std::string> files;
  DIR* dir = opendir(arg.c_str());
  if (dir == nullptr) {
    return files;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string path = arg + "/" + entry->d_name;
    if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& path : Inputs(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      /* An exactly sized copy, so that a read past the input shows under
         AddressSanitizer. */
      std::vector<uint8_t> input(bytes.begin(), bytes.end());
      printf("%s (%zu bytes)\n", path.c_str(), input.size());
      fflush(stdout);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      any = true;
    }
  }
  if (!any) {
    fprintf(stderr, "no input found\n");
    return 1;
  }
  return 0;
}
