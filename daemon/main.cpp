/* The process's entry: everything happens in QXMD_Main. */
#include "daemon/qxmd_main.h"

int main(int argc, char** argv) { return QXMD_Main(argc, argv); }
