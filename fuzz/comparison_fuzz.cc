// The checker's compare of a KOVA source with an output (arbitrary, its
// exact conversion, changed or cut short) against the plain model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/engine_models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string broken = tessarin::fuzz::comparison_breaks(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "%s", broken.c_str());
    std::abort();
  }
  return 0;
}
