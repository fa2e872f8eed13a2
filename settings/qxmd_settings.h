/*
 * The settings file: the persisted calibration of both forms, twenty text
 * lines in a fixed order. Results: 1 success, 0 failure.
 */
#ifndef QXMD_SETTINGS_H
#define QXMD_SETTINGS_H

#include <stdint.h>
#include <stdio.h>

#include "daemon/qx7406prms.h"

int16_t LoadParameters(QX7406PRMS* prms);
int16_t SaveParameters(const QX7406PRMS* prms);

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
