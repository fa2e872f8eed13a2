/*
 * Helpers of the program-level suites: a writable argument vector, a fresh
 * virtual world with a private settings folder, the settings file as a map
 * of keys to values, standard input from a text, and the checks that end
 * every run (both devices closed, the end message last).
 */
#ifndef QXMD_TESTS_DAEMON_TEST_MAIN_FIXTURE_H
#define QXMD_TESTS_DAEMON_TEST_MAIN_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/qxmd_main.h"
#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "tests/fixtures/settings_text.h"

namespace qxmd_main_test {

constexpr char kProgram[] = "qxmd-under-test";
constexpr char kSettingsName[] = "qxmd_set.txt";

/* A writable argument vector as the process gets it, argv[0] first. */
class Args {
 public:
  explicit Args(const std::vector<std::string>& options) {
    m_strings.push_back(kProgram);
    m_strings.insert(m_strings.end(), options.begin(), options.end());
    for (std::string& s : m_strings) m_argv.push_back(&s[0]);
    m_argv.push_back(nullptr);
  }
  int Count() const { return (int)m_argv.size() - 1; }
  char** Vector() { return m_argv.data(); }

 private:
  std::vector<std::string> m_strings;
  std::vector<char*> m_argv;
};

inline std::string EndMessage(int code) {
  return "QX7406/B for Android end (" + std::to_string(code) + ").";
}

inline bool Asked(uint32_t request) { return !VD_TraceOf(request).empty(); }

/* The twenty lines of a settings file with the given per-form accuracy
   levels and offsets; the other values are fixed non-zero numbers. */
inline std::string SettingsText(int hdst0, int hdst1, int ho0, int ho1) {
  return qxmd_test::SettingsFileText(
      {hdst0, ho0, ho0, ho0, 100, 100, 100, -7, -7, -7,    // form 0
       hdst1, ho1, ho1, ho1, 101, 101, 101, -8, -8, -8});  // form 1
}

/* A fresh world, a private settings folder and a capture of the log. */
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_consoleMode = 0;
    const char* base = getenv("TMPDIR");
    m_dir = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
            "/qxmd_main_XXXXXX";
    ASSERT_NE(mkdtemp(&m_dir[0]), nullptr);
    ASSERT_EQ(setenv("QXMD_SETTINGS_DIR", m_dir.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("QXMD_SETTINGS_DIR");
    remove(SettingsFile().c_str());
    remove(InputFile().c_str());
    rmdir(m_dir.c_str());
    g_consoleMode = 0;
  }

  int Run(const std::vector<std::string>& options) {
    Args args(options);
    return QXMD_Main(args.Count(), args.Vector());
  }

  std::string SettingsFile() const { return m_dir + "/" + kSettingsName; }
  std::string InputFile() const { return m_dir + "/input.txt"; }

  void WriteSettings(const std::string& text) const {
    FILE* fp = fopen(SettingsFile().c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
  }

  bool SettingsExist() const {
    return access(SettingsFile().c_str(), F_OK) == 0;
  }

  /* Keys to values of the settings file; empty when there is none. */
  std::map<std::string, long> ReadSettings() const {
    std::map<std::string, long> values;
    FILE* fp = fopen(SettingsFile().c_str(), "r");
    if (fp == nullptr) return values;
    char key[64];
    long value;
    while (fscanf(fp, "%63s = %ld", key, &value) == 2) values[key] = value;
    fclose(fp);
    return values;
  }

  /* Standard input reads the text from its start. */
  void SetInput(const std::string& text) const {
    FILE* fp = fopen(InputFile().c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
    ASSERT_NE(freopen(InputFile().c_str(), "r", stdin), nullptr);
  }

  /* The end of every path: both nodes closed, the end message last. */
  void ExpectEnd(int code) const {
    EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 0);
    EXPECT_EQ(VD_OpenCount(QXD_ACC_NODE), 0);
    EXPECT_EQ(g_magFd, -1);
    EXPECT_EQ(g_accFd, -1);
    EXPECT_EQ(g_accTimer, ACC_NO_TIMER);
    const std::vector<LogEntry> entries = m_log.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().m_prio, QXMD_PRIO_INFO);
    EXPECT_EQ(entries.back().m_text, EndMessage(code));
    EXPECT_EQ(m_log.Count(QXMD_PRIO_INFO, EndMessage(code)), 1);
  }

  /* Texts of the status lines of the cycle, in order. */
  std::vector<std::string> StatusLines() const {
    std::vector<std::string> lines;
    for (const std::string& t : m_log.Texts(QXMD_PRIO_INFO)) {
      if (t == "Suspended." || t == "Compass Opened." || t == "Compass Closed.")
        lines.push_back(t);
    }
    return lines;
  }

  VD_World m_world;
  LogCapture m_log;
  std::string m_dir;
};

}  // namespace qxmd_main_test

#endif /* QXMD_TESTS_DAEMON_TEST_MAIN_FIXTURE_H */
