// Converts arbitrary source bytes while platform calls fail or come back
// short. The first six bytes of the input choose two faults, three bytes
// each: which kind of call, how many calls of that kind succeed first, and
// the error number or the short count; the rest is the source.
//
// Whatever the faults, the run must end with one of the program's
// statuses, must keep in the output file exactly a prefix of what a run
// without them writes, must never end with status 0 unless the output is
// complete and the completion line was shown, and must never fail silently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string broken = tessarin::fuzz::faulted::faulted_conversion_breaks(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fputs(broken.c_str(), stderr);
    std::abort();
  }
  return 0;
}
