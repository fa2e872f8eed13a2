/*
 * The settings file: loading and saving the persisted calibration of both
 * forms (accuracy level, offset, field-change reference, base value), twenty
 * lines "KEY = value" in one fixed order.
 *
 * Loading is strict: each item is scanned with "%63s = %11d" and its key must
 * equal the expected key exactly; the first deviation ends the load. The
 * file is opened without blocking and must be a regular file: a FIFO or a
 * device in its place fails the load instead of hanging it.
 *
 * Saving never overwrites the file in place. The twenty lines go to a
 * temporary file "<file>.tmp-XXXXXX" in the same folder, with a name of its
 * own (created exclusively, mode 0600), which is flushed, synced to the
 * disk, closed and then renamed over the settings file; the folder is synced
 * last so that the rename itself survives a power loss. If anything fails
 * before the rename the temporary file is removed and the previous settings
 * file stays as it was, byte for byte.
 *
 * Several savers of one file (the daemon, the console mode, the replay
 * tool) may run at once; each writes its own temporary file, and the last
 * rename wins with a complete file. A save holds an advisory lock (flock)
 * on its temporary file from just after its creation until the file has
 * been renamed or removed. Temporary files of saves that were killed stay
 * behind unlocked; every save removes those of its settings file, and only
 * those: a name of the form "<file>.tmp-" followed by six letters or
 * digits, a regular file of the process's user, whose lock it can take. A
 * save that finds its new file removed before it could lock it (by such a
 * clean-up that ran in between) starts over with a new name.
 */
#include "settings/qxmd_settings.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

constexpr size_t KEY_LEN = 64; /* key buffer, terminator included */
/* Temporary file of a save: "<file>" TMP_INFIX and TMP_UNIQUE_LEN letters
   or digits that mkostemp chooses. */
constexpr char TMP_INFIX[] = ".tmp-";
constexpr size_t TMP_UNIQUE_LEN = 6;
/* Tries of a save to create a temporary file that no clean-up removed
   before it was locked; each retry follows such a removal. */
constexpr int TMP_TRIES = 8;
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

/* Whether `name` is a temporary file name of a save of the settings file
   whose file name is `base`: base, TMP_INFIX, then exactly TMP_UNIQUE_LEN
   letters or digits. */
bool IsTemporaryName(const char* name, const char* base) {
  size_t baseLen = strlen(base);
  size_t infixLen = sizeof TMP_INFIX - 1;
  if (strncmp(name, base, baseLen) != 0 ||
      strncmp(name + baseLen, TMP_INFIX, infixLen) != 0) {
    return false;
  }
  const char* unique = name + baseLen + infixLen;
  size_t i = 0;
  for (; unique[i] != '\0'; ++i) {
    char c = unique[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    if (!alnum || i >= TMP_UNIQUE_LEN) {
      return false;
    }
  }
  return i == TMP_UNIQUE_LEN;
}

/* Removes the entry `name` of the folder `dirFd` when it is the temporary
   file of a save that has ended without removing it: a regular file of
   this user whose lock nobody holds. The lock is held while the entry is
   checked and removed, so a live save (which holds its lock until its file
   is renamed or removed) never loses its file; the entry must still name
   the locked file, with its link, when it goes. */
void RemoveLeftover(int dirFd, const char* name) {
  int fd = openat(dirFd, name,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat st;
  struct stat entry;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
      st.st_nlink > 0 &&
      fstatat(dirFd, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) {
    unlinkat(dirFd, name, 0);
  }
  close(fd); /* releases the lock */
}

/* Removes the temporary files that ended saves of `path` left in its
   folder `dir` (see RemoveLeftover). Nothing is reported: a folder that
   cannot be listed keeps its leftovers, and the save goes on. errno is
   kept. */
void RemoveLeftovers(const char* path, const char* dir) {
  int err = errno;
  DIR* folder = opendir(dir);
  if (folder != nullptr) {
    const char* base = BaseName(path);
    while (const struct dirent* e = readdir(folder)) {
      if (IsTemporaryName(e->d_name, base)) {
        RemoveLeftover(dirfd(folder), e->d_name);
      }
    }
    closedir(folder);
  }
  errno = err;
}

/* Creates the temporary file of a save of `path` into `tmp` (size bytes)
   with a name no other file has, mode 0600, and locks it. Returns the
   descriptor, or -1 with errno set (tmp is then removed). */
int CreateTemporary(const char* path, char* tmp, size_t size) {
  for (int attempt = 0; attempt < TMP_TRIES; ++attempt) {
    int len = snprintf(tmp, size, "%s%sXXXXXX", path, TMP_INFIX);
    if (len < 0 || (size_t)len >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    struct stat st;
    /* The mode does not depend on the process's umask. */
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 ||
        fchmod(fd, FILE_MODE) != 0) {
      int err = errno;
      close(fd);
      unlink(tmp);
      errno = err;
      return -1;
    }
    if (st.st_nlink > 0) {
      return fd;
    }
    /* A clean-up took the new file before the lock: its name is gone. */
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

/* Reports a failed step of a save with the system's text for `err`, removes
   the temporary file `tmp` (when not null) and then closes `lockFd` (when
   not -1), the descriptor that holds the temporary file's lock. A save that
   could not create its file ends with the report alone; a later step also
   logs the end of the save. Returns 0. */
int16_t SaveFailed(const char* who, int number, const char* call, int err,
                   const char* tmp, int lockFd) {
  errno = err;
  QXMD_ReportSysError(who, number, call);
  if (tmp != nullptr) {
    unlink(tmp);
  }
  if (lockFd >= 0) {
    close(lockFd);
  }
  if (number != SAVE_FOPEN) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", who);
  }
  return 0;
}

/* Opens the settings file `path` for the load: without blocking (a FIFO
   in its place would block an ordinary open until a writer comes) and only
   when it is a regular file. A failure is the load's open failure, with the
   system's text, or "Not a regular file" for anything else in the file's
   place. Returns the stream or null. A regular file reads the same with
   O_NONBLOCK set. */
FILE* OpenForLoad(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    QXMD_ReportSysError("LoadParameters", LOAD_FOPEN, "fopen");
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    QXMD_ReportSysError("LoadParameters", LOAD_FOPEN, "fopen");
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    QXMD_Message(QXMD_REPORT, QXMD_PRIO_ERROR, "%s:%d %s Error (%s).",
                 "LoadParameters", LOAD_FOPEN, "fopen", "Not a regular file");
    close(fd);
    return nullptr;
  }
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    QXMD_ReportSysError("LoadParameters", LOAD_FOPEN, "fopen");
    close(fd);
  }
  return fp;
}

/* The twenty items of both forms in their fixed order (context: the
   record). */
int16_t WriteItems(FILE* fp, const void* context) {
  const QX7406PRMS* prms = static_cast<const QX7406PRMS*>(context);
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
  FILE* fp = OpenForLoad(path);
  if (fp == nullptr) {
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
  return SaveFileSafely(path, WriteItems, prms, "SaveParameters");
}

int16_t SaveFileSafely(const char* path, QXMD_FileWriter write,
                       const void* context, const char* who) {
  if (path[0] == '\0') {
    return SaveFailed(who, SAVE_FOPEN, "fopen", ENOENT, nullptr, -1);
  }
  char tmp[PATH_MAX];
  char dir[PATH_MAX];
  if (!DirName(path, dir, sizeof dir)) {
    return SaveFailed(who, SAVE_FOPEN, "fopen", ENAMETOOLONG, nullptr, -1);
  }

  RemoveLeftovers(path, dir);
  /* lockFd keeps the temporary file locked until it has been renamed or
     removed; the stream writes through a second descriptor, whose close is
     part of the save's checks. */
  int lockFd = CreateTemporary(path, tmp, sizeof tmp);
  if (lockFd < 0) {
    return SaveFailed(who, SAVE_FOPEN, "fopen", errno, nullptr, -1);
  }
  int fd = fcntl(lockFd, F_DUPFD_CLOEXEC, 0);
  FILE* fp = fd < 0 ? nullptr : fdopen(fd, "w");
  if (fp == nullptr) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
    }
    return SaveFailed(who, SAVE_FOPEN, "fopen", err, tmp, lockFd);
  }

  int16_t ok = write(fp, context);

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
    return SaveFailed(who, SAVE_FCLOSE, "fclose", closeErr, tmp, lockFd);
  }
  if (!ok) {
    unlink(tmp);
    close(lockFd);
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: failed.", who);
    return 0;
  }

  if (rename(tmp, path) != 0) {
    return SaveFailed(who, SAVE_RENAME, "rename", errno, tmp, lockFd);
  }
  close(lockFd);
  if (!SyncFolder(dir)) {
    return SaveFailed(who, SAVE_FSYNC, "fsync", errno, nullptr, -1);
  }
  return 1;
}

void SettingsItemKey(int item, char key[QXMD_SETTINGS_KEY_LEN]) {
  static_assert(QXMD_SETTINGS_KEY_LEN == KEY_LEN, "one key length");
  static const char* const kNames[] = {"HSUC_HDST_FORM", "HSUC_HO_FORM",
                                       "HFLUCV_HREF_FORM", "HSUC_HBASE_FORM"};
  const int16_t form = (int16_t)(item / 10);
  const int within = item % 10; /* 0 the level, then three triples */
  if (within == 0) {
    FormKey(key, kNames[0], form);
    return;
  }
  char triple[KEY_LEN];
  FormKey(triple, kNames[1 + (within - 1) / 3], form);
  ComponentKey(key, triple, (within - 1) % 3);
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
