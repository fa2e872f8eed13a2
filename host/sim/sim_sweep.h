/*
 * qxmd-sim --sweep: where calibration works. One short run per cell of a
 * grid of Earth's field strength (20 to 70 uT) and inclination (-80 to 80
 * degrees), for each of a few typical calibration motions and both output
 * widths, each run from an empty settings file:
 *   0 s   the compass opens (10 ms magnetic, 20 ms orientation) and the
 *         calibration motion starts,
 *   30 s  the phone is held level (heading 0, 2 s to get there), then
 *         turned to 90 degrees at 34 s and held until 40 s.
 * Per cell: the time to accuracy 3 from the opening (or the level reached),
 * the final offset error and the heading error's 95th percentile while
 * held at accuracy 3. The maps are drawn as SVG (sim_svg.h style).
 */
#ifndef QXMD_SIM_SWEEP_H
#define QXMD_SIM_SWEEP_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct SimSweepMotion {
  const char* m_name;   /* "figure8", "tumble", "table" */
  const char* m_title;  /* in words */
  const char* m_events; /* scenario lines from 0 s to 30 s */
};

/* The motions swept: a figure of eight, a free tumble through all
   orientations, turning the phone round on a table. */
const std::vector<SimSweepMotion>& SimSweepMotions(void);

struct SimSweepCell {
  double m_fieldUt, m_inclinationDeg;
  int m_finalLevel;       /* accuracy at the end */
  double m_toLevel3S;     /* from the opening [s], < 0 never */
  double m_errUt;         /* final offset error [uT], < 0 never measured */
  double m_headingP95Deg; /* < 0: no held report at accuracy 3 */
};

struct SimSweepMap {
  std::string m_motion, m_title;
  int m_outbit;                      /* 1 16-bit, 0 14-bit */
  std::vector<SimSweepCell> m_cells; /* strength-major, as the grid */
};

/* The grid. */
const std::vector<double>& SimSweepFields(void);       /* [uT] */
const std::vector<double>& SimSweepInclinations(void); /* [degree] */

/* The scenario text of one cell. */
std::string SimSweepScenario(const SimSweepMotion& motion, int outbit,
                             double fieldUt, double inclinationDeg);

/* Runs the whole sweep; settings files in settingsDir (emptied per run);
   a dot per run to progress when not null. False with *error if a run
   could not be made. */
bool SimSweep(const std::string& settingsDir, FILE* progress,
              std::vector<SimSweepMap>* maps, std::string* error);

/* The maps as text (one table per motion and width). */
std::string SimSweepText(const std::vector<SimSweepMap>& maps);

/* One picture per figure: "sweep-accuracy3.svg" (time to accuracy 3, the
   level reached where it never comes), "sweep-offset.svg" (final offset
   error), "sweep-heading.svg" (heading p95); the range of the Earth's field
   at the surface (25 to 65 uT) marked, a colour key below. Written into dir;
   *written gets the paths, one per line. */
bool SimWriteSweepSvgs(const std::vector<SimSweepMap>& maps,
                       const std::string& dir, std::string* written,
                       std::string* error);
std::string SimSweepSvg(const std::vector<SimSweepMap>& maps, int figure);

/* Every cell as JSON (--sweep --json FILE). */
std::string SimSweepJson(const std::vector<SimSweepMap>& maps);

#endif /* QXMD_SIM_SWEEP_H */
