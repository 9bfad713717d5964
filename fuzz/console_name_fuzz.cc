// Reads two typed names from arbitrary standard-input bytes and checks the
// names, the report and the exit status against the plain model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tessarin::fuzz::TypedNames expected =
      tessarin::fuzz::expected_typed_names(input);
  tessarin::fuzz::TypedNames actual = tessarin::fuzz::read_typed_names(input);
  if (actual.first.size() != 64 || actual.second.size() != 64 ||
      !(actual == expected)) {
    std::fprintf(stderr,
                 "typed names differ from the model\nexpected: %s\nactual: %s",
                 describe(expected).c_str(), describe(actual).c_str());
    std::abort();
  }
  return 0;
}
