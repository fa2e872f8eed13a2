/*
 * The style sheet and the script of the host tools' HTML reports
 * (tool_html.h), as text constants.
 */
#ifndef QXMD_TOOL_HTML_SCRIPT_H
#define QXMD_TOOL_HTML_SCRIPT_H

extern const char kToolHtmlStyle[];
extern const char kToolHtmlScript[];

#endif /* QXMD_TOOL_HTML_SCRIPT_H */
