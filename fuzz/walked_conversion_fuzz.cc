// Arbitrary source bytes, split into arbitrary pieces, through the engine's
// KOVA walker into the batch converter's TEMI writer: the output and the
// reported fault against the plain model, with and without a failing or
// short write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/engine_models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string broken = tessarin::fuzz::walked_conversion_breaks(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "%s", broken.c_str());
    std::abort();
  }
  return 0;
}
