/*
 * The program: start banner, both devices, command line, state record,
 * fuse ROM, then the daemon's open/close cycle or the console menu, and on
 * every path the closing of both devices and the end message.
 *
 * Exit codes (daemon/qxmd_main.h): 0 console quit, -1 command line, -2
 * device open, -3 fuse-ROM read, -4 open-status request, -5 thread
 * creation or join, -6 close-status request. The daemon cycle never ends
 * with 0; after a failed join of the measurement thread the process ends at
 * once with -5 (see EndWithoutTheThread).
 *
 * Threads: the state record lives in QXMD_Main's automatic storage. The main
 * thread touches it only while no measurement thread exists (load before
 * the creation, save after the join); g_stopMeasure is the one value both
 * threads use while both run.
 */
#include "daemon/qxmd_main.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "compass/qxsc.h"
#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_prepare.h"
#include "daemon/qxmd_record.h"
#include "device/qxd_device.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"
#include "factory/qxmd_factory.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"

int g_endDaemon = 0;
pthread_t g_measureThread;

namespace {

/* Layout numbers accepted from the command line and the driver. */
constexpr int32_t QXMD_LAYOUT_NONE = 0;
constexpr int32_t QXMD_LAYOUT_MIN = 1;
constexpr int32_t QXMD_LAYOUT_MAX = 8;
/* Output bit: -1 not given, 0 14-bit output, 1 16-bit output. */
constexpr int16_t QXMD_OUTBIT_NONE = -1;

/* A menu line: at most 9 characters (newline included) and the end mark.
   Longer lines are read in pieces of 9, each piece one choice. */
constexpr int QXMD_MENU_LINE_LEN = 10;

/* Loads the calibration for a measurement run, or forgets it when the file
   cannot be loaded; with the field monitor requested also the monitor's
   kept reference beside it. */
void PrepareCalibration(QX7406PRMS* prms) {
  if (LoadParameters(prms) != 1) {
    ClearPersistedParameters(prms);
  }
  if (FieldMonitorRequested() != 0) {
    (void)LoadMonitorFile(prms, SettingsPath());
  }
}

/* Saves the calibration after a measurement run, and the monitor's kept
   reference when the monitor ran. */
void SaveCalibration(QX7406PRMS* prms) {
  SaveParameters(prms);
  if (prms->m_monitorOn != 0) {
    (void)SaveMonitorFile(prms, SettingsPath());
  }
}

/* Report number of a failed join of the measurement thread. */
constexpr int QXMD_ERR_JOIN = 86;

/* Ends the process after a failed join of the measurement thread (error
   number err). The thread's end is not confirmed, so it may still use the
   state record (in QXMD_Main's storage) and both devices: nothing is saved,
   the devices are not closed under it and QXMD_Main does not return. The
   failure is reported ("main:86 pthread_join Error (<text>)."), the end
   message gives -5, and the process ends at once with that code; the
   system closes the devices, and the last saved calibration is loaded at
   the next start. */
[[noreturn]] void EndWithoutTheThread(int err) {
  errno = err;
  QXMD_ReportSysError("main", QXMD_ERR_JOIN, "pthread_join");
  PrintEndMessage(QXMD_EXIT_THREAD);
  _exit(QXMD_EXIT_THREAD);
}

/* The open/close cycle; returns the exit code (-4, -5 or -6), or ends the
   process when the measurement thread cannot be joined. */
int RunDaemonMode(QX7406PRMS* prms) {
  int code = QXMD_EXIT_OPEN_STATUS;
  while (g_endDaemon == 0) {
    int32_t status = 0;
    if (QXD_GetOpenStatus(&status) != 1) {
      code = QXMD_EXIT_OPEN_STATUS;
      break;
    }
    if (status == 0) {
      QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Suspended.");
      continue;
    }
    QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Compass Opened.");
    PrepareCalibration(prms);

    g_stopMeasure.store(0);
    if (QXOS_ThreadCreate(&g_measureThread, nullptr, MeasurementThread, prms) !=
        0) {
      /* The loaded calibration was not measured with: nothing to save. */
      code = QXMD_EXIT_THREAD;
      break;
    }
    /* The return of the call is the close event, whatever the status. A
       failure still stops, joins and saves, then ends the cycle. */
    if (QXD_GetCloseStatus(&status) != 1) {
      g_endDaemon = 1;
      code = QXMD_EXIT_CLOSE_STATUS;
    }
    g_stopMeasure.store(1);
    const int err = QXOS_ThreadJoin(g_measureThread, nullptr);
    if (err != 0) {
      EndWithoutTheThread(err);
    }
    QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Compass Closed.");
    SaveCalibration(prms);
  }
  return code;
}

/* The console menu; returns 0 on quit or at the end of standard input. */
int RunConsoleMode(QX7406PRMS* prms) {
  for (;;) {
    switch (ReadMenuChoice()) {
      case QXMD_MENU_TEST:
        RunShipmentTest(prms);
        break;
      case QXMD_MENU_MEASURE:
        PrepareCalibration(prms);
        g_stopMeasure.store(0);
        MeasureSNGLoop(prms);
        SaveCalibration(prms);
        break;
      case QXMD_MENU_QUIT:
        return QXMD_EXIT_QUIT;
      default:
        break;
    }
  }
}

}  // namespace

/* The library version shows as major.minor.revision.date; the library has
   no revision number of its own, so the minor number stands for it too
   (1.0.0.809). */
void PrintStartBanner(void) {
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO,
               "QX7406 for Android v20111216(Library: v%d.%d.%d.%d) started.",
               QXSC_VersionMajor(), QXSC_VersionMinor(), QXSC_VersionMinor(),
               QXSC_VersionDate());
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Debug: %s", "OFF");
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Debug level: %d", 0);
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "Output to: %s", "LOGD");
}

void PrintEndMessage(int code) {
  QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO, "QX7406/B for Android end (%d).",
               code);
}

/* layout: 1..8 on success; outbit: 0 or 1 on success. Returns 1 when both
   are settled, 0 otherwise. The command line wins; the driver is asked only
   for what the command line did not give. */
int16_t ParseOptions(int argc, char** argv, int32_t* layout, int16_t* outbit) {
  *layout = QXMD_LAYOUT_NONE;
  *outbit = QXMD_OUTBIT_NONE;

  /* Full reset of getopt's scan, so that every call starts at argv[1]:
     0 also drops a half-scanned option cluster of an earlier vector, which
     1 would resume in glibc. getopt's own messages are off; ours follows. */
  optind = 0;
  opterr = 0;
  const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  int option;
  while (argc > 0 && (option = getopt(argc, argv, "sm:o:z:")) != -1) {
    switch (option) {
      case 's':
        g_consoleMode = 1;
        break;
      case 'm':
        if (optarg[0] >= '0' + QXMD_LAYOUT_MIN &&
            optarg[0] <= '0' + QXMD_LAYOUT_MAX) {
          *layout = optarg[0] - '0';
        }
        break;
      case 'o':
        if (optarg[0] == '0' || optarg[0] == '1') {
          *outbit = (int16_t)(optarg[0] - '0');
        }
        break;
      case 'z':
        break;
      default:
        QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: Invalid argument",
                     program);
        return 0;
    }
  }

  if (*layout == QXMD_LAYOUT_NONE) {
    int16_t value = 0;
    if (QXD_GetLayout(&value) == 1 && value >= QXMD_LAYOUT_MIN &&
        value <= QXMD_LAYOUT_MAX) {
      *layout = value;
    }
  }
  if (*layout == QXMD_LAYOUT_NONE) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "No layout is specified.");
    return 0;
  }
  if (*outbit == QXMD_OUTBIT_NONE) {
    int16_t value = QXMD_OUTBIT_NONE;
    if (QXD_GetOutbit(&value) == 1 && (value == 0 || value == 1)) {
      *outbit = value;
    }
  }
  if (*outbit == QXMD_OUTBIT_NONE) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "No outbit is specified.");
    return 0;
  }
  return 1;
}

/* One piece of a line from standard input, decided on its first character:
   't'/'T' test, '1' measure, 'q'/'Q' quit, anything else nothing. When
   nothing more can be read (end of input, or a read error) the choice is
   quit: reading again would yield nothing forever. */
int ReadMenuChoice(void) {
  char line[QXMD_MENU_LINE_LEN];
  memset(line, 0, sizeof(line));
  if (fgets(line, (int)sizeof(line), stdin) == nullptr) {
    return QXMD_MENU_QUIT;
  }
  switch (line[0]) {
    case 't':
    case 'T':
      return QXMD_MENU_TEST;
    case '1':
      return QXMD_MENU_MEASURE;
    case 'q':
    case 'Q':
      return QXMD_MENU_QUIT;
    default:
      return QXMD_MENU_NONE;
  }
}

int QXMD_Main(int argc, char** argv) {
  /* Every run starts from the process's initial flags. */
  g_consoleMode = 0;
  g_endDaemon = 0;

  QX7406PRMS prms;
  memset(&prms, 0, sizeof(prms));
  int32_t layout = QXMD_LAYOUT_NONE;
  int16_t outbit = QXMD_OUTBIT_NONE;
  int code;

  PrintStartBanner();
  if (QXD_InitDevice() != 1) {
    code = QXMD_EXIT_DEVICE;
  } else if (ParseOptions(argc, argv, &layout, &outbit) != 1) {
    code = QXMD_EXIT_OPTIONS;
  } else {
    InitQX7406PRMS(&prms);
    prms.m_outbit = outbit;
    prms.m_layout = layout;
    if (ReadQX7406FUSEROM(&prms) != 0) {
      code = QXMD_EXIT_FUSEROM;
    } else {
      /* An optional recording of the raw stream: on while QXMD_RECORD
         names a file. It opens before the first calibration load and
         leaves the settings file and its files alone (refused). */
      QXMD_RecordOpen(getenv(QXMD_RECORD_VARIABLE), QXMD_RECORD_CAP_BYTES,
                      &prms);
      code = g_consoleMode ? RunConsoleMode(&prms) : RunDaemonMode(&prms);
      QXMD_RecordClose();
    }
  }
  QXD_DeinitDevice();
  PrintEndMessage(code);
  return code;
}
