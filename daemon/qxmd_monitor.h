/*
 * The optional field-consistency monitor of the daemon (the compass
 * library's QXSC_MonitorField after the magnetic vector step). Off unless
 * the environment variable QXMD_FIELD_MONITOR is "1" when a measurement run
 * starts; when off, nothing here runs and the reported accuracy is m_hdst.
 */
#ifndef QXMD_MONITOR_H
#define QXMD_MONITOR_H

#include <stdint.h>

#include "state/qx7406prms.h"

/* The switch: QXMD_FIELD_MONITOR=1 turns the monitor on. */
constexpr char QXMD_FIELD_MONITOR_VARIABLE[] = "QXMD_FIELD_MONITOR";

/* 1 when QXMD_FIELD_MONITOR is set to "1", else 0. */
int16_t FieldMonitorRequested(void);

/* Switches the monitor on (1) or off (0) and resets its state. */
void SetFieldMonitor(QX7406PRMS* prms, int16_t on);

/* The measurement interval [ns] as the monitor's sample step [ms],
   rounded, within 1..1000 (the loop's intervals are 10..125 ms). */
int16_t MonitorStepMs(int64_t measureIntervalNs);

/* Judges the vector of the latest magnetic step against the accepted
   calibration, with the latest acceleration when withAcc is non-zero.
   fresh: 1 when that step has produced a new m_hvec, 0 when it has not
   (the monitor then judges nothing and only follows m_hdst). Both vectors
   go through the form's layout matrices first, as in CalcDirection.
   stepMs: the measurement interval [ms], 1..1000. Does nothing while the
   monitor is off. */
void MonitorFieldSample(QX7406PRMS* prms, int16_t fresh, int16_t withAcc,
                        int16_t stepMs);

/* The monitor's kept reference lives beside the settings file, in a file
   of its own named after it: "<settings file>.monitor". Two lines,
   "MON_MAGNITUDE = <field magnitude, decomposition units, 1..32767>" and
   "MON_DIP_SIN = <sin of the dip, Q11, -2048..2048>". */
constexpr char QXMD_MONITOR_FILE_SUFFIX[] = ".monitor";

/* Reads "<settingsPath>.monitor" into m_monitorKept, which the next
   SetFieldMonitor seeds the monitor with. A missing file, or one that is
   not a regular file or not exactly the two lines in range, leaves no
   kept reference (magnitude 0) and returns 0; that is never a failure (a
   bad file is logged). 1 when a reference was read. Call it only with the
   monitor requested: off, the daemon opens no such file. */
int16_t LoadMonitorFile(QX7406PRMS* prms, const char* settingsPath);

/* Keeps the monitor's learned references (when both are learned; else the
   kept ones stay) in m_monitorKept and writes them to
   "<settingsPath>.monitor" with the settings file's crash-safe save (mode
   0600; reports as SaveParameters' under the name "SaveMonitorFile").
   Nothing to keep writes nothing and returns 1; 0 when the save failed. */
int16_t SaveMonitorFile(QX7406PRMS* prms, const char* settingsPath);

/* The accuracy level to report: m_hdst, lowered while the monitor sees a
   field that contradicts the calibration. */
int32_t ReportedAccuracy(const QX7406PRMS* prms);

#endif /* QXMD_MONITOR_H */
