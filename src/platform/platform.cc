/*
 * Turns single Platform writes, which may come back short, into complete ones by looping until all
 * bytes are taken or a write fails, and ends the process through the same interface.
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
    // A count of 0 would leave text as it was and repeat the loop forever, so it becomes a nonzero
    // error.
    if (done == 0) return error == 0 ? EIO : error;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  return 0;
}

int write_all_at(Platform& platform, int fd, const void* bytes,
                 std::size_t count, std::int64_t offset,
                 std::int64_t* written) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  int failure = 0;
  while (done < count) {
    int error = 0;
    // Memory and file position advance together: if 4 of 10 bytes go out at offset 100, the next
    // call writes 6 at 104.
    std::int64_t put =
        platform.write_at(fd, from + done, count - done,
                          offset + static_cast<std::int64_t>(done), &error);
    if (put <= 0) {
      failure = put < 0 ? error : EIO;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  *written = static_cast<std::int64_t>(done);
  return failure;
}

}  // namespace tessarin
