/*
 * The recorder: the raw stream of every measurement, as qxmd-replay reads it
 * (docs/replay-format.md), written to a file beside the measurement loop.
 *
 * Off unless the environment variable QXMD_RECORD names a file. On, the
 * loop hands each block over as it reads it; the recorder formats one row
 * into a fixed buffer and writes the buffer out about once a second, so the
 * loop never allocates and never waits for the file longer than one write
 * of at most QXMD_RECORD_BUFFER_BYTES. It uses plain file calls, not the OS
 * seam: the device nodes' request trace is the same with and without it.
 *
 * Size: when the file would grow beyond the cap (QXMD_RECORD_CAP_BYTES),
 * it is renamed to "<file>.1", replacing an older one, and the recording
 * goes on in a new "<file>" that starts with the header again.
 * Failures: a file that cannot be created is reported and the daemon runs
 * without a recording; a failing write, rename or a removed file is
 * reported once and the recording stops. Measuring is never affected.
 *
 * Threads: open and close run on the main thread while no measurement
 * thread exists; the others run on the thread that runs the loop.
 */
#ifndef QXMD_RECORD_H
#define QXMD_RECORD_H

#include <stdint.h>
#include <time.h>

#include "state/qx7406prms.h"

/* The environment variable that names the recording. */
constexpr char QXMD_RECORD_VARIABLE[] = "QXMD_RECORD";

constexpr uint64_t QXMD_RECORD_CAP_BYTES = 16u * 1024u * 1024u; /* [bytes] */
constexpr int QXMD_RECORD_BUFFER_BYTES = 16384; /* [bytes] written at once */
constexpr int64_t QXMD_RECORD_FLUSH_NS = 1000000000; /* [ns] between writes */

/* Starts a recording to path (null or "": none) with the record's fuse-ROM
   values, layout and output bit in the header. The file is created or
   truncated, owner-only (0600). capBytes: the size cap of one file. Returns
   1 when recording, 0 otherwise (reported when the file cannot be made). */
int16_t QXMD_RecordOpen(const char* path, uint64_t capBytes,
                        const QX7406PRMS* prms);
/* Writes out what is buffered and ends the recording. */
void QXMD_RecordClose(void);
/* 1 while a recording is on. */
int16_t QXMD_RecordActive(void);

/* A measurement run starts (after InitQX7406_Measure): the kept
   calibration and the form in use. */
void QXMD_RecordRun(const QX7406PRMS* prms);
/* One block as read at now (monotonic clock), with the form and decimation
   handed to the magnetic step and the report intervals in force [ns]. The
   accelerometer counts are the device layer's last reading. */
void QXMD_RecordMeasurement(const struct timespec* now, const int16_t bdata[8],
                            int16_t form, int16_t decimation,
                            int64_t magDelayNs, int64_t orientDelayNs);
/* Writes out what is buffered (the end of a run). */
void QXMD_RecordFlush(void);

#endif /* QXMD_RECORD_H */
