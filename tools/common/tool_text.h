/*
 * Text helpers of the host tools: printf into a string of any length, the
 * XML escape of every picture and page the tools write, and the version
 * line of --version.
 */
#ifndef QXMD_TOOL_TEXT_H
#define QXMD_TOOL_TEXT_H

#include <string>

/* printf into a string; no length limit. */
std::string ToolFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/* text with '<', '>', '&', '\'' and '"' replaced by their XML entities, so
   that it is safe both as element text and inside a quoted attribute. */
std::string ToolXmlEscape(const std::string& text);

/* A JSON string literal of text (UTF-8 kept) that is also safe inside a
   <script> element: '<', '>' and '&' as \u escapes. */
std::string ToolJsonString(const std::string& text);

/* "TOOL (qxmd 20111216 library 1.0.0.809)": what every tool's --version
   prints, without the line feed. */
std::string ToolVersionLine(const char* tool);

#endif /* QXMD_TOOL_TEXT_H */
