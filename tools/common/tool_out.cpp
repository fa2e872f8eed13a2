/*
 * A tool's row output (tools/common/tool_out.h).
 */
#include "tools/common/tool_out.h"

#include <math.h>
#include <string.h>

namespace {

/* "00" to "99": two digits at a time. */
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334"
    "3536373839404142434445464748495051525354555657585960616263646566676869"
    "707172737475767778798081828384858687888990919293949596979899";

/* The count of decimal digits of m, 1 to 20. */
int DigitCount(uint64_t m) {
  int n = 1;
  for (uint64_t limit = 10u; m >= limit; limit *= 10u) {
    ++n;
    if (n == 20) break; /* 10^20 is beyond 64 bits */
  }
  return n;
}

/* Where the fast path of Fixed2 stops: below it the hundredths n stay
   under 2^52, where n and n + 0.5 are exact as doubles. */
constexpr double kFixed2Limit = 35184372088832.0; /* 2^45 */

/* The hundredths n nearest to v (0 <= v < 2^45), a tie to the even n, as
   printf rounds the exact value of v. Each comparison of v x 100 with an
   integer or a half is one fused multiply-add: v x 100 - c is computed
   exactly before its one rounding, which keeps its sign. */
int64_t Hundredths(double v) {
  int64_t n = (int64_t)(v * 100.0); /* the floor, give or take one */
  while (n > 0 && fma(v, 100.0, -(double)n) < 0) --n;
  while (fma(v, 100.0, -(double)(n + 1)) >= 0) ++n;
  const double half = fma(v, 100.0, -((double)n + 0.5));
  if (half > 0 || (half == 0 && (n & 1) != 0)) ++n;
  return n;
}

}  // namespace

size_t ToolOut::FormatInt(int64_t v, char* out) {
  /* The magnitude in unsigned arithmetic: INT64_MIN has no positive twin. */
  uint64_t m = v < 0 ? 0u - (uint64_t)v : (uint64_t)v;
  char* p = out;
  if (v < 0) *p++ = '-';
  /* The digits written from the last one back, two at a time. */
  char* end = p + DigitCount(m);
  char* q = end;
  while (m >= 100u) {
    const unsigned pair = (unsigned)(m % 100u);
    m /= 100u;
    q -= 2;
    q[0] = kDigitPairs[2 * pair];
    q[1] = kDigitPairs[2 * pair + 1];
  }
  if (m >= 10u) {
    q[-2] = kDigitPairs[2 * m];
    q[-1] = kDigitPairs[2 * m + 1];
  } else {
    q[-1] = (char)('0' + (int)m);
  }
  return (size_t)(end - out);
}

void ToolOut::Text(const char* text) {
  size_t len = strlen(text);
  while (len > 0) {
    Room(len < kSize ? len : kSize);
    const size_t n = len < kSize - m_len ? len : kSize - m_len;
    memcpy(m_buf + m_len, text, n);
    m_len += n;
    text += n;
    len -= n;
  }
}

void ToolOut::Fixed2(double v) {
  if (!(v >= 0 && v < kFixed2Limit) || signbit(v)) {
    char text[512]; /* "%.2f" of any double fits */
    const int len = snprintf(text, sizeof(text), "%.2f", v);
    if (len > 0) Text(text);
    return;
  }
  const int64_t n = Hundredths(v);
  Room(kIntBytes + 3);
  m_len += FormatInt(n / 100, m_buf + m_len);
  m_buf[m_len++] = '.';
  memcpy(m_buf + m_len, kDigitPairs + 2 * (n % 100), 2);
  m_len += 2;
}

bool ToolOut::Flush() {
  if (m_len > 0) {
    if (fwrite(m_buf, 1, m_len, m_stream) != m_len) m_failed = true;
    m_len = 0;
  }
  return !m_failed;
}
