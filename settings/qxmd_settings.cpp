/*
 * The settings file: loading and saving the persisted calibration of both
 * forms (accuracy level, offset, field-change reference, base value), twenty
 * lines "KEY = value" in one fixed order.
 *
 * Loading is strict: each item is scanned with "%63s = %11d" and its key must
 * equal the expected key exactly; the first deviation ends the load.
 *
 * Saving never overwrites the file in place. The twenty lines go to a
 * temporary file "<file>.tmp" in the same folder (created exclusively, mode
 * 0600), which is flushed, synced to the disk, closed and then renamed over
 * the settings file; the folder is synced last so that the rename itself
 * survives a power loss. If anything fails before the rename the temporary
 * file is removed and the previous settings file stays as it was, byte for
 * byte.
 */
#include "settings/qxmd_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/qxd_log.h"

#ifndef QXMD_SETTINGS_PATH
#define QXMD_SETTINGS_PATH "/data/misc/qxmd_set.txt"
#endif

namespace {

/* Report numbers of the settings file: the load's open and close, the
   save's creation and close of its temporary file, and the save's rename
   and folder sync. */
constexpr int LOAD_FOPEN = 43;   /* "fopen": the file cannot be opened */
constexpr int LOAD_FCLOSE = 67;  /* "fclose": the file cannot be closed after
                                    the read */
constexpr int SAVE_FOPEN = 208;  /* "fopen": the temporary file cannot be
                                    created */
constexpr int SAVE_FCLOSE = 227; /* "fclose": flushing, syncing or closing
                                    the temporary file failed */
constexpr int SAVE_RENAME = 230; /* "rename": the temporary file cannot
                                    replace the settings file */
constexpr int SAVE_FSYNC = 233;  /* "fsync": the folder cannot be synced; the
                                    new file is in place but may not survive
                                    a power loss */

constexpr size_t KEY_LEN = 64;        /* key buffer, terminator included */
constexpr char TMP_SUFFIX[] = ".tmp"; /* temporary file of a save */
constexpr mode_t FILE_MODE = S_IRUSR | S_IWUSR; /* 0600 */

/* Folder variable of host runs and tests (see SettingsPath). */
constexpr char DIR_VARIABLE[] = "QXMD_SETTINGS_DIR";

/* Path of the last SettingsPath call that used the folder variable. */
char g_settingsPath[PATH_MAX];

/* Base key of item `name` ("HSUC_HO_FORM" ...) for form n. */
void FormKey(char key[KEY_LEN], const char* name, int16_t form) {
  /* The names are short constants: nothing is ever cut. */
  (void)!snprintf(key, KEY_LEN, "%s%d", name, (int)form);
}

/* Key of component i (0 x, 1 y, 2 z) of the three-component item `key`:
   "%s.x", "%s.y", "%s.z". */
void ComponentKey(char component[KEY_LEN], const char* key, int i) {
  if (snprintf(component, KEY_LEN, "%s.%c", key, "xyz"[i]) >= (int)KEY_LEN) {
    component[0] = '\0'; /* cannot happen with the built-in keys */
  }
}

/* The last component of `path` (the whole path when it has no '/'). */
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

/* The folder of `path` into `dir` ("." when the path has no '/').
   Returns 0 when it does not fit. */
int DirName(const char* path, char* dir, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    return snprintf(dir, size, ".") < (int)size;
  }
  size_t len = (slash == path) ? 1 : (size_t)(slash - path);
  if (len >= size) {
    return 0;
  }
  memcpy(dir, path, len);
  dir[len] = '\0';
  return 1;
}

/* Syncs the folder `dir`, so that a rename in it is on the disk. A file
   system that cannot sync folders (EINVAL) counts as synced. Returns 0 with
   errno set on failure. */
int SyncFolder(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  int ok = fsync(fd) == 0 || errno == EINVAL;
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

/* Reports a failed step of a save with the system's text for `err` and
   removes the temporary file `tmp` (when not null). A save that could not
   create its file ends with the report alone; a later step also logs the
   end of the save. Returns 0. */
int16_t SaveFailed(int number, const char* call, int err, const char* tmp) {
  errno = err;
  QXMD_ReportSysError("SaveParameters", number, call);
  if (tmp != nullptr) {
    unlink(tmp);
  }
  if (number != SAVE_FOPEN) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", "SaveParameters");
  }
  return 0;
}

/* The twenty items of both forms in their fixed order. */
int16_t WriteItems(FILE* fp, const QX7406PRMS* prms) {
  char key[KEY_LEN];
  int16_t ok = 1;
  for (int16_t n = 0; n < QXMD_FORMS; ++n) {
    if (ok) {
      FormKey(key, "HSUC_HDST_FORM", n);
      /* The level is written as its low 16 bits, sign-extended. */
      ok =
          SaveInt16(fp, key, (int16_t)(uint16_t)(uint32_t)prms->m_hsuc_hdst[n]);
    }
    if (ok) {
      FormKey(key, "HSUC_HO_FORM", n);
      ok = SaveInt16Triple(fp, key, prms->m_hsuc_ho[n]);
    }
    if (ok) {
      FormKey(key, "HFLUCV_HREF_FORM", n);
      ok = SaveInt16Triple(fp, key, prms->m_hflucv_href[n]);
    }
    if (ok) {
      FormKey(key, "HSUC_HBASE_FORM", n);
      ok = SaveInt32Triple(fp, key, prms->m_hsuc_hbase[n]);
    }
  }
  return ok;
}

}  // namespace

/* The default path is the build setting QXMD_SETTINGS_PATH. For host runs
   and tests the environment variable QXMD_SETTINGS_DIR, when set and not
   empty, names another folder: the file then is "<folder>/<name>" with the
   file name of the default path. The variable is read at every call; it
   chooses the folder only, never the file name. A folder too long for a
   path gives an empty path, which every open refuses (the default file is
   never used instead). The result stays valid until the next call. */
const char* SettingsPath(void) {
  const char* dir = getenv(DIR_VARIABLE);
  if (dir == nullptr || dir[0] == '\0') {
    return QXMD_SETTINGS_PATH;
  }
  int len = snprintf(g_settingsPath, sizeof g_settingsPath, "%s/%s", dir,
                     BaseName(QXMD_SETTINGS_PATH));
  if (len < 0 || (size_t)len >= sizeof g_settingsPath) {
    g_settingsPath[0] = '\0';
  }
  return g_settingsPath;
}

int16_t LoadParameters(QX7406PRMS* prms) {
  return LoadParametersFile(prms, SettingsPath());
}

int16_t SaveParameters(const QX7406PRMS* prms) {
  return SaveParametersFile(prms, SettingsPath());
}

int16_t LoadParametersFile(QX7406PRMS* prms, const char* path) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    QXMD_ReportSysError("LoadParameters", LOAD_FOPEN, "fopen");
    return 0;
  }

  char key[KEY_LEN];
  int16_t ok = 1;
  for (int16_t n = 0; n < QXMD_FORMS; ++n) {
    /* The level is stored also when the load already failed: it then
       becomes 0. */
    int16_t hdst = 0;
    if (ok) {
      FormKey(key, "HSUC_HDST_FORM", n);
      ok = LoadInt16Value(fp, key, &hdst);
    }
    prms->m_hsuc_hdst[n] = hdst;
    if (ok) {
      FormKey(key, "HSUC_HO_FORM", n);
      ok = LoadInt16Triple(fp, key, prms->m_hsuc_ho[n]);
    }
    if (ok) {
      FormKey(key, "HFLUCV_HREF_FORM", n);
      ok = LoadInt16Triple(fp, key, prms->m_hflucv_href[n]);
    }
    if (ok) {
      FormKey(key, "HSUC_HBASE_FORM", n);
      ok = LoadInt32Triple(fp, key, prms->m_hsuc_hbase[n]);
    }
  }

  if (fclose(fp) != 0) {
    QXMD_ReportSysError("LoadParameters", LOAD_FCLOSE, "fclose");
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", "LoadParameters");
    return 0;
  }
  if (!ok) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", "LoadParameters");
    return 0;
  }
  return 1;
}

int16_t SaveParametersFile(const QX7406PRMS* prms, const char* path) {
  if (path[0] == '\0') {
    return SaveFailed(SAVE_FOPEN, "fopen", ENOENT, nullptr);
  }
  char tmp[PATH_MAX];
  char dir[PATH_MAX];
  int len = snprintf(tmp, sizeof tmp, "%s%s", path, TMP_SUFFIX);
  if (len < 0 || (size_t)len >= sizeof tmp || !DirName(path, dir, sizeof dir)) {
    return SaveFailed(SAVE_FOPEN, "fopen", ENAMETOOLONG, nullptr);
  }

  /* A temporary file left by an interrupted save would block the exclusive
     creation forever: it is never the settings file, so it goes. */
  unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    return SaveFailed(SAVE_FOPEN, "fopen", errno, nullptr);
  }
  /* The mode does not depend on the process's umask. */
  if (fchmod(fd, FILE_MODE) != 0) {
    int err = errno;
    close(fd);
    return SaveFailed(SAVE_FOPEN, "fopen", err, tmp);
  }
  FILE* fp = fdopen(fd, "w");
  if (fp == nullptr) {
    int err = errno;
    close(fd);
    return SaveFailed(SAVE_FOPEN, "fopen", err, tmp);
  }

  int16_t ok = WriteItems(fp, prms);

  /* Flushing and syncing belong to the close: a write that the stream's
     buffer held back fails here. */
  int closeErr = 0;
  if (ok && (fflush(fp) != 0 || fsync(fileno(fp)) != 0)) {
    closeErr = errno;
  }
  if (fclose(fp) != 0 && closeErr == 0) {
    closeErr = errno;
  }
  if (closeErr != 0) {
    return SaveFailed(SAVE_FCLOSE, "fclose", closeErr, tmp);
  }
  if (!ok) {
    unlink(tmp);
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", "SaveParameters");
    return 0;
  }

  if (rename(tmp, path) != 0) {
    return SaveFailed(SAVE_RENAME, "rename", errno, tmp);
  }
  if (!SyncFolder(dir)) {
    return SaveFailed(SAVE_FSYNC, "fsync", errno, nullptr);
  }
  return 1;
}

int16_t LoadInt(FILE* fp, const char* key, int32_t* value) {
  char buf[KEY_LEN];
  memset(buf, 0, sizeof buf);
  /* "%11d" converts into an int, 32 bits on every target of the daemon. */
  static_assert(sizeof(int) == sizeof(int32_t), "int is 32 bits");
  int scanned = 0;
  if (fscanf(fp, "%63s = %11d", buf, &scanned) != 2) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: scanf error.", "LoadInt");
    return 0;
  }
  *value = scanned;
  if (strncmp(buf, key, KEY_LEN) != 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: strncmp (%s) error.",
                 "LoadInt", key);
    return 0;
  }
  return 1;
}

int16_t LoadInt16Value(FILE* fp, const char* key, int16_t* value) {
  int32_t v = 0;
  if (!LoadInt(fp, key, &v)) {
    return 0;
  }
  /* The low 16 bits, with no range check. */
  *value = (int16_t)(uint16_t)(uint32_t)v;
  return 1;
}

int16_t LoadInt32Value(FILE* fp, const char* key, int32_t* value) {
  int32_t v = 0;
  if (!LoadInt(fp, key, &v)) {
    return 0;
  }
  *value = v;
  return 1;
}

int16_t LoadInt16Triple(FILE* fp, const char* key, int16_t value[3]) {
  char component[KEY_LEN];
  for (int i = 0; i < 3; ++i) {
    ComponentKey(component, key, i);
    if (!LoadInt16Value(fp, component, &value[i])) {
      return 0;
    }
  }
  return 1;
}

int16_t LoadInt32Triple(FILE* fp, const char* key, int32_t value[3]) {
  char component[KEY_LEN];
  for (int i = 0; i < 3; ++i) {
    ComponentKey(component, key, i);
    if (!LoadInt32Value(fp, component, &value[i])) {
      return 0;
    }
  }
  return 1;
}

int16_t SaveInt16(FILE* fp, const char* key, int16_t value) {
  if (fprintf(fp, "%s = %d\n", key, (int)value) < 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: printf (%s) error.",
                 "SaveInt16", key);
    return 0;
  }
  return 1;
}

int16_t SaveInt32(FILE* fp, const char* key, int32_t value) {
  /* PRId32: the same text on targets where long is 32 or 64 bits. */
  if (fprintf(fp, "%s = %" PRId32 "\n", key, value) < 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: printf (%s) error.",
                 "SaveInt32", key);
    return 0;
  }
  return 1;
}

int16_t SaveInt16Triple(FILE* fp, const char* key, const int16_t value[3]) {
  char component[KEY_LEN];
  for (int i = 0; i < 3; ++i) {
    ComponentKey(component, key, i);
    if (!SaveInt16(fp, component, value[i])) {
      return 0;
    }
  }
  return 1;
}

int16_t SaveInt32Triple(FILE* fp, const char* key, const int32_t value[3]) {
  char component[KEY_LEN];
  for (int i = 0; i < 3; ++i) {
    ComponentKey(component, key, i);
    if (!SaveInt32(fp, component, value[i])) {
      return 0;
    }
  }
  return 1;
}
