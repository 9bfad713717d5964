// Small pieces the report texts are built from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tessarin::inspect {

inline std::string number(std::int64_t value) { return std::to_string(value); }

// Two upper-case hexadecimal digits.
inline std::string hex_byte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

// "1 record", "2 records".
inline std::string counted(std::int64_t count, std::string_view one,
                           std::string_view many) {
  return number(count) + " " + std::string(count == 1 ? one : many);
}

// ,"KEY":RAW with raw already JSON.
inline void append_field(std::string& out, std::string_view key,
                         std::string_view raw) {
  out += ",\"";
  out += key;
  out += "\":";
  out += raw;
}

}  // namespace tessarin::inspect
