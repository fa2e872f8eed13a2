/*
 * The meanings of exit codes and messages (host/sim/sim_meaning.h).
 */
#include "host/sim/sim_meaning.h"

#include "daemon/qxmd_main.h"

// Two lookups that turn what a simulated daemon run leaves behind into fixed explanations: an exit
// code by a switch, a logged message by comparing its whole text. Both return string literals, so
// callers must not free them.
const char* SimExitMeaning(int code) {
  switch (code) {
    case QXMD_EXIT_QUIT:
      return "console quit";
    case QXMD_EXIT_OPTIONS:
      return "command line";
    case QXMD_EXIT_DEVICE:
      return "device open failed";
    case QXMD_EXIT_FUSEROM:
      return "fuse-ROM read failed";
    case QXMD_EXIT_OPEN_STATUS:
      return "open-status request failed (the driver answers it with ENODEV "
             "once the scenario has ended)";
    case QXMD_EXIT_THREAD:
      return "measurement thread not created";
    case QXMD_EXIT_CLOSE_STATUS:
      return "close-status request failed (calibration saved before the end)";
    default:
      return "unknown";
  }
}

// The text must match exactly, including the number after the function name and the errno wording,
// and without a trailing line feed (FoldMessage strips it). *firstOnly is written on every path,
// so the pointer must not be null.
const char* SimExpectedMessage(const SimMessage& m, bool* firstOnly) {
  *firstOnly = false;
  if (m.m_text == "LoadParameters:43 fopen Error (No such file or directory).")
    return "no settings file yet: the daemon starts uncalibrated";
  if (m.m_text == "GetMagneticVector has failed (0x0020).") {
    *firstOnly = true;
    return "at a first opening: the field-change check has no reference "
           "yet, and a first vector far from zero (the chip's hard-iron "
           "offset) counts as a field change";
  }
  if (m.m_text == "QXD_GetOpenStatus:253 ioctl Error (No such device)." ||
      m.m_text == "QXD_GetCloseStatus:264 ioctl Error (No such device).")
    return "the scenario ended: the driver answers the waiting request with "
           "No such device";
  // Null marks a message with no known explanation; *firstOnly is then false.
  return nullptr;
}
