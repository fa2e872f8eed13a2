/*
 * Fuzz target of the settings loader: the input bytes are the whole
 * settings file. Any input must give either a clean load (result 1, no
 * message) or a clean failure (result 0, ending with "LoadParameters:
 * failed."), and the load may change nothing but the twenty persisted
 * values of the record. A broken rule aborts, which the fuzzer and the
 * corpus runner report.
 */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"

namespace {

/* One scratch file per process for the inputs, removed at exit. */
char g_inputPath[4096];

void RemoveInputFile() { unlink(g_inputPath); }

const char* InputPath() {
  if (g_inputPath[0] == '\0') {
    const char* dir = getenv("TMPDIR");
    snprintf(g_inputPath, sizeof g_inputPath, "%s/qxmd_fuzz_settings_XXXXXX",
             dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
    int fd = mkstemp(g_inputPath);
    if (fd < 0) {
      perror("mkstemp");
      abort();
    }
    close(fd);
    atexit(RemoveInputFile);
  }
  return g_inputPath;
}

void WriteInput(const uint8_t* data, size_t size) {
  int fd = open(InputPath(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    perror("open");
    abort();
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      perror("write");
      abort();
    }
    done += (size_t)n;
  }
  close(fd);
}

void Check(bool rule, const char* what) {
  if (!rule) {
    fprintf(stderr, "settings loader: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);

  QX7406PRMS before;
  memset(&before, 0xc3, sizeof before);
  QX7406PRMS prms;
  memcpy(&prms, &before, sizeof prms);

  int16_t result;
  std::vector<LogEntry> entries;
  {
    LogCapture capture(true);
    result = LoadParametersFile(&prms, InputPath());
    entries = capture.Entries();
  }

  Check(result == 0 || result == 1, "result is neither 0 nor 1");
  if (result == 1) {
    Check(entries.empty(), "a successful load logged a message");
  } else {
    Check(
        !entries.empty() && entries.back().m_text == "LoadParameters: failed.",
        "a failed load did not end with \"LoadParameters: failed.\"");
  }

  /* Only the persisted fields may differ. */
  memcpy(before.m_hsuc_hdst, prms.m_hsuc_hdst, sizeof prms.m_hsuc_hdst);
  memcpy(before.m_hsuc_ho, prms.m_hsuc_ho, sizeof prms.m_hsuc_ho);
  memcpy(before.m_hflucv_href, prms.m_hflucv_href, sizeof prms.m_hflucv_href);
  memcpy(before.m_hsuc_hbase, prms.m_hsuc_hbase, sizeof prms.m_hsuc_hbase);
  Check(memcmp(&before, &prms, sizeof prms) == 0,
        "the load changed a field outside the persisted values");
  return 0;
}
