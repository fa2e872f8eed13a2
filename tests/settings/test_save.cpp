/*
 * Saves that go wrong: the previous settings file must survive byte for
 * byte and load, and no temporary file may stay behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "daemon/qx7406prms.h"
#include "device/qxd_log.h"
#include "settings/qxmd_settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/settings/settings_log.h"

namespace {

using qxmd_test::Apply;
using qxmd_test::Extract;
using qxmd_test::FilledRecord;
using qxmd_test::kExampleText;
using qxmd_test::kExampleValues;
using qxmd_test::Persisted;
using qxmd_test::ReadText;
using qxmd_test::TempDir;
using qxmd_test::WriteText;

/* Values of the save under test, all different from the file on disk. */
const Persisted kNewValues = {
    1, -7, 8,   -9, 100, -200, 300, 70000, -70000, 5,  // form 0
    2, 11, -12, 13, 400, -500, 600, -1,    2,      -3};

/* ---- a write that fails part-way --------------------------------------- */

/* What the child saw, as exit-status bits. */
constexpr int kSaved = 1; /* SaveParametersFile returned 1 */
constexpr int kReportedClose =
    2; /* "SaveParameters:227 fclose Error (File too large)." */
constexpr int kLoggedFailed = 4; /* "SaveParameters: failed." */
constexpr int kNoOtherLine = 8;  /* nothing else was logged */

/* Saves kNewValues to `path` in a child process whose files may not grow
   beyond `limit` bytes (the write then fails with EFBIG, as on a full disk),
   and returns the child's bits. */
int SaveWithFileSizeLimit(const std::string& path, rlim_t limit) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      _exit(64);
    }
    int bits = 0;
    {
      qxmd_test::Log log;
      QX7406PRMS prms = FilledRecord(0);
      Apply(&prms, kNewValues);
      if (SaveParametersFile(&prms, path.c_str()) == 1) bits |= kSaved;
      size_t known = 0;
      if (log.Count("SaveParameters:227 fclose Error (File too large).") == 1) {
        bits |= kReportedClose;
        ++known;
      }
      if (log.Count("SaveParameters: failed.") == 1) {
        bits |= kLoggedFailed;
        ++known;
      }
      if (log.Total() == known) bits |= kNoOtherLine;
    }
    _exit(bits);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

/* Size of the text of kNewValues. */
size_t NewTextSize() {
  TempDir scratch;
  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kNewValues);
  if (SaveParametersFile(&prms, scratch.File("set.txt").c_str()) != 1) {
    return 0;
  }
  return ReadText(scratch.File("set.txt")).size();
}

struct LimitCase {
  const char* m_name;
  long m_fromEnd; /* limit = size of the new text - m_fromEnd; -1: 0 bytes */
};

const LimitCase kLimits[] = {
    {"NothingFits", -1},
    {"HalfFits", 200},
    {"AllButTheLastByte", 1},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsSaveWriteFault : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SettingsSaveWriteFault, PreviousFileSurvivesByteForByte) {
  const LimitCase& c = GetParam();
  size_t size = NewTextSize();
  ASSERT_GT(size, 400u);
  rlim_t limit = c.m_fromEnd < 0 ? 0 : (rlim_t)(size - (size_t)c.m_fromEnd);

  TempDir dir;
  std::string path = dir.File("set.txt");
  WriteText(path, kExampleText);

  int bits = SaveWithFileSizeLimit(path, limit);
  EXPECT_EQ(kReportedClose | kLoggedFailed | kNoOtherLine, bits);
  EXPECT_EQ(kExampleText, ReadText(path));
  EXPECT_EQ(std::vector<std::string>{"set.txt"}, dir.Files());
  QX7406PRMS prms = FilledRecord(0);
  ASSERT_EQ(1, LoadParametersFile(&prms, path.c_str()));
  EXPECT_EQ(kExampleValues, Extract(prms));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSaveWriteFault,
                         ::testing::ValuesIn(kLimits), [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

TEST(SettingsSaveWriteFault, ALimitThatFitsTheTextReplacesTheFile) {
  /* The same child with room for exactly the new text: the limit itself is
     not what fails the saves above. */
  size_t size = NewTextSize();
  ASSERT_GT(size, 0u);
  TempDir dir;
  std::string path = dir.File("set.txt");
  WriteText(path, kExampleText);
  EXPECT_EQ(kSaved | kNoOtherLine, SaveWithFileSizeLimit(path, (rlim_t)size));
  QX7406PRMS prms = FilledRecord(0);
  ASSERT_EQ(1, LoadParametersFile(&prms, path.c_str()));
  EXPECT_EQ(kNewValues, Extract(prms));
  EXPECT_EQ(std::vector<std::string>{"set.txt"}, dir.Files());
}

/* ---- saves refused before or at the replacement ------------------------ */

TEST(SettingsSaveRefused, MissingFolderReportsTheOpenAlone) {
  TempDir dir;
  qxmd_test::Log log;
  QX7406PRMS prms = FilledRecord(0);
  EXPECT_EQ(0, SaveParametersFile(&prms, dir.File("absent/set.txt").c_str()));
  EXPECT_EQ(
      1u,
      log.Count("SaveParameters:208 fopen Error (No such file or directory)."))
      << log.Dump();
  EXPECT_EQ(1u, log.Total()) << log.Dump();
  EXPECT_TRUE(dir.Files().empty());
}

TEST(SettingsSaveRefused, FailedRenameRemovesTheTemporaryFile) {
  /* A folder where the settings file should be: the new file cannot take
     its place. */
  TempDir dir;
  std::string path = dir.File("set.txt");
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  qxmd_test::Log log;
  QX7406PRMS prms = FilledRecord(0);
  EXPECT_EQ(0, SaveParametersFile(&prms, path.c_str()));
  EXPECT_EQ(1u, log.Count("SaveParameters:230 rename Error (Is a directory)."))
      << log.Dump();
  EXPECT_EQ(1u, log.Count("SaveParameters: failed.")) << log.Dump();
  EXPECT_EQ(2u, log.Total()) << log.Dump();
  EXPECT_EQ(std::vector<std::string>{"set.txt"}, dir.Files());
  rmdir(path.c_str());
}

/* ---- leftovers of an interrupted save ---------------------------------- */

struct LeftoverCase {
  const char* m_name;
  bool m_symlink; /* the leftover is a link to another file */
};

const LeftoverCase kLeftovers[] = {
    {"TemporaryFile", false},
    {"LinkToAnotherFile", true},
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsSaveLeftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(SettingsSaveLeftover, SaveReplacesItAndNothingElse) {
  const LeftoverCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("set.txt");
  std::string other = dir.File("other.txt");
  WriteText(path, kExampleText);
  WriteText(other, "not the settings\n");
  if (c.m_symlink) {
    ASSERT_EQ(0, symlink(other.c_str(), (path + ".tmp").c_str()));
  } else {
    WriteText(path + ".tmp", "HSUC_HDST_FORM0 = 3\nHSUC_HO_F");
  }

  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kNewValues);
  ASSERT_EQ(1, SaveParametersFile(&prms, path.c_str()));
  QX7406PRMS loaded = FilledRecord(0);
  ASSERT_EQ(1, LoadParametersFile(&loaded, path.c_str()));
  EXPECT_EQ(kNewValues, Extract(loaded));
  EXPECT_EQ("not the settings\n", ReadText(other));
  EXPECT_EQ((std::vector<std::string>{"other.txt", "set.txt"}), dir.Files());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSaveLeftover,
                         ::testing::ValuesIn(kLeftovers), [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- the line writers on a stream that refuses every write -------------- */

struct WriterCase {
  const char* m_name;
  int16_t (*m_write)(FILE* fp);
  const char* m_message;
};

const int16_t kTriple16[3] = {1, 2, 3};
const int32_t kTriple32[3] = {1, 2, 3};

const WriterCase kWriters[] = {
    {"Int16", [](FILE* fp) { return SaveInt16(fp, "HSUC_HDST_FORM0", 3); },
     "SaveInt16: printf (HSUC_HDST_FORM0) error."},
    {"Int32", [](FILE* fp) { return SaveInt32(fp, "HSUC_HBASE_FORM1.z", -5); },
     "SaveInt32: printf (HSUC_HBASE_FORM1.z) error."},
    /* A triple stops at its first failing component. */
    {"Int16Triple",
     [](FILE* fp) { return SaveInt16Triple(fp, "HSUC_HO_FORM0", kTriple16); },
     "SaveInt16: printf (HSUC_HO_FORM0.x) error."},
    {"Int32Triple",
     [](FILE* fp) {
       return SaveInt32Triple(fp, "HSUC_HBASE_FORM0", kTriple32);
     },
     "SaveInt32: printf (HSUC_HBASE_FORM0.x) error."},
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(SettingsWriter, AFailedWriteIsReportedWithTheKey) {
  const WriterCase& c = GetParam();
  FILE* fp = fopen("/dev/full", "w");
  ASSERT_NE(nullptr, fp);
  setvbuf(fp, nullptr, _IONBF, 0); /* every line reaches the device at once */
  qxmd_test::Log log;
  EXPECT_EQ(0, c.m_write(fp));
  EXPECT_EQ(1u, log.Count(c.m_message)) << log.Dump();
  EXPECT_TRUE(log.Has(QXMD_PRIO_ERROR, c.m_message)) << log.Dump();
  EXPECT_EQ(1u, log.Total()) << log.Dump();
  fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsWriter, ::testing::ValuesIn(kWriters),
                         [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

}  // namespace
