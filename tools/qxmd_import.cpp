/*
 * qxmd-import: a magnetometer's and an accelerometer's log in physical
 * units (Android sensor logs, a CSV) into a recording for qxmd-replay. See
 * tools/import_cli.h.
 */
#include <stdio.h>

#include "tools/import_cli.h"

int main(int argc, char** argv) {
  return ImportMain(argc, argv, stdin, stdout, stderr);
}
