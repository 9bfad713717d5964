// Naming the two files: preparing a name from its field (asking for it at
// the console when the field is blank), finding the input, creating the
// output. Nothing here opens a file for transfer.
#include <algorithm>
#include <cstring>
#include <string>

#include "console/std_streams.h"
#include "ending/ending.h"
#include "files/byte_file.h"
#include "files/file_records.h"
#include "platform/global_platform.h"

namespace tessarin {

namespace {

// The two files, in the order the close step visits them.
byte_file files[2];

constexpr std::size_t kTypedNameLength = 255;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A separator is misplaced as the last character, before a '/', or after a
// blank.
bool malformed(std::string_view field) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (!is_separator(field[i])) continue;
    if (i + 1 == field.size() || field[i + 1] == '/') return true;
    if (i > 0 && field[i - 1] == ' ') return true;
  }
  return false;
}

void store_name(byte_file& file, std::string_view name) {
  std::size_t size = std::min(name.size(), sizeof file.name - 1);
  std::memcpy(file.name, name.data(), size);
  file.name[size] = '\0';
}

// Asks at the console until a usable name is typed. The prompt bypasses the
// console lines: it owes no line break and ends none. Its failures have no
// site of their own.
void prompt_for_name(byte_file& file) {
  static std::string line;
  for (;;) {
    std::string prompt =
        "Please enter file name\r\n UNIT " + std::to_string(file.unit) + ":";
    if (write_all(kStdOut, prompt) != 0) {
      fail_run(stream_failure(kUnitScreen, "fwrite"), sites::kNone);
    }
    int error = 0;
    switch (read_stdin_line(&line, &error)) {
      case LineResult::line:
        break;
      case LineResult::end:
        fail_run(failure_of(FailureKind::keyboard_ended, kUnitKeyboard),
                 sites::kNone);
      case LineResult::error:
        fail_run(stream_failure(kUnitKeyboard, "fgets"), sites::kNone);
    }
    std::string_view typed(line);
    typed = typed.substr(0, kTypedNameLength);
    std::string_view name = trimmed_name(typed);
    if (!name.empty() && !malformed(typed)) {
      store_name(file, name);
      return;
    }
  }
}

// Prepares the name the system is handed; false when it is malformed.
bool prepare_name(byte_file& file, const FileName& field) {
  std::string_view text = name_text(field);
  if (trimmed_name(text).empty()) {
    prompt_for_name(file);
    return true;
  }
  if (malformed(text)) return false;
  store_name(file, trimmed_name(text));
  return true;
}

// The record of unit, started afresh.
byte_file& fresh_record(int unit) {
  byte_file& file = file_record(unit);
  file = byte_file{};
  file.unit = unit;
  return file;
}

}  // namespace

byte_file& file_record(int unit) { return files[unit == kUnitInput ? 0 : 1]; }

void reset_files() {
  for (byte_file& file : files) file = byte_file{};
}

byte_file* open_existing(int unit, const FileName& name) {
  byte_file& file = fresh_record(unit);
  if (!prepare_name(file, name)) return nullptr;
  NodeStatus status;
  if (sys().stat_path(file.name, &status) != 0) return nullptr;
  file.kind = status.kind;
  file.size = status.size;
  return &file;
}

byte_file* create_new(int unit, const FileName& name) {
  byte_file& file = fresh_record(unit);
  if (!prepare_name(file, name)) return nullptr;
  NodeStatus status;
  if (sys().stat_path(file.name, &status) == 0) return nullptr;
  int handle = -1;
  if (sys().open_path(file.name, OpenMode::create_new_write_only, &handle) !=
      0) {
    return nullptr;
  }
  if (sys().stat_fd(handle, &status) != 0) {
    // Nothing was written through it, and the failed stat is what this
    // open reports: a failing close has nothing to add.
    (void)sys().close_fd(handle);
    return nullptr;
  }
  // The descriptor is kept: the output is written through it alone, so
  // that the run writes into the file it created and into no other.
  file.handle = handle;
  file.created = true;
  file.device = status.device;
  file.inode = status.inode;
  file.kind = status.kind;
  file.size = 0;
  return &file;
}

}  // namespace tessarin
