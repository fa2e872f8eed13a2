/*
 * The recording format's line and header parsers and its writers
 * (daemon/qxmd_record_format.h).
 */
#include "daemon/qxmd_record_format.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "daemon/qxmd_version.h"

namespace {

constexpr int kMinValues = 11;
constexpr int kMaxValues = 13;
// clang-format off
const char* const kFieldNames[kMaxValues] = {
    "st1", "hxl", "hxh", "hyl", "hyh", "hzl", "hzh", "st2",
    "ax",  "ay",  "az",  "form", "t"};
// clang-format on
constexpr int64_t kMaxTimeUs = (int64_t)1 << 53; /* exact as a double */

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void Format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Format(char* buf, size_t size, const char* format, ...) {
  if (size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buf, size, format, args);
  va_end(args);
}

/* A byte of a bad line as the messages show it: 'c' when printable,
   else byte 0xNN. */
struct ByteText {
  char m_text[16];
};
ByteText DescribeByte(char byte) {
  ByteText out;
  const unsigned char c = (unsigned char)byte;
  if (c >= 0x21 && c <= 0x7E) {
    Format(out.m_text, sizeof out.m_text, "'%c'", (char)c);
  } else {
    Format(out.m_text, sizeof out.m_text, "byte 0x%02X", (unsigned)c);
  }
  return out;
}

/* The length of the line up to a trailing comment ('#' and after). */
size_t WithoutTrailingComment(const char* line, size_t len) {
  const void* hash = memchr(line, '#', len);
  return hash == nullptr ? len : (size_t)((const char*)hash - line);
}

/* One header key: its name, how many values it takes and their range. */
struct HeaderKeyRow {
  const char* m_name;
  QXMD_RecordHeaderKey m_key;
  int m_count;
  int64_t m_lo, m_hi;
};
constexpr int64_t kAnyValue = (int64_t)1 << 59;
const HeaderKeyRow kHeaderKeys[] = {
    {"qxmd-record", QXMD_HEADER_RECORD, 1, 1, 1},
    {"asa", QXMD_HEADER_ASA, 3, 0, 255},
    {"layout", QXMD_HEADER_LAYOUT, 1, 1, 8},
    {"outbit", QXMD_HEADER_OUTBIT, 1, 0, 1},
    {"matrices", QXMD_HEADER_MATRICES, 36, INT16_MIN, INT16_MAX},
    {"calibration", QXMD_HEADER_CALIBRATION, 20, INT32_MIN, INT32_MAX},
    {"run", QXMD_HEADER_RUN, 1, 0, 1},
    {"delays", QXMD_HEADER_DELAYS, 2, -1, QXMD_RECORD_MAX_DELAY_NS},
    {"decimation", QXMD_HEADER_DECIMATION, 1, 1, 32767},
    {"continued", QXMD_HEADER_CONTINUED, 0, 0, 0},
    {"origin", QXMD_HEADER_ORIGIN, 1, -kAnyValue, kAnyValue},
};

/* The range of value index of a key: the key's, but for the calibration,
   whose level is 0..3 and whose offset and field-change reference the
   daemon holds in 16 bits (per form of ten: the level, the offset, the
   reference at positions 0..6; the base, 7..9, is 32-bit). */
void ValueRange(const HeaderKeyRow& row, int index, int64_t* lo, int64_t* hi) {
  *lo = row.m_lo;
  *hi = row.m_hi;
  if (row.m_key != QXMD_HEADER_CALIBRATION) return;
  if (index % 10 == 0) {
    *lo = 0;
    *hi = 3;
  } else if (index % 10 <= 6) {
    *lo = INT16_MIN;
    *hi = INT16_MAX;
  }
}

/* What value index of a key is, for the messages: "form 1 level", "y",
   "magnetic delay"; empty for a key of one value and for a value beyond
   the key's count. */
struct ValueName {
  char m_text[48];
};
ValueName NameValue(const HeaderKeyRow& row, int index) {
  static const char* const kAxes[3] = {"x", "y", "z"};
  static const char* const kItems[3] = {"offset", "reference", "base"};
  static const char* const kDelays[2] = {"magnetic", "orientation"};
  ValueName n;
  n.m_text[0] = '\0';
  const size_t size = sizeof n.m_text;
  if (index >= row.m_count) return n;
  const int j = index % 10;
  switch (row.m_key) {
    case QXMD_HEADER_ASA:
      Format(n.m_text, size, "%s", kAxes[index]);
      break;
    case QXMD_HEADER_MATRICES:
      Format(n.m_text, size, "%s form %d row %d column %d",
             index < 18 ? "magnetometer" : "accelerometer", index / 9 % 2,
             index % 9 / 3 + 1, index % 3 + 1);
      break;
    case QXMD_HEADER_CALIBRATION:
      if (j == 0) {
        Format(n.m_text, size, "form %d level", index / 10);
      } else {
        Format(n.m_text, size, "form %d %s %s", index / 10, kItems[(j - 1) / 3],
               kAxes[(j - 1) % 3]);
      }
      break;
    case QXMD_HEADER_DELAYS:
      Format(n.m_text, size, "%s delay", kDelays[index]);
      break;
    default:
      break;
  }
  return n;
}

/* "'#! KEY': " and the value's name with sep after it (none when the value
   has no name), then the message; into error. */
void HeaderError(char* error, size_t errorSize, const HeaderKeyRow& row,
                 int index, const char* sep, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void HeaderError(char* error, size_t errorSize, const HeaderKeyRow& row,
                 int index, const char* sep, const char* format, ...) {
  if (errorSize == 0) return;
  const ValueName name = NameValue(row, index);
  const int n = snprintf(error, errorSize, "'#! %s': %s%s", row.m_name,
                         name.m_text, name.m_text[0] != '\0' ? sep : "");
  if (n < 0 || (size_t)n >= errorSize) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error + n, errorSize - (size_t)n, format, args);
  va_end(args);
}

/* The header line's values after the key, from line[pos] to len (the
   trailing comment cut off), into header->m_values: separated as in a data
   row, by white space and/or one comma, none empty, exactly row.m_count of
   them, each in its range. Returns false with the message in error. */
bool ScanHeaderValues(const char* line, size_t len, size_t pos,
                      const HeaderKeyRow& row, QXMD_RecordHeader* header,
                      char* error, size_t errorSize) {
  int count = 0; /* values seen, those beyond m_count included */
  bool comma = false;
  for (;;) {
    const size_t before = pos;
    while (pos < len && IsBlank(line[pos])) ++pos;
    if (pos < len && line[pos] == ',' && !comma && count > 0) {
      comma = true;
      ++pos;
      continue;
    }
    if (pos == len && !comma) break;
    if (pos == len || line[pos] == ',') {
      HeaderError(error, errorSize, row, count, ": ",
                  "empty value at column %zu", pos + 1);
      return false;
    }
    if (count > 0 && !comma && pos == before) {
      HeaderError(error, errorSize, row, count - 1, ": ",
                  "unexpected %s at column %zu", DescribeByte(line[pos]).m_text,
                  pos + 1);
      return false;
    }
    int64_t v = 0;
    if (!QXMD_RecordScanInteger(line, len, &pos, &v)) {
      HeaderError(error, errorSize, row, count, ": ",
                  "not an integer at column %zu (%s)", pos + 1,
                  DescribeByte(line[pos]).m_text);
      return false;
    }
    if (count < row.m_count) {
      int64_t lo = 0, hi = 0;
      ValueRange(row, count, &lo, &hi);
      if (v <= -kAnyValue || v >= kAnyValue) { /* saturated: not the text */
        HeaderError(error, errorSize, row, count, ": ",
                    "a number out of range %lld..%lld", (long long)lo,
                    (long long)hi);
        return false;
      }
      if (v < lo || v > hi) {
        HeaderError(error, errorSize, row, count, " ",
                    "%lld out of range %lld..%lld", (long long)v, (long long)lo,
                    (long long)hi);
        return false;
      }
      header->m_values[count] = v;
    }
    ++count;
    comma = false;
  }
  if (count != row.m_count) {
    Format(error, errorSize, "'#! %s' wants %d value%s, not %d", row.m_name,
           row.m_count, row.m_count == 1 ? "" : "s", count);
    return false;
  }
  header->m_count = count;
  return true;
}

}  // namespace

int64_t QXMD_RecordDelay(int64_t delayNs) {
  if (delayNs < 0) return -1;
  return delayNs > QXMD_RECORD_MAX_DELAY_NS ? QXMD_RECORD_MAX_DELAY_NS
                                            : delayNs;
}

/* A decimal integer with an optional sign at text[*pos]; the magnitude
   saturates above 2^59 so that any digit string stays representable.
   Returns false (and leaves *pos) when there is no digit. */
bool QXMD_RecordScanInteger(const char* text, size_t len, size_t* pos,
                            int64_t* value) {
  size_t i = *pos;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= len || !IsDigit(text[i])) return false;
  constexpr int64_t kCap = (int64_t)1 << 59;
  int64_t magnitude = 0;
  for (; i < len && IsDigit(text[i]); ++i) {
    if (magnitude < kCap) magnitude = magnitude * 10 + (text[i] - '0');
  }
  *value = negative ? -magnitude : magnitude;
  *pos = i;
  return true;
}

QXMD_RecordLineKind QXMD_RecordParseLine(const char* line, size_t len,
                                         QXMD_RecordRow* row, char* error,
                                         size_t errorSize) {
  size_t pos = 0;
  while (pos < len && IsBlank(line[pos])) ++pos;
  if (pos == len || line[pos] == '#') return QXMD_LINE_SKIP;
  len = WithoutTrailingComment(line, len);

  int64_t values[kMaxValues] = {0};
  int count = 0;
  for (;;) {
    int64_t v = 0;
    if (!QXMD_RecordScanInteger(line, len, &pos, &v)) {
      if (pos < len && line[pos] == ',') {
        Format(error, errorSize, "empty value at column %zu", pos + 1);
      } else {
        Format(error, errorSize, "not an integer at column %zu (%s)", pos + 1,
               DescribeByte(line[pos]).m_text);
      }
      return QXMD_LINE_ERROR;
    }
    if (count == kMaxValues) {
      Format(error, errorSize, "more than %d values", kMaxValues);
      return QXMD_LINE_ERROR;
    }
    values[count++] = v;

    /* Separator: white space and/or one comma; or the end of the line. */
    const size_t end = pos;
    while (pos < len && IsBlank(line[pos])) ++pos;
    bool comma = false;
    if (pos < len && line[pos] == ',') {
      comma = true;
      ++pos;
      while (pos < len && IsBlank(line[pos])) ++pos;
    }
    if (pos == len) {
      if (comma) {
        Format(error, errorSize, "empty value at column %zu", pos + 1);
        return QXMD_LINE_ERROR;
      }
      break;
    }
    if (pos == end) { /* an integer directly followed by something else */
      Format(error, errorSize, "unexpected %s at column %zu",
             DescribeByte(line[pos]).m_text, pos + 1);
      return QXMD_LINE_ERROR;
    }
  }
  if (count < kMinValues) {
    Format(error, errorSize, "%d values, expected 11 to 13", count);
    return QXMD_LINE_ERROR;
  }

  for (int i = 0; i < count; ++i) {
    int64_t lo = 0, hi = 255;
    if (i >= 8 && i < 11) {
      lo = INT32_MIN;
      hi = INT32_MAX;
    } else if (i == 11) {
      hi = 1;
    } else if (i == 12) {
      hi = kMaxTimeUs;
    }
    if (values[i] < lo || values[i] > hi) {
      Format(error, errorSize, "%s out of range %lld..%lld", kFieldNames[i],
             (long long)lo, (long long)hi);
      return QXMD_LINE_ERROR;
    }
  }
  for (int i = 0; i < 8; ++i) row->m_block[i] = (int16_t)values[i];
  for (int i = 0; i < 3; ++i) row->m_acc[i] = (int32_t)values[8 + i];
  row->m_form = count > 11 ? (int16_t)values[11] : 0;
  row->m_timeUs = count > 12 ? values[12] : -1;
  return QXMD_LINE_ROW;
}

QXMD_RecordHeaderKey QXMD_RecordParseHeader(const char* line, size_t len,
                                            QXMD_RecordHeader* header,
                                            char* error, size_t errorSize) {
  header->m_key = QXMD_HEADER_NONE;
  header->m_count = 0;
  size_t pos = 0;
  while (pos < len && IsBlank(line[pos])) ++pos;
  if (len - pos < 2 || line[pos] != '#' || line[pos + 1] != '!') {
    return QXMD_HEADER_NONE;
  }
  pos += 2;
  while (pos < len && IsBlank(line[pos])) ++pos;
  const size_t keyStart = pos;
  while (pos < len && !IsBlank(line[pos]) && line[pos] != '#') ++pos;
  const size_t keyLen = pos - keyStart;
  const HeaderKeyRow* row = nullptr;
  for (const HeaderKeyRow& k : kHeaderKeys) {
    if (strlen(k.m_name) == keyLen &&
        memcmp(line + keyStart, k.m_name, keyLen) == 0) {
      row = &k;
    }
  }
  if (row == nullptr) return QXMD_HEADER_NONE; /* a later version's key */

  len = keyStart + WithoutTrailingComment(line + keyStart, len - keyStart);
  if (!ScanHeaderValues(line, len, pos, *row, header, error, errorSize)) {
    header->m_key = QXMD_HEADER_ERROR;
    header->m_count = 0;
    return QXMD_HEADER_ERROR;
  }
  header->m_key = row->m_key;
  return row->m_key;
}

void QXMD_RecordTimeOrderHeader(QXMD_RecordTimeOrder* order,
                                QXMD_RecordHeaderKey key) {
  if (key == QXMD_HEADER_RUN || key == QXMD_HEADER_ORIGIN) {
    order->m_lastTimeUs = -1;
  }
}

bool QXMD_RecordTimeOrderRow(QXMD_RecordTimeOrder* order,
                             const QXMD_RecordRow* row, char* error,
                             size_t errorSize) {
  if (row->m_timeUs < 0) return true;
  if (row->m_timeUs < order->m_lastTimeUs) {
    Format(error, errorSize,
           "t %lld is less than the previous row's %lld (t does not "
           "decrease within a run)",
           (long long)row->m_timeUs, (long long)order->m_lastTimeUs);
    return false;
  }
  order->m_lastTimeUs = row->m_timeUs;
  return true;
}

namespace {

/* Text appended to a fixed buffer; once something does not fit, nothing
   more is written and the whole line counts as not written. */
struct LineWriter {
  char* m_out;
  size_t m_size;
  size_t m_len;
  bool m_fits;
  void Put(char c) {
    if (m_len < m_size) {
      m_out[m_len++] = c;
    } else {
      m_fits = false;
    }
  }
  void Text(const char* s) {
    while (*s != '\0') Put(*s++);
  }
  void Int(int64_t v) {
    char digits[24];
    int n = 0;
    /* Magnitude in unsigned arithmetic: INT64_MIN has no positive twin. */
    uint64_t m = v < 0 ? 0u - (uint64_t)v : (uint64_t)v;
    do {
      digits[n++] = (char)('0' + (int)(m % 10u));
      m /= 10u;
    } while (m != 0u);
    if (v < 0) Put('-');
    while (n > 0) Put(digits[--n]);
  }
  size_t Written() const { return m_fits ? m_len : 0; }
};

}  // namespace

size_t QXMD_RecordFormatRow(const QXMD_RecordRow* row, char* out, size_t size) {
  LineWriter w{out, size, 0, true};
  for (int i = 0; i < 8; ++i) {
    if (i > 0) w.Put(' ');
    w.Int(row->m_block[i]);
  }
  for (int i = 0; i < 3; ++i) {
    w.Put(' ');
    w.Int(row->m_acc[i]);
  }
  w.Put(' ');
  w.Int(row->m_form);
  if (row->m_timeUs >= 0) {
    w.Put(' ');
    w.Int(row->m_timeUs);
  }
  w.Put('\n');
  return w.Written();
}

size_t QXMD_RecordFormatHeader(QXMD_RecordHeaderKey key, const int64_t* values,
                               int count, char* out, size_t size) {
  const char* name = nullptr;
  for (const HeaderKeyRow& k : kHeaderKeys) {
    if (k.m_key == key) name = k.m_name;
  }
  if (name == nullptr) return 0;
  LineWriter w{out, size, 0, true};
  w.Text("#! ");
  w.Text(name);
  for (int i = 0; i < count; ++i) {
    w.Put(' ');
    w.Int(values[i]);
  }
  w.Put('\n');
  return w.Written();
}

size_t QXMD_RecordFormatVersion(char* out, size_t size) {
  LineWriter w{out, size, 0, true};
  w.Text("#! version ");
  w.Text(QXMD_VersionText());
  w.Put('\n');
  return w.Written();
}
