// Console lines and typed answers.
//
// Every line on standard output has its line break (CR LF) written late:
// when the next line begins, before a standard-error line when both handles
// are consoles, or when the run ends. A prompt therefore leaves the cursor
// after its text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "console/file_name.h"
#include "ending/failure.h"

namespace tessarin {

// One item of a console line: a text with its exact length, trailing blanks
// included, or a signed 32-bit integer.
struct ConsoleItem {
  ConsoleItem(std::string_view characters)
      : is_integer(false), text(characters) {}
  ConsoleItem(const char* characters) : is_integer(false), text(characters) {}
  ConsoleItem(std::int32_t number) : is_integer(true), value(number) {}

  bool is_integer;
  std::string_view text;
  std::int32_t value = 0;
};

// Forgets the owed line break; for the start of a run.
void reset_console();

// Composes one line from items and writes it to standard output. A failed
// write ends the run as a failure of "fwrite" on unit 6 at site.
void write_console_line(std::initializer_list<ConsoleItem> items,
                        const FailureSite& site);

// Reads one typed value from standard input into name. A name the answer
// gives no value for is left as it was. The end of the input ends the run
// as the end of keyboard input at site, a repeat count of zero as an
// invalid repeat count.
void read_console_name(FileName& name, const FailureSite& site);

// Writes text and a line break on standard error, in one write; first ends
// a standard-output line left open when both handles are consoles.
// False when standard error could not take the line.
bool write_error_line(std::string_view text);

// Writes the line break still owed on standard output: the console's step
// of the ending sequence. Gives back the failed write, if any.
std::optional<IoFailure> close_console();

// A blank or a tab: what separates the values of a typed answer and the
// words of the command-line text.
bool iswhite(char c);

}  // namespace tessarin
