/*
 * A consistent world for the virtual driver: a device turned about the
 * vertical while it tilts back and forth, in a 48 uT field at 60 degrees
 * dip, with gravity in the same orientation, and a hard-iron offset on the
 * chip that can move by (+30, -15, +10) uT at a chosen time (a magnet
 * attached; well below the field-change check's 150 uT). The estimator
 * reaches accuracy 3 in it within about ten seconds.
 */
#ifndef QXMD_TESTS_DAEMON_TURNING_WORLD_H
#define QXMD_TESTS_DAEMON_TURNING_WORLD_H

#include <math.h>
#include <stdint.h>

namespace turning_world {

/* The time the offset moves [ns]; a negative time: never. */
struct Change {
  int64_t m_atNs;
};

/* The device's orientation at t: turned about the vertical by a(t) after a
   tilt b(t) about x. world (north, west, up) to device axes. */
inline void ToDevice(int64_t t, const double world[3], double dev[3]) {
  const double s = (double)t / 1e9;
  const double a = 2.0 * M_PI * s / 2.7;
  const double b = 1.3 * sin(2.0 * M_PI * s / 4.1);
  /* v_dev = Rx(b)^T Rz(a)^T v_world */
  const double x = cos(a) * world[0] + sin(a) * world[1];
  const double y = -sin(a) * world[0] + cos(a) * world[1];
  const double z = world[2];
  dev[0] = x;
  dev[1] = cos(b) * y + sin(b) * z;
  dev[2] = -sin(b) * y + cos(b) * z;
}

/* VD_FieldSource: 16-bit counts of 0.15 uT; ctx: a Change or null. */
inline void Field(int64_t t, int32_t field[3], void* ctx) {
  const double world[3] = {320.0 * cos(M_PI / 3), 0, -320.0 * sin(M_PI / 3)};
  double dev[3];
  ToDevice(t, world, dev);
  const Change* change = static_cast<const Change*>(ctx);
  const bool moved =
      change != nullptr && change->m_atNs >= 0 && t >= change->m_atNs;
  const double offset[3] = {60, -40, 25};
  const double magnet[3] = {200, -100, 67};
  for (int i = 0; i < 3; ++i) {
    field[i] = (int32_t)lround(offset[i] + dev[i] + (moved ? magnet[i] : 0.0));
  }
}

/* VD_AccSource: gravity in the same orientation [micro-g], pointing down. */
inline void Gravity(int64_t t, int32_t acc[3], void*) {
  const double world[3] = {0, 0, -1e6};
  double dev[3];
  ToDevice(t, world, dev);
  for (int i = 0; i < 3; ++i) acc[i] = (int32_t)lround(dev[i]);
}

}  // namespace turning_world

#endif /* QXMD_TESTS_DAEMON_TURNING_WORLD_H */
