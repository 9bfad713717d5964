// The three standard handles at their lowest level: their kind, whole
// writes, and standard input as lines. The console layer builds its lines
// on this; the file layer's blank-name prompt uses it directly.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tessarin {

// Forgets the handle kinds and any buffered standard input.
void reset_std_streams();

// Decided once, at a handle's first use.
HandleKind std_handle_kind(int fd);

enum class LineResult { line, end, error };

// Reads the next line of standard input into *line, without its LF and
// with every carriage return dropped. The byte 0x1A ends the input where it
// stands; a last line without LF is a line. On error, *error holds the
// error number.
LineResult read_stdin_line(std::string* line, int* error);

}  // namespace tessarin
