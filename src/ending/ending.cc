#include "ending/ending.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "ending/exit_status.h"
#include "platform/global_platform.h"

namespace tessarin {

namespace {

struct EndingState {
  EndingSteps steps;
  int return_code = kExitSuccess;
  bool system_failure_reported = false;
};

EndingState state;

void raise_return_code(int status) {
  state.return_code = std::max(state.return_code, status);
}

bool is_regular_file(const std::string& path) {
  NodeStatus status;
  return sys().stat_path(path.c_str(), &status) == 0 &&
         status.kind == NodeKind::regular;
}

// The location lines name places in the program's own executable; they are
// shown only when that file can be found: by the name it was started with
// when that is a path, else through the directories of PATH.
bool executable_found() {
  std::string name(sys().argument(0));
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return is_regular_file(name);
  const char* path = sys().environment("PATH");
  if (path == nullptr) return false;
  std::string_view dirs(path);
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (is_regular_file((dir.empty() ? std::string(".") : dir) + "/" + name)) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// "_MAIN__" and the other routine names are padded to eight characters and
// followed by blanks: two on the first location line, six on the second.
std::string location_line(const char* lead, int line, const char* routine,
                          std::size_t blanks) {
  std::size_t length = std::strlen(routine);
  std::size_t pad = blanks + (length < 8 ? 8 - length : 0);
  return std::string(lead) + std::to_string(line) + " of " + routine +
         std::string(pad, ' ');
}

// The report of failure at site: its message line, the typed line of a
// zero repeat count, and the location lines when the site has one; then
// the return code is raised to its severity. A second failure numbered as
// a failed call is not shown again.
void report(const IoFailure& failure, const FailureSite& site) {
  raise_return_code(failure_severity(failure.kind));
  if (failure_number(failure.kind) ==
      failure_number(FailureKind::system_call)) {
    if (state.system_failure_reported) return;
    state.system_failure_reported = true;
  }
  std::string description;
  if (carries_system_error(failure.kind)) {
    description = sys().error_text(failure.error);
  }
  state.steps.write_error_line(failure_message(failure, description));
  if (failure.kind == FailureKind::zero_repeat) {
    state.steps.write_error_line(failure.typed_line);
  }
  if (site.line != 0 && executable_found()) {
    state.steps.write_error_line(location_line(" Error occurs at or near line ",
                                               site.line, site.routine, 2));
    if (site.called_from != 0) {
      state.steps.write_error_line(location_line(
          " Called from or near line ", site.called_from, kMainRoutine, 6));
    }
  }
}

// Runs every closing step once, in order; a step's failure is reported
// with its message line only, and the next step runs all the same.
[[noreturn]] void run_ending_sequence() {
  for (ClosingStep step : state.steps.closing_steps) {
    if (std::optional<IoFailure> failure = step()) {
      report(*failure, sites::kNone);
    }
  }
  end_process(state.return_code);
}

}  // namespace

void start_ending(const EndingSteps& steps) {
  state = EndingState{};
  state.steps = steps;
}

void finish_run(std::string_view text) {
  std::string_view line = text.substr(0, 255);
  if (!state.steps.write_error_line(line)) {
    std::string direct(line);
    direct += "\r\n";
    if (!sys().write_terminal(direct)) {
      // Nothing can show the line; the status says so, and the data files
      // are still written out and closed on the way.
      raise_return_code(kExitEmergency);
    }
  }
  run_ending_sequence();
}

void finish_run() { run_ending_sequence(); }

void exit_run(int status) {
  state.return_code = status;
  run_ending_sequence();
}

void fail_run(const IoFailure& failure, const FailureSite& site) {
  report(failure, site);
  run_ending_sequence();
}

void fail_memory(int site_line) {
  std::string notice = "qmx0911i-u ";
  if (site_line != 0) notice += "line " + std::to_string(site_line) + " ";
  notice += "A work area cannot be reserved because of insufficient area. \r\n";
  // The last words of a run that cannot go on: whether or not the terminal
  // takes them, the process ends with the same status.
  (void)sys().write_terminal(notice);
  end_process(kExitEmergency);
}

namespace {

struct StatusText {
  int code;
  const char* text;
};

// The status numbers a read can hand back, with their sentences.
constexpr StatusText kStatusTexts[] = {
    {-1, "An endfile record was detected in a READ statement."},
    {1, "An I/O error was detected."},
    {22, "An I/O error was detected."},
    {80, "A direct access READ statement was executed over the end of file."},
};

}  // namespace

void io_status_text(int code, char* buffer, std::size_t length) {
  std::memset(buffer, ' ', length);
  for (const StatusText& row : kStatusTexts) {
    if (row.code == code) {
      std::size_t size = std::min(std::strlen(row.text), length);
      std::memcpy(buffer, row.text, size);
      return;
    }
  }
}

}  // namespace tessarin
