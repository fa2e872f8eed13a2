/*
 * qxmd-replay --truth: the truth file, the errors per row and their
 * summary.
 */
#include "tools/replay_truth.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>

#include "tools/replay_status.h"

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr long kMaxRow = 100000000;     /* rows beyond are refused */
constexpr size_t kMaxLineBytes = 65536; /* a longer line is a bad line */

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    // Without another comma the length is still huge, and substr stops at the end of the line. "a,
    // b," gives "a", "b" and an empty third field.
    std::string f = line.substr(start, comma - start);
    while (!f.empty() &&
           (f.back() == ' ' || f.back() == '\r' || f.back() == '\t'))
      f.pop_back();
    size_t lead = 0;
    while (lead < f.size() && (f[lead] == ' ' || f[lead] == '\t')) ++lead;
    fields.push_back(f.substr(lead));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

/* A whole field as a finite number. */
bool ParseNumber(const std::string& f, double* v) {
  // An empty field would pass the end test below, since strtod reads nothing and returns 0.
  if (f.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // refuse a good number.
  errno = 0;
  *v = strtod(f.c_str(), &end);
  // "12x" fails because strtod stops before the x; "inf" and "nan" are read in full and need
  // isfinite.
  return end == f.c_str() + f.size() && errno == 0 && isfinite(*v);
}

/* The truth file's columns by their names in the header line, -1 where
   absent. */
struct TruthColumns {
  bool offsetsOnly = false; /* a reference offset file: row and offset */
  int row = -1, t = -1, moving = -1;
  int q[4] = {-1, -1, -1, -1};
  int offset[3] = {-1, -1, -1};
};

/* The header line's fields into *c; "" or what is wrong. */
std::string ReadColumns(const std::vector<std::string>& f, TruthColumns* c) {
  static const char* const kQ[4] = {"qw", "qx", "qy", "qz"};
  static const char* const kOffset[3] = {"offset_x_uT", "offset_y_uT",
                                         "offset_z_uT"};
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "row") c->row = (int)i;
    if (f[i] == "t") c->t = (int)i;
    if (f[i] == "moving") c->moving = (int)i;
    for (int k = 0; k < 4; ++k)
      if (f[i] == kQ[k]) c->q[k] = (int)i;
    for (int k = 0; k < 3; ++k)
      if (f[i] == kOffset[k]) c->offset[k] = (int)i;
  }
  if (c->offsetsOnly) {
    if (c->row < 0 || c->offset[0] < 0 || c->offset[1] < 0 || c->offset[2] < 0)
      return "the header must name the columns row, offset_x_uT, offset_y_uT "
             "and offset_z_uT";
    return "";
  }
  if (c->row < 0 || c->q[0] < 0 || c->q[1] < 0 || c->q[2] < 0 || c->q[3] < 0)
    return "the header must name the columns row, qw, qx, qy and qz";
  return "";
}

/* Field c of a line, "" when the line is shorter or c is absent. */
std::string FieldAt(const std::vector<std::string>& f, int c) {
  return c >= 0 && c < (int)f.size() ? f[c] : std::string();
}

/* A row's quaternion, all four components or none; "" or what is wrong. */
std::string ReadQuaternion(const std::vector<std::string>& f,
                           const TruthColumns& c, ReplayTruthRow* r) {
  int given = 0;
  double q[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const std::string s = FieldAt(f, c.q[k]);
    if (s.empty()) continue;
    if (!ParseNumber(s, &q[k]))
      return "not a number in column " + std::to_string(c.q[k] + 1);
    ++given;
  }
  if (given != 0 && given != 4)
    return "a quaternion needs all of qw, qx, qy and qz, or none";
  if (given == 4) {
    const double n =
        sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!isfinite(n)) return "a quaternion too long for a double's range";
    if (!(n > 1e-9)) return "a quaternion of length 0";
    r->m_hasQ = true;
    for (int k = 0; k < 4; ++k) r->m_q[k] = q[k] / n;
  }
  return "";
}

/* A row's true offset, all three components or none; "" or what is
   wrong. */
std::string ReadOffset(const std::vector<std::string>& f, const TruthColumns& c,
                       ReplayTruthRow* r) {
  int given = 0;
  for (int k = 0; k < 3; ++k) {
    const std::string s = FieldAt(f, c.offset[k]);
    if (s.empty()) continue;
    if (!ParseNumber(s, &r->m_offsetUt[k]))
      return "not a number in column " + std::to_string(c.offset[k] + 1);
    ++given;
  }
  if (given != 0 && given != 3)
    return "an offset needs all of offset_x_uT, offset_y_uT and offset_z_uT, "
           "or none";
  r->m_hasOffset = given == 3;
  return "";
}

/* A row's time and motion flag, each optional; "" or what is wrong. */
std::string ReadTimeAndMotion(const std::vector<std::string>& f,
                              const TruthColumns& c, ReplayTruthRow* r) {
  const std::string t = FieldAt(f, c.t);
  if (!t.empty() && (!ParseNumber(t, &r->m_t) || r->m_t < 0))
    return "t must be a time in seconds, 0 or more";
  const std::string m = FieldAt(f, c.moving);
  if (!m.empty()) {
    if (m != "0" && m != "1") return "moving must be 0 or 1";
    r->m_moving = m == "1" ? 1 : 0;
  }
  return "";
}

/* A row line's fields into rows (by row, only the rows given, so that
   memory goes with the file's size); "" or what is wrong. */
std::string ReadRowLine(const std::vector<std::string>& f,
                        const TruthColumns& c,
                        std::map<long, ReplayTruthRow>* rows) {
  double v = 0;
  if ((int)f.size() <= c.row || !ParseNumber(f[c.row], &v) || v != floor(v) ||
      v < 1 || v > kMaxRow)
    return "row must be a whole number 1.." + std::to_string(kMaxRow);
  const long row = (long)v;
  /* Rows mostly come in order: the end is the place to try first. */
  const size_t before = rows->size();
  const auto placed = rows->emplace_hint(rows->end(), row, ReplayTruthRow());
  if (rows->size() == before)
    return "row " + std::to_string(row) + " given twice";
  ReplayTruthRow& r = placed->second;
  std::string what = ReadQuaternion(f, c, &r);
  if (what.empty()) what = ReadTimeAndMotion(f, c, &r);
  return what.empty() ? ReadOffset(f, c, &r) : what;
}

enum TruthLine {
  TRUTH_LINE,          /* a line, its line feed and carriage returns dropped */
  TRUTH_LINE_END,      /* the end of the file */
  TRUTH_LINE_TOO_LONG, /* longer than kMaxLineBytes */
  TRUTH_LINE_ERROR,    /* the file could not be read */
};

/* The next line of fp into *text, every byte kept (NUL included) but the
   line feed and the carriage returns before it. */
TruthLine NextLine(FILE* fp, std::string* text) {
  text->clear();
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) {
      if (ferror(fp)) return TRUTH_LINE_ERROR;
      if (text->empty()) return TRUTH_LINE_END;
      break;
    }
    if (c == '\n') break;
    if (text->size() == kMaxLineBytes) return TRUTH_LINE_TOO_LONG;
    text->push_back((char)c);
  }
  while (!text->empty() && text->back() == '\r') text->pop_back();
  return TRUTH_LINE;
}

/* The lines of the truth file fp (named path) into rows. Returns the status
   with *error naming the file and the line. */
int ReadTruth(FILE* fp, const char* path, bool offsetsOnly,
              std::map<long, ReplayTruthRow>* rows, std::string* error) {
  std::string text;
  long lineNo = 0;
  TruthColumns columns;
  columns.offsetsOnly = offsetsOnly;
  bool header = false;
  for (;;) {
    errno = 0;
    const TruthLine read = NextLine(fp, &text);
    if (read == TRUTH_LINE_ERROR) {
      const int readErrno = errno != 0 ? errno : EIO;
      *error =
          std::string("error reading ") + path + ": " + strerror(readErrno);
      return QXMD_REPLAY_IO_ERROR;
    }
    if (read == TRUTH_LINE_END) break;
    ++lineNo;
    if (read == TRUTH_LINE_TOO_LONG) {
      *error = std::string(path) + ": line " + std::to_string(lineNo) +
               ": longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return QXMD_REPLAY_BAD_INPUT;
    }
    if (text.empty() || text[0] == '#') continue;
    const std::vector<std::string> f = SplitFields(text);
    const std::string what =
        header ? ReadRowLine(f, columns, rows) : ReadColumns(f, &columns);
    header = true;
    if (!what.empty()) {
      *error =
          std::string(path) + ": line " + std::to_string(lineNo) + ": " + what;
      return QXMD_REPLAY_BAD_INPUT;
    }
  }
  if (!header) {
    *error = std::string(path) + ": no header line";
    return QXMD_REPLAY_BAD_INPUT;
  }
  return QXMD_REPLAY_OK;
}

}  // namespace

void ReplayOrientationError(const double qEst[4], const double qTrue[4],
                            double* herr, double* ierr) {
  /* q_est = q_true x q_err: the error turns the world frame before the
     true orientation does. */
  const double a = qTrue[0], b = -qTrue[1], c = -qTrue[2], d = -qTrue[3];
  const double e = qEst[0], f = qEst[1], g = qEst[2], h = qEst[3];
  /* Hamilton product (a, b, c, d) x (e, f, g, h). */
  double w = a * e - b * f - c * g - d * h;
  double x = a * f + b * e + c * h - d * g;
  double y = a * g - b * h + c * e + d * f;
  double z = a * h + b * g - c * f + d * e;
  // Dividing by the length lets qEst come in as raw integers of any scale, but not as all zeros. A
  // pure turn of 10 degrees about z then has w = cos 5, z = sin 5 and gives herr 10, ierr 0; the
  // same turn about x gives 0 and 10.
  const double n = sqrt(w * w + x * x + y * y + z * z);
  w /= n;
  x /= n;
  y /= n;
  z /= n;
  *herr = 2.0 * atan2(fabs(z), fabs(w)) * kDegPerRad;
  // Rounding can lift the root slightly above 1, where acos would return NaN.
  const double wz = std::min(1.0, sqrt(w * w + z * z));
  *ierr = 2.0 * acos(wz) * kDegPerRad;
}

double ReplayTrueHeading(const double qTrue[4]) {
  /* For the device-to-world rotation, the conjugate (w, -x, -y, -z), with
     matrix R: -atan2(R10 - R01, R00 + R11) = -atan2(4 w z, 2 (w^2 - z^2)),
     which is 2 atan2(z, w) in the world-to-device components. */
  double heading = 2.0 * atan2(qTrue[3], qTrue[0]) * kDegPerRad;
  heading = fmod(heading, 360.0);
  if (heading < 0) heading += 360.0;
  // Adding 360 to a tiny negative angle can round to exactly 360, which has to become 0.
  if (heading >= 360.0) heading -= 360.0;
  return heading;
}

// Takes a copy because it sorts. The median of an even count is the upper of the two middle
// values, index 2 of 4; the 95th percentile of 100 values is index 95, and of 20 values the
// largest.
ReplayErrorStats ReplayStats(std::vector<double> errors) {
  ReplayErrorStats s;
  s.m_count = errors.size();
  if (errors.empty()) return s;
  std::sort(errors.begin(), errors.end());
  double sq = 0;
  for (double e : errors) sq += e * e;
  s.m_rmse = sqrt(sq / (double)errors.size());
  s.m_median = errors[errors.size() / 2];
  s.m_p95 = errors[std::min(errors.size() - 1, errors.size() * 95 / 100)];
  s.m_max = errors.back();
  return s;
}

int ReplayTruth::Load(const char* path, std::string* error) {
  return LoadFile(path, false, error);
}

int ReplayTruth::LoadOffsets(const char* path, std::string* error) {
  return LoadFile(path, true, error);
}

int ReplayTruth::LoadFile(const char* path, bool offsetsOnly,
                          std::string* error) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    *error = std::string("cannot open ") + path + ": " + strerror(errno);
    return QXMD_REPLAY_IO_ERROR;
  }
  int status = QXMD_REPLAY_IO_ERROR;
  try {
    status = ReadTruth(fp, path, offsetsOnly, &m_rows, error);
  } catch (const std::bad_alloc&) {
    *error = std::string("cannot read ") + path + ": out of memory";
  }
  fclose(fp);
  return status;
}

const ReplayTruthRow* ReplayTruth::Find(long row) const {
  const auto it = m_rows.find(row);
  return it != m_rows.end() ? &it->second : nullptr;
}

double ReplayTruth::TimeOf(long row) const {
  const ReplayTruthRow* r = Find(row);
  return r != nullptr ? r->m_t : -1.0;
}

void ReplayTruth::AddRow(long row, int32_t accuracy, const int16_t q[4],
                         bool valid, int16_t yaw, bool yawValid, ToolOut* out,
                         double* herrOut, double* ierrOut) {
  *herrOut = -1;
  *ierrOut = -1;
  m_replayRows = row;
  if (accuracy >= 3 && m_firstRowAt3 == 0) m_firstRowAt3 = row;
  const ReplayTruthRow* r = Find(row);
  const int k = r == nullptr || r->m_moving < 0 ? 2 : r->m_moving;
  if (r != nullptr && r->m_hasQ && yawValid && m_firstRowAt3 != 0) {
    double d = fmod((double)yaw / 64.0 - ReplayTrueHeading(r->m_q), 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    m_yawErr[k].push_back(fabs(d));
  }
  if (r == nullptr || !r->m_hasQ || !valid) {
    if (out != nullptr) out->Text(",,");
    return;
  }
  const double qe[4] = {(double)q[0], (double)q[1], (double)q[2], (double)q[3]};
  double herr = 0, ierr = 0;
  ReplayOrientationError(qe, r->m_q, &herr, &ierr);
  /* The truth's quaternion is of unit length; a zero estimate would give
     no error, and no NaN reaches a statistic. */
  if (!isfinite(herr) || !isfinite(ierr)) {
    if (out != nullptr) out->Text(",,");
    return;
  }
  if (out != nullptr) {
    out->Char(',');
    out->Fixed2(herr);
    out->Char(',');
    out->Fixed2(ierr);
  }
  *herrOut = herr;
  *ierrOut = ierr;
  if (m_firstRowAt3 == 0) return;
  m_herr[k].push_back(herr);
  m_ierr[k].push_back(ierr);
  ++m_rowsWithError;
}

void ReplayTruth::Summary(FILE* err,
                          const std::function<double(long)>& timeOfRow) const {
  fprintf(err, "qxmd-replay: truth: ");
  if (m_firstRowAt3 == 0) {
    fprintf(err, "accuracy 3 not reached in %ld rows\n", m_replayRows);
    return;
  }
  const double t = timeOfRow(m_firstRowAt3);
  if (t >= 0) {
    fprintf(err, "accuracy 3 at row %ld (%.2f s)\n", m_firstRowAt3, t);
  } else {
    fprintf(err, "accuracy 3 at row %ld\n", m_firstRowAt3);
  }
  fprintf(err,
          "  from there on, %ld rows with a true orientation (degrees: rms, "
          "median, 95th percentile, max)\n",
          m_rowsWithError);
  static const char* const kNames[3] = {"at rest", "moving", "unflagged"};
  for (int k = 0; k < 3; ++k) {
    // m_herr and m_ierr grow together, so one test and one count serve both.
    if (m_herr[k].empty()) continue;
    const ReplayErrorStats h = ReplayStats(m_herr[k]);
    const ReplayErrorStats i = ReplayStats(m_ierr[k]);
    fprintf(err,
            "  %-7s %6zu rows  heading %.2f %.2f %.2f %.2f  inclination "
            "%.2f %.2f %.2f %.2f\n",
            kNames[k], h.m_count, h.m_rmse, h.m_median, h.m_p95, h.m_max,
            i.m_rmse, i.m_median, i.m_p95, i.m_max);
  }
  fprintf(err,
          "  the reported heading (the yaw column, filtered as the driver "
          "gets it) against the true heading (degrees: rms, median, 95th "
          "percentile, max)\n");
  for (int k = 0; k < 3; ++k) {
    if (m_yawErr[k].empty()) continue;
    const ReplayErrorStats y = ReplayStats(m_yawErr[k]);
    fprintf(err, "  %-7s %6zu rows  reported heading %.2f %.2f %.2f %.2f\n",
            kNames[k], y.m_count, y.m_rmse, y.m_median, y.m_p95, y.m_max);
  }
}
