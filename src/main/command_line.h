// The command line: the raw line rebuilt from the arguments, the
// 128-character command-line text formed from it, and the two names taken
// from that text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "console/file_name.h"

namespace tessarin {

inline constexpr std::size_t kCommandTextLength = 128;

// Exactly 128 characters, blank-filled.
using CommandText = std::array<char, kCommandTextLength>;

// The raw command line: the program name as started (in double quotes
// when it is empty or holds a blank), then each argument after one blank,
// exactly as handed over. Double quotes in the program name, and
// backslashes that would stand right before its closing quote, are left
// out, so that the name always ends where it should.
std::string raw_command_line(std::string_view program,
                             const std::string_view* arguments,
                             std::size_t count);

// The arguments after the program name, runs of blanks between them
// reduced to one, quotes kept, cut at 128 characters.
CommandText form_command_text(std::string_view raw);

// What the command-line text asks for.
struct NameRequest {
  bool usage = false;          // a "?" anywhere
  bool prompt_both = false;    // an all-blank text
  bool prompt_output = false;  // the input name only
  FileName input = empty_name();
  FileName output = empty_name();
};

NameRequest examine_command_text(const CommandText& text);

inline constexpr char kUsageText[] =
    "Usage: Tessarin [? | {<KOVA filename> [<TEMI filename>]}]";

}  // namespace tessarin
