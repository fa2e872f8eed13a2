/*
 * qxmd-sim scenarios: a small line-based text format that describes the
 * simulated phone (field, chip, mounting), how it is moved, and what the
 * applications do (open, close, intervals), with faults of the driver.
 * The reference of the format is host/sim/scenarios/README.md.
 *
 *   # comment (from '#' to the end of the line)
 *   <setting> <arguments>            no time: holds for the whole run
 *   <time in s> <event> <arguments>  times never go back
 *
 * Units: times and durations in seconds, intervals in milliseconds, fields
 * and offsets in microtesla [uT] along the magnetometer chip's own axes,
 * angles in degrees, accelerations in g.
 */
#ifndef QXMD_SIM_SCENARIO_H
#define QXMD_SIM_SCENARIO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host/vdriver/vdriver.h"

enum SimEventKind {
  SIM_EV_OPEN,    /* an application opens the compass */
  SIM_EV_CLOSE,   /* the last application closes it */
  SIM_EV_SUSPEND, /* the driver reports suspend (open status 0) */
  SIM_EV_DELAYS,  /* requested intervals change */
  SIM_EV_MOTION,  /* the device starts a new movement */
  SIM_EV_MAGNET,  /* field of a nearby magnet from now on [uT, chip axes] */
  SIM_EV_OFFSET,  /* the hard-iron offset changes [uT, chip axes] */
  SIM_EV_FAULT,   /* a driver request starts failing */
};

enum SimMotionKind {
  SIM_MOTION_STILL,   /* held as it is */
  SIM_MOTION_TURN,    /* turn about a device axis by an angle in a time */
  SIM_MOTION_ORIENT,  /* move to heading/pitch/roll in a time, then hold */
  SIM_MOTION_FIGURE8, /* figure-of-eight waving with a period */
  SIM_MOTION_TUMBLE,  /* random tumbling at a rate */
};

struct SimEvent {
  int64_t m_timeNs; /* [ns] since the start */
  int m_line;       /* line in the scenario file */
  SimEventKind m_kind;
  /* SIM_EV_MOTION */
  SimMotionKind m_motion;
  int m_axis;         /* turn: 0 x, 1 y, 2 z (device axes) */
  double m_angles[3]; /* turn: [0] degrees; orient: heading, pitch, roll
                         [degree] */
  double m_seconds;   /* turn, orient: duration; figure8: period [s] */
  double m_rateDps;   /* tumble: turn rate [degree/s] */
  /* SIM_EV_MAGNET, SIM_EV_OFFSET */
  double m_vecUt[3]; /* [uT], chip axes */
  /* SIM_EV_DELAYS */
  int64_t m_delayNs[2]; /* magnetic, orientation [ns]; -1 none */
  /* SIM_EV_FAULT */
  VD_Call m_call;
  uint32_t m_request; /* ioctl number for VD_CALL_IOCTL, else 0 */
  int m_errno;
  bool m_always;      /* every call from now on, not only the next one */
  std::string m_what; /* the request's name as written */
};

struct SimScenario {
  std::string m_name; /* file name without folder and ".txt" */
  std::string m_file; /* as given, for messages */
  /* Earth's field: strength [uT] and inclination [degree, downwards]. */
  double m_fieldUt = 48.0;
  double m_inclinationDeg = 60.0;
  double m_offsetUt[3] = {0, 0, 0};   /* hard-iron offset at the start */
  double m_noiseUt = 0.3;             /* magnetometer noise, rms per axis */
  double m_accNoiseG = 0.005;         /* accelerometer noise, rms per axis */
  int m_outbit = 1;                   /* 1: 16-bit output, 0: 14-bit */
  uint8_t m_asa[3] = {128, 128, 128}; /* fuse-ROM sensitivity adjustment */
  int m_layout = 1;                   /* layout number given by the driver */
  int16_t m_hlayout[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; /* driver matrices */
  int16_t m_alayout[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  uint64_t m_seed = 1;
  int64_t m_endNs = 0;            /* end of the run [ns] */
  std::vector<SimEvent> m_events; /* in time order */
};

/* Parses a scenario text. fileName names it in messages and gives the
   scenario's name. On an error, returns false with one line (no line feed)
   in *error: "<file>:<line>: <what is wrong>". */
bool SimParseScenario(const std::string& text, const std::string& fileName,
                      SimScenario* scenario, std::string* error);

/* Reads and parses a file; a folder or a file that cannot be read is an
   error too. */
bool SimLoadScenario(const std::string& path, SimScenario* scenario,
                     std::string* error);

/* The file of a scenario argument as the user gave it: a path (it has a
   '/', ends in ".txt" or exists) must exist; a name must be one of
   SimKnownScenarios. Otherwise false with *error naming the argument as
   given (and the known names). */
bool SimFindScenario(const std::string& arg, std::string* path,
                     std::string* error);

/* The names of the scenario folder's files, sorted. */
std::vector<std::string> SimKnownScenarios(void);

/* The file of a scenario argument: an existing path as given, otherwise
   "<folder>/<name>.txt" in the scenario folder of the source tree. */
std::string SimScenarioPath(const std::string& nameOrPath);

/* The scenario opens the compass but never asks for data (no delays). */
bool SimOpensWithoutDelays(const SimScenario& scenario);

/* An event in a word or two: "open", "delays 10/20", "figure8",
   "magnet", "fault GET_DATA". */
std::string SimEventLabel(const SimEvent& event);

/* The scenario's motion at a time, in a word ("figure8", "still", ...). */
const char* SimMotionAt(const SimScenario& scenario, int64_t timeNs);

/* A seam call by the name a fault gives it ("GET_DATA", "NANOSLEEP"). */
std::string SimCallName(VD_Call call, uint32_t request);

/* The scenario folder of the source tree. */
const char* SimScenarioDir(void);

#endif /* QXMD_SIM_SCENARIO_H */
