// One large source through Tessarin-batch on one thread and split over two,
// built from the input's record lengths and changed or met with a fault as
// the input says: both runs must end alike, as the split path promises.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/split_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string broken = tessarin::fuzz::split_conversion_breaks(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "%s", broken.c_str());
    std::abort();
  }
  return 0;
}
