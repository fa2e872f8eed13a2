/*
 * Host log: formats each message once into a fixed buffer, hands it to the
 * active captures and, unless a silencing capture is active, writes it to
 * standard error in the brief format. No allocation on this path unless a
 * capture is active.
 */
#include <android/log.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/android/log_capture.h"

namespace {

constexpr size_t LOG_TEXT_MAX = 4096; /* longer texts are cut [bytes] */

std::mutex g_captureMutex;
std::vector<LogCapture*> g_captures; /* guarded by g_captureMutex */
int g_silencers = 0;                 /* guarded by g_captureMutex */

char PriorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

/* One prefixed line per line of text; a final line feed ends the last line
   and adds no empty one. The whole message is written under one stream
   lock so that lines of different threads do not mix. */
void WriteBrief(int prio, const char* tag, const char* text) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%c/%-8s(%5d): ", PriorityLetter(prio), tag,
           (int)getpid());
  flockfile(stderr);
  const char* line = text;
  do {
    const char* end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    fputs(prefix, stderr);
    fwrite(line, 1, len, stderr);
    fputc('\n', stderr);
    line = end ? end + 1 : line + len;
  } while (*line != '\0');
  fflush(stderr);
  funlockfile(stderr);
}

}  // namespace

LogCapture::LogCapture(bool silence) : m_silence(silence) {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  g_captures.push_back(this);
  if (m_silence) g_silencers++;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this),
                   g_captures.end());
  if (m_silence) g_silencers--;
}

void LogCapture::Add(int prio, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back(LogEntry{prio, tag, text});
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries;
}

std::vector<std::string> LogCapture::Texts(int prio) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> texts;
  for (const LogEntry& e : m_entries)
    if (e.m_prio == prio) texts.push_back(e.m_text);
  return texts;
}

int LogCapture::Count(int prio, const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = 0;
  for (const LogEntry& e : m_entries)
    if (e.m_prio == prio && e.m_text == text) n++;
  return n;
}

bool LogCapture::Contains(int prio, const std::string& text) const {
  return Count(prio, text) > 0;
}

bool LogCapture::ContainsPart(int prio, const std::string& part) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const LogEntry& e : m_entries)
    if (e.m_prio == prio && e.m_text.find(part) != std::string::npos)
      return true;
  return false;
}

std::vector<LogEntry> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LogEntry> out;
  out.swap(m_entries);
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.clear();
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt,
                                    va_list ap) {
  char text[LOG_TEXT_MAX];
  text[0] = '\0';
  if (fmt != nullptr) vsnprintf(text, sizeof text, fmt, ap);
  if (tag == nullptr) tag = "";
  bool silenced;
  {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    for (LogCapture* c : g_captures) c->Add(prio, tag, text);
    silenced = g_silencers > 0;
  }
  if (!silenced) WriteBrief(prio, tag, text);
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt,
                                   ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}
