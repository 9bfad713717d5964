// The converter's platform, reached by its layers through sys(): set once
// at start by run_program. Only the converter's library has it; the
// companions, the job room and the Python module take their platform as a
// parameter.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace tessarin {

Platform& sys();
void set_platform(Platform& platform);

// end_process and write_all through sys().
[[noreturn]] void end_process(int status);
int write_all(int fd, std::string_view text);

}  // namespace tessarin
