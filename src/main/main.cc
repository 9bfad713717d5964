// Tessarin: converts a KOVA sequential-unformatted file into the TEMI
// layout.
#include "main/run.h"
#include "platform/posix_platform.h"

int main(int argc, char** argv) {
  tessarin::PosixPlatform platform(argc, argv);
  tessarin::run_program(platform);
}
