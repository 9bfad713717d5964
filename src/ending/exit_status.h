// The process exit statuses, one per way a run can end.
#pragma once

namespace tessarin {

enum ExitStatus : int {
  kExitSuccess = 0,     // completion, usage
  kExitError = 4,       // after one of the program's own error lines
  kExitBadData = 8,     // bad data: past the end, a directory, ...
  kExitIoFailure = 12,  // failed calls, keyboard ended, header read
  kExitEmergency = 16,  // nothing could show the final line; no memory
};

}  // namespace tessarin
