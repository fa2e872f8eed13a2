/*
 * Folders and whole files of the simulator (host/sim/sim_files.h).
 */
#include "host/sim/sim_files.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Creates folder paths, reads whole files and keeps a temporary folder for the lifetime of an
// object. A temporary folder's constructor sets either the path or the error, and its destructor
// takes an empty path to mean that there is nothing to remove.
bool SimMakeFolder(const std::string& dir, std::string* error) {
  std::string path;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') path = "/";
  while (std::getline(parts, part, '/')) {
    // Leading and doubled slashes give empty parts: "/a//b" makes "/a/" and then "/a/b/".
    if (part.empty()) continue;
    path += part + "/";
    // EEXIST also comes back for a plain file of that name, which is why the finished path is
    // checked with stat after the loop.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = dir + ": cannot create the folder (" + strerror(errno) + ")";
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + ": not a folder";
    return false;
  }
  return true;
}

bool SimIsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SimReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

SimTempFolder::SimTempFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  std::string pattern = base + "/qxmd-sim-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (mkdtemp(&pattern[0]) == nullptr) {
    m_error =
        base + ": cannot create a temporary folder (" + strerror(errno) + ")";
    return;
  }
  m_path = pattern;
}

SimTempFolder::~SimTempFolder() {
  if (m_path.empty()) return;
  /* The daemon leaves only files here: the settings file and, from a
     killed save, its temporary files. */
  if (DIR* d = opendir(m_path.c_str())) {
    while (const struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((m_path + "/" + name).c_str());
    }
    closedir(d);
  }
  // rmdir removes only an empty folder, hence the unlinking before it.
  rmdir(m_path.c_str());
}
