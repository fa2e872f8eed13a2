/*
 * The settings file: the persisted calibration of both forms, twenty text
 * lines in a fixed order. Results: 1 success, 0 failure.
 */
#ifndef QXMD_SETTINGS_H
#define QXMD_SETTINGS_H

#include <stdint.h>
#include <stdio.h>

#include "state/qx7406prms.h"

/* The settings file of LoadParameters and SaveParameters: the build
   setting QXMD_SETTINGS_PATH ("/data/misc/qxmd_set.txt" by default), unless
   the host run or test chose another one. A host run or test chooses the
   folder with the environment variable QXMD_SETTINGS_DIR (read at every
   call, ignored when empty): the file is then "<folder>/qxmd_set.txt"
   (the default's file name). A folder too long for a path gives "", which
   every load and save refuses. The text stays valid until the next call. */
const char* SettingsPath(void);

/* Loads the twenty persisted values; strict: fixed order, exact keys.
   The file is opened without blocking and must be a regular file.
   Reports: "LoadParameters:43 fopen ..." (also "... Error (Not a regular
   file)."), "LoadParameters:67 fclose ...",
   "LoadInt: scanf error.", "LoadInt: strncmp (<key>) error.",
   "LoadParameters: failed.". */
int16_t LoadParameters(QX7406PRMS* prms);
/* Writes the twenty values to a temporary file "<file>.tmp-XXXXXX" of its
   own in the same folder (created exclusively with a unique name, mode
   0600, locked with flock while the save runs), flushes and syncs it,
   renames it over the file and syncs the folder. On a failure the old file
   stays untouched and the temporary file is removed. Saves running at once
   each leave a complete file; temporary files of killed saves (unlocked)
   are removed by the next save. Reports, each "SaveParameters:<n> <call>
   Error (<system text>).": 208 "fopen" (the temporary file cannot be
   created; no further line), 227 "fclose" (flushing, syncing or closing it
   failed), 230 "rename" (it cannot replace the file), 233 "fsync" (the
   folder cannot be synced: the new file is in place but may not yet be on
   the disk); a failed line write is "SaveInt16/SaveInt32: printf (<key>)
   error."; all but 208 end with "SaveParameters: failed.". */
int16_t SaveParameters(const QX7406PRMS* prms);
/* The file's items: QXMD_SETTINGS_ITEMS lines "<key> = <value>", per form
   the level, then the x, y, z of the offset, the reference and the base.
   SettingsItemKey writes the key of item 0..QXMD_SETTINGS_ITEMS-1 (in the
   file's order, "HSUC_HDST_FORM0" first) into key, QXMD_SETTINGS_KEY_LEN
   bytes; the tools name it in their messages. */
constexpr int QXMD_SETTINGS_ITEMS = 20;
constexpr size_t QXMD_SETTINGS_KEY_LEN = 64;
void SettingsItemKey(int item, char key[QXMD_SETTINGS_KEY_LEN]);

/* The same on a file of the caller's choice (the tools, the tests). */
int16_t LoadParametersFile(QX7406PRMS* prms, const char* path);
int16_t SaveParametersFile(const QX7406PRMS* prms, const char* path);

/* A writer of a file's lines: 1 when every line was written, else 0. */
typedef int16_t (*QXMD_FileWriter)(FILE* fp, const void* context);
/* Saves another file the way SaveParametersFile saves the settings file
   (its own temporary file, mode 0600, locked, synced, renamed over path,
   the folder synced; on a failure path stays untouched): write(fp, context)
   writes the lines. The reports are SaveParameters' with who in place of
   "SaveParameters". */
int16_t SaveFileSafely(const char* path, QXMD_FileWriter write,
                       const void* context, const char* who);

int16_t LoadInt(FILE* fp, const char* key, int32_t* value);
int16_t LoadInt16Value(FILE* fp, const char* key, int16_t* value);
int16_t LoadInt32Value(FILE* fp, const char* key, int32_t* value);
int16_t LoadInt16Triple(FILE* fp, const char* key, int16_t value[3]);
int16_t LoadInt32Triple(FILE* fp, const char* key, int32_t value[3]);
int16_t SaveInt16(FILE* fp, const char* key, int16_t value);
int16_t SaveInt32(FILE* fp, const char* key, int32_t value);
int16_t SaveInt16Triple(FILE* fp, const char* key, const int16_t value[3]);
int16_t SaveInt32Triple(FILE* fp, const char* key, const int32_t value[3]);

#endif /* QXMD_SETTINGS_H */
