#include "ending/failure.h"

namespace tessarin {

namespace {

// Units below 10 are shown in a field of two: "unit= 5".
std::string unit_text(int unit) {
  std::string text = std::to_string(unit);
  return unit < 10 && unit >= 0 ? " " + text : text;
}

// The platform's description without its final period and line break, with
// capitals made small.
std::string lowered_description(std::string_view description) {
  while (!description.empty() &&
         (description.back() == '.' || description.back() == '\n' ||
          description.back() == '\r')) {
    description.remove_suffix(1);
  }
  std::string text(description);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string failure_message(const IoFailure& failure,
                            std::string_view error_description) {
  const std::string unit = unit_text(failure.unit);
  switch (failure.kind) {
    case FailureKind::past_end:
      return "A direct access READ statement was executed past the end of "
             "file (unit=" + unit + ", rec=" +
             std::to_string(failure.position) + ").";
    case FailureKind::keyboard_ended:
      return "An endfile record was detected in a READ statement (unit=" +
             unit + ").";
    case FailureKind::system_call: {
      std::string line = lowered_description(error_description) + " (" +
                         failure.operation + ", errno=" +
                         std::to_string(failure.error) + ", unit=" + unit +
                         ").";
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
             "NAMELIST input data (unit=" + unit + ").";
  }
  return {};
}

}  // namespace tessarin
