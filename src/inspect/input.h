// Opening what the checker reads: a regular file by name (read with
// positioned reads, and again by name for a record table), a FIFO by name
// or standard input as "-" (read once, as a stream, as they come).
// Anything else (a device, a socket, a directory) is refused before it is
// opened, so that /dev/zero is never read and a device never blocks.
#pragma once

#include <string>

#include "engine/piece_reader.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::inspect {

struct Input {
  std::string name;
  int fd = -1;
  engine::ReadMode mode = engine::ReadMode::positioned;
  bool owned = false;  // opened here, so closed by close_input
  // Why it could not be opened, naming it: refused (not a regular file,
  // FIFO or pipe) or the system's error; kind none when open.
  text::Failure failure;
  bool open() const { return !failure.failed(); }
  bool stream() const { return mode == engine::ReadMode::stream; }
};

// A read of input that failed at offset with the system's error.
text::Failure read_failure(const std::string& name, int error,
                           std::int64_t offset);

// The text told for a refused input.
inline constexpr char kRefusedText[] = "not a regular file, FIFO or pipe";

// Opens name ("-" is standard input) for reading. A FIFO with no writer
// waits for one, as any reader does.
Input open_input(Platform& platform, const std::string& name);

// Closes what open_input opened; nothing was written, so a failed close
// loses nothing.
void close_input(Platform& platform, Input& input);

}  // namespace tessarin::inspect
