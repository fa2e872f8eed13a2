/*
 * qxmd-eval: one recording through the replay's run, its figures and their
 * JSON line (tools/eval_score.h).
 */
#include "tools/eval_score.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "tools/common/tool_text.h"
#include "tools/eval_field.h"
#include "tools/qxmd_replay_core.h"
#include "tools/replay_explain.h"
#include "tools/replay_truth.h"

namespace {

/* Rows without a time of their own and no "delays" header: 10 ms apart,
   as the monitor takes them. */
constexpr double kDefaultStepS = 0.01;

/* The row flags whose seconds are counted as the rows go. */
enum { AT3, BAD_HEADING, LOWERED, FLAG_COUNT };

/* What the offset error needs of a row, counted after the last row. */
struct RowRecord {
  // Already settled by RowTime, so times never decrease from one record to the next.
  double m_timeS;
  bool m_at3;
  // Kept per row because the turn into the chip's axes happens in FieldReferences, after the last
  // row, when the layout of an earlier row could no longer be read.
  int32_t m_layout;     /* the layout in force */
  double m_offsetUt[3]; /* hb + ho, the chip's axes [uT] */
};

/* The layout as a matrix, device = m chip: column j is ConvertLayout of
   the chip's axis j (a signed permutation; an unknown layout leaves the
   axes as they are). */
void LayoutMatrix(int32_t layout, int m[3][3]) {
  for (int j = 0; j < 3; ++j) {
    // If ConvertLayout turns (1,0,0) into (0,-1,0), column 0 becomes (0,-1,0), and a chip x of 20
    // uT then adds -20 uT to the device's y.
    int16_t e[3] = {0, 0, 0};
    e[j] = 1;
    (void)ConvertLayout(layout, e);
    for (int i = 0; i < 3; ++i) m[i][j] = e[i];
  }
}

// Goes through the matrix because ConvertLayout takes int16_t, while the values here are fractions
// of a uT in double.
void ChipToDevice(int32_t layout, const double chip[3], double device[3]) {
  int m[3][3];
  LayoutMatrix(layout, m);
  for (int i = 0; i < 3; ++i)
    device[i] = m[i][0] * chip[0] + m[i][1] * chip[1] + m[i][2] * chip[2];
}

/* The inverse, the transpose of a signed permutation. */
void DeviceToChip(int32_t layout, const double device[3], double chip[3]) {
  int m[3][3];
  LayoutMatrix(layout, m);
  // The indices are swapped against ChipToDevice: m[i][j] is read down column j, which is
  // multiplying by the transpose.
  for (int j = 0; j < 3; ++j)
    chip[j] = m[0][j] * device[0] + m[1][j] * device[1] + m[2][j] * device[2];
}

// Takes the replay's calls in order: headers, then rows, then one Finish from Run. Figures that a
// row settles at once go straight into the result; the offset comparison waits in m_records and
// m_refs (or m_field), which hold one entry per row, so index i means the same row in each.
class ScoreSink : public ReplayRowSink {
 public:
  /* truth, reference: null when none; reference holds the reference
     offsets (--offsets), else the truth's own columns are used. */
  ScoreSink(ReplayTruth* truth, const ReplayTruth* reference,
            const EvalSetup& setup, EvalResult* r)
      : m_truth(truth), m_reference(reference), m_setup(setup), m_r(r) {}

  void Header(const QXMD_RecordHeader& h) override {
    if (h.m_key == QXMD_HEADER_DECIMATION) {
      // Replaces the value EvalScore put there from the command line, so the result tells the
      // decimation the replay announced.
      m_r->decimation = (int)h.m_values[0];
    } else if (h.m_key == QXMD_HEADER_DELAYS && h.m_values[0] >= 0) {
      // SelectMagInterval changes the requested delay in place, and the interval it leaves, in
      // nanoseconds, becomes the step for rows without a time. A negative delay is passed over and
      // the 10 ms default stays.
      IntervalTimer measure = {h.m_values[0], 0};
      int16_t decimation = 1;
      SelectMagInterval(&measure, &decimation);
      m_stepS = (double)measure.interval / 1e9;
    }
  }

  // The order inside matters: the time since the row before is first credited to that row's flags,
  // and only then are the flags set anew for this row.
  void Row(long row, int64_t timeUs, int16_t code,
           const QX7406PRMS& p) override {
    const double t = RowTime(row, timeUs);
    if (m_r->rows == 0) m_t0 = t;
    AddSeconds(t - m_tPrev);
    // The first row has no row before it, so it gets the nominal step; a recording of a single row
    // therefore lasts one step and not zero.
    m_lastStepS = m_r->rows == 0 ? m_stepS : t - m_tPrev;
    m_tPrev = t;
    ++m_r->rows;

    const int32_t acc = ReportedAccuracy(&p);
    // The NaN test keeps the first time only. A jump from accuracy 0 straight to 3 fills all three
    // levels with the same time, counted from the first row.
    for (int k = 0; k < 3; ++k) {
      if (acc >= k + 1 && isnan(m_r->tLevel[k])) m_r->tLevel[k] = t - m_t0;
    }
    // Counts the step down and not the rows spent below: accuracies 3, 2, 2, 3, 1 make two drops.
    if (m_seen3 && m_prevAcc >= 3 && acc < 3) ++m_r->drops;
    if (acc >= 3) m_seen3 = true;
    m_prevAcc = acc;

    // Needed for BAD_HEADING above all, which TruthRow sets only when the row yields a heading
    // error; without the reset an old bad heading would go on gathering seconds.
    for (bool& f : m_flag) f = false;
    m_flag[AT3] = acc >= 3;
    // Holds where the monitor is on and the reported accuracy is under 3 although m_hdst itself is
    // still 3 or more.
    m_flag[LOWERED] = m_r->monitor && acc < 3 && p.m_hdst >= 3;
    RowRecord rec = {t, acc >= 3, p.m_layout, {0, 0, 0}};
    for (int a = 0; a < 3; ++a) {
      rec.m_offsetUt[a] =
          ((double)p.m_hbase[a] + (double)p.m_ho[a]) * REPLAY_UT_PER_UNIT;
    }
    // Must come before ReferenceRow, which takes the row's time from the last record.
    m_records.push_back(rec);
    if (m_truth != nullptr) TruthRow(row, acc, p);
    ReferenceRow(row, code, p);
  }

  /* After the last row. */
  void Finish() {
    // The last row has no next row to end it, so its flags are held for the step before it. Rows
    // at 0, 0.01 and 0.02 s give 0.02 + 0.01 = 0.03 s in all.
    AddSeconds(m_lastStepS);
    m_r->seconds = m_r->rows == 0 ? 0 : m_tPrev - m_t0 + m_lastStepS;
    // Without rows the offset stays NaN, which also keeps the distance from the final reference
    // unknown below.
    if (!m_records.empty()) {
      for (int a = 0; a < 3; ++a)
        m_r->offsetUt[a] = m_records.back().m_offsetUt[a];
    }
    if (m_setup.finalRef && !isnan(m_r->offsetUt[0])) {
      double e2 = 0;
      for (int a = 0; a < 3; ++a) {
        const double d = m_r->offsetUt[a] - m_setup.finalRefUt[a];
        e2 += d * d;
      }
      m_r->finalFromRefUt = sqrt(e2);
    }
    // Has to run before WrongOffsetSeconds: with a field, m_refs is empty until this call fills
    // it.
    if (m_setup.field) FieldReferences();
    WrongOffsetSeconds();
    // The figures below stay NaN without a truth, so they are written as null and not as a perfect
    // zero.
    if (m_truth == nullptr) return;
    Stats(m_truth->m_yawErr[0], m_r->yawRest);
    Stats(m_truth->m_yawErr[1], m_r->yawMoving);
    Stats(m_truth->m_herr[0], m_r->quatRest);
    Stats(m_truth->m_herr[1], m_r->quatMoving);
    m_r->badHeadingS = m_seconds[BAD_HEADING];
  }

  // Complete only after Finish, which adds the last row's share.
  double SecondsAt3() const { return m_seconds[AT3]; }
  double SecondsLowered() const { return m_seconds[LOWERED]; }
  /* The rows as the true offset from a field needs them (with --field). */
  const std::vector<EvalFieldRow>& FieldRows() const { return m_field; }

 private:
  /* The recording's time, else the truth's, else the row's place at the
     measurement interval; never before the row before. */
  double RowTime(long row, int64_t timeUs) const {
    // A negative time means none, both from the recording and from TimeOf. Rows count from 1, so
    // at a 10 ms step row 3 falls at 0.02 s. The final clamp keeps steps from being negative,
    // which would take seconds away from the totals and break the order EvalTrueOffsets needs.
    double t = timeUs >= 0 ? (double)timeUs / 1e6 : -1;
    if (t < 0 && m_truth != nullptr) t = m_truth->TimeOf(row);
    if (t < 0) t = (double)(row - 1) * m_stepS;
    return m_r->rows > 0 && t < m_tPrev ? m_tPrev : t;
  }

  /* The previous row's flags held for dt seconds. */
  void AddSeconds(double dt) {
    // Before the first row there are no flags to credit, and dt would be the row's absolute time
    // since m_tPrev is still 0.
    if (m_r->rows == 0) return;
    for (int f = 0; f < FLAG_COUNT; ++f)
      if (m_flag[f]) m_seconds[f] += dt;
  }

  /* The truth's errors for the row, through the replay's own counting. */
  void TruthRow(long row, int32_t acc, const QX7406PRMS& p) {
    // AddRow does not say whether it counted the row's heading error, so the list lengths are
    // noted first; a list that is longer afterwards has this row's error at its end.
    size_t before[3];
    for (int k = 0; k < 3; ++k) before[k] = m_truth->m_yawErr[k].size();
    // Places for values AddRow hands back; they are not used here.
    double herr = -1, ierr = -1;
    m_truth->AddRow(row, acc, p.m_quaternion, p.m_dirResult == 3, p.m_yaw,
                    (p.m_dirResult & 1) != 0, nullptr, &herr, &ierr);
    for (int k = 0; k < 3; ++k) {
      if (m_truth->m_yawErr[k].size() > before[k]) {
        // Both conditions are needed: a large heading error counts only while the reported
        // accuracy claims 3, and an error of exactly the limit does not count.
        m_flag[BAD_HEADING] =
            acc >= 3 && m_truth->m_yawErr[k].back() > EVAL_BAD_HEADING_DEG;
      }
    }
  }

  /* The row's reference offset: from the reference file or the truth's
     columns, or (--field) what the true offset needs of the row. */
  void ReferenceRow(long row, int16_t code, const QX7406PRMS& p) {
    if (m_setup.field) {
      EvalFieldRow f;
      f.m_timeS = m_records.back().m_timeS;
      const ReplayTruthRow* t =
          m_truth != nullptr ? m_truth->Find(row) : nullptr;
      // These codes mark rows without a usable measurement, so they are kept out of the mean of
      // the true offset.
      const bool measured = code != QXMD_MAG_DATA_ERROR &&
                            code != QXMD_MAG_OVERFLOW &&
                            code != QXMD_MAG_DECOMP_FAILED;
      f.m_valid = measured && t != nullptr && t->m_hasQ;
      if (f.m_valid) {
        double chip[3];
        for (int a = 0; a < 3; ++a) {
          // The base is part of the sum here just as in the offset of RowRecord, so the field and
          // the offset in use are measured from the same zero and can be compared.
          chip[a] = ((double)p.m_hbase[a] + (double)p.m_hdata[0][a]) *
                    REPLAY_UT_PER_UNIT;
        }
        // The truth's quaternion turns the world into the device's axes, so the field must be on
        // those axes before EvalTrueOffsets subtracts the turned world field.
        ChipToDevice(p.m_layout, chip, f.m_fieldUt);
        for (int k = 0; k < 4; ++k) f.m_q[k] = t->m_q[k];
      }
      // Rows that are not valid are stored too; leaving them out would shift the later entries
      // against m_records.
      m_field.push_back(f);
      return;
    }
    // A reference file replaces the truth's columns for the whole recording: a row it lacks gets
    // no reference, even if the truth has an offset for it.
    const ReplayTruth* source = m_reference != nullptr ? m_reference : m_truth;
    EvalOffsetRow ref;
    const ReplayTruthRow* t = source != nullptr ? source->Find(row) : nullptr;
    if (t != nullptr && t->m_hasOffset) {
      ref.m_valid = true;
      for (int a = 0; a < 3; ++a) ref.m_offsetUt[a] = t->m_offsetUt[a];
    }
    // Also pushed when there is no reference, to keep one entry per row.
    m_refs.push_back(ref);
  }

  /* --field: each row's true offset, turned into the chip's axes. */
  void FieldReferences() {
    // The result has one entry per row of m_field, so the indices still match m_records.
    m_refs = EvalTrueOffsets(m_field, m_setup.fieldUt,
                             EVAL_TRUE_OFFSET_HALF_WINDOW_S);
    for (size_t i = 0; i < m_refs.size(); ++i) {
      if (!m_refs[i].m_valid) continue;
      // A copy is needed because DeviceToChip writes its output while still reading its input; in
      // place, a layout that swaps two axes would read a value already overwritten.
      const double device[3] = {m_refs[i].m_offsetUt[0],
                                m_refs[i].m_offsetUt[1],
                                m_refs[i].m_offsetUt[2]};
      DeviceToChip(m_records[i].m_layout, device, m_refs[i].m_offsetUt);
    }
  }

  /* Seconds at 3 with the offset in use more than wrongUt from the
     reference, each row's step to the next row's time (the last row's: the
     step before it); NaN when no row has a reference. */
  void WrongOffsetSeconds() {
    m_r->wrongUt = m_setup.wrongUt;
    double seconds = 0;
    bool any = false;
    for (size_t i = 0; i < m_records.size() && i < m_refs.size(); ++i) {
      // Rows without a reference add no seconds; any tells a recording that was compared and had 0
      // wrong seconds from one that could not be compared.
      if (!m_refs[i].m_valid) continue;
      any = true;
      const RowRecord& rec = m_records[i];
      double e2 = 0;
      for (int a = 0; a < 3; ++a) {
        const double d = rec.m_offsetUt[a] - m_refs[i].m_offsetUt[a];
        e2 += d * d;
      }
      // An offset off by (6, 8, 0) uT is 10 uT away and counts for a limit of 9 but not for a
      // limit of 10. Written as a negated comparison, the test also skips a distance that is NaN.
      if (!rec.m_at3 || !(sqrt(e2) > m_setup.wrongUt)) continue;
      seconds += i + 1 < m_records.size()
                     ? m_records[i + 1].m_timeS - rec.m_timeS
                     : m_lastStepS;
    }
    if (any) m_r->wrongAt3S = seconds;
  }

  static void Stats(const std::vector<double>& errors, double out[2]) {
    // Leaves the pair NaN when no error was counted, as a median of nothing would be meaningless.
    if (errors.empty()) return;
    const ReplayErrorStats s = ReplayStats(errors);
    out[0] = s.m_median;
    out[1] = s.m_p95;
  }

  // Borrowed from the caller, like the setup and the result, so all must outlive the sink. The
  // truth is not const because AddRow gathers the errors in it.
  ReplayTruth* m_truth;
  const ReplayTruth* m_reference;
  const EvalSetup& m_setup;
  EvalResult* m_r;
  double m_stepS = kDefaultStepS;
  // m_t0 is the first row's time; times to a level and the total length are counted from it, so a
  // recording need not start at 0.
  double m_t0 = 0, m_tPrev = 0, m_lastStepS = kDefaultStepS;
  bool m_flag[FLAG_COUNT] = {false, false, false};
  double m_seconds[FLAG_COUNT] = {0, 0, 0};
  int32_t m_prevAcc = 0;
  bool m_seen3 = false;
  std::vector<RowRecord> m_records;
  // Filled only with a field, when m_refs is made from it in Finish; otherwise m_refs grows row by
  // row.
  std::vector<EvalFieldRow> m_field;
  std::vector<EvalOffsetRow> m_refs;
};

// "runs/walk.txt" gives "walk". Another ending is kept, and a file named just ".txt" keeps its
// name so that the result is not empty.
std::string BaseName(const std::string& path) {
  std::string name = path;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const size_t n = name.size();
  if (n > 4 && name.compare(n - 4, 4, ".txt") == 0) name.resize(n - 4);
  return name;
}

/* The first line of a diagnostic text without the tool's name. */
std::string FirstMessage(const std::string& text) {
  // Without a newline find gives npos and substr takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "qxmd-replay: ";
  if (line.compare(0, prefix.size(), prefix) == 0)
    line = line.substr(prefix.size());
  // Never empty, because EvalScore and EvalFieldFrom read an empty error as success.
  return line.empty() ? "the replay failed" : line;
}

bool Exists(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
  // does not.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// NaN stands for "not known" until a figure is set; JsonNumber writes it as null and NumberField
// turns null back into NaN.
EvalResult::EvalResult() {
  const double n = NAN;
  for (int k = 0; k < 3; ++k) tLevel[k] = n;
  for (int a = 0; a < 3; ++a) offsetUt[a] = n;
  for (int k = 0; k < 2; ++k)
    yawRest[k] = yawMoving[k] = quatRest[k] = quatMoving[k] = n;
  badHeadingS = loweredS = wrongAt3S = finalFromRefUt = n;
}

// "runs/walk.txt" gives "runs/walk.truth.csv". The length is checked from the start of the file
// name, so "runs/.txt" is not cut and gives "runs/.txt.truth.csv".
std::string EvalTruthPath(const std::string& recording) {
  std::string base = recording;
  const size_t n = base.size();
  const size_t slash = base.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (n > nameStart + 4 && base.compare(n - 4, 4, ".txt") == 0)
    base.resize(n - 4);
  return base + ".truth.csv";
}

// Only the base name is used, so recordings of the same name in different folders share one
// reference file.
std::string EvalOffsetsPath(const std::string& dir,
                            const std::string& recording) {
  const std::string prefix =
      !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  return prefix + BaseName(recording) + ".offset.csv";
}

namespace {

/* The truth beside the recording (*have: whether there is one) and, with
   --offsets, the reference file (*haveReference); "" or why not. */
std::string LoadTruths(const std::string& path, const EvalSetup& setup,
                       ReplayTruth* truth, bool* have, ReplayTruth* reference,
                       bool* haveReference) {
  std::string error;
  // A missing file is no error and only leaves *have false; a file that is there but cannot be
  // loaded stops the scoring.
  const std::string truthPath = EvalTruthPath(path);
  *have = Exists(truthPath);
  if (*have && truth->Load(truthPath.c_str(), &error) != 0) return error;
  *haveReference = false;
  if (setup.offsets == nullptr) return "";
  const std::string refPath = EvalOffsetsPath(setup.offsets, path);
  *haveReference = Exists(refPath);
  if (*haveReference && reference->LoadOffsets(refPath.c_str(), &error) != 0)
    return error;
  return "";
}

/* The replay's run of the recording into sink; "" or why it failed. */
std::string Run(const std::string& path, const EvalSetup& setup,
                ScoreSink* sink) {
  ReplayRunSetup run;
  // The setup only borrows the characters, and path outlives the run.
  run.input = path.c_str();
  run.settings = setup.settings;
  run.decimation = setup.decimation;
  run.monitor = setup.monitor;
  char* text = nullptr;
  size_t size = 0;
  // The replay writes its messages to a stream, so they are caught in memory and the first can go
  // into the result's error.
  FILE* err = open_memstream(&text, &size);
  if (err == nullptr) return "out of memory";
  const int status = ReplayRunToSink(run, sink, err);
  // Must come before text and size are read: the stream brings them up to date only on a flush or
  // close. The buffer is then the caller's to free.
  fclose(err);
  const std::string diagnostics(text != nullptr ? text : "", size);
  free(text);
  // Finish is skipped after a failed run, so the figures that need the last row are not made from
  // part of a recording.
  if (status != 0) return path + ": " + FirstMessage(diagnostics);
  sink->Finish();
  return "";
}

}  // namespace

EvalResult EvalScore(const std::string& path, const EvalSetup& setup) {
  EvalResult r;
  r.name = BaseName(path);
  r.decimation = setup.decimation;
  r.monitor = setup.monitor;
  r.settings = setup.settings != nullptr;
  r.wrongUt = setup.wrongUt;
  r.finalRef = setup.finalRef;
  // Declared before the sink, which keeps pointers to them.
  ReplayTruth truth, reference;
  bool haveReference = false;
  r.error =
      LoadTruths(path, setup, &truth, &r.truth, &reference, &haveReference);
  // The result goes back with its name, options and error, and its unknown figures still NaN, so a
  // failed recording keeps its place in the output.
  if (!r.error.empty()) return r;
  ScoreSink sink(r.truth ? &truth : nullptr,
                 haveReference ? &reference : nullptr, setup, &r);
  r.error = Run(path, setup, &sink);
  if (!r.error.empty()) return r;
  // Read after Run because Finish adds the last row's seconds.
  r.at3S = sink.SecondsAt3();
  // Without the monitor the figure stays NaN, so the output tells "not applicable" from 0 s.
  if (r.monitor) r.loweredS = sink.SecondsLowered();
  return r;
}

bool EvalFieldFrom(const std::string& path, double fieldUt[3],
                   std::string* error) {
  EvalSetup setup;
  // Makes the sink gather FieldRows, the only thing wanted from this run. The offsets Finish works
  // out with the setup's own field go into r, which is dropped.
  setup.field = true;
  EvalResult r;
  ReplayTruth truth, unused;
  bool have = false, haveReference = false;
  if (!Exists(path)) {
    *error = "cannot open " + path + ": not a file";
    return false;
  }
  *error = LoadTruths(path, setup, &truth, &have, &unused, &haveReference);
  // A truth is optional for EvalScore but required here, since without orientations the field
  // cannot be turned into the world.
  if (error->empty() && !have)
    *error = "no truth " + EvalTruthPath(path) + " beside " + path;
  if (!error->empty()) return false;
  ScoreSink sink(&truth, nullptr, setup, &r);
  *error = Run(path, setup, &sink);
  if (!error->empty()) return false;
  if (EvalMeanWorldField(sink.FieldRows(), fieldUt)) return true;
  *error = path + ": no row with both a field and a true orientation";
  return false;
}

/* JSON text ------------------------------------------------------------- */

namespace {

std::string JsonNumber(double v) {
  // JSON has no NaN. Two decimals are kept, so 12.3456 is written as 12.35 and a result read back
  // holds the rounded value.
  return isnan(v) ? "null" : ToolFormat("%.2f", v);
}

/* The keys of the numbers that are NaN when unknown, with their place. */
struct NumberKey {
  const char* key;
  // Exactly one of scalar and pair is set in each entry; index picks the median (0) or the 95th
  // percentile (1) and counts only with pair.
  double EvalResult::*scalar;
  double (EvalResult::*pair)[2];
  int index;
};
// Shared by EvalToJson and FromFields, so a key added or renamed here changes in writing and
// reading together. The order is the order in the line.
const NumberKey kNumbers[] = {
    {"yaw_rest_median_deg", nullptr, &EvalResult::yawRest, 0},
    {"yaw_rest_p95_deg", nullptr, &EvalResult::yawRest, 1},
    {"yaw_moving_median_deg", nullptr, &EvalResult::yawMoving, 0},
    {"yaw_moving_p95_deg", nullptr, &EvalResult::yawMoving, 1},
    {"quat_rest_median_deg", nullptr, &EvalResult::quatRest, 0},
    {"quat_rest_p95_deg", nullptr, &EvalResult::quatRest, 1},
    {"quat_moving_median_deg", nullptr, &EvalResult::quatMoving, 0},
    {"quat_moving_p95_deg", nullptr, &EvalResult::quatMoving, 1},
    {"at3_s", &EvalResult::at3S, nullptr, 0},
    {"bad_heading_at_3_s", &EvalResult::badHeadingS, nullptr, 0},
};
// A table of its own because these keys are written after "drops".
const NumberKey kLateNumbers[] = {
    {"lowered_s", &EvalResult::loweredS, nullptr, 0},
    {"wrong_at_3_s", &EvalResult::wrongAt3S, nullptr, 0},
};
const char* const kLevelKeys[3] = {"t1_s", "t2_s", "t3_s"};

// The parentheses are needed: the index binds tighter than ->*, and without them it would apply to
// the member pointer.
double* Slot(EvalResult* r, const NumberKey& k) {
  return k.scalar != nullptr ? &(r->*k.scalar) : &(r->*k.pair)[k.index];
}
double Get(const EvalResult& r, const NumberKey& k) {
  return k.scalar != nullptr ? r.*k.scalar : (r.*k.pair)[k.index];
}

}  // namespace

std::string EvalToJson(const EvalResult& r) {
  std::string s = "{\"name\":" + ToolJsonString(r.name);
  s += ",\"error\":" + (r.error.empty() ? "null" : ToolJsonString(r.error));
  s += ToolFormat(",\"rows\":%ld,\"seconds\":%s,\"decimation\":%d", r.rows,
                  JsonNumber(r.seconds).c_str(), r.decimation);
  s += ToolFormat(",\"monitor\":%s,\"settings\":%s,\"truth\":%s",
                  r.monitor ? "true" : "false", r.settings ? "true" : "false",
                  r.truth ? "true" : "false");
  for (int k = 0; k < 3; ++k)
    s += ToolFormat(",\"%s\":%s", kLevelKeys[k],
                    JsonNumber(r.tLevel[k]).c_str());
  // Testing one axis is enough for a scored recording, as Finish sets all three together.
  if (isnan(r.offsetUt[0])) {
    s += ",\"offset_ut\":null";
  } else {
    s += ToolFormat(
        ",\"offset_ut\":[%s,%s,%s]", JsonNumber(r.offsetUt[0]).c_str(),
        JsonNumber(r.offsetUt[1]).c_str(), JsonNumber(r.offsetUt[2]).c_str());
  }
  for (const NumberKey& k : kNumbers)
    s += ToolFormat(",\"%s\":%s", k.key, JsonNumber(Get(r, k)).c_str());
  s += ToolFormat(",\"drops\":%ld", r.drops);
  for (const NumberKey& k : kLateNumbers)
    s += ToolFormat(",\"%s\":%s", k.key, JsonNumber(Get(r, k)).c_str());
  /* Keys of options, only where the option was used. */
  if (r.wrongUt != EVAL_WRONG_OFFSET_UT)
    s += ToolFormat(",\"wrong_ut\":%s", JsonNumber(r.wrongUt).c_str());
  // Written even when the distance is null, because the key's presence is what tells FromFields
  // that the option was used.
  if (r.finalRef) {
    s += ToolFormat(",\"final_from_ref_ut\":%s",
                    JsonNumber(r.finalFromRefUt).c_str());
  }
  return s + "}";
}

namespace {

/* A value of the evaluator's own JSON lines: null, true/false, a number, a
   string or an array of numbers. */
struct JsonValue {
  // NUL is the default, so Value has nothing to set for a null.
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY } kind = NUL;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<double> numbers;
};

/* A flat JSON object read from one line. */
class JsonLine {
 public:
  explicit JsonLine(const std::string& s) : m_s(s) {}

  // Reads the whole line or fails with a position. A key given twice keeps its last value, and a
  // comma before the closing brace fails because a key must follow it.
  bool Read(std::map<std::string, JsonValue>* fields, std::string* error) {
    Blank();
    if (!Take('{')) return Fail("not a JSON object", error);
    Blank();
    if (Take('}')) return End(error);
    for (;;) {
      std::string key;
      JsonValue v;
      Blank();
      if (!String(&key)) return Fail("a key expected", error);
      Blank();
      if (!Take(':')) return Fail("':' expected", error);
      Blank();
      if (!Value(&v)) return Fail("a bad value for \"" + key + "\"", error);
      (*fields)[key] = v;
      Blank();
      if (Take('}')) return End(error);
      if (!Take(',')) return Fail("',' or '}' expected", error);
    }
  }

 private:
  // Always false, so callers can return it directly. Positions are counted from 1 in the message.
  bool Fail(const std::string& what, std::string* error) {
    *error = what + " at character " + std::to_string(m_pos + 1);
    return false;
  }
  bool End(std::string* error) {
    Blank();
    return m_pos == m_s.size() || Fail("text after the object", error);
  }
  void Blank() {
    // A newline is not a blank here, so a line must come without its line end or End reports text
    // after the object.
    while (m_pos < m_s.size() && strchr(" \t\r", m_s[m_pos]) != nullptr)
      ++m_pos;
  }
  bool Take(char c) {
    // Moves on only when the character matches, so callers can try one alternative after another.
    if (m_pos >= m_s.size() || m_s[m_pos] != c) return false;
    ++m_pos;
    return true;
  }
  bool Word(const char* w) {
    const size_t n = strlen(w);
    // Matches only the start: "nullx" passes here and fails later, where a comma or brace is
    // expected.
    if (m_s.compare(m_pos, n, w) != 0) return false;
    m_pos += n;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (m_pos < m_s.size()) {
      // Bytes other than the quote and the backslash are copied as they are, which lets UTF-8
      // names through.
      const char c = m_s[m_pos++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (m_pos >= m_s.size()) return false;
      const char e = m_s[m_pos++];
      if (e == 'u') {
        if (m_pos + 4 > m_s.size()) return false;
        const unsigned long code =
            strtoul(m_s.substr(m_pos, 4).c_str(), nullptr, 16);
        if (code > 0x7f) return false; /* only what EvalToJson writes */
        *out += (char)code;
        m_pos += 4;
      } else if (e == '"' || e == '\\' || e == '/') {
        *out += e;
      } else {
        return false;
      }
    }
    return false;
  }
  bool Number(double* v) {
    const char* start = m_s.c_str() + m_pos;
    char* end = nullptr;
    *v = strtod(start, &end);
    // strtod also takes words such as "inf" and "nan", which are not JSON, so the finite test
    // turns them away along with numbers that overflow.
    if (end == start || !isfinite(*v)) return false;
    m_pos += (size_t)(end - start);
    return true;
  }
  bool Value(JsonValue* v) {
    if (Word("null")) return true;
    if (Word("true") || Word("false")) {
      v->kind = JsonValue::BOOL;
      // The word has just been passed, so its last two letters tell which it was: "true" ends in
      // "ue", "false" in "se".
      v->flag = m_s[m_pos - 1] == 'e' && m_s[m_pos - 2] == 'u';
      return true;
    }
    if (m_pos < m_s.size() && m_s[m_pos] == '"') {
      v->kind = JsonValue::STRING;
      return String(&v->text);
    }
    // Arrays hold numbers only; a null or a nested array inside one makes the value bad.
    if (Take('[')) {
      v->kind = JsonValue::ARRAY;
      Blank();
      if (Take(']')) return true;
      for (;;) {
        double x = 0;
        Blank();
        if (!Number(&x)) return false;
        v->numbers.push_back(x);
        Blank();
        if (Take(']')) return true;
        if (!Take(',')) return false;
      }
    }
    // Whatever is left must be a number, so a nested object fails here.
    v->kind = JsonValue::NUMBER;
    return Number(&v->number);
  }

  // Only a reference: the line must live as long as the reader.
  const std::string& m_s;
  size_t m_pos = 0;
};

/* fields[key] as a number into *v; NaN for null or a missing key. False
   when it is something else. */
bool NumberField(const std::map<std::string, JsonValue>& fields,
                 const char* key, double* v) {
  // A missing key is treated like null, so lines without the optional keys can be read.
  const auto it = fields.find(key);
  *v = NAN;
  if (it == fields.end() || it->second.kind == JsonValue::NUL) return true;
  if (it->second.kind != JsonValue::NUMBER) return false;
  *v = it->second.number;
  return true;
}

bool FlagField(const std::map<std::string, JsonValue>& fields, const char* key,
               bool* v) {
  const auto it = fields.find(key);
  *v = false;
  // Missing or null reads as false; another kind is an error.
  if (it == fields.end() || it->second.kind == JsonValue::NUL) return true;
  *v = it->second.flag;
  return it->second.kind == JsonValue::BOOL;
}

/* The fields into *r; "" or the key that is wrong. */
std::string FromFields(const std::map<std::string, JsonValue>& f,
                       EvalResult* r) {
  const auto name = f.find("name");
  // The one key that must be there; the others fall back to NaN, 0, false or a default.
  if (name == f.end() || name->second.kind != JsonValue::STRING) return "name";
  r->name = name->second.text;
  const auto error = f.find("error");
  if (error != f.end() && error->second.kind == JsonValue::STRING)
    r->error = error->second.text;
  double v = 0;
  if (!NumberField(f, "rows", &v)) return "rows";
  // NaN is caught before the cast, as converting it to an integer is undefined.
  r->rows = isnan(v) ? 0 : (long)v;
  if (!NumberField(f, "seconds", &r->seconds)) return "seconds";
  if (isnan(r->seconds)) r->seconds = 0;
  if (!NumberField(f, "decimation", &v)) return "decimation";
  r->decimation = isnan(v) ? 0 : (int)v;
  if (!NumberField(f, "drops", &v)) return "drops";
  r->drops = isnan(v) ? 0 : (long)v;
  if (!FlagField(f, "monitor", &r->monitor)) return "monitor";
  if (!FlagField(f, "settings", &r->settings)) return "settings";
  if (!FlagField(f, "truth", &r->truth)) return "truth";
  for (int k = 0; k < 3; ++k)
    if (!NumberField(f, kLevelKeys[k], &r->tLevel[k])) return kLevelKeys[k];
  const auto offset = f.find("offset_ut");
  if (offset != f.end() && offset->second.kind == JsonValue::ARRAY) {
    // A shorter or longer array is refused before the loop reads three entries.
    if (offset->second.numbers.size() != 3) return "offset_ut";
    for (int a = 0; a < 3; ++a) r->offsetUt[a] = offset->second.numbers[a];
  } else if (offset != f.end() && offset->second.kind != JsonValue::NUL) {
    return "offset_ut";
  }
  for (const NumberKey& k : kNumbers)
    if (!NumberField(f, k.key, Slot(r, k))) return k.key;
  for (const NumberKey& k : kLateNumbers)
    if (!NumberField(f, k.key, Slot(r, k))) return k.key;
  // Unlike the other figures in the table, this one is a plain number for a scored recording, so
  // unknown becomes 0.
  if (isnan(r->at3S)) r->at3S = 0;
  if (!NumberField(f, "wrong_ut", &r->wrongUt)) return "wrong_ut";
  // EvalToJson leaves the key out when the limit is the default, so its absence means the default.
  if (isnan(r->wrongUt)) r->wrongUt = EVAL_WRONG_OFFSET_UT;
  // The key alone sets the option, even with a null value, as EvalToJson writes it.
  r->finalRef = f.find("final_from_ref_ut") != f.end();
  if (!NumberField(f, "final_from_ref_ut", &r->finalFromRefUt))
    return "final_from_ref_ut";
  return "";
}

}  // namespace

bool EvalFromJson(const std::string& line, EvalResult* r, std::string* error) {
  std::map<std::string, JsonValue> fields;
  JsonLine reader(line);
  // *r is untouched if the line is not valid JSON of this form; after a wrong key it is partly
  // filled and must not be used.
  if (!reader.Read(&fields, error)) return false;
  *r = EvalResult();
  const std::string wrong = FromFields(fields, r);
  if (!wrong.empty()) {
    *error = "\"" + wrong + "\" is missing or of the wrong kind";
    return false;
  }
  return true;
}
