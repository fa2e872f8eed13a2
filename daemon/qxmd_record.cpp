/*
 * The recorder (daemon/qxmd_record.h).
 *
 * State: one recording per process, in static storage: the descriptor, the
 * file's name, the header text (repeated at the top of a continuation
 * file), the row buffer, the bytes already in the file, the time origin and
 * what the last rows were measured with (so that a change of intervals or
 * decimation is written where it happens).
 *
 * Rows are formatted by hand into the buffer (no printf on the loop's
 * path); a write goes out when a second has passed since the last one or
 * the buffer is nearly full.
 *
 * Every file call goes through the OS seam (device/qxd_os.h). The file is
 * only ever one the recorder has just created itself (O_CREAT | O_EXCL, so
 * never through a link and never a FIFO, a socket or a device), and it is
 * written with O_APPEND.
 */
#include "daemon/qxmd_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compass/qxsc.h"
#include "daemon/qxmd_record_format.h"
#include "device/acc_device.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"
#include "device/qxd_time.h"
#include "settings/qxmd_settings.h"

namespace {

constexpr int PATH_BYTES = 4096;
constexpr int HEADER_BYTES = 1024;
constexpr int LINE_BYTES = 512; /* the longest line the recorder writes */
constexpr char BACKUP_SUFFIX[] = ".1";

struct Recorder {
  int fd = -1;
  bool on = false;
  char path[PATH_BYTES] = {0};
  char backup[PATH_BYTES + sizeof BACKUP_SUFFIX] = {0}; /* "<path>.1" */
  char header[HEADER_BYTES] = {0};
  int headerLen = 0;
  uint64_t capBytes = QXMD_RECORD_CAP_BYTES;
  uint64_t fileBytes = 0; /* [bytes] in the current file */
  char buffer[QXMD_RECORD_BUFFER_BYTES];
  int used = 0;
  bool haveOrigin = false;
  struct timespec origin = {0, 0}; /* the first measurement */
  struct timespec lastWrite = {0, 0};
  /* What the buffered rows started with, and what the last row had. */
  int64_t startDelays[2] = {-1, -1};
  int16_t startDecimation = 1;
  bool settingsWritten = false; /* delays and decimation of this run */
  int64_t delays[2] = {-1, -1};
  int16_t decimation = 1;
};
Recorder g_rec;

/* A line under construction in a fixed buffer; text beyond the end is
   dropped (no line of the recorder comes near it). Rows and header lines
   are formatted by the record format's writers. */
struct Line {
  char* out;
  int cap;
  int len;
  void Put(char c) {
    if (len < cap) out[len++] = c;
  }
  void Text(const char* s) {
    while (*s != '\0') Put(*s++);
  }
  void Header(QXMD_RecordHeaderKey key, const int64_t* values, int count) {
    len += (int)QXMD_RecordFormatHeader(key, values, count, out + len,
                                        (size_t)(cap - len));
  }
  void Header(QXMD_RecordHeaderKey key, int64_t value) {
    Header(key, &value, 1);
  }
  void Version() {
    len += (int)QXMD_RecordFormatVersion(out + len, (size_t)(cap - len));
  }
  void Row(const QXMD_RecordRow& row) {
    len += (int)QXMD_RecordFormatRow(&row, out + len, (size_t)(cap - len));
  }
};

Line BufferLine() {
  return Line{g_rec.buffer + g_rec.used, QXMD_RECORD_BUFFER_BYTES - g_rec.used,
              0};
}

/* The system's text for an error number, without allocating. */
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

/* Reports why the recording stops, once, and stops it; error 0: no system
   text. */
void Stop(const char* what, int error) {
  char text[128];
  if (error != 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "Recording to %s stopped: %s (%s).",
                 g_rec.path, what,
                 ErrorText(strerror_r(error, text, sizeof text), text));
  } else {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "Recording to %s stopped: %s.",
                 g_rec.path, what);
  }
  if (g_rec.fd >= 0) QXOS_Close(g_rec.fd);
  g_rec.fd = -1;
  g_rec.on = false;
  g_rec.used = 0;
}

/* Creates a new file at path, owner-only; fails on any name that exists. */
int CreateFile(const char* path) {
  return QXOS_OpenMode(
      path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
      0600);
}

/* Writes len bytes to the file; false with errno on failure. */
bool WriteAll(const char* data, int len) {
  while (len > 0) {
    const ssize_t n = QXOS_Write(g_rec.fd, data, (size_t)len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    len -= (int)n;
    g_rec.fileBytes += (uint64_t)n;
  }
  return true;
}

void AppendSettings(Line* line, const int64_t delays[2], int16_t decimation) {
  line->Header(QXMD_HEADER_DELAYS, delays, 2);
  line->Header(QXMD_HEADER_DECIMATION, decimation);
}

/* "#! origin NS": the monotonic clock at the first measurement [ns]. */
void AppendOrigin(Line* line) {
  line->Header(QXMD_HEADER_ORIGIN, (int64_t)g_rec.origin.tv_sec * NS_PER_S +
                                       (int64_t)g_rec.origin.tv_nsec);
}

/* n values widened for a header line. */
void Widen(const int16_t* v, int n, int64_t* out) {
  for (int i = 0; i < n; ++i) out[i] = v[i];
}

/* The head of a file that goes on from an earlier one (after the cap or
   an outside emptying): the header, the origin, a continuation mark and
   the settings the buffered rows start with. */
bool WriteContinuedHead() {
  char text[HEADER_BYTES + LINE_BYTES];
  Line line{text, (int)sizeof text, 0};
  line.Text(g_rec.header);
  AppendOrigin(&line);
  line.Header(QXMD_HEADER_CONTINUED, nullptr, 0);
  AppendSettings(&line, g_rec.startDelays, g_rec.startDecimation);
  if (!WriteAll(text, line.len)) {
    Stop("cannot write it", errno);
    return false;
  }
  return true;
}

/* The file reached its cap: it becomes "<path>.1" and a new file starts
   with the continued head. */
bool Rotate() {
  QXOS_Close(g_rec.fd);
  g_rec.fd = -1;
  if (QXOS_Rename(g_rec.path, g_rec.backup) != 0) {
    Stop("cannot rename it", errno);
    return false;
  }
  g_rec.fd = CreateFile(g_rec.path);
  if (g_rec.fd < 0) {
    Stop("cannot create it again", errno);
    return false;
  }
  g_rec.fileBytes = 0;
  return WriteContinuedHead();
}

/* The file is still the recording's: not removed and not cut. Emptied
   from outside (": > FILE"), it starts again with the continued head;
   cut to another length it would hold a torn row before the next one, and
   the recording stops. */
bool CheckFile() {
  struct stat st;
  if (QXOS_Fstat(g_rec.fd, &st) != 0) {
    Stop("cannot check it", errno);
    return false;
  }
  /* A file removed while open takes writes without complaint: look. */
  if (st.st_nlink == 0) {
    Stop("the file was removed", ENOENT);
    return false;
  }
  if ((uint64_t)st.st_size >= g_rec.fileBytes) return true;
  if (st.st_size != 0) {
    Stop("the file was cut short from outside", 0);
    return false;
  }
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO,
               "Recording to %s: the file was emptied; it starts again with "
               "the header.",
               g_rec.path);
  g_rec.fileBytes = 0;
  return WriteContinuedHead();
}

/* Writes the buffer out; stops the recording on any failure. */
void WriteBuffer() {
  if (!g_rec.on || g_rec.used == 0) return;
  if (!CheckFile()) return;
  if (g_rec.fileBytes + (uint64_t)g_rec.used > g_rec.capBytes &&
      g_rec.fileBytes > 0 && !Rotate()) {
    return;
  }
  if (!WriteAll(g_rec.buffer, g_rec.used)) {
    Stop("cannot write it", errno);
    return;
  }
  g_rec.used = 0;
  g_rec.startDelays[0] = g_rec.delays[0];
  g_rec.startDelays[1] = g_rec.delays[1];
  g_rec.startDecimation = g_rec.decimation;
}

/* later - earlier [us], 0 when later is earlier. */
int64_t MicrosecondsBetween(const struct timespec* later,
                            const struct timespec* earlier) {
  if (later->tv_sec < earlier->tv_sec) return 0;
  const int64_t ns =
      ((int64_t)later->tv_sec - (int64_t)earlier->tv_sec) * NS_PER_S +
      ((int64_t)later->tv_nsec - (int64_t)earlier->tv_nsec);
  return ns < 0 ? 0 : ns / 1000;
}

/* ---- Opening: which names the recorder leaves alone ---- */

/* A refusal at the start, one line: "QXMD_RECORD: <path> <why>[ (<the
   system's text for error>)]; [left as it is, ]no recording." (error 0:
   no text; kept: a thing at the name that stays untouched). */
void Refuse(const char* path, const char* why, int error, bool kept) {
  char text[128];
  const char* tail =
      kept ? "; left as it is, no recording." : "; no recording.";
  if (error != 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: %s %s (%s)%s",
                 QXMD_RECORD_VARIABLE, path, why,
                 ErrorText(strerror_r(error, text, sizeof text), text), tail);
  } else {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: %s %s%s", QXMD_RECORD_VARIABLE,
                 path, why, tail);
  }
}

constexpr char NEAR_SETTINGS[] = "is the settings file or one of its files";

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The last component of path (all of it without a '/'). */
const char* NameOf(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

/* The folder of path ("." without a '/'), its text with empty and "."
   components left out (so "a//b/./" and "a/b" read the same). path is
   shorter than PATH_BYTES. */
void FolderOf(const char* path, char folder[PATH_BYTES]) {
  const char* name = NameOf(path);
  int n = 0;
  if (path[0] == '/') folder[n++] = '/';
  const char* p = path;
  while (p < name) {
    const char* end = p;
    while (end < name && *end != '/') ++end;
    const int len = (int)(end - p);
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (n > 0 && folder[n - 1] != '/') folder[n++] = '/';
      memcpy(folder + n, p, (size_t)len);
      n += len;
    }
    p = end + 1;
  }
  if (n == 0) folder[n++] = '.';
  folder[n] = '\0';
}

/* Whether name is the settings file's name, or that name followed by '.'
   and more: a file that belongs to it, such as a companion
   "<settings>.monitor" or a save's temporary "<settings>.tmp-XXXXXX". */
bool IsSettingsName(const char* name, const char* settingsName) {
  const size_t n = strlen(settingsName);
  return strncmp(name, settingsName, n) == 0 &&
         (name[n] == '\0' || name[n] == '.');
}

/* Whether the recording (path) or its older part (backup) would be the
   settings file or one of its files: the same name in the same folder, the
   folders compared as the same folder on the disk when both can be looked
   at, and by their text otherwise. Refused with its line. */
bool NearTheSettings(const char* path, const char* backup) {
  const char* settings = SettingsPath();
  if (settings[0] == '\0' || strlen(settings) >= PATH_BYTES) return false;
  const char* settingsName = NameOf(settings);
  if (!IsSettingsName(NameOf(path), settingsName) &&
      !IsSettingsName(NameOf(backup), settingsName)) {
    return false;
  }
  char folder[PATH_BYTES], settingsFolder[PATH_BYTES];
  FolderOf(path, folder);
  FolderOf(settings, settingsFolder);
  struct stat a, b;
  const bool same =
      QXOS_Stat(folder, &a) == 0 && QXOS_Stat(settingsFolder, &b) == 0
          ? SameFile(a, b)
          : strcmp(folder, settingsFolder) == 0;
  if (same) Refuse(path, NEAR_SETTINGS, 0, false);
  return same;
}

/* What the thing at a name is, in words, when it is not a regular file of
   the daemon's own user; null when it is. */
const char* NotOurs(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO";
  if (S_ISSOCK(st.st_mode)) return "is a socket";
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != geteuid()) return "belongs to another user";
  return nullptr;
}

/* Makes the name free for a new recording: nothing is there, or a regular
   file of the daemon's own user (the recording of an earlier run), which
   moves aside to backup, replacing an older one. Anything else, and the
   settings file under another name (a hard link), is refused with its
   line. The name is looked at through an O_PATH descriptor: nothing is
   read or written, a FIFO does not wait for a reader, no device's open
   runs, and with O_NOFOLLOW a symbolic link is looked at itself. */
bool ClearTheName(const char* path, const char* backup) {
  const int fd = QXOS_OpenMode(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return true; /* nothing there (or no folder) */
    Refuse(path, "cannot be looked at", errno, false);
    return false;
  }
  struct stat st;
  const bool looked = QXOS_Fstat(fd, &st) == 0;
  const int err = errno;
  QXOS_Close(fd);
  if (!looked) {
    Refuse(path, "cannot be looked at", err, false);
    return false;
  }
  struct stat settings;
  if (QXOS_Stat(SettingsPath(), &settings) == 0 && SameFile(st, settings)) {
    Refuse(path, NEAR_SETTINGS, 0, true);
    return false;
  }
  const char* what = NotOurs(st);
  if (what != nullptr) {
    Refuse(path, what, 0, true);
    return false;
  }
  if (QXOS_Rename(path, backup) != 0) {
    Refuse(path, "cannot be moved aside", errno, true);
    return false;
  }
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO,
               "The earlier recording moved aside to %s.", backup);
  return true;
}

/* The header of every file of the recording into g_rec.header: the
   format, the version, the fuse ROM, layout, output bit and matrices. */
void FormatHeader(const QX7406PRMS* prms) {
  Line header{g_rec.header, HEADER_BYTES - 1, 0};
  int64_t values[QXMD_HEADER_MAX_VALUES];
  header.Header(QXMD_HEADER_RECORD, 1);
  header.Version();
  Widen(prms->m_asa, 3, values);
  header.Header(QXMD_HEADER_ASA, values, 3);
  header.Header(QXMD_HEADER_LAYOUT, prms->m_layout);
  header.Header(QXMD_HEADER_OUTBIT, prms->m_outbit);
  for (int f = 0; f < QXMD_FORMS; ++f) {
    Widen(prms->m_hlayout[f], 9, values + 9 * f);
    Widen(prms->m_alayout[f], 9, values + 9 * (QXMD_FORMS + f));
  }
  header.Header(QXMD_HEADER_MATRICES, values, 4 * 9);
  g_rec.header[header.len] = '\0';
  g_rec.headerLen = header.len;
}

}  // namespace

int16_t QXMD_RecordOpen(const char* path, uint64_t capBytes,
                        const QX7406PRMS* prms) {
  QXMD_RecordClose();
  if (path == nullptr || path[0] == '\0') return 0;
  if (strlen(path) >= sizeof g_rec.path) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR,
                 "%s: the file name is too long; no recording.",
                 QXMD_RECORD_VARIABLE);
    return 0;
  }
  char backup[sizeof g_rec.backup];
  memcpy(backup, path, strlen(path) + 1);
  strcat(backup, BACKUP_SUFFIX);
  if (NearTheSettings(path, backup) || !ClearTheName(path, backup)) return 0;
  const int fd = CreateFile(path);
  if (fd < 0) {
    char text[128];
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR,
                 "%s: cannot create %s (%s); no recording.",
                 QXMD_RECORD_VARIABLE, path,
                 ErrorText(strerror_r(errno, text, sizeof text), text));
    return 0;
  }
  g_rec = Recorder();
  g_rec.fd = fd;
  strcpy(g_rec.path, path);
  strcpy(g_rec.backup, backup);
  g_rec.capBytes = capBytes;

  FormatHeader(prms);
  /* The header goes out with the first rows. */
  memcpy(g_rec.buffer, g_rec.header, (size_t)g_rec.headerLen);
  g_rec.used = g_rec.headerLen;
  g_rec.on = true;
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Recording to %s.", g_rec.path);
  return 1;
}

void QXMD_RecordClose(void) {
  WriteBuffer();
  if (g_rec.fd >= 0) QXOS_Close(g_rec.fd);
  g_rec.fd = -1;
  g_rec.on = false;
  g_rec.used = 0;
}

int16_t QXMD_RecordActive(void) { return g_rec.on ? 1 : 0; }

void QXMD_RecordRun(const QX7406PRMS* prms) {
  if (!g_rec.on) return;
  if (QXMD_RECORD_BUFFER_BYTES - g_rec.used < LINE_BYTES) WriteBuffer();
  if (!g_rec.on) return;
  Line line = BufferLine();
  int64_t values[QXMD_HEADER_MAX_VALUES];
  for (int f = 0; f < QXMD_FORMS; ++f) {
    int64_t* v = values + 10 * f;
    v[0] = prms->m_hsuc_hdst[f];
    Widen(prms->m_hsuc_ho[f], 3, v + 1);
    Widen(prms->m_hflucv_href[f], 3, v + 4);
    for (int i = 0; i < 3; ++i) v[7 + i] = prms->m_hsuc_hbase[f][i];
  }
  line.Header(QXMD_HEADER_CALIBRATION, values, 10 * QXMD_FORMS);
  line.Header(QXMD_HEADER_RUN, prms->m_form);
  g_rec.used += line.len;
  g_rec.settingsWritten = false;
}

void QXMD_RecordMeasurement(const struct timespec* now, const int16_t bdata[8],
                            int16_t form, int16_t decimation,
                            int64_t magDelayNs, int64_t orientDelayNs) {
  if (!g_rec.on) return;
  if (QXMD_RECORD_BUFFER_BYTES - g_rec.used < LINE_BYTES) WriteBuffer();
  if (!g_rec.on) return;

  Line line = BufferLine();
  if (!g_rec.haveOrigin) {
    g_rec.origin = *now;
    g_rec.lastWrite = *now;
    g_rec.haveOrigin = true;
    AppendOrigin(&line);
  }
  const int64_t magDelay = QXMD_RecordDelay(magDelayNs);
  const int64_t orientDelay = QXMD_RecordDelay(orientDelayNs);
  if (!g_rec.settingsWritten || g_rec.delays[0] != magDelay ||
      g_rec.delays[1] != orientDelay || g_rec.decimation != decimation) {
    g_rec.delays[0] = magDelay;
    g_rec.delays[1] = orientDelay;
    g_rec.decimation = decimation;
    g_rec.settingsWritten = true;
    AppendSettings(&line, g_rec.delays, g_rec.decimation);
  }
  QXMD_RecordRow row;
  for (int i = 0; i < 8; ++i) row.m_block[i] = bdata[i];
  ACC_LastCounts(row.m_acc);
  row.m_form = form;
  row.m_timeUs = MicrosecondsBetween(now, &g_rec.origin);
  line.Row(row);
  g_rec.used += line.len;

  if (MicrosecondsBetween(now, &g_rec.lastWrite) * 1000 >=
      QXMD_RECORD_FLUSH_NS) {
    g_rec.lastWrite = *now;
    WriteBuffer();
  }
}

void QXMD_RecordFlush(void) { WriteBuffer(); }
