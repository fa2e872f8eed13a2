/*
 * The magnetic step's result codes as qxmd-replay's pictures and page show
 * them: one lane per kind, in this order, with its name and colour.
 */
#ifndef QXMD_REPLAY_CODES_H
#define QXMD_REPLAY_CODES_H

#include <stdint.h>

struct ReplayCodeKind {
  int16_t code;       /* QXMD_MAG_... */
  const char* name;   /* as the legend gives it */
  const char* colour; /* CSS colour */
};

/* The kinds shown, REPLAY_CODE_KINDS of them. */
constexpr int REPLAY_CODE_KINDS = 8;
extern const ReplayCodeKind REPLAY_CODES[REPLAY_CODE_KINDS];

/* The kind of a result code, null for one not shown (0, no event). */
const ReplayCodeKind* ReplayCodeKindOf(int16_t code);

#endif /* QXMD_REPLAY_CODES_H */
