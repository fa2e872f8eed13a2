/*
 * qxmd-replay: runs recorded raw magnetometer blocks and accelerometer
 * readings through the daemon's pipeline offline and prints one line of
 * results per row. See tools/qxmd_replay_core.h for the input and the
 * options.
 */
#include <stdio.h>

#include "device/qxd_log.h"
#include "tools/qxmd_replay_core.h"

int main(int argc, char** argv) {
  /* The daemon's numbered reports (a settings file that cannot be opened,
     for instance) go to standard error, as in its console mode. */
  g_consoleMode = 1;
  return ReplayMain(argc, argv, stdin, stdout, stderr);
}
