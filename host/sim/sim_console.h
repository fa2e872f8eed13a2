/*
 * Console mode on the simulated chip: the unchanged daemon as "qxmd -s"
 * (QXMD_Main in-process) against the virtual drivers set up from a scenario
 * (chip settings, field, delays, faults), with the given key presses as its
 * standard input, one line per key ('1' measure, 't' shipment test, 'q'
 * quit; the end of the keys quits as well).
 *
 * What the console writes goes to standard output as it comes: its error
 * reports (standard error, sent to standard output for the run) and the
 * shipment test's table (on its way through a pipe whose reader notes each
 * test's result line). The daemon sets no end to a console measurement;
 * the simulator, as the operator, ends each one after SIM_CONSOLE_MEASURE_NS
 * of simulated time (raising the stop flag) and says what it measured. The
 * daemon's log (logcat on a device, not the console) follows at the end.
 * Runs in simulated time.
 */
#ifndef QXMD_SIM_CONSOLE_H
#define QXMD_SIM_CONSOLE_H

#include <stdint.h>

#include <string>

#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"

/* Simulated time a console measurement runs before the operator ends it. */
constexpr int64_t SIM_CONSOLE_MEASURE_NS = 2000000000;

/* Most key presses taken (they are written to a pipe before the run). */
constexpr size_t SIM_CONSOLE_MAX_KEYS = 1000;

/* The shipment tests of a console run, counted by the result their last
   line gives ("Shipment test: 1 PASS", "-1 FAIL ...", "0 STOPPED ..."). */
struct SimShipmentResults {
  int m_passed = 0, m_failed = 0, m_stopped = 0;
};

/* Runs the console with the keys, the settings file in the options' folder
   (removed first when m_freshSettings); returns false (with *error) only
   when the run could not be set up. *exitCode: QXMD_Main's code;
   *shipments: the shipment tests it ran. */
bool SimConsole(const SimScenario& scenario, const std::string& keys,
                const SimOptions& options, int* exitCode,
                SimShipmentResults* shipments, std::string* error);

#endif /* QXMD_SIM_CONSOLE_H */
