// Small pieces the report texts are built from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::inspect {

inline std::string number(std::int64_t value) { return std::to_string(value); }

// "1 record", "2 records".
inline std::string counted(std::int64_t count, std::string_view one,
                           std::string_view many) {
  return number(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace tessarin::inspect
