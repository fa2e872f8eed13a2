/*
 * qxmd-eval: recordings scored through the daemon's own steps, one process
 * per recording, as one table. See tools/eval_cli.h.
 */
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "tools/eval_cli.h"

int main(int argc, char** argv) {
  /* Each recording's process runs this same program. */
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const char* program = argv[0];
  if (n > 0) {
    self[n] = '\0';
    program = self;
  }
  return EvalMain(argc, argv, stdin, stdout, stderr, program);
}
