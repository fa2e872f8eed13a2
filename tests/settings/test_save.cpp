/*
 * Saves that go wrong: the previous settings file must survive byte for
 * byte and load, and no temporary file may stay behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "device/qxd_log.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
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

/* ---- leftovers of interrupted saves ----------------------------------- */

/* One entry in the settings folder before a save. */
enum LeftoverKind {
  kPlainFile,   /* a regular file that nobody has open */
  kLockedFile,  /* a regular file whose lock another save holds */
  kLinkToOther, /* a symbolic link to other.txt */
  kFifo,        /* a FIFO that nobody writes to */
};

struct LeftoverCase {
  const char* m_name;
  const char* m_entry; /* its name in the folder */
  LeftoverKind m_kind;
  bool m_removed; /* the save removes it */
};

const LeftoverCase kLeftovers[] = {
    /* What a killed save leaves: its own temporary file, unlocked. */
    {"KilledSavesFile", "set.txt.tmp-a1B2c3", kPlainFile, true},
    /* The file of a save that is running now. */
    {"LiveSavesFile", "set.txt.tmp-a1B2c3", kLockedFile, false},
    /* Files that no save of this settings file creates. */
    {"FixedTmpName", "set.txt.tmp", kPlainFile, false},
    {"FiveCharacters", "set.txt.tmp-a1B2c", kPlainFile, false},
    {"SevenCharacters", "set.txt.tmp-a1B2c3d", kPlainFile, false},
    {"OtherPunctuation", "set.txt.tmp-a1B.c3", kPlainFile, false},
    {"OtherSettingsFile", "old.txt.tmp-a1B2c3", kPlainFile, false},
    {"Link", "set.txt.tmp-a1B2c3", kLinkToOther, false},
    {"Fifo", "set.txt.tmp-a1B2c3", kFifo, false},
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsSaveLeftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(SettingsSaveLeftover, SaveRemovesOnlyUnlockedFilesOfItsOwnSaves) {
  const LeftoverCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("set.txt");
  std::string other = dir.File("other.txt");
  std::string entry = dir.File(c.m_entry);
  WriteText(path, kExampleText);
  WriteText(other, "not the settings\n");
  int lockFd = -1;
  switch (c.m_kind) {
    case kPlainFile:
    case kLockedFile:
      WriteText(entry, "HSUC_HDST_FORM0 = 3\nHSUC_HO_F");
      if (c.m_kind == kLockedFile) {
        lockFd = open(entry.c_str(), O_RDONLY);
        ASSERT_GE(lockFd, 0);
        ASSERT_EQ(0, flock(lockFd, LOCK_EX));
      }
      break;
    case kLinkToOther:
      ASSERT_EQ(0, symlink(other.c_str(), entry.c_str()));
      break;
    case kFifo:
      ASSERT_EQ(0, mkfifo(entry.c_str(), 0600));
      break;
  }

  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kNewValues);
  ASSERT_EQ(1, SaveParametersFile(&prms, path.c_str()));
  if (lockFd >= 0) close(lockFd);
  QX7406PRMS loaded = FilledRecord(0);
  ASSERT_EQ(1, LoadParametersFile(&loaded, path.c_str()));
  EXPECT_EQ(kNewValues, Extract(loaded));
  EXPECT_EQ("not the settings\n", ReadText(other));
  std::vector<std::string> expected = {"other.txt", "set.txt"};
  if (!c.m_removed) {
    expected.push_back(c.m_entry);
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(expected, dir.Files());
  if (c.m_kind == kPlainFile && !c.m_removed) {
    EXPECT_EQ("HSUC_HDST_FORM0 = 3\nHSUC_HO_F", ReadText(entry));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSaveLeftover,
                         ::testing::ValuesIn(kLeftovers), [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- savers that run at once and are killed ---------------------------- */

/* Values of a second saver. */
const Persisted kOtherValues = {
    3, 70,  -80, 90,  -100, 200, -300, 1, 2, 3,  // form 0
    0, -11, 12,  -13, -400, 500, -600, 9, 8, 7};

/* Counters shared with the saving children. */
struct SaveCounts {
  std::atomic<long> m_saved[2]; /* per saver slot */
  std::atomic<long> m_failed;
};

/* A child that saves `values` to `path` again and again until it is
   killed, counting its saves in slot `slot` of `counts`. */
pid_t StartSaver(const std::string& path, const Persisted& values,
                 SaveCounts* counts, int slot) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    qxmd_test::Log quiet;
    QX7406PRMS prms = FilledRecord(0);
    Apply(&prms, values);
    for (;;) {
      if (SaveParametersFile(&prms, path.c_str()) == 1) {
        counts->m_saved[slot].fetch_add(1);
      } else {
        counts->m_failed.fetch_add(1);
      }
    }
  }
  return pid;
}

/* The saving children: each one still running is killed when the object
   goes, however the test ends. A pid that is not a child's (0, or -1 from
   a failed fork) is never signalled. */
struct Savers {
  std::vector<pid_t> m_pids;
  ~Savers() {
    for (pid_t& pid : m_pids) Stop(&pid);
  }
  static void Stop(pid_t* pid) {
    if (*pid > 0) {
      ::kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    }
    *pid = 0;
  }
};

struct RaceCase {
  const char* m_name;
  int m_savers; /* children saving at once */
  int m_kills;  /* times a saver is killed at a random moment */
};

const RaceCase kRaces[] = {
    {"OneSaverKilledDuringItsSaves", 1, 300},
    {"TwoSaversOfOneFile", 2, 300},
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsSaveRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(SettingsSaveRace, TheFileIsAlwaysCompleteAndLoads) {
  const RaceCase& c = GetParam();
  /* The race is one of names and locks, not of the disk: a folder in
     memory, where a sync costs nothing, gives thousands of saves in a
     second (on a disk each save's two syncs take milliseconds). */
  TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
  std::string path = dir.File("set.txt");
  std::string unrelated = dir.File("set.txt.tmp"); /* not a save's file */
  WriteText(path, kExampleText);
  WriteText(unrelated, "someone else's\n");

  void* shared = mmap(nullptr, sizeof(SaveCounts), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  SaveCounts* counts = new (shared) SaveCounts{};
  const Persisted* kValues[2] = {&kNewValues, &kOtherValues};
  Savers children;
  std::vector<pid_t>& savers = children.m_pids;
  for (int i = 0; i < c.m_savers; ++i) {
    savers.push_back(StartSaver(path, *kValues[i], counts, i));
    ASSERT_GT(savers.back(), 0);
  }

  /* While the savers run the file is loaded over and over: every load must
     find one complete file. A saver is killed at a random moment once it
     has saved at least once since its start (so that the rounds do not
     depend on the machine's speed), and started again. */
  std::mt19937 random(16);
  long loads = 0;
  long badLoads = 0;
  qxmd_test::Log log;
  for (int kill = 0; kill < c.m_kills; ++kill) {
    size_t victim = random() % savers.size();
    const long started = counts->m_saved[victim].load();
    for (int i = 0; i < 20 || counts->m_saved[victim].load() == started; ++i) {
      QX7406PRMS prms = FilledRecord(0);
      ++loads;
      Persisted got{};
      if (LoadParametersFile(&prms, path.c_str()) == 1) got = Extract(prms);
      badLoads +=
          got != kExampleValues && got != kNewValues && got != kOtherValues;
    }
    usleep((useconds_t)(random() % 2000));
    Savers::Stop(&savers[victim]);
    savers[victim] = StartSaver(path, *kValues[victim], counts, (int)victim);
    ASSERT_GT(savers[victim], 0);
  }
  for (pid_t& pid : savers) Savers::Stop(&pid);
  const long saves = counts->m_saved[0].load() + counts->m_saved[1].load();
  EXPECT_EQ(0, badLoads) << "of " << loads << " loads";
  EXPECT_EQ(0, counts->m_failed.load()) << log.Dump();
  EXPECT_GE(saves, c.m_kills);
  RecordProperty("saves", std::to_string(saves));
  RecordProperty("loads", std::to_string(loads));
  munmap(shared, sizeof(SaveCounts));

  /* The killed saves' files go with the next save; nothing else does. */
  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kNewValues);
  ASSERT_EQ(1, SaveParametersFile(&prms, path.c_str()));
  EXPECT_EQ((std::vector<std::string>{"set.txt", "set.txt.tmp"}), dir.Files());
  EXPECT_EQ("someone else's\n", ReadText(unrelated));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSaveRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) {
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
