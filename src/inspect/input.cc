#include "inspect/input.h"

namespace tessarin::inspect {

Input open_input(Platform& platform, const std::string& name) {
  Input input;
  if (name == "-") {
    input.fd = kStdIn;
    input.mode = engine::ReadMode::stream;
    // A terminal or a device such as /dev/null or /dev/zero on standard
    // input is refused like one named.
    input.refused = platform.handle_kind(kStdIn) == HandleKind::console;
    return input;
  }
  NodeStatus status;
  input.error = platform.stat_path(name.c_str(), &status);
  if (input.error != 0) return input;
  if (status.kind != NodeKind::regular && status.kind != NodeKind::fifo) {
    input.refused = true;
    return input;
  }
  input.mode = status.kind == NodeKind::fifo ? engine::ReadMode::stream
                                             : engine::ReadMode::positioned;
  input.error =
      platform.open_path(name.c_str(), OpenMode::read_only_existing, &input.fd);
  input.owned = input.error == 0;
  return input;
}

void close_input(Platform& platform, Input& input) {
  // Opened for reading only: a failing close loses nothing.
  if (input.owned) (void)platform.close_fd(input.fd);
  input.owned = false;
  input.fd = -1;
}

}  // namespace tessarin::inspect
