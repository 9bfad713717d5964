// Runs the program PROGRAM names (a macro at build time) with the same
// arguments, on a file system that, as far as it can tell, makes no file
// without a name: the cluster test puts it first on PATH under the
// program's own name to run the README's script over named temporary
// files.
#include <unistd.h>

#include "support/refusals.h"

int main(int, char** argv) {
  tessarin::testing::refuse_from_now_on({.unnamed_files = true});
  argv[0] = const_cast<char*>(PROGRAM);
  execv(PROGRAM, argv);
  return 127;
}
