// The two record layouts.
//
// KOVA (the source): a lead byte 0xFD, then records back to back, each a
// 1- to 4-byte header, the data, and a 1- to 4-byte trailer. The header's
// first byte holds in bits 0-1 the number n of further header bytes and in
// bits 2-7 the length's bits 0-5; the further bytes hold the next 8-bit
// groups. The trailer holds v = n + length + 1 in the smallest width w that
// fits s = n + length; its last byte carries the width code w - 1 in bits
// 0-1 and v's bits 0-5, the bytes before it the next groups, backwards.
//
// TEMI (the target): records back to back, each the length as 4 bytes
// little-endian, the data, and the length again.
#pragma once

#include <cstdint>

namespace tessarin {

inline constexpr unsigned char kKovaLeadByte = 0xFD;
inline constexpr std::int32_t kMaxRecordLength = 1073741823;  // 2^30 - 1
inline constexpr int kMaxHeaderBytes = 4;
inline constexpr int kTargetFramingBytes = 4;

// A decoded source header. length is -1 when there is no further record.
struct RecordHeader {
  std::int32_t length = -1;
  std::int32_t further = 0;  // n, the number of further header bytes
};

// The number of further header bytes a first header byte announces.
inline int further_header_bytes(unsigned char first) { return first & 3; }

// The length held by a header of 1 + further_header_bytes(bytes[0]) bytes.
inline std::int32_t header_length(const unsigned char* bytes) {
  int further = further_header_bytes(bytes[0]);
  std::uint32_t value = bytes[0] & 0xFCu;
  for (int i = 1; i <= further; ++i) {
    value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return static_cast<std::int32_t>(value >> 2);
}

// The trailer width for s = further header bytes + length.
inline int trailer_width(std::int32_t s) {
  if (s <= 62) return 1;
  if (s <= 16382) return 2;
  if (s <= 4194302) return 3;
  return 4;
}

// What w trailer bytes, in file order, hold: the width code of the last
// byte and the value of all w bytes.
struct TrailerFields {
  int width_code = 0;
  std::uint32_t value = 0;
};

inline TrailerFields decode_trailer(const unsigned char* bytes, int w) {
  unsigned char last = bytes[w - 1];
  TrailerFields fields;
  fields.width_code = last & 3;
  fields.value = last >> 2;
  for (int k = w - 1; k >= 1; --k) {
    fields.value |= static_cast<std::uint32_t>(bytes[k - 1])
                    << (6 + 8 * (w - 1 - k));
  }
  return fields;
}

// True when the w trailer bytes, in file order, carry the width code w - 1
// and the value s + 1.
inline bool check_trailer(const unsigned char* bytes, int w, std::int32_t s) {
  TrailerFields fields = decode_trailer(bytes, w);
  if (fields.width_code != w - 1) return false;
  return fields.value == static_cast<std::uint32_t>(s) + 1;
}

}  // namespace tessarin
