// Tessarin-batch: converts trees of KOVA files into TEMI files.
#include "batch/batch_run.h"
#include "platform/posix_platform.h"

int main(int argc, char** argv) {
  tessarin::PosixPlatform platform(argc, argv);
  tessarin::end_process(platform, tessarin::batch::run_batch(platform));
}
