/*
 * The atomic whole-file writer (tools/common/tool_file.h).
 */
#include "tools/common/tool_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxTries = 100; /* temporary names tried before giving up */

/* Creates a new temporary file beside path; returns its descriptor (-1 with
   errno on failure) and its name in *tmp. */
int CreateTemporary(const std::string& path, std::string* tmp) {
  static unsigned counter = 0;
  for (int i = 0; i < kMaxTries; i++) {
    *tmp = path + ".tmp." + std::to_string((long)getpid()) + "." +
           std::to_string(counter++);
    const int fd =
        open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

/* A device or a pipe the user named (/dev/null, /dev/stdout, a FIFO) is
   written into as it is: a rename over it would replace the node with a
   regular file. */
bool WriteInto(const std::string& path, const std::string& text,
               std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  bool ok = fd >= 0 && WriteAll(fd, text);
  int saved = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) *error = "cannot write " + path + ": " + strerror(saved);
  return ok;
}

}  // namespace

bool ToolWriteFileAtomic(const std::string& path, const std::string& text,
                         std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = "cannot write " + path + ": it is a folder";
      return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
      return WriteInto(path, text, error);
    if (!S_ISREG(st.st_mode)) {
      *error = "cannot write " + path + ": not a regular file";
      return false;
    }
  }
  std::string tmp;
  const int fd = CreateTemporary(path, &tmp);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *error = "cannot write " + path + ": " + strerror(saved);
  }
  return ok;
}
