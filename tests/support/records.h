// Builders of KOVA and TEMI files for tests and fuzz targets: plain code
// with nothing of the test framework, so that the fuzz targets can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tessarin::testing {

// A KOVA header of header_bytes bytes (1 to 4) for length.
inline std::string kova_header(std::uint32_t length, int header_bytes) {
  std::uint32_t value =
      (length << 2) | static_cast<std::uint32_t>(header_bytes - 1);
  std::string bytes;
  for (int i = 0; i < header_bytes; ++i) {
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  }
  return bytes;
}

// The trailer a record with n further header bytes and length carries.
inline std::string kova_trailer(std::uint32_t further, std::uint32_t length) {
  std::uint32_t s = further + length;
  int width = s <= 62 ? 1 : s <= 16382 ? 2 : s <= 4194302 ? 3 : 4;
  std::uint32_t value = ((s + 1) << 2) | static_cast<std::uint32_t>(width - 1);
  std::string bytes;
  for (int i = width - 1; i >= 0; --i) {
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  }
  return bytes;
}

// One KOVA record holding data, with a header of header_bytes bytes (0: the
// smallest that holds the length).
inline std::string kova_record(const std::string& data, int header_bytes = 0) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  if (header_bytes == 0) {
    header_bytes = length <= 63        ? 1
                   : length <= 16383   ? 2
                   : length <= 4194303 ? 3
                                       : 4;
  }
  return kova_header(length, header_bytes) + data +
         kova_trailer(static_cast<std::uint32_t>(header_bytes - 1), length);
}

// The lead byte followed by the records.
inline std::string kova_file(const std::vector<std::string>& records) {
  std::string file = "\xFD";
  for (const std::string& record : records) file += record;
  return file;
}

// One TEMI record holding data.
inline std::string temi_record(const std::string& data) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  std::string framing;
  for (int i = 0; i < 4; ++i) {
    framing.push_back(static_cast<char>(length >> (8 * i)));
  }
  return framing + data + framing;
}

// A 4-byte little-endian length, as TEMI frames a record or a subrecord.
inline std::string temi_length(std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<char>(bits >> (8 * i)));
  return bytes;
}

// One TEMI record holding data in subrecords of at most most bytes, as
// gfortran writes it: a record that fits in one part is a plain record;
// each part's leading length is negated when another follows, its trailing
// length when one came before.
inline std::string temi_subrecords(const std::string& data, std::size_t most) {
  std::string out;
  std::size_t at = 0;
  do {
    std::size_t count = std::min(most, data.size() - at);
    bool first = at == 0;
    bool last = at + count == data.size();
    auto length = static_cast<std::int32_t>(count);
    out += temi_length(last ? length : -length);
    out += data.substr(at, count);
    out += temi_length(first ? length : -length);
    at += count;
  } while (at < data.size());
  return out;
}

// Deterministic filler bytes.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

}  // namespace tessarin::testing
