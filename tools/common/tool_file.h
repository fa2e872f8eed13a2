/*
 * The host tools' one way of writing a whole file: into a new temporary
 * file in the same folder (created exclusively, never through a link),
 * synced, then renamed over the target, so that a reader sees the old file
 * or the new one and a crash or a full disk never leaves a half-written
 * one.
 */
#ifndef QXMD_TOOL_FILE_H
#define QXMD_TOOL_FILE_H

#include <string>

/* Writes text to path with mode 0644 (less the umask). A character device
   or a FIFO at path (/dev/null, /dev/stdout) is written into as it is,
   never replaced; a folder or another kind of node is refused. On failure
   returns false with a one-line reason naming path (never the temporary file)
   in *error; the temporary file is removed and path is left as it was. */
bool ToolWriteFileAtomic(const std::string& path, const std::string& text,
                         std::string* error);

#endif /* QXMD_TOOL_FILE_H */
