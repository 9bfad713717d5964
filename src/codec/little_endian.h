// 32-bit integers as byte sequences: little-endian, as the record lengths
// are stored, and big-endian, as a KOVA trailer reads in file order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tessarin {

// On a little-endian machine each is one unaligned load or store.
inline void encode_le32(std::uint32_t value, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof value);
    return;
  }
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t decode_le32(const unsigned char* in) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t value;
    std::memcpy(&value, in, sizeof value);
    return value;
  }
  return static_cast<std::uint32_t>(in[0]) |
         static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 |
         static_cast<std::uint32_t>(in[3]) << 24;
}

inline std::uint32_t decode_be32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 |
         static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 |
         static_cast<std::uint32_t>(in[3]);
}

}  // namespace tessarin
