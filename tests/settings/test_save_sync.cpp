/*
 * What a save syncs: the new file before it takes the settings file's
 * place, then the folder that holds the rename. The C library's fsync is
 * replaced in this program by one that records what it syncs and then
 * syncs it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
#include "tests/settings/settings_fixture.h"
#include "tests/settings/settings_log.h"

namespace {

/* One fsync: what the descriptor referred to. */
struct Synced {
  bool m_folder;
  ino_t m_inode;
  dev_t m_device;
};

std::vector<Synced> g_synced;

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) {
    g_synced.push_back({S_ISDIR(st.st_mode), st.st_ino, st.st_dev});
  }
  return (int)syscall(SYS_fsync, fd);
}

namespace {

TEST(SettingsSaveSync, SyncsTheNewFileAndThenItsFolder) {
  qxmd_test::TempDir dir;
  const std::string path = dir.File("set.txt");
  qxmd_test::WriteText(path, qxmd_test::kExampleText);
  qxmd_test::Log log;
  QX7406PRMS prms = qxmd_test::FilledRecord(0);
  qxmd_test::Apply(&prms, qxmd_test::kExampleValues);

  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    g_synced.clear();
    ASSERT_EQ(1, SaveParametersFile(&prms, path.c_str())) << log.Dump();
    struct stat file;
    struct stat folder;
    ASSERT_EQ(0, stat(path.c_str(), &file));
    ASSERT_EQ(0, stat(dir.m_path.c_str(), &folder));
    ASSERT_EQ(2u, g_synced.size());
    EXPECT_FALSE(g_synced[0].m_folder);
    EXPECT_EQ(file.st_ino, g_synced[0].m_inode);
    EXPECT_EQ(file.st_dev, g_synced[0].m_device);
    EXPECT_TRUE(g_synced[1].m_folder);
    EXPECT_EQ(folder.st_ino, g_synced[1].m_inode);
    EXPECT_EQ(folder.st_dev, g_synced[1].m_device);
  }
}

}  // namespace
