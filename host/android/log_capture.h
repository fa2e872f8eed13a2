/*
 * Test seam of the host log: while a LogCapture object lives, every message
 * (priority, tag, formatted text exactly as the caller formatted it, line
 * feeds included) is appended to it. Several captures may be active at once
 * (each sees every message). Optionally standard error is kept quiet while
 * any silencing capture is active. Thread-safe: messages may come from any
 * thread.
 */
#ifndef QXMD_HOST_LOG_CAPTURE_H
#define QXMD_HOST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

struct LogEntry {
  int m_prio;
  std::string m_tag;
  std::string m_text;
};

class LogCapture {
 public:
  explicit LogCapture(bool silence = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const; /* copy, in arrival order */
  std::vector<LogEntry> Take(); /* the entries so far, which are then gone */
  std::vector<std::string> Texts(int prio) const; /* texts of one priority */
  bool Contains(int prio, const std::string& text) const;     /* exact text */
  bool ContainsPart(int prio, const std::string& part) const; /* substring */
  int Count(int prio, const std::string& text) const; /* exact matches */
  void Clear();

  /* Called by the log for every message. */
  void Add(int prio, const char* tag, const char* text);

 private:
  bool m_silence;
  mutable std::mutex m_mutex;
  std::vector<LogEntry> m_entries;
};

#endif /* QXMD_HOST_LOG_CAPTURE_H */
