/*
 * A tool's row output, gathered in a buffer of fixed size and handed to its
 * stream in blocks: integers and fixed-point decimals formatted by hand, as
 * printf's "%lld" and "%.2f" would give them, byte for byte, so that a tool
 * writing many short lines spends its time on the rows rather than on the C
 * library's format strings.
 *
 * Nothing reaches the stream before a block fills or Flush is called, so a
 * tool flushes before anything else writes to that stream or to another
 * that may share its destination (its diagnostics). A write that fails is
 * remembered, as the stream's own error flag is: Flush and Failed report
 * it, and later blocks are still handed to the stream.
 */
#ifndef QXMD_TOOL_OUT_H
#define QXMD_TOOL_OUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

class ToolOut {
 public:
  explicit ToolOut(FILE* stream) : m_stream(stream) {}
  ToolOut(const ToolOut&) = delete;
  ToolOut& operator=(const ToolOut&) = delete;
  /* Whatever is still gathered goes to the stream. */
  ~ToolOut() { Flush(); }

  void Char(char c) {
    Room(1);
    m_buf[m_len++] = c;
  }
  /* A NUL-terminated text. */
  void Text(const char* text);
  /* v in decimal, as "%lld". */
  void Int(int64_t v) {
    Room(kIntBytes);
    m_len += FormatInt(v, m_buf + m_len);
  }
  /* v with two decimals, as "%.2f" (rounded from its exact value, a tie
     to the even last digit; printf's own text for what the fast path
     does not cover: a negative sign, infinity, NaN, 2^45 and above). */
  void Fixed2(double v);

  /* Gathered text to the stream. Returns false when this or any earlier
     write failed. */
  bool Flush();
  /* A write to the stream has failed. */
  bool Failed() const { return m_failed; }
  FILE* Stream() const { return m_stream; }

  /* The longest Int [bytes]: "-9223372036854775808". */
  static constexpr size_t kIntBytes = 20;
  /* v in decimal into out (kIntBytes bytes, no NUL); returns the length. */
  static size_t FormatInt(int64_t v, char* out);

 private:
  /* The buffer's size [bytes]: a few hundred rows of the replay. */
  static constexpr size_t kSize = 1 << 15;
  void Room(size_t n) {
    if (kSize - m_len < n) Flush();
  }

  FILE* m_stream;
  size_t m_len = 0;
  bool m_failed = false;
  char m_buf[kSize];
};

#endif /* QXMD_TOOL_OUT_H */
