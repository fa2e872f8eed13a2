/*
 * The simulated phone: its orientation over time, the magnetic field at the
 * magnetometer chip and the acceleration at the accelerometer, and the true
 * values that the daemon's outputs are compared with. Everything is a pure
 * function of the simulated time (noise included: hashed from the seed and
 * the time), so a run gives the same values whatever the pacing.
 *
 * Frames
 *  - World: north, west, up (NWU), the frame of the daemon's rotation
 *    matrix. Earth's field points north and down by the inclination:
 *    B = F (cos I, 0, -sin I).
 *  - Device: the phone's axes after the layout correction (x right, y up
 *    the screen, z out of the screen). The orientation is the rotation
 *    device -> world; its matrix R has the device axes as columns (and the
 *    world axes, in device coordinates, as rows, like the daemon's).
 *  - Chips: each sensor's own axes. The daemon turns the magnetometer's
 *    axes into device axes with its layout number and then the driver's
 *    matrix (device = hlayout x L(layout) x chip) and the accelerometer's
 *    with the driver's matrix (device = alayout x chip); the simulator
 *    mounts the chips so that these give back the device axes exactly.
 *  - The acceleration points along gravity (down): a level phone reads
 *    (0, 0, -1 g), which is what the daemon's orientation solver expects.
 *
 * Magnetometer output: 16-bit counts of 0.15 uT for an adjustment of 128;
 * a chip axis with adjustment a is (a + 128) / 256 times as sensitive, which
 * the daemon's decomposition undoes:
 *   counts = round(B_chip [uT] / 0.15 x 256 / (a + 128)).
 * The virtual driver divides by 4 for 14-bit output and clips (overflow).
 */
#ifndef QXMD_SIM_WORLD_H
#define QXMD_SIM_WORLD_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "host/sim/sim_scenario.h"

constexpr double SIM_UT_PER_COUNT16 = 0.15; /* 16-bit count at adjustment 128 */
constexpr double SIM_MICRO_G_PER_G = 1e6;

/* Unit quaternion w, x, y, z: a rotation device -> world. */
struct SimQuat {
  double w, x, y, z;
};

/* The tumble walk's state before one of its keys. */
struct SimTumbleState {
  SimQuat m_key;
  double m_axis[3];
};

constexpr size_t SIM_TUMBLE_CHUNK = 256;

/* The keys and steps of the last two chunks used; one lock, since both
   the driver's sources and the run's collection evaluate the walk. */
struct SimTumbleCache {
  std::mutex m_mutex;
  struct Chunk {
    size_t m_number = SIZE_MAX;
    std::vector<SimQuat> m_keys, m_steps;
  } m_chunks[2];
  size_t m_older = 0; /* the chunk to replace next */
};

/* One movement, ready to be evaluated. */
struct SimSegment {
  int64_t m_startNs, m_endNs; /* [ns] */
  SimMotionKind m_kind;
  SimQuat m_start;  /* orientation when it begins */
  SimQuat m_target; /* orient: where it ends */
  int m_turnAxis;   /* turn: 0 x, 1 y, 2 z (device axes) */
  double m_turnRad; /* turn: the whole angle, sign included [rad]; a turn
                       of 360 degrees or more goes all the way round */
  double m_seconds; /* turn, orient: duration; figure8: period [s] */
  double m_rateDps; /* tumble [degree/s] */
  /* Tumble: a random walk of key orientations, one per key step, kept as
     the walk's state every SIM_TUMBLE_CHUNK keys; the keys of a chunk are
     computed again from there when needed (a day of tumbling would
     otherwise hold millions of keys). */
  uint64_t m_seed;
  size_t m_index;    /* the segment's number: the walk's noise channel */
  size_t m_keySteps; /* steps of the walk; key m_keySteps is the last */
  std::vector<SimTumbleState> m_checkpoints; /* before key c x CHUNK */
  SimQuat m_lastKey;
  std::shared_ptr<SimTumbleCache> m_cache;
};

/* A change of a chip-axis field [uT] at a time. */
struct SimVecChange {
  int64_t m_timeNs;
  double m_ut[3];
};

struct SimWorld {
  SimScenario m_sc;
  double m_fieldWorld[3];  /* Earth's field, NWU [uT] */
  double m_magMount[3][3]; /* chip = m_magMount x device */
  double m_accMount[3][3]; /* chip = m_accMount x device */
  std::vector<SimSegment> m_segments;
  std::vector<SimVecChange> m_offsets; /* hard-iron offset over time */
  std::vector<SimVecChange> m_magnets; /* magnet field over time */
};

/* The true orientation and angles at one time. */
struct SimTruth {
  double m_r[3][3];    /* device -> world (NWU) */
  double m_headingDeg; /* 0..360: yaw of the device's x axis clockwise from
                          magnetic north (for a tilted phone the same z-y-z
                          yaw as the daemon's: -(phi + psi)) */
  double m_pitchDeg;   /* -180..180: x below the horizontal, mirrored to
                          180 - angle while z points down (the reported
                          pitch) */
  double m_rollDeg;    /* -90..90: y below the horizontal (the reported
                          roll) */
  double m_rateDps;    /* turn rate around this time [degree/s] */
};

void SimWorldInit(SimWorld* world, const SimScenario& sc);

SimQuat SimOrientation(const SimWorld& world, int64_t timeNs);
void SimTruthAt(const SimWorld& world, int64_t timeNs, SimTruth* truth);

/* Magnetic field at the chip [uT, chip axes]: Earth's field turned into the
   chip's axes + offset + magnet (+ noise when withNoise). */
void SimChipField(const SimWorld& world, int64_t timeNs, bool withNoise,
                  double ut[3]);
/* The chip's output before the driver's width and clip [16-bit counts]. */
void SimChipCounts(const SimWorld& world, int64_t timeNs, int32_t counts[3]);
/* The accelerometer's reading [micro-g, chip axes]. */
void SimAccCounts(const SimWorld& world, int64_t timeNs, int32_t acc[3]);

/* Hard-iron offset + magnet at a time [uT, chip axes]. */
void SimTrueOffsetUt(const SimWorld& world, int64_t timeNs, double ut[3]);
/* A chip-axis field [uT] in the daemon's decomposition units, through the
   chip's counts (adjustment, 16-bit scale or 14-bit counts of 4) and the
   decomposition's scale (a + 128) x 10 / 1024 (16-bit) or / 256 (14-bit).
   About 16.7 units per uT; 2.5 units per 16-bit count at adjustment 128. */
double SimUtToUnits(double ut, uint8_t asa, int outbit);

/* Layout number -> the daemon's axis conversion matrix (new = L x old). */
void SimLayoutMatrix(int layout, double m[3][3]);

/* Heading/pitch/roll [degree] as z-y-x angles -> orientation. */
SimQuat SimQuatFromAngles(double headingDeg, double pitchDeg, double rollDeg);

/* Difference of two angles wrapped to -180..180 [degree]. */
double SimAngleDiff(double a, double b);

#endif /* QXMD_SIM_WORLD_H */
