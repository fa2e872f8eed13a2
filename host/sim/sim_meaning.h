/*
 * What the daemon's exit codes and messages mean in a simulated run, for
 * the summary and the JSON figures.
 */
#ifndef QXMD_SIM_MEANING_H
#define QXMD_SIM_MEANING_H

#include "host/sim/sim_result.h"

/* What a daemon exit code means. */
const char* SimExitMeaning(int code);

/* Why a daemon message is expected in a simulated run, or null. With
 *firstOnly, only its time at an opening is (later ones are findings). */
const char* SimExpectedMessage(const SimMessage& message, bool* firstOnly);

#endif /* QXMD_SIM_MEANING_H */
