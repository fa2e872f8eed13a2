/*
 * The simulator's folders and whole files: the folders of the pictures and
 * the settings file, and reading back what the daemon saved. (Files are
 * written with ToolWriteFileAtomic, tools/common/tool_file.h.)
 */
#ifndef QXMD_SIM_FILES_H
#define QXMD_SIM_FILES_H

#include <string>

/* Creates a folder and its parents as needed (mode 0755); false with
 *error naming the folder. */
bool SimMakeFolder(const std::string& dir, std::string* error);

/* Whether path is an existing folder. */
bool SimIsFolder(const std::string& path);

/* The whole file into *text; false (text untouched) if it cannot be
   opened. */
bool SimReadFile(const std::string& path, std::string* text);

#endif /* QXMD_SIM_FILES_H */
