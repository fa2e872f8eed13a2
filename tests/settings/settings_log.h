/*
 * The settings tests' view of the log: every message of the daemon while the
 * object lives (standard error kept quiet), counted by exact text.
 */
#ifndef QXMD_TESTS_SETTINGS_LOG_H
#define QXMD_TESTS_SETTINGS_LOG_H

#include <stddef.h>

#include <string>

#include "device/qxd_log.h"
#include "host/android/log_capture.h"

namespace qxmd_test {

struct Log {
  LogCapture m_capture{true};

  /* Messages with exactly this text, any priority. */
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const LogEntry& e : m_capture.Entries()) n += e.m_text == text;
    return n;
  }
  /* A message with this text, priority and the daemon's tag. */
  bool Has(int prio, const std::string& text) const {
    for (const LogEntry& e : m_capture.Entries()) {
      if (e.m_prio == prio && e.m_tag == QXMD_LOG_TAG && e.m_text == text)
        return true;
    }
    return false;
  }
  size_t Total() const { return m_capture.Entries().size(); }
  std::string Dump() const {
    std::string all = "log:\n";
    for (const LogEntry& e : m_capture.Entries()) {
      all += "  " + std::to_string(e.m_prio) + " " + e.m_text + "\n";
    }
    return all;
  }
};

}  // namespace qxmd_test

#endif /* QXMD_TESTS_SETTINGS_LOG_H */
