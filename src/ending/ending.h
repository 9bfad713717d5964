// The run's ending: the return code, the failure report, and the one
// ending sequence every way of ending goes through.
//
// This layer knows nothing of files or the console. main hands it, once at
// start, the standard-error line writer and the closing steps; the file and
// console layers call fail_run when a read or write made without a status
// fails. The closing steps never call back: each gives back the failure it
// met, and the ending sequence reports it (message line only) and goes on
// with the next step.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ending/failure.h"

namespace tessarin {

// One step of the ending sequence: ends the console output, or writes out
// or closes a data file. Gives back the failure it met, if any.
using ClosingStep = std::optional<IoFailure> (*)();

struct EndingSteps {
  // Writes one line on standard error; false when it could not be written.
  bool (*write_error_line)(std::string_view text) = nullptr;
  // Run in this order by the ending sequence, each exactly once.
  std::vector<ClosingStep> closing_steps;
};

// Resets the return code and the ending flag and takes the steps to use.
void start_ending(const EndingSteps& steps);

// Completion or usage: shows text (its first 255 characters) on standard
// error, or on the terminal when standard error cannot take it, then ends
// with the return code.
[[noreturn]] void finish_run(std::string_view text);
// Ends quietly with the return code.
[[noreturn]] void finish_run();
// Sets the return code to status and ends.
[[noreturn]] void exit_run(int status);
// Reports failure at site on standard error, raises the return code to the
// failure's severity and ends.
[[noreturn]] void fail_run(const IoFailure& failure, const FailureSite& site);
// No working memory: the notice goes straight to the terminal and the
// process ends at once with status 16. site_line, when not 0, is the line
// of the read or write that needed the memory.
[[noreturn]] void fail_memory(int site_line);

// Fills buffer[0, length) with the text for a status number, blank-filled;
// all blanks when the number has no text.
void io_status_text(int code, char* buffer, std::size_t length);

}  // namespace tessarin
