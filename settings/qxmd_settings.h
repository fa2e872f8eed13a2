/*
 * The settings file: the persisted calibration of both forms, twenty text
 * lines in a fixed order. Results: 1 success, 0 failure.
 */
#ifndef QXMD_SETTINGS_H
#define QXMD_SETTINGS_H

#include <stdint.h>
#include <stdio.h>

#include "daemon/qx7406prms.h"

/* The settings file of LoadParameters and SaveParameters: the build
   setting QXMD_SETTINGS_PATH ("/data/misc/qxmd_set.txt" by default), unless
   the host run or test chose another one. */
const char* SettingsPath(void);

int16_t LoadParameters(QX7406PRMS* prms);
int16_t SaveParameters(const QX7406PRMS* prms);
/* The same on a file of the caller's choice (the tools, the tests). */
int16_t LoadParametersFile(QX7406PRMS* prms, const char* path);
int16_t SaveParametersFile(const QX7406PRMS* prms, const char* path);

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
