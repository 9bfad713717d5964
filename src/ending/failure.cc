/*
 * Numbers failures, ranks them and words their messages, and builds the IoFailure values that
 * other layers hand to the ending. The lookups by kind share one table, so reports, exit statuses
 * and read statuses stay in step. The system's description comes in as an argument, as nothing
 * here calls the platform.
 */
#include "ending/failure.h"

#include "ending/exit_status.h"

namespace tessarin {

namespace {

// Numbers need not be unique: three kinds share 22. report() compares numbers, so once one of the
// three has been shown, a later one raises the return code without a message.
struct FailureRow {
  FailureKind kind;
  int number;
  int severity;
  bool system_error;
};

// The failure table: the one place that numbers the failures.
constexpr FailureRow kFailureTable[] = {
    {FailureKind::past_end, 80, kExitBadData, false},
    {FailureKind::keyboard_ended, 21, kExitIoFailure, false},
    {FailureKind::system_call, 22, kExitIoFailure, true},
    {FailureKind::no_permission, 22, kExitIoFailure, false},
    {FailureKind::console_stream, 22, kExitIoFailure, false},
    {FailureKind::directory, 72, kExitBadData, false},
    {FailureKind::special_file, 71, kExitBadData, false},
    {FailureKind::zero_repeat, 185, kExitBadData, false},
};

// What a read with status returns for a failed platform call, whichever.
constexpr int kFailedCallStatus = 1;

const FailureRow& row_of(FailureKind kind) {
  for (const FailureRow& row : kFailureTable) {
    if (row.kind == kind) return row;
  }
  // This picks the system_call row by position, so a row inserted above it would change the
  // fallback.
  return kFailureTable[2];  // every kind has its row; not reached
}

// Units below 10 are shown in a field of two: "unit= 5".
std::string unit_text(int unit) {
  std::string text = std::to_string(unit);
  return unit < 10 && unit >= 0 ? " " + text : text;
}

// The platform's description without its final period and line break, with
// capitals made small.
std::string lowered_description(std::string_view description) {
  // Strips a whole run of endings: "Not found.\r\n" loses its last three characters.
  while (!description.empty() &&
         (description.back() == '.' || description.back() == '\n' ||
          description.back() == '\r')) {
    description.remove_suffix(1);
  }
  std::string text(description);
  for (char& c : text) {
    // Only ASCII capitals change; other bytes pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

int failure_number(FailureKind kind) { return row_of(kind).number; }

int failure_severity(FailureKind kind) { return row_of(kind).severity; }

bool carries_system_error(FailureKind kind) {
  return row_of(kind).system_error;
}

IoFailure failure_of(FailureKind kind, int unit) {
  IoFailure failure;
  failure.kind = kind;
  failure.unit = unit;
  return failure;
}

// Only the pointer to operation is kept, so the text must outlive the failure, as a string literal
// does.
IoFailure call_failure(int unit, const char* operation, int error) {
  IoFailure failure = failure_of(FailureKind::system_call, unit);
  failure.operation = operation;
  failure.error = error;
  return failure;
}

IoFailure stream_failure(int unit, const char* function) {
  IoFailure failure = failure_of(FailureKind::console_stream, unit);
  failure.function = function;
  return failure;
}

// A system_call failure gives 1, not its table number 22, while no_permission gives 22 because it
// carries no system error. A past_end gives 80.
int read_status(const IoFailure& failure) {
  return carries_system_error(failure.kind) ? kFailedCallStatus
                                            : failure_number(failure.kind);
}

std::string failure_message(const IoFailure& failure,
                            std::string_view error_description) {
  const std::string unit = unit_text(failure.unit);
  switch (failure.kind) {
    case FailureKind::past_end:
      return "A direct access READ statement was executed past the end of "
             "file (unit=" +
             unit + ", rec=" + std::to_string(failure.position) + ").";
    case FailureKind::keyboard_ended:
      return "An endfile record was detected in a READ statement (unit=" +
             unit + ").";
    case FailureKind::system_call: {
      std::string line =
          lowered_description(error_description) + " (" + failure.operation +
          ", errno=" + std::to_string(failure.error) + ", unit=" + unit + ").";
      // The description was made all small, so its first letter is raised again: "no such file"
      // starts the line as "No such file (". With an empty description the line starts with a
      // space and stays as it is; line[0] exists either way.
      if (line[0] >= 'a' && line[0] <= 'z') {
        line[0] = static_cast<char>(line[0] - 'a' + 'A');
      }
      return line;
    }
    case FailureKind::no_permission:
      return "Permission denied (unit=" + unit + ").";
    case FailureKind::console_stream:
      return std::string("An I/O error was detected (C library=") +
             failure.function + ", unit=" + unit + ").";
    case FailureKind::directory:
      return "An I/O statement cannot be executed for a directory (unit=" +
             unit + ").";
    case FailureKind::special_file:
      return "An I/O statement cannot be executed for a special file (unit=" +
             unit + ").";
    case FailureKind::zero_repeat:
      return "The invalid REPEAT count was detected in LIST-DIRECTED or "
             "NAMELIST input data (unit=" +
             unit + ").";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a message.
  return {};
}

}  // namespace tessarin
