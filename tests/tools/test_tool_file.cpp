// The tools' whole-file writer: a regular file is replaced through a
// temporary file and a rename; a device or a pipe the user names is written
// into and stays what it is; a folder is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tools/common/tool_file.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::TempDir;

TEST(ToolWriteFileAtomic, ReplacesARegularFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.Path("out.txt");
  std::string error;
  ASSERT_TRUE(ToolWriteFileAtomic(path, "old\n", &error)) << error;
  ASSERT_TRUE(ToolWriteFileAtomic(path, "new\n", &error)) << error;
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(system(("test \"$(ls -A '" + dir.dir + "')\" = out.txt").c_str()),
            0);
}

TEST(ToolWriteFileAtomic, WritesIntoADeviceWithoutReplacingIt) {
  // A null device of the test's own (1, 3 as /dev/null), so that a writer
  // that renamed over it would not replace the machine's.
  TempDir dir;
  const std::string node = dir.Path("null");
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here (not root)";
  std::string error;
  ASSERT_TRUE(ToolWriteFileAtomic(node, "text\n", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(ToolWriteFileAtomic, WritesIntoAFifoForItsReader) {
  TempDir dir;
  const std::string fifo = dir.Path("pipe");
  const std::string copy = dir.Path("copy");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    execl("/bin/sh", "sh", "-c",
          ("cat '" + fifo + "' > '" + copy + "'").c_str(), (char*)nullptr);
    _exit(127);
  }
  std::string error;
  EXPECT_TRUE(ToolWriteFileAtomic(fifo, "through the pipe\n", &error)) << error;
  struct stat st;
  const bool stillFifo = stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (!stillFifo) kill(reader, SIGKILL); /* it would wait for ever */
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(stillFifo);
  EXPECT_EQ(ReadFile(copy), "through the pipe\n");
}

TEST(ToolWriteFileAtomic, RefusesAFolderNamingOnlyTheTarget) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(ToolWriteFileAtomic(dir.dir, "x", &error));
  EXPECT_EQ(error, "cannot write " + dir.dir + ": it is a folder");
  const std::string missing = dir.dir + "/no/such/folder/out.txt";
  EXPECT_FALSE(ToolWriteFileAtomic(missing, "x", &error));
  EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
  EXPECT_EQ(error.rfind("cannot write " + missing + ": ", 0), 0u) << error;
}

}  // namespace
