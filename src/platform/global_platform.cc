/*
 * Keeps a pointer to a platform the caller owns; set_platform must come before any call that goes
 * through sys().
 */
#include "platform/global_platform.h"

namespace tessarin {

namespace {
Platform* current = nullptr;
}  // namespace

Platform& sys() { return *current; }

void set_platform(Platform& platform) { current = &platform; }

void end_process(int status) { end_process(sys(), status); }

int write_all(int fd, std::string_view text) {
  return write_all(sys(), fd, text);
}

}  // namespace tessarin
