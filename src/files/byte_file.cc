#include "files/byte_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "console/std_streams.h"
#include "codec/little_endian.h"
#include "ending/ending.h"
#include "platform/platform.h"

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

std::string_view without_trailing_blanks(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

void store_name(byte_file& file, std::string_view name) {
  std::size_t size = std::min(name.size(), sizeof file.name - 1);
  std::memcpy(file.name, name.data(), size);
  file.name[size] = '\0';
}

[[noreturn]] void fail_with(FailureKind kind, int unit, const char* function,
                            const FailureSite& site) {
  IoFailure failure;
  failure.kind = kind;
  failure.unit = unit;
  failure.function = function;
  fail_run(failure, site);
}

// Asks at the console until a usable name is typed. The prompt bypasses the
// console lines: it owes no line break and ends none.
void prompt_for_name(byte_file& file) {
  static std::string line;
  for (;;) {
    std::string prompt =
        "Please enter file name\r\n UNIT " + std::to_string(file.unit) + ":";
    if (write_all(kStdOut, prompt) != 0) {
      fail_with(FailureKind::console_stream, kUnitScreen, "fwrite",
                sites::kNone);
    }
    int error = 0;
    switch (read_stdin_line(&line, &error)) {
      case LineResult::line:
        break;
      case LineResult::end:
        fail_with(FailureKind::keyboard_ended, kUnitKeyboard, "",
                  sites::kNone);
      case LineResult::error:
        fail_with(FailureKind::console_stream, kUnitKeyboard, "fgets",
                  sites::kNone);
    }
    std::string_view typed(line);
    typed = typed.substr(0, kTypedNameLength);
    std::string_view name = without_trailing_blanks(typed);
    if (!name.empty() && !malformed(typed)) {
      store_name(file, name);
      return;
    }
  }
}

// Prepares the name the system is handed; false when it is malformed.
bool prepare_name(byte_file& file, const FileName& field) {
  std::string_view text(field.data(), field.size());
  if (without_trailing_blanks(text).empty()) {
    prompt_for_name(file);
    return true;
  }
  if (malformed(text)) return false;
  store_name(file, without_trailing_blanks(text));
  return true;
}

byte_file& record_for(int unit, FileRole role) {
  byte_file& file = files[role == FileRole::input ? 0 : 1];
  file = byte_file{};
  file.unit = unit;
  file.role = role;
  return file;
}

IoFailure call_failure(const byte_file& file, const char* operation,
                       int error) {
  IoFailure failure;
  failure.kind = FailureKind::system_call;
  failure.unit = file.unit;
  failure.operation = operation;
  failure.error = error;
  return failure;
}

// A positioned transfer failing on its position is a failed move.
const char* transfer_operation(int error, const char* operation) {
  return error == ESPIPE || error == EINVAL || error == EOVERFLOW
             ? "SetFilePointer"
             : operation;
}

// Opens the file for transfer at its first read or write. Returns 0, or
// the failure number with *failure filled in.
int open_for_transfer(byte_file& file, IoFailure* failure, int site_line) {
  failure->unit = file.unit;
  if (file.kind == NodeKind::directory) {
    failure->kind = FailureKind::directory;
    return 72;
  }
  if (file.kind != NodeKind::regular) {
    failure->kind = FailureKind::special_file;
    return 71;
  }
  if (file.created) {
    // The output is written only through the descriptor its creation
    // returned, and only while its name still leads to that file, with no
    // link followed: a name removed or replaced meanwhile leaves the write
    // permission missing, and nothing is written anywhere.
    NodeStatus status;
    file.can_write = sys().link_status(file.name, &status) == 0 &&
                     status.device == file.device &&
                     status.inode == file.inode;
  } else {
    NodeStatus status;
    bool present = sys().stat_path(file.name, &status) == 0;
    file.can_read = present && sys().access_path(file.name, Access::read) == 0;
    bool read_only = sys().access_path(file.name, Access::write) != 0;
    file.can_write = present && !read_only;
    int handle = -1;
    int error = sys().open_path(
        file.name, read_only ? OpenMode::read_only : OpenMode::read_write,
        &handle);
    if (error != 0) {
      error = sys().open_path(file.name, OpenMode::read_only, &handle);
    }
    if (error != 0) {
      *failure = call_failure(file, "CreateFile", error);
      return 22;
    }
    file.handle = handle;
  }
  file.block = static_cast<unsigned char*>(sys().allocate(kBlockSize));
  if (file.block == nullptr) fail_memory(site_line);
  std::memset(file.block, 0, kBlockSize);
  file.block_start = 0;
  file.open = true;
  return 0;
}

std::int64_t block_containing(std::int64_t position) {
  return (position - 1) / kBlockSize * kBlockSize + 1;
}

// Reads the block that starts at start into the 8192 bytes at dest: the
// part of it that lies within the file, then zeros.
int read_block(byte_file& file, std::int64_t start, unsigned char* dest,
               IoFailure* failure) {
  std::int64_t within = std::clamp<std::int64_t>(file.size - start + 1, 0,
                                                 kBlockSize);
  std::int64_t got = 0;
  if (within > 0) {
    int error = 0;
    got = sys().read_at(file.handle, dest, static_cast<std::size_t>(within),
                        start - 1, &error);
    if (got < 0) {
      *failure = call_failure(file, transfer_operation(error, "ReadFile"),
                              error);
      return 22;
    }
  }
  std::memset(dest + got, 0, static_cast<std::size_t>(kBlockSize - got));
  return 0;
}

// Makes the block that starts at start the block held.
int load_block(byte_file& file, std::int64_t start, IoFailure* failure) {
  int status = read_block(file, start, file.block, failure);
  if (status == 0) file.block_start = start;
  return status;
}

int read_in(byte_file& file, std::size_t count, unsigned char* dest,
            IoFailure* failure, int site_line) {
  if (!file.open) {
    int status = open_for_transfer(file, failure, site_line);
    if (status != 0) return status;
  }
  failure->unit = file.unit;
  if (!file.can_read) {
    failure->kind = FailureKind::no_permission;
    return 22;
  }
  std::int64_t position = file.position;
  if (position > file.size) {
    failure->kind = FailureKind::past_end;
    failure->position = position;
    return 80;
  }
  // The start of the block the read needs next, or 0 while the block held
  // serves it.
  std::int64_t needed = 0;
  if (file.block_start == 0 || position < file.block_start ||
      position >= file.block_start + kBlockSize) {
    needed = block_containing(position);
  }
  for (;;) {
    if (needed != 0) {
      if (position == needed && count >= kBlockSize &&
          needed + kBlockSize - 1 <= file.size) {
        // The read takes all of a block that lies wholly within the file:
        // the same system read fills the destination instead of the block
        // buffer, which keeps the block it held (reads only go forward).
        int status = read_block(file, needed, dest, failure);
        if (status != 0) return status;
        dest += kBlockSize;
        count -= kBlockSize;
        position += kBlockSize;
        if (count == 0) break;
        needed = position;
        continue;
      }
      int status = load_block(file, needed, failure);
      if (status != 0) return status;
      needed = 0;
    }
    if (count == 0) break;
    std::int64_t offset = position - file.block_start;
    if (offset == kBlockSize) {
      needed = file.block_start + kBlockSize;
      continue;
    }
    std::size_t size = std::min(
        count, static_cast<std::size_t>(kBlockSize - offset));
    std::memcpy(dest, file.block + offset, size);
    dest += size;
    count -= size;
    position += static_cast<std::int64_t>(size);
  }
  file.position = position;
  return 0;
}

// Writes count bytes from bytes as the held block's first count bytes.
bool put_block(byte_file& file, const unsigned char* bytes, std::size_t count,
               IoFailure* failure) {
  int error = 0;
  std::int64_t put = sys().write_at(file.handle, bytes, count,
                                    file.block_start - 1, &error);
  if (put < 0) {
    *failure = call_failure(file, transfer_operation(error, "WriteFile"),
                            error);
    return false;
  }
  if (static_cast<std::size_t>(put) < count) {
    // Fewer bytes than asked: the rest is written once more, and the write
    // counts as failed whatever that gives.
    std::size_t done = static_cast<std::size_t>(put);
    int again = 0;
    std::int64_t second = sys().write_at(file.handle, bytes + done,
                                         count - done,
                                         file.block_start - 1 + done, &again);
    *failure = call_failure(file, "WriteFile", second < 0 ? again : EIO);
    return false;
  }
  return true;
}

// Writes the held block up to the size. The dirty flag is cleared first, so
// a block whose writing failed is never written again.
bool flush_block(byte_file& file, IoFailure* failure) {
  file.dirty = false;
  std::size_t count = static_cast<std::size_t>(
      std::min(kBlockSize, file.size - file.block_start + 1));
  return put_block(file, file.block, count, failure);
}

}  // namespace

void reset_files() {
  for (byte_file& file : files) file = byte_file{};
}

byte_file* open_existing(int unit, const FileName& name) {
  byte_file& file = record_for(unit, FileRole::input);
  if (!prepare_name(file, name)) return nullptr;
  NodeStatus status;
  if (sys().stat_path(file.name, &status) != 0) return nullptr;
  file.kind = status.kind;
  file.size = status.size;
  file.named = true;
  return &file;
}

byte_file* create_new(int unit, const FileName& name) {
  byte_file& file = record_for(unit, FileRole::output);
  if (!prepare_name(file, name)) return nullptr;
  NodeStatus status;
  if (sys().stat_path(file.name, &status) == 0) return nullptr;
  int handle = -1;
  if (sys().open_path(file.name, OpenMode::create_new_write_only, &handle) !=
      0) {
    return nullptr;
  }
  if (sys().stat_fd(handle, &status) != 0) {
    sys().close_fd(handle);
    return nullptr;
  }
  file.handle = handle;
  file.created = true;
  file.device = status.device;
  file.inode = status.inode;
  file.kind = status.kind;
  file.size = 0;
  file.named = true;
  return &file;
}

int read_bytes_status_slow(byte_file& file, std::size_t count, void* dest) {
  IoFailure failure;
  int status = read_in(file, count, static_cast<unsigned char*>(dest),
                       &failure, 0);
  return status == 22 && failure.kind == FailureKind::system_call ? 1 : status;
}

void read_bytes_slow(byte_file& file, std::size_t count, void* dest,
                     const FailureSite& site) {
  IoFailure failure;
  if (read_in(file, count, static_cast<unsigned char*>(dest), &failure,
              site.line) != 0) {
    fail_run(failure, site);
  }
}

void write_bytes_slow(byte_file& file, std::size_t count, const void* src,
                      const FailureSite& site) {
  IoFailure failure;
  if (!file.open && open_for_transfer(file, &failure, site.line) != 0) {
    fail_run(failure, site);
  }
  if (!file.can_write) {
    failure.kind = FailureKind::no_permission;
    failure.unit = file.unit;
    fail_run(failure, site);
  }
  auto* bytes = static_cast<const unsigned char*>(src);
  std::int64_t position = file.position;
  if (file.block_start == 0) {
    file.block_start = block_containing(position);
  } else if (position < file.block_start ||
             position >= file.block_start + kBlockSize) {
    if (file.dirty && !flush_block(file, &failure)) fail_run(failure, site);
    file.block_start = block_containing(position);
  }
  while (count > 0) {
    std::int64_t offset = position - file.block_start;
    if (offset == kBlockSize) {
      // The held block is full and bytes remain: it goes to the file now.
      file.size = std::max(file.size, file.block_start + kBlockSize - 1);
      if (file.dirty && !flush_block(file, &failure)) fail_run(failure, site);
      file.block_start += kBlockSize;
      offset = 0;
    }
    if (offset == 0 && count > kBlockSize) {
      // The write fills the whole block and goes on past it, so the block
      // reaches the file within this call: the same system write takes it
      // straight from the caller's bytes. The block held is empty then.
      file.size = std::max(file.size, file.block_start + kBlockSize - 1);
      file.dirty = false;
      if (!put_block(file, bytes, kBlockSize, &failure)) {
        fail_run(failure, site);
      }
      bytes += kBlockSize;
      count -= kBlockSize;
      position += kBlockSize;
      file.block_start += kBlockSize;
      continue;
    }
    std::size_t size = std::min(
        count, static_cast<std::size_t>(kBlockSize - offset));
    std::memcpy(file.block + offset, bytes, size);
    file.dirty = true;
    bytes += size;
    count -= size;
    position += static_cast<std::int64_t>(size);
  }
  file.position = position;
  file.size = std::max(file.size, position - 1);
}

void close_all_files() {
  for (byte_file& file : files) {
    if (file.handle < 0) continue;
    IoFailure failure;
    if (file.dirty && !flush_block(file, &failure)) {
      fail_run(failure, sites::kNone);
    }
    // A file named but never opened for transfer is only closed: an output
    // that never received a byte stays an empty file.
    int handle = file.handle;
    file.handle = -1;
    int error = sys().close_fd(handle);
    if (error != 0) {
      fail_run(call_failure(file, "CloseHandle", error), sites::kNone);
    }
    sys().release(file.block);
    file.block = nullptr;
    file.block_start = 0;
  }
}

}  // namespace tessarin
