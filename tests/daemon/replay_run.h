// qxmd-replay run in-process on files, for the suites of its optional
// views: the exit status, standard output and standard error, and CSV text
// split into rows of string fields (whole files: text_file.h's ReadFile).
#ifndef QXMD_TESTS_DAEMON_REPLAY_RUN_H
#define QXMD_TESTS_DAEMON_REPLAY_RUN_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/text_file.h"
#include "tools/qxmd_replay_core.h"

namespace qxmd_test {

struct ReplayRun {
  int status;
  std::string out;
  std::string err;
};

inline std::string ReadStream(FILE* fp) {
  std::string s;
  rewind(fp);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

// Runs the tool with args (input files named among them).
inline ReplayRun RunReplay(std::vector<std::string> args) {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  std::vector<char*> argv;
  std::string name = "qxmd-replay";
  argv.push_back(&name[0]);
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ReplayRun r;
  r.status = ReplayMain((int)argv.size() - 1, argv.data(), in, out, err);
  r.out = ReadStream(out);
  r.err = ReadStream(err);
  fclose(in);
  fclose(out);
  fclose(err);
  return r;
}

using CsvRow = std::vector<std::string>;

// Lines split at commas; an empty field stays an empty string.
inline std::vector<CsvRow> ParseCsv(const std::string& text) {
  std::vector<CsvRow> rows;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    CsvRow row;
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      row.push_back(line.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// The index of a column by its header name, -1 when absent.
inline int Column(const CsvRow& header, const std::string& name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return (int)i;
  return -1;
}

// A private temporary folder, removed with the files and folders made
// through Path (a folder after the files in it).
struct TempDir {
  std::string dir;
  std::vector<std::string> files;
  TempDir() {
    char tmpl[] = "/tmp/qxmd-replay-view-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~TempDir() {
    for (auto f = files.rbegin(); f != files.rend(); ++f)
      if (unlink(f->c_str()) != 0) rmdir(f->c_str());
    rmdir(dir.c_str());
  }
  std::string Path(const std::string& name) {
    files.push_back(dir + "/" + name);
    return files.back();
  }
};

}  // namespace qxmd_test

#endif  // QXMD_TESTS_DAEMON_REPLAY_RUN_H
