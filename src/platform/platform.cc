/*
 * Builds process exit and complete writes out of single Platform calls.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>

namespace tessarin {

void end_process(Platform& platform, int status) {
  platform.exit_process(status);
  std::abort();  // exit_process does not come back
}

int write_all(Platform& platform, int fd, std::string_view text) {
  while (!text.empty()) {
    int error = 0;
    std::int64_t done = platform.write_fd(fd, text.data(), text.size(), &error);
    if (done < 0) return error;
    // A write that moves nothing and gives no error number becomes EIO; otherwise the loop could
    // repeat forever.
    if (done == 0) return error == 0 ? EIO : error;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return 0;
}

}  // namespace tessarin
