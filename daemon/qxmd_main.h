/*
 * Start-up, command line and the two run modes (daemon cycle, console menu).
 */
#ifndef QXMD_MAIN_H
#define QXMD_MAIN_H

#include <pthread.h>
#include <stdint.h>

extern int g_endDaemon;
extern pthread_t g_measureThread;

/* Exit codes of the process. */
constexpr int QXMD_EXIT_QUIT = 0;
constexpr int QXMD_EXIT_OPTIONS = -1;
constexpr int QXMD_EXIT_DEVICE = -2;
constexpr int QXMD_EXIT_FUSEROM = -3;
constexpr int QXMD_EXIT_OPEN_STATUS = -4;
constexpr int QXMD_EXIT_THREAD = -5;
constexpr int QXMD_EXIT_CLOSE_STATUS = -6;

/* Menu choices. */
constexpr int QXMD_MENU_NONE = 0;
constexpr int QXMD_MENU_TEST = 1;
constexpr int QXMD_MENU_MEASURE = 2;
constexpr int QXMD_MENU_QUIT = 3;

/* The whole program: main() forwards to it. */
int QXMD_Main(int argc, char** argv);

void PrintStartBanner(void);
void PrintEndMessage(int code);
int16_t ParseOptions(int argc, char** argv, int32_t* layout, int16_t* outbit);
int ReadMenuChoice(void);

#endif /* QXMD_MAIN_H */
