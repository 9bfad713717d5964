// Tessarin-inspect: checks files in the KOVA or TEMI layout without writing
// them.
#include "inspect/inspect_run.h"
#include "platform/posix_platform.h"

int main(int argc, char** argv) {
  tessarin::PosixPlatform platform(argc, argv);
  tessarin::end_process(platform, tessarin::inspect::run_inspect(platform));
}
