// The Tessarin-batch command: reads its options, gathers the sources of
// its shard, converts them on -j threads and tells the outcome.
#pragma once

#include "platform/platform.h"

namespace tessarin::batch {

enum BatchStatus : int {
  kBatchDone = 0,      // every source converted or skipped
  kBatchFailed = 1,    // a source failed or its output exists
  kBatchTrouble = 2,   // usage error, or the run could not start
};

// Runs the command over platform and gives back its exit status:
// 128 + the signal's number when SIGINT or SIGTERM ended it.
int run_batch(Platform& platform);

}  // namespace tessarin::batch
