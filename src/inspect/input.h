// Opening what the checker reads: a regular file by name (read with
// positioned reads), a FIFO by name or standard input as "-" (read once,
// as a stream, as they come). What may be read by name, and how it is
// opened, is the engine's rule (engine/readable.h), the module's too: a
// device, a socket or a directory is refused before it is opened, no open
// waits, and the file opened must be the one examined.
#pragma once

#include <string>

#include "engine/piece_reader.h"
#include "engine/readable.h"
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

// Opens name ("-" is standard input) for reading, without waiting.
Input open_input(Platform& platform, const std::string& name);

// Waits until a FIFO opened by name has had a writer, then lets its reads
// wait for bytes as any reader's do: a read before a writer came would
// give the end of the file at once. Called once every input of a run is
// open, so that one writer may open the FIFOs in any order. A failed wait
// is a failure to open.
void await_writer(Platform& platform, Input& input);

// Closes what open_input opened; nothing was written, so a failed close
// loses nothing.
void close_input(Platform& platform, Input& input);

}  // namespace tessarin::inspect
