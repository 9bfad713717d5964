// What the checker and the module may read by name: a regular file (read
// with positioned reads) or a FIFO (read as a stream, as its bytes come).
// Anything else (a device, a socket, a directory) is refused before it is
// opened, so that /dev/zero is never read and a device is never opened.
// The open never blocks (a FIFO opens at once, with or without a writer),
// and what it opened must be what was examined: a name swapped between
// the two is refused, the open let go.
#pragma once

#include <cstdint>
#include <string>

#include "engine/piece_reader.h"
#include "platform/platform.h"

namespace tessarin::engine {

// The words of a refusal, the same in both.
inline constexpr char kNotReadableText[] = "not a regular file, FIFO or pipe";

struct Readable {
  int fd = -1;  // open, for reading, when error is 0 and not refused
  ReadMode mode = ReadMode::positioned;
  std::int64_t size = 0;            // a regular file's size, as opened
  NodeKind kind = NodeKind::other;  // what the name led to, as examined
  int error = 0;         // why it could not be examined or opened; ESTALE
                         // for a name that changed between the two
  bool refused = false;  // examined, and neither a regular file nor a FIFO
};

// Examines name (links followed), refuses what may not be read, and opens
// the rest without waiting. A FIFO is left non-blocking: its reader waits
// for the writer itself (wait_readable), since a read before any writer
// came gives the end of the file at once.
Readable open_readable(Platform& platform, const std::string& name);

}  // namespace tessarin::engine
