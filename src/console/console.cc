#include "console/console.h"

#include <cstring>
#include <string>

#include "console/std_streams.h"
#include "ending/ending.h"
#include "platform/global_platform.h"

namespace tessarin {

namespace {

constexpr char kLineBreak[] = "\r\n";
// One position of a line's capacity is kept for what precedes its text.
constexpr std::size_t kLineCapacity = 8192 - 1;

// True from the end of each standard-output line until its line break has
// been written.
bool line_break_owed = false;

[[noreturn]] void fail_keyboard_ended(const FailureSite& site) {
  fail_run(failure_of(FailureKind::keyboard_ended, kUnitKeyboard), site);
}

bool ends_plain_value(char c) { return iswhite(c) || c == ',' || c == '/'; }

// Reads the next line for read_console_name; false at the end of input.
bool next_line(std::string* line, const FailureSite& site) {
  int error = 0;
  switch (read_stdin_line(line, &error)) {
    case LineResult::line:
      return true;
    case LineResult::end:
      return false;
    case LineResult::error:
      break;
  }
  fail_run(stream_failure(kUnitKeyboard, "fgets"), site);
}

// Holds a typed value of any length, keeping its first 64 characters.
struct Value {
  char chars[kNameLength];
  std::size_t length = 0;
  void add(char c) {
    if (length < kNameLength) chars[length] = c;
    ++length;
  }
  void store(FileName& name) const {
    set_name(name, std::string_view(chars, std::min(length, kNameLength)));
  }
};

}  // namespace

bool iswhite(char c) { return c == ' ' || c == '\t'; }

void reset_console() { line_break_owed = false; }

void write_console_line(std::initializer_list<ConsoleItem> items,
                        const FailureSite& site) {
  static char line[kLineCapacity + 2];
  std::size_t lead = 0;
  if (line_break_owed) {
    lead = 2;
  } else if (std_handle_kind(kStdOut) == HandleKind::console) {
    lead = 1;
  }
  std::size_t length = 0;
  auto put = [&](std::string_view text) {
    std::size_t room = kLineCapacity - length;
    std::size_t size = std::min(room, text.size());
    std::memcpy(line + lead + length, text.data(), size);
    length += size;
  };
  bool after_text = false;
  bool ends_with_integer = false;
  for (const ConsoleItem& item : items) {
    if (item.is_integer) {
      if (after_text) put(" ");
      put(std::to_string(item.value));
      put(" ");
    } else {
      put(item.text);
    }
    after_text = !item.is_integer;
    ends_with_integer = item.is_integer;
  }
  if (ends_with_integer && length > 0) --length;
  if (lead == 2) {
    std::memcpy(line, kLineBreak, 2);
  } else if (lead == 1) {
    line[0] = '\r';
  }
  line_break_owed = false;
  if (write_all(kStdOut, std::string_view(line, lead + length)) != 0) {
    fail_run(stream_failure(kUnitScreen, "fwrite"), site);
  }
  line_break_owed = true;
}

void read_console_name(FileName& name, const FailureSite& site) {
  static std::string line;
  std::size_t i = 0;
  for (;;) {
    if (!next_line(&line, site)) fail_keyboard_ended(site);
    i = 0;
    while (i < line.size() && iswhite(line[i])) ++i;
    if (i < line.size()) break;
  }
  for (;;) {
    char c = line[i];
    if (c == ',' || c == '/') return;
    if (c == '\'' || c == '"') {
      // A quoted value; a doubled quote stands for one, and the value goes
      // on across line ends until its closing quote.
      Value value;
      std::size_t at = i + 1;
      for (;;) {
        if (at == line.size()) {
          if (!next_line(&line, site)) fail_keyboard_ended(site);
          at = 0;
          continue;
        }
        if (line[at] == c) {
          if (at + 1 < line.size() && line[at + 1] == c) {
            value.add(c);
            at += 2;
            continue;
          }
          break;
        }
        value.add(line[at++]);
      }
      value.store(name);
      return;
    }
    std::size_t end = i;
    while (end < line.size() && !ends_plain_value(line[end])) ++end;
    std::size_t digits = i;
    while (digits < end && line[digits] >= '0' && line[digits] <= '9') {
      ++digits;
    }
    if (digits > i && digits < end && line[digits] == '*') {
      // A repeat count: it must not be zero, and the value follows it.
      bool zero = true;
      for (std::size_t k = i; k < digits; ++k) zero = zero && line[k] == '0';
      if (zero) {
        IoFailure failure = failure_of(FailureKind::zero_repeat, kUnitKeyboard);
        failure.typed_line = line;
        fail_run(failure, site);
      }
      i = digits + 1;
      if (i == line.size() || iswhite(line[i]) || line[i] == ',') {
        return;
      }
      continue;
    }
    Value value;
    for (std::size_t k = i; k < end; ++k) value.add(line[k]);
    value.store(name);
    return;
  }
}

bool write_error_line(std::string_view text) {
  if (line_break_owed && std_handle_kind(kStdErr) == HandleKind::console &&
      std_handle_kind(kStdOut) == HandleKind::console) {
    line_break_owed = false;
    // This only ends the open console line; the report that follows is
    // what matters, so a failure here is not reported on its own.
    (void)write_all(kStdOut, kLineBreak);
  }
  static std::string line;
  line.assign(text);
  line += kLineBreak;
  return write_all(kStdErr, line) == 0;
}

std::optional<IoFailure> close_console() {
  if (!line_break_owed) return std::nullopt;
  line_break_owed = false;
  if (write_all(kStdOut, kLineBreak) != 0) {
    return stream_failure(kUnitScreen, "fwrite");
  }
  return std::nullopt;
}

}  // namespace tessarin
