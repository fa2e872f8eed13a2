/*
 * Shared by the simulator's test files: a private temporary folder, and the
 * built program run with arguments (through the emulator when cross-built).
 */
#ifndef QXMD_TESTS_HOST_SIM_TEST_SUPPORT_H
#define QXMD_TESTS_HOST_SIM_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

/* A private folder under the system's temporary folder. */
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qxmd-sim-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!m_path.empty()) {
      std::string cmd = "rm -rf '" + m_path + "'";
      if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", m_path.c_str());
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

#ifdef QXMD_SIM_EXE
/* Runs the program exe (default qxmd-sim) with the arguments (a shell word
   list); standard output and error together in *out; the exit status, -1
   if it did not exit. */
inline int RunSimProgram(const std::string& args, std::string* out,
                         const char* exe = QXMD_SIM_EXE) {
  std::string cmd =
      std::string(QXMD_SIM_EXE_RUNNER) + " '" + exe + "' " + args + " 2>&1";
  out->clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

#endif /* QXMD_TESTS_HOST_SIM_TEST_SUPPORT_H */
