/*
 * qxmd-import's readers (tools/import_read.h).
 */
#include "tools/import_read.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tools/common/tool_text.h"

namespace {

/* A line of a log being read, for messages. */
struct Place {
  // A reference, so a Place must not outlive the name string it was built from; here each one
  // lasts at most as long as the call that received that name.
  const std::string& m_name;
  size_t m_line; /* from 1 */
};

// Returns the failure status itself, so that a check can report and leave in one statement: return
// Bad(...).
ImportStatus Bad(const Place& at, std::string* error, const std::string& what) {
  *error = ToolFormat("%s:%zu: %s", at.m_name.c_str(), at.m_line, what.c_str());
  return IMPORT_BAD_INPUT;
}

// The casts matter: the ctype functions are undefined for a negative char, which a byte above 0x7F
// can be. A string of blanks alone ends with a == b and gives "".
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isblank((unsigned char)s[a])) ++a;
  while (b > a && isblank((unsigned char)s[b - 1])) --b;
  return s.substr(a, b - a);
}

/* The text's lines with their numbers; skipped lines are left out. */
struct TextLine {
  // Counted over all lines, the skipped ones too, so that a message points at the line an editor
  // shows.
  size_t m_number;
  std::string m_text;
};
std::vector<TextLine> DataLines(const std::string& text) {
  std::vector<TextLine> lines;
  size_t start = 0, number = 0;
  // A last line without a line feed is still taken: end becomes the text's size and start passes
  // it. A text that ends in a line feed gives no extra empty line, since start then equals the
  // size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string line = text.substr(start, end - start);
    // isblank does not count a carriage return as a blank, so one left here would stick to the
    // last field and make its number unreadable.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed[0] != '#') {
      lines.push_back({number, line});
    }
    start = end + 1;
  }
  return lines;
}

/* A line's fields: at every comma when it has one (blanks around a field
   dropped), else at runs of blanks. */
std::vector<std::string> Fields(const std::string& line) {
  // With commas, an empty field is kept: "1,,3" gives three fields, the middle one empty, and
  // "1,2," ends in an empty one. So a missing value is reported rather than shifting the later
  // ones. Runs of blanks never give an empty field.
  std::vector<std::string> fields;
  if (line.find(',') != std::string::npos) {
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      // At the last field comma is npos; the count is then far larger than what is left, and
      // substr stops at the line's end.
      fields.push_back(Trim(line.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return fields;
  }
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isblank((unsigned char)line[i])) ++i;
    const size_t a = i;
    while (i < line.size() && !isblank((unsigned char)line[i])) ++i;
    // Blanks at the end of the line leave i == a, which is no field.
    if (i > a) fields.push_back(line.substr(a, i - a));
  }
  return fields;
}

/* A whole field as a finite decimal number. */
bool ParseNumber(const std::string& field, double* value) {
  if (field.empty()) return false;
  for (char c : field) {
    // strtod alone would also take "inf", "nan", "0x1F" and leading white space; this filter
    // refuses them first. strchr also matches its string's terminator, so a NUL byte gets through
    // here, but strtod stops at it and the end check below refuses the field.
    if (!isdigit((unsigned char)c) && strchr("+-.eE", c) == nullptr) {
      return false;
    }
  }
  char* end = nullptr;
  errno = 0;
  const double v = strtod(field.c_str(), &end);
  // The end check refuses what the filter lets through but strtod reads only in part: "1.2.3",
  // "1e", "-". isfinite refuses an overflow such as "1e999".
  if (end != field.c_str() + field.size() || !isfinite(v)) return false;
  *value = v;
  return true;
}

/* The field of a column as a number, or a message naming the column. */
ImportStatus Number(const Place& at, const std::string& field,
                    const char* column, double* value, std::string* error) {
  // An empty field fails in ParseNumber like a malformed one; it is told apart afterwards only to
  // give the clearer message.
  if (ParseNumber(field, value)) return IMPORT_OK;
  if (field.empty())
    return Bad(at, error, ToolFormat("no value for %s", column));
  return Bad(at, error,
             ToolFormat("'%s' is not a number (%s)", field.c_str(), column));
}

/* The sample's time after the previous one's. */
ImportStatus CheckTime(const Place& at, double timeS, bool havePrevious,
                       double previousS, std::string* error) {
  // Equal times fail too. The conversion relies on this order: its search for the nearest
  // accelerometer sample only moves forward, and its period is the median of the steps.
  if (!havePrevious || timeS > previousS) return IMPORT_OK;
  return Bad(at, error,
             ToolFormat("time %.9g s is not after the previous sample's %.9g s "
                        "(times must increase)",
                        timeS, previousS));
}

/* The accelerometer's three values as counts can hold them. */
ImportStatus CheckAcc(const Place& at, const double force[3],
                      std::string* error) {
  // Runs the conversion's own function and drops the count. ImportBuildRecording ignores that
  // function's result, so a value that does not fit has to be stopped here, while its line is
  // still known. The limit is near 21060 m/s^2.
  for (int i = 0; i < 3; ++i) {
    int32_t count = 0;
    if (!ImportAccToCount(force[i], &count)) {
      return Bad(at, error,
                 ToolFormat("acceleration %g m/s^2 is beyond what the "
                            "accelerometer counts hold (about 2147 g)",
                            force[i]));
    }
  }
  return IMPORT_OK;
}

/* A line of an Android log that starts with a letter: column titles. */
bool IsTitleLine(const std::string& line) {
  // A valid data line starts with a digit, a sign or a point, so a leading letter cannot belong to
  // one.
  const std::string t = Trim(line);
  return !t.empty() && isalpha((unsigned char)t[0]);
}

/* The numbers of an Android log's lines: each line has one of the counts
   given; the columns are named for messages. */
ImportStatus AndroidRows(const std::string& name, const std::string& text,
                         const char* const* columns, size_t shortCount,
                         size_t longCount,
                         std::vector<std::vector<double>>* rows,
                         std::vector<size_t>* numbers, std::string* error) {
  // rows and numbers grow together: numbers[k] is the line rows[k] came from. columns needs
  // longCount + 1 entries: a title for each value, then at index longCount a description of the
  // whole line for the wrong-count message.
  const std::vector<TextLine> lines = DataLines(text);
  for (size_t k = 0; k < lines.size(); ++k) {
    // Only the first line that is neither blank nor a comment may hold titles; a later one is
    // reported as a bad line.
    if (k == 0 && IsTitleLine(lines[k].m_text)) continue;
    const Place at{name, lines[k].m_number};
    const std::vector<std::string> fields = Fields(lines[k].m_text);
    // Checked for each line by itself, so one log may mix lines of both lengths.
    if (fields.size() != shortCount && fields.size() != longCount) {
      const std::string expected =
          shortCount == longCount
              ? ToolFormat("%zu", shortCount)
              : ToolFormat("%zu or %zu", shortCount, longCount);
      return Bad(at, error,
                 ToolFormat("%zu values, expected %s (%s)", fields.size(),
                            expected.c_str(), columns[longCount]));
    }
    std::vector<double> v(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const ImportStatus s = Number(at, fields[i], columns[i], &v[i], error);
      if (s != IMPORT_OK) return s;
    }
    // Value 0 is the time. The row is stored only after this check, so rows->back() is the last
    // accepted sample.
    const ImportStatus s = CheckTime(
        at, v[0], !rows->empty(), rows->empty() ? 0 : rows->back()[0], error);
    if (s != IMPORT_OK) return s;
    rows->push_back(v);
    numbers->push_back(at.m_line);
  }
  if (rows->empty()) {
    *error = name + ": no samples";
    return IMPORT_BAD_INPUT;
  }
  return IMPORT_OK;
}

/* The whole file; IMPORT_CANNOT_READ with the system's reason. */
ImportStatus ReadStream(FILE* fp, const std::string& path, std::string* text,
                        std::string* error) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text->append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (ferror(fp)) {
    *error = ToolFormat("cannot read %s: %s", path.c_str(), strerror(errno));
    return IMPORT_CANNOT_READ;
  }
  return IMPORT_OK;
}

ImportStatus ReadFile(const std::string& path, std::string* text,
                      std::string* error) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    *error = ToolFormat("cannot open %s: %s", path.c_str(), strerror(errno));
    return IMPORT_CANNOT_READ;
  }
  // The message is built inside ReadStream, before fclose can change errno, and the file is closed
  // on both outcomes.
  const ImportStatus s = ReadStream(fp, path, text, error);
  fclose(fp);
  return s;
}

/* The CSV header's columns that the conversion uses. */
enum CsvColumn { kT, kMx, kMy, kMz, kAx, kAy, kAz, kAxG, kAyG, kAzG, kCount };
// Indexed by CsvColumn, as are the units below, so the three must stay in the same order. The
// names are lower case because the header's are lowered before comparing. Each accelerometer
// triple must stay consecutive: the code reaches its y and z as acc + 1 and acc + 2.
const char* const kCsvNames[kCount] = {"t",  "mx", "my",   "mz",   "ax",
                                       "ay", "az", "ax_g", "ay_g", "az_g"};
const char* const kCsvUnits[kCount] = {"s",     "uT",    "uT", "uT", "m/s^2",
                                       "m/s^2", "m/s^2", "g",  "g",  "g"};

std::string Lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

/* Where each used column stands in the header (-1: absent); whether the
   accelerometer is given in g. */
struct CsvLayout {
  int m_at[kCount];
  bool m_inG;
};

ImportStatus CsvHeader(const Place& at, const std::vector<std::string>& names,
                       CsvLayout* layout, std::string* error) {
  // 0 is a real position, the first column, so absence needs -1.
  for (int c = 0; c < kCount; ++c) layout->m_at[c] = -1;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = Lower(names[i]);
    for (int c = 0; c < kCount; ++c) {
      if (name != kCsvNames[c]) continue;
      // Catches names that differ only in case, such as "Mx,mx". Columns the conversion does not
      // use may repeat freely.
      if (layout->m_at[c] >= 0) {
        return Bad(at, error,
                   ToolFormat("column '%s' named twice", kCsvNames[c]));
      }
      layout->m_at[c] = (int)i;
    }
  }
  // One column of a triple is enough to count, so a mix such as ax, ay_g, az_g is refused as
  // giving both units rather than as a missing column.
  const bool si = layout->m_at[kAx] >= 0 || layout->m_at[kAy] >= 0 ||
                  layout->m_at[kAz] >= 0;
  const bool g = layout->m_at[kAxG] >= 0 || layout->m_at[kAyG] >= 0 ||
                 layout->m_at[kAzG] >= 0;
  if (si && g) {
    return Bad(at, error,
               "both ax,ay,az [m/s^2] and ax_g,ay_g,az_g [g]: give one");
  }
  layout->m_inG = g;
  const int acc = g ? kAxG : kAx;
  // With no accelerometer column at all, g is false and the message asks for ax. With ax_g and
  // ay_g alone it asks for az_g.
  for (int c : {(int)kT, (int)kMx, (int)kMy, (int)kMz, acc, acc + 1, acc + 2}) {
    if (layout->m_at[c] < 0) {
      return Bad(at, error,
                 ToolFormat("no column '%s' [%s] (the header needs t, mx, my, "
                            "mz and ax, ay, az or ax_g, ay_g, az_g)",
                            kCsvNames[c], kCsvUnits[c]));
    }
  }
  return IMPORT_OK;
}

}  // namespace

ImportStatus ImportParseAndroidMag(const std::string& name,
                                   const std::string& text,
                                   ImportSeries* series, std::string* error) {
  // Seven titles, then the description that AndroidRows reads at index longCount = 7.
  static const char* const kColumns[] = {
      "time [s]",    "x [uT]",
      "y [uT]",      "z [uT]",
      "bias x [uT]", "bias y [uT]",
      "bias z [uT]", "time, x, y, z [uT] and optionally bias bx, by, bz"};
  std::vector<std::vector<double>> rows;
  std::vector<size_t> numbers;
  const ImportStatus s =
      AndroidRows(name, text, kColumns, 4, 7, &rows, &numbers, error);
  if (s != IMPORT_OK) return s;
  // AndroidRows has already refused an empty log, so exactly one row is left here. One sample has
  // no step to take a median of.
  if (rows.size() < 2) {
    *error = name + ": one sample; the period needs two or more";
    return IMPORT_BAD_INPUT;
  }
  for (const std::vector<double>& v : rows) {
    // The members not listed keep their defaults, so a line of four values stays marked as having
    // no bias.
    ImportMagSample m = {v[0], {v[1], v[2], v[3]}};
    if (v.size() == 7) {
      m.m_hasBias = true;
      for (int a = 0; a < 3; ++a) m.m_biasUt[a] = v[4 + a];
    }
    series->m_mag.push_back(m);
  }
  return IMPORT_OK;
}

ImportStatus ImportParseAndroidAcc(const std::string& name,
                                   const std::string& text,
                                   ImportSeries* series, std::string* error) {
  static const char* const kColumns[] = {"time [s]", "x [m/s^2]", "y [m/s^2]",
                                         "z [m/s^2]", "time, x, y, z [m/s^2]"};
  std::vector<std::vector<double>> rows;
  std::vector<size_t> numbers;
  const ImportStatus s =
      AndroidRows(name, text, kColumns, 4, 4, &rows, &numbers, error);
  if (s != IMPORT_OK) return s;
  // This runs after the whole log has parsed, hence the kept line numbers. A malformed line
  // further down is therefore reported before an acceleration out of range above it. On a failure
  // here the samples already added stay in the series.
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::vector<double>& v = rows[k];
    const ImportAccSample a = {v[0], {v[1], v[2], v[3]}};
    const ImportStatus r =
        CheckAcc(Place{name, numbers[k]}, a.m_forceMps2, error);
    if (r != IMPORT_OK) return r;
    series->m_acc.push_back(a);
  }
  return IMPORT_OK;
}

ImportStatus ImportParseCsv(const std::string& name, const std::string& text,
                            ImportSeries* series, std::string* error) {
  std::string body = text;
  // Left in place, the mark would become part of the first column's name, and a leading "t" would
  // not be found.
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3); /* BOM */
  const std::vector<TextLine> lines = DataLines(body);
  if (lines.empty()) {
    *error = name + ": empty: no header line naming the columns";
    return IMPORT_BAD_INPUT;
  }
  // Header and rows are each split by their own separators, so a table separated by blanks, with
  // no comma, is read as well.
  const std::vector<std::string> names = Fields(lines[0].m_text);
  CsvLayout layout = {};
  ImportStatus s =
      CsvHeader(Place{name, lines[0].m_number}, names, &layout, error);
  if (s != IMPORT_OK) return s;
  const int acc = layout.m_inG ? kAxG : kAx;
  // Values in g become m/s^2, the series' unit: 1 g is stored as 9.80665, which ImportAccToCount
  // turns into -1000000.
  const double scale = layout.m_inG ? IMPORT_STANDARD_GRAVITY : 1.0;
  for (size_t k = 1; k < lines.size(); ++k) {
    const Place at{name, lines[k].m_number};
    const std::vector<std::string> fields = Fields(lines[k].m_text);
    // Also what keeps the lookup below in range: the positions in m_at come from the header, so
    // each row must be as long as the header.
    if (fields.size() != names.size()) {
      return Bad(at, error,
                 ToolFormat("%zu fields, the header names %zu columns",
                            fields.size(), names.size()));
    }
    // Indexed by CsvColumn, not by position in the line. Only the seven used columns are parsed,
    // so the others may hold text; the slots of the unused accelerometer triple stay 0 and are not
    // read.
    double v[kCount] = {0};
    for (int c :
         {(int)kT, (int)kMx, (int)kMy, (int)kMz, acc, acc + 1, acc + 2}) {
      const std::string column =
          ToolFormat("%s [%s]", kCsvNames[c], kCsvUnits[c]);
      s = Number(at, fields[(size_t)layout.m_at[c]], column.c_str(), &v[c],
                 error);
      if (s != IMPORT_OK) return s;
    }
    // The previous time comes from the series itself, so the caller should pass it empty: samples
    // already there would take part in this check and in the count at the end.
    const bool havePrevious = !series->m_mag.empty();
    s = CheckTime(at, v[kT], havePrevious,
                  havePrevious ? series->m_mag.back().m_timeS : 0, error);
    if (s != IMPORT_OK) return s;
    const ImportAccSample a = {
        v[kT], {v[acc] * scale, v[acc + 1] * scale, v[acc + 2] * scale}};
    s = CheckAcc(at, a.m_forceMps2, error);
    if (s != IMPORT_OK) return s;
    // Each row feeds both series with the same time, so the conversion's nearest accelerometer
    // sample is the one from the same row.
    series->m_mag.push_back({v[kT], {v[kMx], v[kMy], v[kMz]}});
    series->m_acc.push_back(a);
  }
  // A header alone arrives here with n = 0 and reads "0 samples"; one row reads "1 sample".
  if (series->m_mag.size() < 2) {
    const size_t n = series->m_mag.size();
    *error = name + ToolFormat(
                        ": %zu sample%s after the header line; the "
                        "period needs two or more",
                        n, n == 1 ? "" : "s");
    return IMPORT_BAD_INPUT;
  }
  return IMPORT_OK;
}

ImportStatus ImportReadAndroid(const std::string& dir, ImportSeries* series,
                               std::string* error) {
  const std::string magPath = dir + "/magnetometer.txt";
  const std::string accPath = dir + "/accelerometer.txt";
  std::string magText, accText;
  // Both files are read before either is parsed, so an accelerometer log that cannot be opened is
  // reported ahead of a bad magnetometer line. Each step runs only while s is IMPORT_OK, which
  // keeps the first failure's status and message.
  ImportStatus s = ReadFile(magPath, &magText, error);
  if (s == IMPORT_OK) s = ReadFile(accPath, &accText, error);
  if (s == IMPORT_OK)
    s = ImportParseAndroidMag(magPath, magText, series, error);
  if (s == IMPORT_OK)
    s = ImportParseAndroidAcc(accPath, accText, series, error);
  return s;
}

ImportStatus ImportReadCsv(const std::string& path, FILE* stdinStream,
                           ImportSeries* series, std::string* error) {
  std::string text;
  // The stream stays open, as it belongs to the caller; ReadFile closes the file it opens.
  ImportStatus s = path == "-"
                       ? ReadStream(stdinStream, "standard input", &text, error)
                       : ReadFile(path, &text, error);
  if (s != IMPORT_OK) return s;
  return ImportParseCsv(path == "-" ? "standard input" : path, text, series,
                        error);
}
