/*
 * The version text (daemon/qxmd_version.h).
 */
#include "daemon/qxmd_version.h"

#include <stdio.h>

#include "compass/qxsc.h"

namespace {

constexpr char VERSION_TEXT[] = "20111216";

}  // namespace

/* The library has no revision number of its own: the minor number stands
   for it too, as in the start banner. */
const char* QXMD_VersionText(void) {
  static char text[64];
  if (text[0] == '\0') {
    snprintf(text, sizeof text, "qxmd %s library %d.%d.%d.%d", VERSION_TEXT,
             (int)QXSC_VersionMajor(), (int)QXSC_VersionMinor(),
             (int)QXSC_VersionMinor(), (int)QXSC_VersionDate());
  }
  return text;
}
