/*
 * Text helpers of the host tools (tools/common/tool_text.h).
 */
#include "tools/common/tool_text.h"

#include <stdarg.h>
#include <stdio.h>

#include "daemon/qxmd_version.h"

// Builds the strings that the tools print or embed: formatted text, XML and JSON escapes and the
// version line. ToolFormat measures with a first vsnprintf and writes with a second, which needs
// its own copy of the arguments because the first uses them up; a formatting error gives an empty
// string.
std::string ToolFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int len = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(len > 0 ? (size_t)len : 0, '\0');
  if (len > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string ToolXmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ToolJsonString(const std::string& text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += (char)c;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      s += ToolFormat("\\u%04x", (unsigned)c);
    } else {
      s += (char)c;
    }
  }
  return s + "\"";
}

std::string ToolVersionLine(const char* tool) {
  return std::string(tool) + " (" + QXMD_VersionText() + ")";
}
