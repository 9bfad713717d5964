/*
 * Opens the checker's inputs and turns what goes wrong into failures that carry the file's name.
 * The order is open_input, then await_writer, then reading, then close_input. The owned flag ties
 * them together: it is set only for a descriptor opened here, so standard input is neither waited
 * on nor closed.
 */
#include "inspect/input.h"

#include <cerrno>
#include <utility>

namespace tessarin::inspect {

namespace {

text::Failure named(text::FailureKind kind, std::string doing,
                    const std::string& name, int error) {
  return text::Failure::of(kind, std::move(doing), {name}).with_error(error);
}

// Error 0, because the refusal comes from the checker's rule and not from a system call.
text::Failure refused(const std::string& name) {
  return named(text::FailureKind::not_a_file, engine::kNotReadableText, name,
               0);
}

text::Failure cannot_open(const std::string& name, int error) {
  return named(text::FailureKind::system, "cannot open", name, error);
}

}  // namespace

text::Failure read_failure(const std::string& name, int error,
                           std::int64_t offset) {
  return named(text::FailureKind::system, "read failed at offset {offset}",
               name, error)
      .at(offset);
}

Input open_input(Platform& platform, const std::string& name) {
  Input input;
  input.name = name;
  if (name == "-") {
    input.fd = kStdIn;
    input.mode = engine::ReadMode::stream;
    // A terminal or a device such as /dev/null or /dev/zero on standard
    // input is refused like one named.
    if (platform.handle_kind(kStdIn) == HandleKind::console) {
      input.failure = refused(name);
    }
    return input;
  }
  engine::Readable readable = engine::open_readable(platform, name);
  if (readable.refused) {
    input.failure = refused(name);
  } else if (readable.error != 0) {
    input.failure = cannot_open(name, readable.error);
  }
  input.fd = readable.fd;
  input.mode = readable.mode;
  input.owned = readable.fd >= 0;
  return input;
}

// An input that failed to open has no owned descriptor, so it returns at once with its first
// failure intact.
void await_writer(Platform& platform, Input& input) {
  if (!input.owned || !input.stream()) return;
  int error = 0;
  // A wait cut short by a signal is started again.
  do {
    error = platform.wait_readable(input.fd, -1);
  } while (error == EINTR);
  if (error == 0) error = platform.set_blocking(input.fd);
  if (error != 0) {
    close_input(platform, input);
    input.failure = cannot_open(input.name, error);
  }
}

void close_input(Platform& platform, Input& input) {
  // Opened for reading only: a failing close loses nothing.
  if (input.owned) (void)platform.close_fd(input.fd);
  // Clearing both makes a second call harmless, as after a failed await_writer in compare_two.
  input.owned = false;
  input.fd = -1;
}

}  // namespace tessarin::inspect
