/*
 * The library's messages kept off a host tool's output
 * (tools/common/tool_library_log.h).
 */
#include "tools/common/tool_library_log.h"

#include <stdio.h>
#include <string.h>

#include "device/qxd_log.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
#include "tools/common/tool_text.h"

ToolLibraryLog::ToolLibraryLog(bool verbose) : m_verbose(verbose) {
  if (!m_verbose) QXMD_SetMessageHook(&ToolLibraryLog::Take, this);
}

ToolLibraryLog::~ToolLibraryLog() { QXMD_SetMessageHook(nullptr, nullptr); }

void ToolLibraryLog::Take(void* self, int priority, const char* text) {
  ToolLibraryLog* log = static_cast<ToolLibraryLog*>(self);
  if (priority >= QXMD_PRIO_ERROR) log->m_lastError = text;
}

std::string ToolLibraryLog::LastReason() const {
  const size_t open = m_lastError.rfind(" Error (");
  if (open == std::string::npos) return "";
  std::string reason = m_lastError.substr(open + 8);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ')'))
    reason.pop_back();
  return reason;
}

namespace {

/* The line of the file at offset (1 for the first), its text and the
   offset's column in it (0 for the first). */
void LineAt(const std::string& file, size_t offset, int* line,
            std::string* text, size_t* column) {
  *line = 1;
  size_t start = 0;
  for (size_t i = 0; i < offset && i < file.size(); i++) {
    if (file[i] == '\n') {
      ++*line;
      start = i + 1;
    }
  }
  const size_t end = file.find('\n', start);
  *text = file.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  *column = offset - start;
}

}  // namespace

std::string ToolLibraryLog::SettingsProblem(const char* path) {
  QXMD_SetMessageHook(&ToolLibraryLog::Take, this);
  m_lastError.clear();
  QX7406PRMS prms;
  InitQX7406PRMSDefaults(&prms);
  std::string problem;
  const bool loads = LoadParametersFile(&prms, path) != 0;
  /* "LoadParameters:43 fopen Error (<reason>)." */
  if (!loads && m_lastError.find(" fopen Error (") != std::string::npos) {
    problem =
        ToolFormat("%s: cannot be opened (%s)", path, LastReason().c_str());
  } else if (!loads) {
    /* The loader's own item reads, one after the other, until one fails. */
    FILE* fp = fopen(path, "r");
    std::string text;
    for (int c; fp != nullptr && (c = getc(fp)) != EOF;) text += (char)c;
    if (fp != nullptr) rewind(fp);
    for (int item = 0; fp != nullptr && item < QXMD_SETTINGS_ITEMS; item++) {
      char key[QXMD_SETTINGS_KEY_LEN];
      SettingsItemKey(item, key);
      size_t at = (size_t)ftell(fp);
      int32_t value = 0;
      if (LoadInt(fp, key, &value)) continue;
      while (at < text.size() && strchr(" \t\r\n\v\f", text[at]) != nullptr)
        at++;
      int line = 0;
      std::string bad;
      size_t column = 0;
      LineAt(text, at, &line, &bad, &column);
      if (at >= text.size()) {
        problem = ToolFormat("%s: ends after line %d, before %s", path,
                             line - (text.empty() || text.back() == '\n'), key);
      } else if (column == 0) {
        problem = ToolFormat("%s:%d: '%s' is not '%s = <whole number>'", path,
                             line, bad.c_str(), key);
      } else { /* a value read only in part: "1.5" gives 1, then ".5" */
        problem = ToolFormat(
            "%s:%d: '%s' ends in '%s' where '%s = <whole number>' should come",
            path, line, bad.c_str(), bad.c_str() + column, key);
      }
      break;
    }
    if (fp != nullptr) fclose(fp);
    if (problem.empty()) problem = ToolFormat("%s: cannot be read", path);
  }
  QXMD_SetMessageHook(m_verbose ? nullptr : &ToolLibraryLog::Take, this);
  return problem;
}
