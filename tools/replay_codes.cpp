/*
 * The result codes' names and colours (tools/replay_codes.h).
 */
#include "tools/replay_codes.h"

#include "daemon/qxmd_pipeline.h"

// clang-format off
const ReplayCodeKind REPLAY_CODES[REPLAY_CODE_KINDS] = {
    {QXMD_MAG_FORM_CHANGED,  "form change",          "#8e44ad"},
    {QXMD_MAG_DATA_ERROR,    "data error",           "#7f8c8d"},
    {QXMD_MAG_OVERFLOW,      "sensor overflow",      "#e67e22"},
    {QXMD_MAG_BASE_CHANGED,  "base change",          "#16a085"},
    {QXMD_MAG_BASE_CLIPPED,  "base change, clipped", "#0e6655"},
    {QXMD_MAG_FIELD_CHANGED, "field change",         "#c0392b"},
    {QXMD_MAG_NORM_FAILED,   "normalisation failed", "#2c3e50"},
    {QXMD_MAG_DECOMP_FAILED, "decomposition failed", "#5d6d7e"},
};
// clang-format on

const ReplayCodeKind* ReplayCodeKindOf(int16_t code) {
  // Binding k by reference matters: the returned address then points into the static table and
  // stays valid, where a copy's would dangle. The first match wins, so a code listed twice would
  // never reach its second entry.
  for (const ReplayCodeKind& k : REPLAY_CODES)
    if (k.code == code) return &k;
  // Codes without a table entry end here, so callers must test for null before reading a name or
  // colour.
  return nullptr;
}
