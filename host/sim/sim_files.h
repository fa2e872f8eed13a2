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

/* A private folder made under $TMPDIR (else /tmp) as
   "qxmd-sim-XXXXXX", mode 0700, removed with the files in it when the
   object goes (the simulator's settings folder unless the user names
   one). Path() is empty if it could not be made; Error() then says why. */
class SimTempFolder {
 public:
  SimTempFolder();
  ~SimTempFolder();
  SimTempFolder(const SimTempFolder&) = delete;
  SimTempFolder& operator=(const SimTempFolder&) = delete;
  const std::string& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }

 private:
  std::string m_path, m_error;
};

/* The whole file into *text; false (text untouched) if it cannot be
   opened. */
bool SimReadFile(const std::string& path, std::string* text);

#endif /* QXMD_SIM_FILES_H */
