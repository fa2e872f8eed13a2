/*
 * The scenario parser: one line at a time, every error with the file name,
 * the line number and what is wrong.
 */
#include "host/sim/sim_scenario.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "device/qxd_ioctl.h"

#ifndef QXMD_SIM_SCENARIO_DIR
// A build may define the folder itself; this fallback is relative, so it resolves against the
// working directory of the process. SimScenarioDir hands it out, and both the listing and the path
// building go through that.
#define QXMD_SIM_SCENARIO_DIR "host/sim/scenarios"
#endif

namespace {

// Bounds event times, durations and the end. At 86400 s a time is 8.64e13 ns, far inside int64_t,
// so SecondsToNs cannot overflow. The range message for event times in SimParseScenario spells
// 86400 out, so a change here needs one there.
constexpr double SIM_MAX_END_S = 86400.0;   /* longest run [s] */
constexpr double SIM_MAX_FIELD_UT = 1000.0; /* strongest Earth field [uT] */
constexpr double SIM_MAX_VEC_UT = 100000.0; /* offsets and magnets [uT] */
constexpr double SIM_MAX_DELAY_MS = 10000.0;

/* Requests a fault can be set on. */
struct FaultTarget {
  // The request number matters for VD_CALL_IOCTL alone; entries for other calls carry 0 and
  // SimCallName ignores it for them.
  const char* m_name;
  VD_Call m_call;
  uint32_t m_request;
};
// Read in both directions: ParseFault turns a name into a call and request, SimCallName turns
// those back into the name. Keep names and call/request pairs unique, because the first search
// keeps the last match and the second returns the first one. The unknown-request message lists the
// names in this order.
const FaultTarget kFaultTargets[] = {
    {"GET_DATA", VD_CALL_IOCTL, MAG_IOC_GET_DATA},
    {"SET_MODE", VD_CALL_IOCTL, MAG_IOC_SET_MODE},
    {"GET_DELAY", VD_CALL_IOCTL, MAG_IOC_GET_DELAY},
    {"SET_YPR", VD_CALL_IOCTL, MAG_IOC_SET_YPR},
    {"GET_OPEN_STATUS", VD_CALL_IOCTL, MAG_IOC_GET_OPEN_STATUS},
    {"GET_CLOSE_STATUS", VD_CALL_IOCTL, MAG_IOC_GET_CLOSE_STATUS},
    {"RESET", VD_CALL_IOCTL, MAG_IOC_RESET},
    {"READ_REGS", VD_CALL_IOCTL, MAG_IOC_READ_REGS},
    {"WRITE_REGS", VD_CALL_IOCTL, MAG_IOC_WRITE_REGS},
    {"ACC_READ", VD_CALL_IOCTL, ACC_IOC_READ},
    {"ACC_START", VD_CALL_IOCTL, ACC_IOC_START},
    {"ACC_STOP", VD_CALL_IOCTL, ACC_IOC_STOP},
    {"ACC_SET_CONFIG", VD_CALL_IOCTL, ACC_IOC_SET_CONFIG},
    {"NANOSLEEP", VD_CALL_NANOSLEEP, 0},
    {"CLOCK_GETTIME", VD_CALL_CLOCK_GETTIME, 0},
    {"THREAD_CREATE", VD_CALL_THREAD_CREATE, 0},
    {"TIMER_SETTIME", VD_CALL_TIMER_SETTIME, 0},
};

struct ErrnoName {
  const char* m_name;
  int m_value;
};
// ParseFault takes a value of 0 to mean that no name matched, so an entry here must have a nonzero
// value.
const ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"ENODEV", ENODEV},       {"ENXIO", ENXIO},
    {"EINVAL", EINVAL}, {"EBUSY", EBUSY},         {"EAGAIN", EAGAIN},
    {"EFAULT", EFAULT}, {"ENOMEM", ENOMEM},       {"EINTR", EINTR},
    {"EPERM", EPERM},   {"ETIMEDOUT", ETIMEDOUT},
};

/* A failed line: the message without the "<file>:<line>: " prefix. */
struct LineError {
  std::string m_text;
};

// A cursor over the words of one line: a read takes the next word, checks it and moves on, and a
// failure throws LineError, which SimParseScenario turns into the message with file and line. It
// keeps a reference to the word list, so the list must outlive it and stay unchanged; the
// references that Word returns point into that list.
class Line {
 public:
  Line(const std::vector<std::string>& words, size_t first)
      : m_words(words), m_next(first) {}

  /* The next word, or an error naming what was expected. */
  const std::string& Word(const char* what) {
    if (m_next >= m_words.size())
      throw LineError{"missing " + std::string(what)};
    return m_words[m_next++];
  }
  bool More() const { return m_next < m_words.size(); }
  void End() {
    if (More())
      throw LineError{"unexpected '" + m_words[m_next] + "' at the end"};
  }
  // Both limits are allowed values. A word that is no number at all fails in ParseNumber, before
  // the range is looked at.
  double Number(const char* what, double lo, double hi) {
    const std::string& w = Word(what);
    double v = ParseNumber(w, what);
    if (v < lo || v > hi) {
      // snprintf cuts the text to the buffer, so a very long word shortens the message instead of
      // overrunning it.
      char buf[160];
      snprintf(buf, sizeof buf, "%s %s is out of range (%g to %g)", what,
               w.c_str(), lo, hi);
      throw LineError{buf};
    }
    return v;
  }
  long Integer(const char* what, long lo, long hi) {
    const std::string& w = Word(what);
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long v = strtol(w.c_str(), &end, 10);
    // The whole word must be used up: "12x" stops at 'x' and "1.5" at the point, and both are
    // refused.
    if (w.empty() || *end != '\0' || errno != 0)
      throw LineError{"bad number '" + w + "' for " + what +
                      " (a whole number is needed)"};
    if (v < lo || v > hi) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s %s is out of range (%ld to %ld)", what,
               w.c_str(), lo, hi);
      throw LineError{buf};
    }
    return v;
  }

  /* Decimal numbers only: digits, sign, point, exponent. */
  static double ParseNumber(const std::string& w, const char* what) {
    // The character filter keeps out forms that strtod would accept, such as "inf", "nan" and
    // "0x10". What passes it can still fail below: "1-2" leaves "-2" unread, and "1e999" overflows
    // to infinity. When the filter fails, end stays null, so the test of ok must come before *end
    // is read.
    bool ok = !w.empty() &&
              w.find_first_not_of("0123456789+-.eE") == std::string::npos;
    char* end = nullptr;
    double v = ok ? strtod(w.c_str(), &end) : 0.0;
    if (!ok || *end != '\0' || !std::isfinite(v))
      throw LineError{"bad number '" + w + "' for " + what};
    return v;
  }

 private:
  const std::vector<std::string>& m_words;
  size_t m_next;
};

std::vector<std::string> SplitWords(const std::string& raw) {
  // Without a '#', find gives npos and substr keeps the whole line. A '#' inside a word cuts there
  // too: "open#now" becomes "open". The stream extraction below skips a carriage return as white
  // space, so files with CR LF line ends parse the same.
  std::string text = raw.substr(0, raw.find('#'));
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

/* A mounting matrix must turn axes into axes: each row and column holds
   exactly one +1 or -1. */
void CheckAxisMatrix(const int16_t m[9], const char* what) {
  // One pass checks row i and column i together by swapping the indexes. It counts nonzero
  // entries, which is enough because ParseMatrix has already limited them to -1, 0 and 1. Rows "0
  // 1 0", "-1 0 0", "0 0 1" pass; a first row "1 1 0" gives row = 2 and fails. Signs are not
  // compared, so mirrored axes pass as well.
  for (int i = 0; i < 3; i++) {
    int row = 0, col = 0;
    for (int j = 0; j < 3; j++) {
      row += m[i * 3 + j] != 0;
      col += m[j * 3 + i] != 0;
    }
    if (row != 1 || col != 1)
      throw LineError{std::string(what) +
                      " must map axes to axes (one 1 or -1 in every row and "
                      "column)"};
  }
}

void ParseMatrix(Line& line, int16_t m[9], const char* what) {
  static const char* kNames[9] = {"m11", "m12", "m13", "m21", "m22",
                                  "m23", "m31", "m32", "m33"};
  // The nine words are read row by row, the order in which m is stored.
  for (int i = 0; i < 9; i++) m[i] = (int16_t)line.Integer(kNames[i], -1, 1);
  line.End();
  CheckAxisMatrix(m, what);
}

void ParseVector(Line& line, double v[3], const char* what) {
  static const char* kAxes[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; i++) {
    std::string name = std::string(what) + " " + kAxes[i];
    v[i] = line.Number(name.c_str(), -SIM_MAX_VEC_UT, SIM_MAX_VEC_UT);
  }
  line.End();
}

/* Times are kept to the millisecond. */
int64_t SecondsToNs(double s) {
  // Rounding happens in milliseconds before scaling: 0.0126 s becomes 12.6, then 13 ms, and 0.0004
  // s becomes 0.
  return (int64_t)llround(s * 1e3) * VD_NS_PER_MS;
}

// Reads one interval, with -1 as the mark for no request, since 0 is a valid interval. The exact
// words "off" and "-1" are tested before number parsing; "-1.0" is therefore a number and out of
// range. Fractions of a millisecond survive here, unlike in event times: 2.5 gives 2500000 ns.
int64_t DelayNs(Line& line, const char* what) {
  const std::string& w = line.Word(what);
  if (w == "off" || w == "-1") return -1;
  double ms = Line::ParseNumber(w, what);
  if (ms < 0 || ms > SIM_MAX_DELAY_MS) {
    char buf[160];
    snprintf(buf, sizeof buf,
             "%s %s is out of range (0 to %g ms, or -1 / off for none)", what,
             w.c_str(), SIM_MAX_DELAY_MS);
    throw LineError{buf};
  }
  return (int64_t)llround(ms * 1e6);
}

// The setting's name is already consumed, so line starts at its arguments. A repeated setting
// overwrites the earlier values, and a setting may stand after timed lines and still hold from the
// start. Each branch must end in End, directly or through ParseVector or ParseMatrix, so that
// surplus words are errors.
void ParseSetting(const std::string& name, Line& line, SimScenario* sc,
                  bool* endGiven) {
  if (name == "field") {
    sc->m_fieldUt = line.Number("field strength [uT]", 0.001, SIM_MAX_FIELD_UT);
    sc->m_inclinationDeg = line.Number("inclination [degree]", -90, 90);
    line.End();
  } else if (name == "offset") {
    ParseVector(line, sc->m_offsetUt, "offset [uT]");
  } else if (name == "noise") {
    sc->m_noiseUt = line.Number("noise [uT]", 0, 1000);
    line.End();
  } else if (name == "accnoise") {
    sc->m_accNoiseG = line.Number("accelerometer noise [g]", 0, 10);
    line.End();
  } else if (name == "outbit") {
    sc->m_outbit = (int)line.Integer("output bit", 0, 1);
    line.End();
  } else if (name == "asa") {
    for (int i = 0; i < 3; i++)
      sc->m_asa[i] = (uint8_t)line.Integer("sensitivity adjustment", 0, 255);
    line.End();
  } else if (name == "layout") {
    sc->m_layout = (int)line.Integer("layout", 1, 8);
    line.End();
  } else if (name == "hlayout") {
    ParseMatrix(line, sc->m_hlayout, "hlayout");
  } else if (name == "alayout") {
    ParseMatrix(line, sc->m_alayout, "alayout");
  } else if (name == "seed") {
    // The upper limit fits a 32-bit long, so the range is the same where long is that narrow.
    sc->m_seed = (uint64_t)line.Integer("seed", 0, 0x7FFFFFFFL);
    line.End();
  } else if (name == "end") {
    sc->m_endNs = SecondsToNs(line.Number("end [s]", 0.001, SIM_MAX_END_S));
    *endGiven = true;
    line.End();
  } else {
    throw LineError{"unknown setting '" + name +
                    "' (a line starts with a setting or with a time in "
                    "seconds)"};
  }
}

// Fills in the fields that belong to the chosen kind and leaves the others at the zeros that
// SimParseScenario set. Optional arguments are detected with More, so they have to come last on
// the line.
void ParseMotion(Line& line, SimEvent* ev) {
  const std::string& kind = line.Word("motion kind");
  if (kind == "still") {
    ev->m_motion = SIM_MOTION_STILL;
  } else if (kind == "turn") {
    ev->m_motion = SIM_MOTION_TURN;
    const std::string& axis = line.Word("axis (x, y or z)");
    if (axis == "x") {
      ev->m_axis = 0;
    } else if (axis == "y") {
      ev->m_axis = 1;
    } else if (axis == "z") {
      ev->m_axis = 2;
    } else {
      throw LineError{"unknown axis '" + axis + "' (x, y or z)"};
    }
    // The sign gives the direction, and angles beyond 360 are kept as several turns: 720 is two,
    // not 0.
    ev->m_angles[0] = line.Number("angle [degree]", -3600, 3600);
    ev->m_seconds = line.Number("duration [s]", 0, SIM_MAX_END_S);
  } else if (kind == "orient") {
    ev->m_motion = SIM_MOTION_ORIENT;
    ev->m_angles[0] = line.Number("heading [degree]", -360, 360);
    ev->m_angles[1] = line.Number("pitch [degree]", -90, 90);
    ev->m_angles[2] = line.Number("roll [degree]", -180, 180);
    // "orient 90 0 0" has no fourth number and gets a duration of 0; "orient 90 0 0 2" gets 2 s.
    ev->m_seconds =
        line.More() ? line.Number("duration [s]", 0, SIM_MAX_END_S) : 0.0;
  } else if (kind == "figure8") {
    ev->m_motion = SIM_MOTION_FIGURE8;
    ev->m_seconds = line.More() ? line.Number("period [s]", 0.5, 600) : 4.0;
  } else if (kind == "tumble") {
    ev->m_motion = SIM_MOTION_TUMBLE;
    ev->m_rateDps =
        line.More() ? line.Number("rate [degree/s]", 0, 1000) : 90.0;
  } else {
    throw LineError{"unknown motion '" + kind +
                    "' (still, turn, orient, figure8, tumble)"};
  }
  line.End();
}

// Looks up both names before touching the event's fault fields. "GET_DATA EIO" means one failure,
// the same as adding "once"; "always" makes it permanent.
void ParseFault(Line& line, SimEvent* ev) {
  const std::string& what = line.Word("request name");
  const FaultTarget* target = nullptr;
  for (const FaultTarget& t : kFaultTargets)
    if (what == t.m_name) target = &t;
  if (target == nullptr) {
    std::string names;
    for (const FaultTarget& t : kFaultTargets)
      names += (names.empty() ? "" : ", ") + std::string(t.m_name);
    throw LineError{"unknown request '" + what + "' (" + names + ")"};
  }
  const std::string& err = line.Word("error name");
  int value = 0;
  for (const ErrnoName& e : kErrnoNames)
    if (err == e.m_name) value = e.m_value;
  if (value == 0) {
    std::string names;
    for (const ErrnoName& e : kErrnoNames)
      names += (names.empty() ? "" : ", ") + std::string(e.m_name);
    throw LineError{"unknown error '" + err + "' (" + names + ")"};
  }
  ev->m_always = false;
  if (line.More()) {
    const std::string& how = line.Word("once or always");
    if (how == "always") {
      ev->m_always = true;
    } else if (how != "once") {
      throw LineError{"unexpected '" + how + "' (once or always)"};
    }
  }
  line.End();
  ev->m_call = target->m_call;
  ev->m_request = target->m_request;
  ev->m_errno = value;
  // Kept as written because SimEventLabel builds "fault GET_DATA" from it.
  ev->m_what = what;
}

// Motion, magnet, offset and fault have no End here because their parsers call it. "offset" is
// also a setting name; the leading time decides which of the two is meant.
void ParseEvent(const std::string& name, Line& line, SimEvent* ev) {
  if (name == "open") {
    ev->m_kind = SIM_EV_OPEN;
    line.End();
  } else if (name == "close") {
    ev->m_kind = SIM_EV_CLOSE;
    line.End();
  } else if (name == "suspend") {
    ev->m_kind = SIM_EV_SUSPEND;
    line.End();
  } else if (name == "delays") {
    ev->m_kind = SIM_EV_DELAYS;
    ev->m_delayNs[0] = DelayNs(line, "magnetic interval [ms]");
    ev->m_delayNs[1] = DelayNs(line, "orientation interval [ms]");
    line.End();
  } else if (name == "motion") {
    ev->m_kind = SIM_EV_MOTION;
    ParseMotion(line, ev);
  } else if (name == "magnet") {
    ev->m_kind = SIM_EV_MAGNET;
    ParseVector(line, ev->m_vecUt, "magnet [uT]");
  } else if (name == "offset") {
    ev->m_kind = SIM_EV_OFFSET;
    ParseVector(line, ev->m_vecUt, "offset [uT]");
  } else if (name == "fault") {
    ev->m_kind = SIM_EV_FAULT;
    ParseFault(line, ev);
  } else {
    throw LineError{"unknown event '" + name +
                    "' (open, close, suspend, delays, motion, magnet, offset, "
                    "fault)"};
  }
}

// Only '/' separates folders. "a/b/walk.txt" gives "walk", while a file called just ".txt" keeps
// its name, so the result does not become empty.
std::string BaseName(const std::string& file) {
  size_t slash = file.find_last_of('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".txt") == 0)
    base.resize(base.size() - 4);
  return base;
}

// For messages only: %g keeps six significant digits, so 12345.678 s prints as "12345.7 s".
std::string Seconds(int64_t ns) {
  char buf[40];
  snprintf(buf, sizeof buf, "%g s", (double)ns / 1e9);
  return buf;
}

}  // namespace

// Everything is collected in a local scenario and copied out at the end, so a failed parse leaves
// *scenario as it was. The first bad line stops the parse.
bool SimParseScenario(const std::string& text, const std::string& fileName,
                      SimScenario* scenario, std::string* error) {
  SimScenario sc;
  sc.m_file = fileName;
  sc.m_name = BaseName(fileName);
  bool endGiven = false;
  int endLine = 0;
  int lineNo = 0;
  int64_t lastTime = 0;
  int lastLine = 0;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    lineNo++;
    std::vector<std::string> words = SplitWords(raw);
    if (words.empty()) continue;
    try {
      const std::string& first = words[0];
      char c = first[0];
      // A sign or point counts as the start of a time, so "-5 open" is reported as a time out of
      // range, not as an unknown setting.
      bool timed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
      if (!timed) {
        Line line(words, 1);
        ParseSetting(first, line, &sc, &endGiven);
        if (first == "end") endLine = lineNo;
        continue;
      }
      double t = Line::ParseNumber(first, "the time [s]");
      if (t < 0 || t > SIM_MAX_END_S)
        throw LineError{"time " + first + " is out of range (0 to 86400 s)"};
      // The empty braces zero the fields that the event's kind does not use.
      SimEvent ev{};
      ev.m_timeNs = SecondsToNs(t);
      ev.m_line = lineNo;
      // Compared after rounding, and equal times are accepted: 1.0004 followed by 1.0001 are both
      // 1000 ms. Such events keep their order in the file. SimMotionAt relies on this sorting.
      if (ev.m_timeNs < lastTime)
        throw LineError{"time " + Seconds(ev.m_timeNs) +
                        " is before the previous event's " + Seconds(lastTime) +
                        " (line " + std::to_string(lastLine) +
                        "): times out of order"};
      Line line(words, 1);
      ParseEvent(line.Word("event after the time"), line, &ev);
      lastTime = ev.m_timeNs;
      lastLine = lineNo;
      sc.m_events.push_back(ev);
    } catch (const LineError& e) {
      *error = fileName + ":" + std::to_string(lineNo) + ": " + e.m_text;
      return false;
    }
  }
  // Without an "end" line the run lasts 5 s past the last event, or 5 s in total when there are no
  // events. The check against a given end waits until here because "end" may stand anywhere in the
  // file; an event exactly at the end is accepted.
  if (!endGiven) {
    sc.m_endNs = lastTime + 5 * VD_NS_PER_S;
  } else {
    for (const SimEvent& ev : sc.m_events) {
      if (ev.m_timeNs > sc.m_endNs) {
        *error = fileName + ":" + std::to_string(ev.m_line) + ": event at " +
                 Seconds(ev.m_timeNs) + " is after the end (" +
                 Seconds(sc.m_endNs) + ", line " + std::to_string(endLine) +
                 ")";
        return false;
      }
    }
  }
  *scenario = sc;
  return true;
}

bool SimLoadScenario(const std::string& path, SimScenario* scenario,
                     std::string* error) {
  struct stat st;
  // Tested first because on Linux a folder can be opened for reading and would fail only later. If
  // stat itself fails, the open below reports the reason.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a scenario file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail bit of text, not of in, so it goes on to the parser as a scenario
  // without events.
  text << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  return SimParseScenario(text.str(), path, scenario, error);
}

std::vector<std::string> SimKnownScenarios(void) {
  std::vector<std::string> names;
  DIR* dir = opendir(SimScenarioDir());
  // A folder that cannot be opened looks like an empty one; SimFindScenario then rejects any plain
  // name with an empty list.
  if (dir == nullptr) return names;
  while (const struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
      names.push_back(name.substr(0, name.size() - 4));
  }
  closedir(dir);
  // readdir gives no useful order, so sorting makes the list and the messages built from it
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool SimFindScenario(const std::string& arg, std::string* path,
                     std::string* error) {
  struct stat st;
  // The last test accepts an existing file without '/' or ".txt", so a file in the working
  // directory wins over a known scenario of the same name. A folder passes here too;
  // SimLoadScenario refuses it.
  const bool isPath =
      arg.find('/') != std::string::npos ||
      (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".txt") == 0) ||
      stat(arg.c_str(), &st) == 0;
  if (isPath) {
    if (stat(arg.c_str(), &st) != 0) {
      *error = arg + ": no such file (" + strerror(errno) + ")";
      return false;
    }
    *path = arg;
    return true;
  }
  // Reached only when nothing of that name exists in the working directory, so SimScenarioPath
  // below builds the path in the scenario folder.
  std::vector<std::string> known = SimKnownScenarios();
  if (std::find(known.begin(), known.end(), arg) == known.end()) {
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    *error = "unknown scenario '" + arg + "': the known ones are " + list +
             " (in " + SimScenarioDir() + "); or give the path of a file";
    return false;
  }
  *path = SimScenarioPath(arg);
  return true;
}

const char* SimScenarioDir(void) { return QXMD_SIM_SCENARIO_DIR; }

// Any delays event counts, wherever it stands and even if both intervals are off.
bool SimOpensWithoutDelays(const SimScenario& sc) {
  bool open = false, delays = false;
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_kind == SIM_EV_OPEN) open = true;
    if (ev.m_kind == SIM_EV_DELAYS) delays = true;
  }
  return open && !delays;
}

namespace {

const char* MotionName(SimMotionKind kind) {
  switch (kind) {
    case SIM_MOTION_TURN:
      return "turn";
    case SIM_MOTION_ORIENT:
      return "orient";
    case SIM_MOTION_FIGURE8:
      return "figure8";
    case SIM_MOTION_TUMBLE:
      return "tumble";
    case SIM_MOTION_STILL:
      break;
  }
  return "still";
}

// Whole milliseconds, cut and not rounded: 2500000 ns prints as "2". Any negative value is "off".
std::string Ms(int64_t ns) {
  return ns < 0 ? std::string("off") : std::to_string(ns / VD_NS_PER_MS);
}

}  // namespace

const char* SimMotionAt(const SimScenario& sc, int64_t timeNs) {
  SimMotionKind kind = SIM_MOTION_STILL;
  for (const SimEvent& ev : sc.m_events) {
    // Stopping early is correct because the events are in time order. An event exactly at timeNs
    // already counts. The answer is the last motion started, so a turn is still called "turn"
    // after its duration has passed.
    if (ev.m_timeNs > timeNs) break;
    if (ev.m_kind == SIM_EV_MOTION) kind = ev.m_motion;
  }
  return MotionName(kind);
}

std::string SimEventLabel(const SimEvent& ev) {
  switch (ev.m_kind) {
    case SIM_EV_OPEN:
      return "open";
    case SIM_EV_CLOSE:
      return "close";
    case SIM_EV_SUSPEND:
      return "suspend";
    case SIM_EV_DELAYS:
      return "delays " + Ms(ev.m_delayNs[0]) + "/" + Ms(ev.m_delayNs[1]);
    case SIM_EV_MOTION:
      return MotionName(ev.m_motion);
    case SIM_EV_MAGNET:
      // A zero vector is how a scenario takes the magnet away, hence the separate label.
      return ev.m_vecUt[0] == 0 && ev.m_vecUt[1] == 0 && ev.m_vecUt[2] == 0
                 ? "magnet off"
                 : "magnet";
    case SIM_EV_OFFSET:
      return "offset";
    case SIM_EV_FAULT:
      return "fault " + ev.m_what;
  }
  return "event";
}

// Tries the fault names first, so a call reads the same in a report as in a scenario. An ioctl
// outside the table is shown by its number in hex, and other calls by their seam name.
std::string SimCallName(VD_Call call, uint32_t request) {
  for (const FaultTarget& t : kFaultTargets)
    if (t.m_call == call && (call != VD_CALL_IOCTL || t.m_request == request))
      return t.m_name;
  static const char* const kCalls[] = {
      "OPEN",          "CLOSE",        "IOCTL",         "TIMER_CREATE",
      "TIMER_SETTIME", "TIMER_DELETE", "CLOCK_GETTIME", "NANOSLEEP",
      "THREAD_CREATE", "THREAD_JOIN"};
  if (call == VD_CALL_IOCTL) {
    char buf[32];
    snprintf(buf, sizeof buf, "ioctl 0x%08x", request);
    return buf;
  }
  // kCalls is indexed by the enum value, so its order must follow VD_Call. The cast turns a
  // negative value into a huge one, which also ends in "call".
  return (size_t)call < sizeof kCalls / sizeof kCalls[0] ? kCalls[call]
                                                         : "call";
}

// Reports no error itself: a path with '/' comes back even if it does not exist, leaving the
// failure to whoever opens it. Only a regular file is taken as given, so with a folder "walk" in
// the working directory, "walk" still leads to the scenario folder's "walk.txt".
std::string SimScenarioPath(const std::string& nameOrPath) {
  struct stat st;
  if (stat(nameOrPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return nameOrPath;
  if (nameOrPath.find('/') != std::string::npos) return nameOrPath;
  return std::string(SimScenarioDir()) + "/" + nameOrPath + ".txt";
}
