/*
 * Helpers of the settings tests: a private folder per test, whole-file
 * reads and writes, and the twenty persisted values of a record in the
 * order of the file.
 */
#ifndef QXMD_TESTS_SETTINGS_FIXTURE_H
#define QXMD_TESTS_SETTINGS_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/qx7406prms.h"
#include "tests/fixtures/settings_text.h"

namespace qxmd_test {

/* A fresh folder under TMPDIR (or /tmp), removed with its files at the end.
   The settings code never makes sub-folders, so one level is enough; tests
   that make one remove it themselves. */
struct TempDir {
  std::string m_path;

  /* Under `base`, or under TMPDIR (or /tmp) when it is null. */
  explicit TempDir(const char* base = nullptr) {
    if (base == nullptr) base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
        "/qxmd_settings_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
      m_path = buf.data();
    }
  }
  ~TempDir() {
    for (const std::string& name : Files()) {
      unlink((m_path + "/" + name).c_str());
    }
    rmdir(m_path.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const char* name) const { return m_path + "/" + name; }

  /* Names in the folder, sorted, without "." and "..". */
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    DIR* dir = opendir(m_path.c_str());
    if (dir == nullptr) {
      return names;
    }
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

/* For the lifetime of the object: if it lives longer than a few seconds,
   the FIFO `path` gets a writer that opens and closes it at once, which
   ends an open (and a read) that waits for one. Nothing when path is
   empty. */
class FifoWriterAfter {
 public:
  explicit FifoWriterAfter(const std::string& path) {
    if (path.empty()) return;
    m_thread = std::thread([this, path] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_cv.wait_for(lock, std::chrono::seconds(5),
                         [this] { return m_done; })) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    });
  }
  ~FifoWriterAfter() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }
  FifoWriterAfter(const FifoWriterAfter&) = delete;
  FifoWriterAfter& operator=(const FifoWriterAfter&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Persisted Extract(const QX7406PRMS& prms) {
  Persisted v{};
  size_t i = 0;
  for (int n = 0; n < QXMD_FORMS; ++n) {
    v[i++] = prms.m_hsuc_hdst[n];
    for (int c = 0; c < 3; ++c) v[i++] = prms.m_hsuc_ho[n][c];
    for (int c = 0; c < 3; ++c) v[i++] = prms.m_hflucv_href[n][c];
    for (int c = 0; c < 3; ++c) v[i++] = prms.m_hsuc_hbase[n][c];
  }
  return v;
}

/* Stores v into the record; 16-bit fields take the low 16 bits. */
inline void Apply(QX7406PRMS* prms, const Persisted& v) {
  size_t i = 0;
  for (int n = 0; n < QXMD_FORMS; ++n) {
    prms->m_hsuc_hdst[n] = v[i++];
    for (int c = 0; c < 3; ++c)
      prms->m_hsuc_ho[n][c] = (int16_t)(uint16_t)(uint32_t)v[i++];
    for (int c = 0; c < 3; ++c)
      prms->m_hflucv_href[n][c] = (int16_t)(uint16_t)(uint32_t)v[i++];
    for (int c = 0; c < 3; ++c) prms->m_hsuc_hbase[n][c] = v[i++];
  }
}

/* A record whose every byte is `fill`, so that a write outside the
   persisted fields shows. */
inline QX7406PRMS FilledRecord(unsigned char fill) {
  QX7406PRMS prms;
  memset(&prms, fill, sizeof prms);
  return prms;
}

/* The record `before` with the persisted values v: what a load of v must
   leave (compare with memcmp, padding included). */
inline QX7406PRMS WithPersisted(const QX7406PRMS& before, const Persisted& v) {
  QX7406PRMS expected;
  memcpy(&expected, &before, sizeof expected);
  Apply(&expected, v);
  return expected;
}

/* A settings file with form 0 calibrated and form 1 cleared, line for line
   as the daemon writes it. */
constexpr char kExampleText[] =
    "HSUC_HDST_FORM0 = 3\n"
    "HSUC_HO_FORM0.x = 12\n"
    "HSUC_HO_FORM0.y = -40\n"
    "HSUC_HO_FORM0.z = 87\n"
    "HFLUCV_HREF_FORM0.x = 312\n"
    "HFLUCV_HREF_FORM0.y = -95\n"
    "HFLUCV_HREF_FORM0.z = 540\n"
    "HSUC_HBASE_FORM0.x = 0\n"
    "HSUC_HBASE_FORM0.y = 0\n"
    "HSUC_HBASE_FORM0.z = 0\n"
    "HSUC_HDST_FORM1 = 0\n"
    "HSUC_HO_FORM1.x = 0\n"
    "HSUC_HO_FORM1.y = 0\n"
    "HSUC_HO_FORM1.z = 0\n"
    "HFLUCV_HREF_FORM1.x = 0\n"
    "HFLUCV_HREF_FORM1.y = 0\n"
    "HFLUCV_HREF_FORM1.z = 0\n"
    "HSUC_HBASE_FORM1.x = 0\n"
    "HSUC_HBASE_FORM1.y = 0\n"
    "HSUC_HBASE_FORM1.z = 0\n";

constexpr Persisted kExampleValues = {
    3, 12, -40, 87, 312, -95, 540, 0, 0, 0,  // form 0
    0, 0,  0,   0,  0,   0,   0,   0, 0, 0};

}  // namespace qxmd_test

#endif /* QXMD_TESTS_SETTINGS_FIXTURE_H */
