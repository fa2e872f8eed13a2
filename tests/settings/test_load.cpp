/*
 * Loading and saving the settings file: the exact text, round trips, the
 * strict reader and its messages, the path choice and the file's mode.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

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
using qxmd_test::SettingsFileText;
using qxmd_test::TempDir;
using qxmd_test::WithPersisted;
using qxmd_test::WriteText;

constexpr Persisted kZero{};

/* The text of kExampleText with line `line` (0-based) replaced. */
std::string WithLine(const std::string& text, int line,
                     const std::string& repl) {
  size_t begin = 0;
  for (int i = 0; i < line; ++i) begin = text.find('\n', begin) + 1;
  size_t end = text.find('\n', begin);
  return text.substr(0, begin) + repl + text.substr(end);
}

/* The first `count` lines of `text`. */
std::string FirstLines(const std::string& text, int count) {
  size_t end = 0;
  for (int i = 0; i < count; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

/* ---- the exact text ---------------------------------------------------- */

TEST(SettingsText, SaveWritesTheExampleFileExactly) {
  TempDir dir;
  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kExampleValues);
  ASSERT_EQ(1, SaveParametersFile(&prms, dir.File("set.txt").c_str()));
  EXPECT_EQ(kExampleText, ReadText(dir.File("set.txt")));
}

TEST(SettingsText, BaseValuesAreWrittenWhole) {
  /* The 32-bit base values print the same on every target, whatever the
     width of long. */
  TempDir dir;
  QX7406PRMS prms = FilledRecord(0);
  prms.m_hsuc_hbase[0][0] = INT32_MIN;
  prms.m_hsuc_hbase[0][1] = INT32_MAX;
  prms.m_hsuc_hbase[1][2] = -70000;
  ASSERT_EQ(1, SaveParametersFile(&prms, dir.File("set.txt").c_str()));
  std::string text = ReadText(dir.File("set.txt"));
  EXPECT_NE(std::string::npos,
            text.find("\nHSUC_HBASE_FORM0.x = -2147483648\n"));
  EXPECT_NE(std::string::npos,
            text.find("\nHSUC_HBASE_FORM0.y = 2147483647\n"));
  EXPECT_NE(std::string::npos, text.find("\nHSUC_HBASE_FORM1.z = -70000\n"));
}

/* ---- round trips ------------------------------------------------------- */

struct RoundTripCase {
  const char* m_name;
  Persisted m_saved;  /* values put into the record before the save */
  Persisted m_loaded; /* values the load gives back */
};

const RoundTripCase kRoundTrips[] = {
    {"Example", kExampleValues, kExampleValues},
    {"BothFormsNegative",
     {2,     -1,     -32768,    32767,     -300,
      29999, -29999, -1,        -65536,    123456,  // form 0
      1,     32767,  -32768,    -2,        7,
      -8,    9,      INT32_MIN, INT32_MAX, -40000},  // form 1
     {2,     -1,     -32768,    32767,     -300,
      29999, -29999, -1,        -65536,    123456,  // form 0
      1,     32767,  -32768,    -2,        7,
      -8,    9,      INT32_MIN, INT32_MAX, -40000}},  // form 1
    /* The level is kept in 32 bits but written as its low 16 bits,
       sign-extended. */
    {"LevelCutTo16Bits",
     {0x12345, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // form 0
      0x18000, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // form 1
     {0x2345, 0, 0, 0, 0, 0, 0, 0, 0, 0,    // form 0
      -32768, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // form 1
    {"NegativeLevelCutTo16Bits",
     {-65537, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // form 0
      65535,  0, 0, 0, 0, 0, 0, 0, 0, 0},  // form 1
     {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // form 0
      -1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},     // form 1
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SettingsRoundTrip, SavedFileLoadsBackTheSameValues) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("set.txt");
  QX7406PRMS saved = FilledRecord(0x5a);
  Apply(&saved, c.m_saved);
  ASSERT_EQ(1, SaveParametersFile(&saved, path.c_str()));

  /* Everything outside the twenty values stays as it was. */
  QX7406PRMS loaded = FilledRecord(0xa5);
  QX7406PRMS expected = WithPersisted(loaded, c.m_loaded);
  ASSERT_EQ(1, LoadParametersFile(&loaded, path.c_str()));
  EXPECT_EQ(c.m_loaded, Extract(loaded));
  EXPECT_EQ(0, memcmp(&expected, &loaded, sizeof loaded));
  EXPECT_EQ(std::vector<std::string>{"set.txt"}, dir.Files());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRoundTrip,
                         ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- loads that succeed ------------------------------------------------ */

struct GoodLoadCase {
  const char* m_name;
  std::string m_text;
  Persisted m_values;
};

std::vector<GoodLoadCase> GoodLoads() {
  Persisted wide = kExampleValues;
  wide[1] = 70000;  /* 0x11170: low 16 bits 4464 */
  wide[2] = -32769; /* low 16 bits 32767 */
  wide[4] = 65536;  /* low 16 bits 0 */
  wide[7] = 70000;  /* base values are stored whole */
  wide[8] = INT32_MIN;
  wide[10] = 65535; /* the level: low 16 bits, sign-extended: -1 */
  Persisted wideStored = wide;
  wideStored[1] = 4464;
  wideStored[2] = 32767;
  wideStored[4] = 0;
  wideStored[10] = -1;

  std::string spaced = kExampleText;
  /* From the last line up, so that the line numbers still hold. */
  spaced = WithLine(spaced, 19, "\tHSUC_HBASE_FORM1.z\t=\t0   ");
  spaced = WithLine(spaced, 4, "HFLUCV_HREF_FORM0.x =\n312");
  spaced = WithLine(spaced, 0, "  HSUC_HDST_FORM0\n\n=\t\t 3");

  std::string noFinalLineFeed = kExampleText;
  noFinalLineFeed.pop_back();

  return {
      {"ExampleFile", kExampleText, kExampleValues},
      {"ExtraLinesAfterTheTwentieth",
       std::string(kExampleText) + "HSUC_HDST_FORM0 = 1\ngarbage\n\x01\x02",
       kExampleValues},
      {"FreeWhiteSpaceAndLineFeeds", spaced, kExampleValues},
      {"NoFinalLineFeed", noFinalLineFeed, kExampleValues},
      {"ValuesBeyond16Bits", SettingsFileText(wide), wideStored},
      {"SignedAndPaddedNumbers",
       WithLine(WithLine(kExampleText, 1, "HSUC_HO_FORM0.x = +12"), 2,
                "HSUC_HO_FORM0.y = -0040"),
       kExampleValues},
  };
}

void PrintTo(const GoodLoadCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsGoodLoad : public ::testing::TestWithParam<GoodLoadCase> {};

TEST_P(SettingsGoodLoad, LoadsTheTwentyValues) {
  const GoodLoadCase& c = GetParam();
  TempDir dir;
  WriteText(dir.File("set.txt"), c.m_text);
  qxmd_test::Log log;
  QX7406PRMS prms = FilledRecord(0x77);
  QX7406PRMS expected = WithPersisted(prms, c.m_values);
  ASSERT_EQ(1, LoadParametersFile(&prms, dir.File("set.txt").c_str()));
  EXPECT_EQ(c.m_values, Extract(prms));
  EXPECT_EQ(0, memcmp(&expected, &prms, sizeof prms));
  EXPECT_EQ(0u, log.Total());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsGoodLoad,
                         ::testing::ValuesIn(GoodLoads()),
                         [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- loads that fail --------------------------------------------------- */

/* What stands where the settings file should be. */
enum Entry {
  kNoEntry, /* nothing */
  kText,    /* a regular file with m_text */
  kFifo,    /* a FIFO that nobody writes to */
  kFolder,  /* a folder */
  kDevice,  /* a link to /dev/null */
};

struct BadLoadCase {
  const char* m_name;
  Entry m_entry;
  std::string m_text;
  const char* m_message; /* the one message of the failing step */
  bool m_failedLine;     /* "LoadParameters: failed." follows */
};

std::vector<BadLoadCase> BadLoads() {
  std::string swapped =
      WithLine(WithLine(kExampleText, 1, "HSUC_HO_FORM0.y = -40"), 2,
               "HSUC_HO_FORM0.x = 12");
  std::string swappedForms =
      WithLine(WithLine(kExampleText, 0, "HSUC_HDST_FORM1 = 0"), 10,
               "HSUC_HDST_FORM0 = 3");
  return {
      {"NoFile", kNoEntry, "",
       "LoadParameters:43 fopen Error (No such file or directory).", false},
      {"EmptyFile", kText, "", "LoadInt: scanf error.", true},
      {"OnlyWhiteSpace", kText, " \n\n\t\n", "LoadInt: scanf error.", true},
      {"EndsInForm0", kText, FirstLines(kExampleText, 7),
       "LoadInt: scanf error.", true},
      {"EndsInForm1", kText, FirstLines(kExampleText, 19),
       "LoadInt: scanf error.", true},
      {"EndsAfterAKey", kText,
       FirstLines(kExampleText, 3) + "HSUC_HO_FORM0.z =",
       "LoadInt: scanf error.", true},
      {"SwappedLines", kText, swapped,
       "LoadInt: strncmp (HSUC_HO_FORM0.x) error.", true},
      {"SwappedForms", kText, swappedForms,
       "LoadInt: strncmp (HSUC_HDST_FORM0) error.", true},
      {"KeyAgainstEquals", kText,
       WithLine(kExampleText, 0, "HSUC_HDST_FORM0=3"), "LoadInt: scanf error.",
       true},
      {"KeyAgainstEqualsSpacedValue", kText,
       WithLine(kExampleText, 0, "HSUC_HDST_FORM0= 3"), "LoadInt: scanf error.",
       true},
      {"NoEquals", kText, WithLine(kExampleText, 0, "HSUC_HDST_FORM0 3"),
       "LoadInt: scanf error.", true},
      {"ValueNotANumber", kText,
       WithLine(kExampleText, 5, "HFLUCV_HREF_FORM0.y = x"),
       "LoadInt: scanf error.", true},
      /* The keys compare exactly: neither a longer nor a shorter key. */
      {"KeyLonger", kText, WithLine(kExampleText, 11, "HSUC_HO_FORM1.xx = 0"),
       "LoadInt: strncmp (HSUC_HO_FORM1.x) error.", true},
      {"KeyShorter", kText, WithLine(kExampleText, 11, "HSUC_HO_FORM1. = 0"),
       "LoadInt: strncmp (HSUC_HO_FORM1.x) error.", true},
      {"KeyOtherCase", kText,
       WithLine(kExampleText, 7, "hsuc_hbase_form0.x = 0"),
       "LoadInt: strncmp (HSUC_HBASE_FORM0.x) error.", true},
      {"KeyOf100Characters", kText,
       WithLine(kExampleText, 0, std::string(100, 'K') + " = 3"),
       "LoadInt: scanf error.", true},
      /* Only a regular file is read; anything else fails at once, without
         waiting for a writer of a FIFO. */
      {"Fifo", kFifo, "", "LoadParameters:43 fopen Error (Not a regular file).",
       false},
      {"Folder", kFolder, "",
       "LoadParameters:43 fopen Error (Not a regular file).", false},
      {"Device", kDevice, "",
       "LoadParameters:43 fopen Error (Not a regular file).", false},
  };
}

void PrintTo(const BadLoadCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsBadLoad : public ::testing::TestWithParam<BadLoadCase> {};

TEST_P(SettingsBadLoad, FailsWithItsMessageAndClearsToZero) {
  const BadLoadCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("set.txt");
  switch (c.m_entry) {
    case kNoEntry:
      break;
    case kText:
      WriteText(path, c.m_text);
      break;
    case kFifo:
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
      break;
    case kFolder:
      ASSERT_EQ(0, mkdir(path.c_str(), 0700));
      break;
    case kDevice:
      ASSERT_EQ(0, symlink("/dev/null", path.c_str()));
      break;
  }
  qxmd_test::Log log;
  QX7406PRMS prms = FilledRecord(0x33);
  Apply(&prms, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  // form 0
                11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  {
    /* A load that waits for a FIFO's writer gets one after a while, so
       that such a fault fails the test instead of hanging it. */
    qxmd_test::FifoWriterAfter rescue(c.m_entry == kFifo ? path : "");
    EXPECT_EQ(0, LoadParametersFile(&prms, path.c_str()));
  }
  if (c.m_entry == kFolder) {
    rmdir(path.c_str());
  }
  EXPECT_EQ(1u, log.Count(c.m_message)) << log.Dump();
  EXPECT_TRUE(log.Has(QXMD_PRIO_ERROR, c.m_message)) << log.Dump();
  EXPECT_EQ(c.m_failedLine ? 1u : 0u, log.Count("LoadParameters: failed."))
      << log.Dump();
  EXPECT_EQ(c.m_failedLine ? 2u : 1u, log.Total()) << log.Dump();

  /* What the callers do next: every persisted value of both forms is 0,
     nothing else changes. */
  QX7406PRMS before;
  memcpy(&before, &prms, sizeof before);
  ClearPersistedParameters(&prms);
  EXPECT_EQ(kZero, Extract(prms));
  QX7406PRMS expected = WithPersisted(before, kZero);
  EXPECT_EQ(0, memcmp(&expected, &prms, sizeof prms));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsBadLoad,
                         ::testing::ValuesIn(BadLoads()), [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

TEST(SettingsPartialLoad, ValuesBeforeTheFailureStayAndLaterLevelsBecomeZero) {
  /* A load that fails in form 0's base value keeps what it read, leaves
     form 1's fields as they were except its level, which becomes 0. */
  TempDir dir;
  std::string path = dir.File("set.txt");
  WriteText(path, WithLine(kExampleText, 8, "HSUC_HBASE_FORM0.q = 0"));
  const Persisted before = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  // form 0
                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, before);
  qxmd_test::Log log;
  ASSERT_EQ(0, LoadParametersFile(&prms, path.c_str()));
  EXPECT_EQ(1u, log.Count("LoadInt: strncmp (HSUC_HBASE_FORM0.y) error."))
      << log.Dump();
  /* Form 0's level, offset, reference and first base component were read;
     the failing component and the rest keep their values. */
  const Persisted after = {3, 12, -40, 87, 312, -95, 540, 0,  9,  10,  // form 0
                           0, 12, 13,  14, 15,  16,  17,  18, 19, 20};
  EXPECT_EQ(after, Extract(prms));
}

/* ---- the path ---------------------------------------------------------- */

/* Sets or removes QXMD_SETTINGS_DIR for one test. */
struct SettingsDirVariable {
  explicit SettingsDirVariable(const char* value) {
    if (value != nullptr) {
      setenv("QXMD_SETTINGS_DIR", value, 1);
    } else {
      unsetenv("QXMD_SETTINGS_DIR");
    }
  }
  ~SettingsDirVariable() { unsetenv("QXMD_SETTINGS_DIR"); }
};

TEST(SettingsPathChoice, BuildSettingUnlessAFolderIsChosen) {
  {
    SettingsDirVariable unset(nullptr);
    EXPECT_STREQ(QXMD_SETTINGS_PATH, SettingsPath());
  }
  {
    SettingsDirVariable empty("");
    EXPECT_STREQ(QXMD_SETTINGS_PATH, SettingsPath());
  }
  {
    SettingsDirVariable chosen("/tmp/some folder");
    EXPECT_STREQ("/tmp/some folder/qxmd_set.txt", SettingsPath());
  }
  {
    /* A folder that does not fit gives a path no open accepts, never the
       default file. */
    std::string longDir(5000, 'd');
    SettingsDirVariable tooLong(longDir.c_str());
    EXPECT_STREQ("", SettingsPath());
  }
}

TEST(SettingsPathChoice, LoadAndSaveUseTheChosenFolder) {
  TempDir dir;
  SettingsDirVariable chosen(dir.m_path.c_str());
  QX7406PRMS prms = FilledRecord(0);
  Apply(&prms, kExampleValues);
  ASSERT_EQ(1, SaveParameters(&prms));
  EXPECT_EQ(kExampleText, ReadText(dir.File("qxmd_set.txt")));
  QX7406PRMS loaded = FilledRecord(0);
  ASSERT_EQ(1, LoadParameters(&loaded));
  EXPECT_EQ(kExampleValues, Extract(loaded));
}

TEST(SettingsPathChoice, AFolderTooLongFailsBothWays) {
  std::string longDir(5000, 'd');
  SettingsDirVariable tooLong(longDir.c_str());
  qxmd_test::Log log;
  QX7406PRMS prms = FilledRecord(0);
  EXPECT_EQ(0, SaveParameters(&prms));
  EXPECT_EQ(0, LoadParameters(&prms));
  EXPECT_EQ(
      1u,
      log.Count("SaveParameters:208 fopen Error (No such file or directory)."))
      << log.Dump();
  EXPECT_EQ(
      1u,
      log.Count("LoadParameters:43 fopen Error (No such file or directory)."))
      << log.Dump();
}

/* ---- the file's mode ----------------------------------------------------- */

struct ModeCase {
  const char* m_name;
  mode_t m_umask;  /* the process's umask during the save */
  bool m_existing; /* a settings file with mode 0644 is there */
};

const ModeCase kModes[] = {
    {"NewFileUsualUmask", 022, false},
    {"NewFileNoUmask", 0, false},
    {"NewFileStrictUmask", 0277, false},
    {"ReplacesAReadableFile", 022, true},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.m_name; }

class SettingsMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SettingsMode, FileIsReadableAndWritableByItsOwnerOnly) {
  const ModeCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("set.txt");
  if (c.m_existing) {
    WriteText(path, kExampleText);
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
  }
  QX7406PRMS prms = FilledRecord(0);
  mode_t old = umask(c.m_umask);
  int16_t result = SaveParametersFile(&prms, path.c_str());
  umask(old);
  ASSERT_EQ(1, result);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsMode, ::testing::ValuesIn(kModes),
                         [](const auto& info) {
                           return std::string(info.param.m_name);
                         });

}  // namespace
