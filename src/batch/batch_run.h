// The Tessarin-batch command: reads its options, gathers the sources of
// its shard, converts them on -j threads and tells the outcome.
#pragma once

#include "platform/platform.h"

namespace tessarin::batch {

// The exit statuses, for scripts and retry loops; a signal that ended the
// run gives 128 + its number instead.
enum BatchStatus : int {
  kBatchDone = 0,     // every source converted or skipped
  kBatchFailed = 1,   // a failure that running again will not mend
  kBatchTrouble = 2,  // usage error, or the run could not start or go on
  kBatchRetry = 3,    // failures, every one of them one that may pass
};

// Runs the command over platform and gives back its exit status.
int run_batch(Platform& platform);

}  // namespace tessarin::batch
