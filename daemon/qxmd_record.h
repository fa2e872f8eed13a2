/*
 * The recorder: the raw stream of every measurement, as qxmd-replay reads it
 * (docs/replay-format.md), written to a file beside the measurement loop.
 *
 * Off unless the environment variable QXMD_RECORD names a file. On, the
 * loop hands each block over as it reads it; the recorder formats one row
 * into a fixed buffer and writes the buffer out about once a second, so the
 * loop never allocates and never waits for the file longer than one write
 * of at most QXMD_RECORD_BUFFER_BYTES. Its file calls go through the OS
 * seam (device/qxd_os.h); the device nodes' requests are the same with and
 * without a recording.
 *
 * The name is treated as if someone hostile had chosen it:
 *  - At the start, a regular file of the daemon's own user at the name (the
 *    recording of the run before a restart) moves aside to "<file>.1",
 *    replacing an older one; the recording then goes to a new file, created
 *    exclusively (O_CREAT | O_EXCL, O_NOFOLLOW), owner-only (0600). Nothing
 *    is ever truncated.
 *  - Anything else at the name - a symbolic link, a FIFO, a socket, a
 *    device, a folder, another user's file - is left as it is: one line
 *    says why and the daemon runs without a recording. The name is looked
 *    at without opening what it names, so nothing blocks.
 *  - The settings file (SettingsPath, also under another name), a file
 *    that belongs to it ("<settings>." and more, as a companion
 *    "<settings>.monitor" or a save's temporary file) and a name whose
 *    "<file>.1" would be one of those are refused the same way.
 *  - Writes append (O_APPEND). A file emptied from outside while recording
 *    (": > FILE") starts again with the header and a continuation mark; a
 *    file cut to another length, or removed, stops the recording.
 *  - SIGPIPE: the process's disposition is left as it is. The recorder
 *    writes only to a regular file it created itself, and a write to a
 *    regular file never raises SIGPIPE, so no reader that goes away can
 *    end the daemon.
 *
 * Size: when the file would grow beyond the cap (the capBytes of
 * QXMD_RecordOpen; QXMD_RECORD_CAP_BYTES in the daemon), it is renamed to
 * "<file>.1", replacing an older one, and the recording goes on in a new
 * "<file>" (created as at the start) that starts with the header again.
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
   values, layout and output bit in the header: an earlier recording at
   path moves aside to "<path>.1" and a new file is created, owner-only
   (0600); a name the recorder must leave alone is refused (see above).
   capBytes: the size cap of one file [bytes]. Returns 1 when recording, 0
   otherwise (with one line saying why, unless path is null or ""). */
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
