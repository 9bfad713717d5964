// Converts arbitrary source bytes over the fake platform and checks the
// output file, both consoles and the exit status against the plain model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  tessarin::fuzz::Outcome expected =
      tessarin::fuzz::expected_conversion(source);
  tessarin::fuzz::Outcome actual =
      tessarin::fuzz::run_conversion_over_fake(source);
  if (!(actual == expected)) {
    std::fprintf(stderr,
                 "conversion differs from the model\nexpected: %s\nactual: %s",
                 describe(expected).c_str(), describe(actual).c_str());
    if (actual.out != expected.out) {
      std::size_t k = 0;
      while (k < actual.out.size() && k < expected.out.size() &&
             actual.out[k] == expected.out[k]) {
        ++k;
      }
      std::fprintf(stderr, "output files first differ at byte %zu\n", k);
    }
    std::abort();
  }
  return 0;
}
