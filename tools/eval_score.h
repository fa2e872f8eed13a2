/*
 * qxmd-eval: one recording scored through the daemon's own steps (the
 * replay's run, tools/qxmd_replay_core.h) and its figures as one JSON
 * line, the unit that the evaluator's processes, or any engine that runs
 * them, pass on.
 */
#ifndef QXMD_EVAL_SCORE_H
#define QXMD_EVAL_SCORE_H

#include <stdint.h>

#include <string>

/* Threshold figures of the table. */
constexpr double EVAL_BAD_HEADING_DEG = 10.0;
constexpr double EVAL_WRONG_OFFSET_UT = 6.0; /* --wrong-ut's default */
/* Half the span over which the true offset from the field is averaged. */
constexpr double EVAL_TRUE_OFFSET_HALF_WINDOW_S = 0.5;

/* How every recording of a call is run and scored. */
struct EvalSetup {
  const char* settings = nullptr; /* --settings FILE, null: uncalibrated */
  int16_t decimation = 10;        /* unless the recording's header gives one */
  bool monitor = false;           /* --monitor */
  /* The reference the offset in use is measured against: the truth's
     offset columns, unless one of these is given. */
  bool field = false;            /* --field: the true offset from this field */
  double fieldUt[3] = {0, 0, 0}; /* north, west, up [uT] */
  const char* offsets = nullptr; /* --offsets DIR: DIR/NAME.offset.csv */
  double wrongUt = EVAL_WRONG_OFFSET_UT; /* --wrong-ut [uT] */
  bool finalRef = false;                 /* --final-ref given */
  double finalRefUt[3] = {0, 0, 0};      /* on the chip's axes [uT] */
};

/* Figures of one recording. A figure that cannot be computed is NaN (a
   time never reached, an error without truth, the lowered seconds without
   the monitor, the offset error without a true offset). Times are counted
   from the first row; seconds "at" a state add each row's step (to the next
   row's time). */
struct EvalResult {
  std::string name;  /* the file's name without its folder and ".txt" */
  std::string error; /* why it could not be scored; empty when it was */
  long rows = 0;
  double seconds = 0;
  int decimation = 0; /* the one in effect at the end */
  bool monitor = false;
  bool settings = false; /* started from a saved calibration */
  bool truth = false;    /* a truth file beside it */
  double tLevel[3];      /* first reported accuracy 1, 2, 3 [s] */
  double offsetUt[3];    /* hb + ho at the end [uT] */
  /* Reported heading (yaw) and quaternion heading error [degree], from the
     first accuracy 3 on, as qxmd-replay --truth's summary counts them:
     median and 95th percentile at rest and moving. */
  double yawRest[2], yawMoving[2], quatRest[2], quatMoving[2];
  double at3S = 0;    /* at reported accuracy 3 */
  double badHeadingS; /* at 3 with the reported heading > 10 degrees off */
  long drops = 0;     /* falls from 3 to below it after the first 3 */
  double loweredS;    /* reported below 3 while the estimator is at 3 */
  double wrongAt3S;   /* at 3 with hb + ho > wrongUt from the reference */
  double wrongUt = EVAL_WRONG_OFFSET_UT; /* [uT] */
  bool finalRef = false;                 /* scored with --final-ref */
  double finalFromRefUt; /* |offsetUt - the --final-ref offset| [uT] */
  EvalResult();
};

/* The truth file that goes with a recording: NAME.truth.csv beside
   NAME.txt (any other name: NAME.truth.csv beside it as well). */
std::string EvalTruthPath(const std::string& recording);

/* The reference offsets of a recording with --offsets DIR:
   DIR/NAME.offset.csv for DIR/.../NAME.txt. */
std::string EvalOffsetsPath(const std::string& dir,
                            const std::string& recording);

/* Scores the recording at path (and its truth when that file exists). A
   recording that cannot be read or has a bad line gives a result whose
   error says why. */
EvalResult EvalScore(const std::string& path, const EvalSetup& setup);

/* The place's field [uT, north, west, up] from an undisturbed recording
   with truth (tools/eval_field.h: the mean of its recorded fields turned
   into the world). false with *error when the recording or its truth
   cannot be read or no row has both a field and a true orientation. */
bool EvalFieldFrom(const std::string& path, double fieldUt[3],
                   std::string* error);

/* The result as one JSON object on one line (no line feed); numbers with
   fixed decimals, so that the same result always gives the same text. */
std::string EvalToJson(const EvalResult& r);
/* A line of EvalToJson's back into *r; false with *error when it is not
   one. */
bool EvalFromJson(const std::string& line, EvalResult* r, std::string* error);

#endif /* QXMD_EVAL_SCORE_H */
