/*
 * The library's messages while a host tool runs the daemon's steps. On the
 * host they would go to standard error among the tool's own messages
 * (debug lines of the orientation solver on the first rows of every
 * uncalibrated replay, the settings loader's reports); a tool keeps them
 * off its output unless asked (-v) and says in its own words what went
 * wrong, naming the file and the line.
 */
#ifndef QXMD_TOOL_LIBRARY_LOG_H
#define QXMD_TOOL_LIBRARY_LOG_H

#include <string>

class ToolLibraryLog {
 public:
  /* verbose: the messages stay on their routes (the log, standard error in
     console mode); otherwise they are dropped. */
  explicit ToolLibraryLog(bool verbose);
  ~ToolLibraryLog();
  ToolLibraryLog(const ToolLibraryLog&) = delete;
  ToolLibraryLog& operator=(const ToolLibraryLog&) = delete;

  /* The reason the last error message gave ("<step>:<n> <call> Error
     (<reason>)."), "" when there is none or the messages are shown. */
  std::string LastReason() const;

  /* Why the settings file at path does not load, for "<tool>: settings not
     loaded from ...": "<path>: cannot be opened (<reason>)", "<path>:<line>:
     '<text>' is not '<key> = <whole number>'", "<path>:<line>: '<text>' ends
     in '<rest>' where '<key> = <whole number>' should come" (a value read in
     part, "1.5") or "<path>: ends after line <n>, before <key>"; "" when it
     loads. It runs the loader and then its
     item reads (LoadInt) on the file, the messages held back either way. */
  std::string SettingsProblem(const char* path);

 private:
  static void Take(void* self, int priority, const char* text);
  bool m_verbose;
  std::string m_lastError;
};

#endif /* QXMD_TOOL_LIBRARY_LOG_H */
