/*
 * qxmd-eval's command line and its processes (tools/eval_cli.h).
 */
#include "tools/eval_cli.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/qxmd_record_format.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_library_log.h"
#include "tools/common/tool_text.h"
#include "tools/eval_score.h"
#include "tools/eval_table.h"

// Parses the options, settles what the recordings share, and scores them in children that run the
// same program with --one, which scores a single recording in its own process. EvalMain checks the
// settings and the reference first, ExpandPaths turns folders into recordings, and RunAll starts
// children while Drain reads their pipes and Collect turns a child's JSON line into a result.
// Results are stored by the recording's index, so the order in which children finish does not
// affect the report. --merge skips the scoring and hands results read from JSON lines to the same
// Report.
extern char** environ;

namespace {

const char kTool[] = "qxmd-eval";
const char kUsage[] =
    "usage: qxmd-eval [--jobs N] [--json FILE] [--csv FILE] [--monitor]\n"
    "                 [--settings FILE] [--decimation D] [REFERENCE]... "
    "PATH...\n"
    "       qxmd-eval --one [--monitor] [--settings FILE] [--decimation D]\n"
    "                 [REFERENCE]... FILE\n"
    "       qxmd-eval --merge [--json FILE] [--csv FILE] JSONL...\n"
    "  REFERENCE: --field N,W,U | --field FILE, --offsets DIR, --wrong-ut X,\n"
    "             --final-ref X,Y,Z\n";
const char kHelp[] =
    "usage: qxmd-eval [OPTION]... PATH...\n"
    "Scores recordings through the daemon's own steps, as qxmd-replay runs\n"
    "them, and prints a table: one row per recording and a totals row (page:\n"
    "docs/eval.md). A PATH is a recording or a folder whose *.txt recordings\n"
    "are taken (not its subfolders); NAME.truth.csv beside NAME.txt is its\n"
    "truth. Each recording is scored in a process of its own; the output is\n"
    "the same whatever the number of processes.\n"
    "  --jobs N          recordings scored at once, 1..1024 (default the\n"
    "                    processors this process may use)\n"
    "  --monitor         the field-consistency monitor on\n"
    "  --settings FILE   every recording starts from this saved calibration\n"
    "                    (default uncalibrated)\n"
    "  --decimation D    measurements per offset estimation, 1..32767, for\n"
    "                    recordings whose header gives none (default 10, the\n"
    "                    daemon's at 10 ms)\n"
    "  --field N,W,U     the place's field [uT, north, west, up]: the true\n"
    "                    offset of a row is its field minus this field turned\n"
    "                    into the device by the truth, averaged over +-0.5 s\n"
    "  --field FILE      the same with the field of the recording FILE (with\n"
    "                    truth, undisturbed): its fields turned into the "
    "world,\n"
    "                    averaged\n"
    "  --offsets DIR     the reference offset of NAME.txt is "
    "DIR/NAME.offset.csv\n"
    "                    (columns row, offset_x_uT, offset_y_uT, offset_z_uT)\n"
    "                    instead of the truth's offset columns\n"
    "  --wrong-ut X      an offset more than X uT from the reference is wrong\n"
    "                    (default 6)\n"
    "  --final-ref X,Y,Z the final offset's distance from this offset [uT, "
    "the\n"
    "                    chip's axes]\n"
    "  --json FILE       one JSON object per recording per line\n"
    "  --csv FILE        the figures as CSV, one line per recording\n"
    "  --one             score the one recording FILE and print its JSON\n"
    "                    line (what each process does)\n"
    "  --merge           PATHs are files of JSON lines (\"-\": standard "
    "input);\n"
    "                    print their table\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "Exit status: 0 every recording scored, 1 a file cannot be read or\n"
    "written or a recording was not scored (its row says why), 2 a bad\n"
    "option or a bad JSON line.\n";

/* Processes at most, whatever --jobs asks. */
constexpr long kMaxJobs = 1024;

// The text options are pointers into argv, not copies, so argv must outlive this struct.
struct Options {
  long jobs = 0; /* 0: the processors available */
  const char* json = nullptr;
  const char* csv = nullptr;
  const char* fieldFrom = nullptr; /* --field FILE */
  EvalSetup setup;
  bool one = false, merge = false, help = false, version = false;
  std::vector<const char*> paths;
};

// Adds the program's name in front and the line feed at the end, so a message is passed without
// either.
__attribute__((format(printf, 2, 3))) void Say(FILE* err, const char* format,
                                               ...) {
  va_list args;
  va_start(args, format);
  fprintf(err, "%s: ", kTool);
  vfprintf(err, format, args);
  fputc('\n', err);
  va_end(args);
}

int Usage(FILE* err, const std::string& what) {
  Say(err, "%s", what.c_str());
  fputs(kUsage, err);
  return QXMD_EVAL_USAGE;
}

// *v is written on success alone. errno is cleared first because strtol sets it on overflow but
// does not reset it; "12x" fails because the parse stops at the 'x'.
bool ParseWhole(const char* text, long lo, long hi, long* v) {
  char* end = nullptr;
  errno = 0;
  const long x = strtol(text, &end, 10);
  if (text[0] == '\0' || *end != '\0' || errno != 0 || x < lo || x > hi)
    return false;
  *v = x;
  return true;
}

/* Three numbers "X,Y,Z" [uT]. */
bool ParseVector(const char* text, double v[3]) {
  const char* p = text;
  for (int a = 0; a < 3; ++a) {
    char* end = nullptr;
    errno = 0;
    v[a] = strtod(p, &end);
    if (end == p || errno != 0 || !isfinite(v[a])) return false;
    // The first two numbers must end at a comma and the third at the end of the text, so "1,2" and
    // "1,2,3,4" both fail. The numbers before the fault have already been stored in v by then.
    if (*end != (a < 2 ? ',' : '\0')) return false;
    p = end + 1;
  }
  return true;
}

/* The options of the reference offset; false when name is none of them. */
bool TakeReference(const std::string& name, const char* v, Options* o,
                   std::string* why) {
  const std::string value = v;
  if (name == "--field") {
    o->setup.field = true;
    // A later --field replaces an earlier one, so numbers given after a recording must also clear
    // the recording.
    o->fieldFrom = nullptr;
    if (!ParseVector(v, o->setup.fieldUt)) {
      // A text that is not three numbers but starts like one is taken for a mistyped vector, not
      // for a file. A recording named 2011.txt therefore has to be given as ./2011.txt.
      if (value.empty() || isdigit((unsigned char)value[0]) ||
          value[0] == '-' || value[0] == '+')
        *why = "--field wants N,W,U in uT or a recording, not '" + value + "'";
      o->fieldFrom = v;
    }
  } else if (name == "--offsets") {
    if (value.empty()) *why = "option '--offsets' needs a folder";
    o->setup.offsets = v;
  } else if (name == "--wrong-ut") {
    char* end = nullptr;
    const double x = strtod(v, &end);
    // Written as !(x > 0) so that NaN is refused too.
    if (value.empty() || *end != '\0' || !(x > 0) || !isfinite(x))
      *why = "--wrong-ut wants a distance in uT above 0, not '" + value + "'";
    o->setup.wrongUt = x;
  } else if (name == "--final-ref") {
    if (!ParseVector(v, o->setup.finalRefUt))
      *why = "--final-ref wants X,Y,Z in uT, not '" + value + "'";
    o->setup.finalRef = true;
  } else {
    return false;
  }
  return true;
}

/* An option with a value (argv[*i], its value "=VALUE" or the next word). */
int TakeValue(int argc, char** argv, int* i, Options* o, FILE* err) {
  std::string name = argv[*i];
  const char* v = nullptr;
  const size_t eq = name.find('=');
  if (eq != std::string::npos) {
    // The name ends at the first '=', so the value may contain more of them. A flag given with a
    // value, such as --monitor=1, comes this way too and ends as an unknown option at the bottom.
    v = argv[*i] + eq + 1;
    name.resize(eq);
  } else if (name == "--jobs" || name == "--json" || name == "--csv" ||
             name == "--settings" || name == "--decimation" ||
             name == "--field" || name == "--offsets" || name == "--wrong-ut" ||
             name == "--final-ref") {
    if (*i + 1 >= argc)
      return Usage(err, "option '" + name + "' needs a value");
    // The next word is taken even when it starts with '-', which a field such as -20,3,-40 needs.
    // Moving *i makes the loop in ParseOptions skip the value.
    v = argv[++*i];
  } else {
    return Usage(err, "unknown option '" + name + "'");
  }
  const std::string value = v;
  long n = 0;
  std::string why;
  // True means just that the name was recognised; a bad value is reported through why, so both
  // have to be checked.
  if (TakeReference(name, v, o, &why)) {
    if (!why.empty()) return Usage(err, why);
  } else if (name == "--jobs") {
    if (!ParseWhole(v, 1, kMaxJobs, &n))
      return Usage(err, "--jobs wants 1..1024, not '" + value + "'");
    o->jobs = n;
  } else if (name == "--decimation") {
    if (!ParseWhole(v, 1, 32767, &n))
      return Usage(err, "--decimation wants 1..32767, not '" + value + "'");
    o->setup.decimation = (int16_t)n;
  } else if (name == "--json" || name == "--csv" || name == "--settings") {
    if (value.empty())
      return Usage(err, "option '" + name + "' needs a file name");
    if (name == "--json") o->json = v;
    if (name == "--csv") o->csv = v;
    if (name == "--settings") o->setup.settings = v;
  } else {
    return Usage(err, "unknown option '" + name + "'");
  }
  return QXMD_EVAL_OK;
}

int ParseOptions(int argc, char** argv, Options* o, FILE* err) {
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" counts as a path because --merge reads standard input under that name.
    if (ended || a.empty() || a[0] != '-' || a == "-") {
      o->paths.push_back(argv[i]);
    } else if (a == "--") {
      ended = true;
    } else if (a == "--monitor") {
      o->setup.monitor = true;
    } else if (a == "--one") {
      o->one = true;
    } else if (a == "--merge") {
      o->merge = true;
    } else if (a == "--help") {
      o->help = true;
    } else if (a == "--version") {
      o->version = true;
    } else {
      const int status = TakeValue(argc, argv, &i, o, err);
      if (status != QXMD_EVAL_OK) return status;
    }
  }
  // Leaves before the checks below, so that --help and --version work without a PATH.
  if (o->help || o->version) return QXMD_EVAL_OK;
  if (o->one && o->merge)
    return Usage(err, "--one and --merge exclude each other");
  if (o->paths.empty()) return Usage(err, "no PATH given");
  if (o->one && o->paths.size() != 1)
    return Usage(err, "--one scores exactly one recording");
  if (o->one && (o->json != nullptr || o->csv != nullptr))
    return Usage(err,
                 "--one prints its JSON line; --json and --csv go with "
                 "the table");
  if (o->setup.field && o->setup.offsets != nullptr)
    return Usage(err,
                 "--field and --offsets exclude each other (one reference)");
  return QXMD_EVAL_OK;
}

// The affinity mask comes first because the process may be confined to fewer processors than are
// online. The result is at least 1: with 0 the loop in RunAll would never start a child and never
// end.
long ProcessorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Whether a file of a folder is a recording: its first line that is not
   blank is a header line of the format or a data row. */
bool LooksLikeRecording(const std::string& path) {
  FILE* fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return true; /* scored, and its row says why not */
  char line[QXMD_RECORD_MAX_LINE + 2];
  bool verdict = false;
  while (fgets(line, sizeof line, fp) != nullptr) {
    size_t len = strcspn(line, "\r\n");
    line[len] = '\0';
    const char* p = line + strspn(line, " \t");
    if (*p == '\0') continue;
    // Has to come before the test for '#', which would skip the header line as a plain comment. A
    // file with nothing but blank and comment lines leaves the loop with verdict false.
    if (strncmp(p, "#!", 2) == 0) {
      verdict = true;
      break;
    }
    if (*p == '#') continue;
    QXMD_RecordRow row;
    char error[128];
    verdict = QXMD_RecordParseLine(line, len, &row, error, sizeof error) ==
              QXMD_LINE_ROW;
    break;
  }
  fclose(fp);
  return verdict;
}

/* A folder's recordings, by name (bytes). */
bool FolderRecordings(const std::string& dir, std::vector<std::string>* out,
                      FILE* err) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    Say(err, "cannot read the folder %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test leaves out a file named just ".txt".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
      names.push_back(name);
  }
  closedir(d);
  // readdir promises no order; sorting keeps the rows the same from run to run.
  std::sort(names.begin(), names.end());
  // back() needs a text that is not empty, which holds because ExpandPaths calls this after a
  // successful stat, and stat fails on an empty path.
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    if (IsFolder(path)) continue;
    if (LooksLikeRecording(path)) {
      out->push_back(path);
    } else {
      Say(err, "%s: not a recording, left out", path.c_str());
    }
  }
  return true;
}

/* The recordings the PATHs name, in their order. */
bool ExpandPaths(const Options& o, std::vector<std::string>* recordings,
                 FILE* err) {
  for (const char* p : o.paths) {
    struct stat st;
    // The first PATH that cannot be found ends the run before any child is started. A file named
    // directly goes to the scoring without the LooksLikeRecording test that a folder's files get.
    if (stat(p, &st) != 0) {
      Say(err, "cannot open %s: %s", p, strerror(errno));
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      const size_t before = recordings->size();
      if (!FolderRecordings(p, recordings, err)) return false;
      if (recordings->size() == before) {
        Say(err, "no *.txt recordings in the folder %s", p);
        return false;
      }
    } else {
      recordings->push_back(p);
    }
  }
  return true;
}

/* The child's command line: --one with the options of the run. */
std::vector<std::string> ChildArgs(const char* self, const Options& o,
                                   const std::string& path) {
  // Whatever in the setup changes a score must be passed on here, or the children would score with
  // other options than the run was given. The field goes as numbers even when it came from a
  // recording, so it is not measured again in each child.
  std::vector<std::string> a = {self, "--one", "--decimation",
                                std::to_string(o.setup.decimation)};
  if (o.setup.monitor) a.push_back("--monitor");
  if (o.setup.settings != nullptr) {
    a.push_back("--settings");
    a.push_back(o.setup.settings);
  }
  const EvalSetup& s = o.setup;
  if (s.field) {
    a.push_back("--field");
    // 17 significant digits bring a double back unchanged, so the child works with exactly the
    // parent's numbers.
    a.push_back(ToolFormat("%.17g,%.17g,%.17g", s.fieldUt[0], s.fieldUt[1],
                           s.fieldUt[2]));
  }
  if (s.offsets != nullptr) {
    a.push_back("--offsets");
    a.push_back(s.offsets);
  }
  if (s.wrongUt != EVAL_WRONG_OFFSET_UT) {
    a.push_back("--wrong-ut");
    a.push_back(ToolFormat("%.17g", s.wrongUt));
  }
  if (s.finalRef) {
    a.push_back("--final-ref");
    a.push_back(ToolFormat("%.17g,%.17g,%.17g", s.finalRefUt[0],
                           s.finalRefUt[1], s.finalRefUt[2]));
  }
  // Keeps a recording whose name starts with '-' from being read as an option.
  a.push_back("--");
  a.push_back(path);
  return a;
}

// A descriptor of -1 means that stream has ended and is closed. The struct has no destructor, so
// copies share the descriptors and Drain closes each one when it ends.
struct Child {
  pid_t pid = -1;
  int fd[2] = {-1, -1}; /* its standard output and error */
  size_t index = 0;
  std::string text[2];
};

/* What a child's standard error keeps at most: the end of it [bytes]. */
constexpr size_t kErrorTail = 4096;

/* Starts the child for a recording with its standard output and error
   into pipes; false with *why when it cannot be started. */
bool Spawn(const char* self, const Options& o, const std::string& path,
           Child* c, std::string* why) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the other children. A sibling holding a write end
  // would delay the end of file that Drain waits for until it exits itself. The copies that dup2
  // makes as the child's output and error do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<std::string> args = ChildArgs(self, o, path);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete before this loop and stay
  // alive until the spawn.
  for (std::string& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int rc =
      strchr(self, '/') != nullptr
          ? posix_spawn(&c->pid, self, &actions, nullptr, argv.data(), environ)
          : posix_spawnp(&c->pid, self, &actions, nullptr, argv.data(),
                         environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends, or the reads would never report the end and the
  // child would never be collected.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    *why = std::string("cannot start ") + self + ": " + strerror(rc);
    return false;
  }
  c->fd[0] = out[0];
  c->fd[1] = err[0];
  return true;
}

/* The last line of a text that is not empty. */
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

/* A finished child's line into *r. Without one, its path names it and the
   error says how the process ended, with the last line it wrote to its
   standard error (the daemon's log lines of a process that succeeds are
   dropped). */
void Collect(const Child& c, int status, const std::string& path,
             EvalResult* r) {
  std::string line = c.text[0];
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  std::string error;
  // The exit status is not looked at when there is one readable line: a child whose recording was
  // not scored prints its line with the error in it and exits with a failure, and that line says
  // more than the status. Output of several lines counts as no result.
  if (!line.empty() && line.find('\n') == std::string::npos &&
      EvalFromJson(line, r, &error))
    return;
  *r = EvalResult();
  r->name = path;
  if (WIFSIGNALED(status)) {
    r->error =
        ToolFormat("its process was ended by signal %d", WTERMSIG(status));
  } else {
    r->error = ToolFormat("its process exited with status %d and no result",
                          WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  const std::string last = LastLine(c.text[1]);
  if (!last.empty()) r->error += " (" + last + ")";
}

/* Reads what is ready from the children; a child whose output and error
   have both ended is waited for and collected. */
void Drain(std::vector<Child>* active, const std::vector<std::string>& paths,
           std::vector<EvalResult>* results) {
  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, int>> owner;
  // Both streams of each child are watched together. If one were read to its end first, a child
  // filling the other pipe would block and neither side would go on. owner[j] says which child and
  // stream fds[j] belongs to.
  for (size_t i = 0; i < active->size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((*active)[i].fd[k] < 0) continue;
      fds.push_back({(*active)[i].fd[k], POLLIN, 0});
      owner.push_back({i, k});
    }
  }
  if (poll(fds.data(), fds.size(), -1) < 0) return; /* EINTR: again */
  for (size_t j = 0; j < fds.size(); ++j) {
    if (fds[j].revents == 0) continue;
    Child& c = (*active)[owner[j].first];
    const int k = owner[j].second;
    char buf[4096];
    // One read for each ready descriptor, so the call does not block. A hang-up also sets revents,
    // and the read then returns 0 once the pipe is empty.
    const ssize_t n = read(c.fd[k], buf, sizeof buf);
    if (n > 0) {
      c.text[k].append(buf, (size_t)n);
      // Trimming starts at twice the limit so that the text is not moved at each read: 8000 bytes
      // plus 500 exceed 8192 and are cut to the last 4096. Standard output is kept whole because
      // the JSON line is needed complete.
      if (k == 1 && c.text[1].size() > 2 * kErrorTail)
        c.text[1].erase(0, c.text[1].size() - kErrorTail);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(c.fd[k]);
      c.fd[k] = -1;
    }
  }
  // Runs after the reads because erasing shifts the indices held in owner, and backwards so that
  // an erase does not move the children still to be looked at.
  for (size_t i = active->size(); i-- > 0;) {
    Child& c = (*active)[i];
    if (c.fd[0] >= 0 || c.fd[1] >= 0) continue;
    int status = 0;
    // The wait is repeated when a signal interrupts it; otherwise the child would be collected
    // with a status that was never filled in.
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Collect(c, status, paths[c.index], &(*results)[c.index]);
    active->erase(active->begin() + (long)i);
  }
}

/* Every recording in a process of its own, at most jobs at once. */
std::vector<EvalResult> RunAll(const char* self, const Options& o,
                               const std::vector<std::string>& paths) {
  // Sized in advance so that each child's result goes to its recording's place, whichever finishes
  // first.
  std::vector<EvalResult> results(paths.size());
  const size_t jobs = (size_t)(o.jobs > 0 ? o.jobs : ProcessorsAvailable());
  std::vector<Child> active;
  size_t next = 0;
  while (next < paths.size() || !active.empty()) {
    while (active.size() < jobs && next < paths.size()) {
      Child c;
      c.index = next;
      std::string why;
      if (Spawn(self, o, paths[next], &c, &why)) {
        active.push_back(c);
      } else {
        // A child that cannot be started becomes the error of its own recording, and the run goes
        // on with the next.
        results[next].name = paths[next];
        results[next].error = why;
      }
      ++next;
    }
    // With no active children poll would have no descriptors and no time limit, and would wait for
    // ever. This happens when the last starts all fail.
    if (!active.empty()) Drain(&active, paths, &results);
  }
  return results;
}

/* The JSON lines of a file ("-": in) in order; false on a bad line. */
int ReadJsonLines(const char* path, FILE* in, std::vector<EvalResult>* out,
                  FILE* err) {
  const bool standard = strcmp(path, "-") == 0;
  FILE* fp = standard ? in : fopen(path, "r");
  if (fp == nullptr) {
    Say(err, "cannot open %s: %s", path, strerror(errno));
    return QXMD_EVAL_FAILED;
  }
  std::string line;
  long lineNo = 0;
  int status = QXMD_EVAL_OK;
  for (int c = 0; status == QXMD_EVAL_OK && c != EOF;) {
    line.clear();
    while ((c = getc(fp)) != EOF && c != '\n') line += (char)c;
    // A last line without a line feed is still parsed: c is EOF but line is not empty, and the
    // loop ends after it.
    if (c == EOF && line.empty()) break;
    // Blank lines are counted before they are skipped, so the number in a message matches the
    // file.
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    EvalResult r;
    std::string error;
    if (!EvalFromJson(line, &r, &error)) {
      Say(err, "%s: line %ld: %s", path, lineNo, error.c_str());
      status = QXMD_EVAL_USAGE;
    }
    out->push_back(r);
  }
  // getc returns EOF for a read error as well as for the end, and ferror tells them apart.
  if (status == QXMD_EVAL_OK && ferror(fp)) {
    Say(err, "error reading %s", path);
    status = QXMD_EVAL_FAILED;
  }
  // The standard stream belongs to the caller and stays open.
  if (!standard) fclose(fp);
  return status;
}

bool WriteFile(const char* path, const std::string& text, FILE* err) {
  std::string error;
  if (ToolWriteFileAtomic(path, text, &error)) return true;
  Say(err, "%s", error.c_str());
  return false;
}

/* The table on out, --json and --csv; each recording that was not scored
   named on err. */
int Report(const Options& o, const std::vector<EvalResult>& results, FILE* out,
           FILE* err) {
  // A failure sets the status but does not stop the rest: one unscored recording or an unwritable
  // JSON file still leaves the CSV and the table to be written.
  int status = QXMD_EVAL_OK;
  for (const EvalResult& r : results) {
    if (r.error.empty()) continue;
    Say(err, "%s not scored: %s", r.name.c_str(), r.error.c_str());
    status = QXMD_EVAL_FAILED;
  }
  if (o.json != nullptr) {
    std::string text;
    for (const EvalResult& r : results) text += EvalToJson(r) + "\n";
    if (!WriteFile(o.json, text, err)) status = QXMD_EVAL_FAILED;
  }
  if (o.csv != nullptr && !WriteFile(o.csv, EvalCsv(results), err))
    status = QXMD_EVAL_FAILED;
  fputs(EvalTable(results).c_str(), out);
  // The flush comes first because a full disk may show up just when the buffered text is written
  // out.
  if (fflush(out) != 0 || ferror(out)) {
    Say(err, "error writing the output");
    status = QXMD_EVAL_FAILED;
  }
  return status;
}

/* --settings names a calibration the daemon loads. */
bool SettingsLoad(const char* path, FILE* err) {
  ToolLibraryLog log(false); /* the loader's own lines held back */
  const std::string problem = log.SettingsProblem(path);
  if (problem.empty()) return true;
  Say(err, "cannot load the calibration: %s", problem.c_str());
  return false;
}

/* --offsets names a folder; --field FILE's field, measured once here and
   given to each process as numbers (named on err, since the table does not
   show it). */
bool PrepareReference(Options* o, FILE* err) {
  if (o->setup.offsets != nullptr && !IsFolder(o->setup.offsets)) {
    Say(err, "--offsets: %s is not a folder", o->setup.offsets);
    return false;
  }
  // Children also leave here, since ChildArgs gives them the field as numbers.
  if (o->fieldFrom == nullptr) return true;
  std::string error;
  if (!EvalFieldFrom(o->fieldFrom, o->setup.fieldUt, &error)) {
    Say(err, "--field: %s", error.c_str());
    return false;
  }
  if (!o->one) {
    Say(err, "the field of %s: %.2f, %.2f, %.2f uT (north, west, up)",
        o->fieldFrom, o->setup.fieldUt[0], o->setup.fieldUt[1],
        o->setup.fieldUt[2]);
  }
  return true;
}

}  // namespace

// self is the program started for each recording, so it must understand --one and the options that
// ChildArgs writes. The streams are passed in and are not closed here.
int EvalMain(int argc, char** argv, FILE* in, FILE* out, FILE* err,
             const char* self) {
  Options o;
  const int parsed = ParseOptions(argc, argv, &o, err);
  if (parsed != QXMD_EVAL_OK) return parsed;
  if (o.help || o.version) {
    if (o.help) {
      fputs(kHelp, out);
    } else {
      fprintf(out, "%s\n", ToolVersionLine(kTool).c_str());
    }
    return fflush(out) == 0 ? QXMD_EVAL_OK : QXMD_EVAL_FAILED;
  }
  // Checked once before any child starts, so a bad calibration gives one message and not one for
  // each recording. --merge scores nothing and needs neither this nor the reference.
  if (o.setup.settings != nullptr && !o.merge &&
      !SettingsLoad(o.setup.settings, err))
    return QXMD_EVAL_FAILED;
  if (!o.merge && !PrepareReference(&o, err)) return QXMD_EVAL_FAILED;
  if (o.one) {
    const EvalResult r = EvalScore(o.paths[0], o.setup);
    // The line is printed even when the recording was not scored, because Collect in the parent
    // takes the reason from it; the exit status reports the failure separately.
    fprintf(out, "%s\n", EvalToJson(r).c_str());
    if (fflush(out) != 0 || ferror(out)) return QXMD_EVAL_FAILED;
    return r.error.empty() ? QXMD_EVAL_OK : QXMD_EVAL_FAILED;
  }
  std::vector<EvalResult> results;
  if (o.merge) {
    for (const char* p : o.paths) {
      const int status = ReadJsonLines(p, in, &results, err);
      // The first file that fails ends the merge without a table, so results from a part of the
      // input are not shown as the whole.
      if (status != QXMD_EVAL_OK) return status;
    }
    return Report(o, results, out, err);
  }
  std::vector<std::string> recordings;
  if (!ExpandPaths(o, &recordings, err)) return QXMD_EVAL_FAILED;
  return Report(o, RunAll(self, o, recordings), out, err);
}
