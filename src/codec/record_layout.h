// The two record layouts: every way their framing is decoded, checked and
// encoded. Pure functions over bytes in memory; no I/O.
//
// KOVA (the source): a lead byte 0xFD, then records back to back, each a
// 1- to 4-byte header, the data, and a 1- to 4-byte trailer. The header's
// first byte holds in bits 0-1 the number n of further header bytes and in
// bits 2-7 the length's bits 0-5; the further bytes hold the next 8-bit
// groups. The trailer holds v = n + length + 1 in the smallest width w that
// fits s = n + length; its last byte carries the width code w - 1 in bits
// 0-1 and v's bits 0-5, the bytes before it the next groups, backwards.
//
// TEMI (the target): records back to back, each the length as a signed
// integer of kTemiFraming's width and byte order, the data, and the length
// again.
//
// Each KOVA decoder comes in two forms with the same results: one that
// reads exactly the framing's bytes, and a word-at-a-time one for records
// that lie whole in memory, which reads four bytes at once (past a shorter
// header or trailer) and takes no branch on the width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/little_endian.h"

namespace tessarin {

inline constexpr unsigned char kKovaLeadByte = 0xFD;
inline constexpr int kMaxHeaderBytes = 4;
inline constexpr int kMaxTrailerBytes = 4;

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

// The trailer width for s = further header bytes + length: 1 up to 62,
// 2 up to 16382, 3 up to 4194302, else 4. Counted without branches, as
// records of random lengths would make them unpredictable.
constexpr int trailer_width(std::int32_t s) {
  return 1 + static_cast<int>(s > 62) + static_cast<int>(s > 16382) +
         static_cast<int>(s > 4194302);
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

// The framing of one KOVA record, from its header: where its data and its
// trailer lie relative to the header's first byte.
struct KovaFrame {
  std::int32_t length = 0;
  int further = 0;        // n
  int trailer_bytes = 0;  // w, from s = n + length
  std::size_t data_offset() const {
    return 1 + static_cast<std::size_t>(further);
  }
  std::size_t trailer_offset() const {
    return data_offset() + static_cast<std::size_t>(length);
  }
  std::size_t size() const {
    return trailer_offset() + static_cast<std::size_t>(trailer_bytes);
  }
  std::int32_t s() const { return further + length; }
};

// The frame of the header at bytes[0], read as one word: four bytes must
// be readable at bytes whatever the header's width (those after it are
// ignored). Equals header_length and trailer_width of the same header.
inline KovaFrame kova_frame_word(const unsigned char* bytes) {
  std::uint32_t word = decode_le32(bytes);
  KovaFrame frame;
  frame.further = static_cast<int>(word & 3);
  // The 1 + n header bytes, without the bytes after them.
  std::uint32_t value = word & (0xFFFFFFFFu >> (24 - 8 * frame.further));
  frame.length = static_cast<std::int32_t>(value >> 2);
  frame.trailer_bytes = trailer_width(frame.s());
  return frame;
}

// check_trailer of the w-byte trailer at bytes[0], read as one word: four
// bytes must be readable at bytes whatever w is (those after the trailer
// are ignored). The trailer's w bytes in file order, most significant
// first, are the value s + 1 shifted left by 2 with the width code w - 1
// below it; the comparison is made in 64 bits so that no s overflows.
inline bool check_trailer_word(const unsigned char* bytes, int w,
                               std::int32_t s) {
  std::uint64_t found = decode_be32(bytes) >> (32 - 8 * w);
  std::uint64_t expected = (static_cast<std::uint64_t>(s) + 1) << 2 |
                           static_cast<std::uint64_t>(w - 1);
  return found == expected;
}

// Records framed by a signed length before and after the data: TEMI, and
// the other widths and byte orders that only describe files in neither
// layout.
enum class ByteOrder { little, big };

struct LengthFraming {
  int bytes = 4;  // 4 or 8
  ByteOrder order = ByteOrder::little;
};

// The TEMI layout's length: 4 bytes, little-endian.
inline constexpr LengthFraming kTemiFraming = {4, ByteOrder::little};
inline constexpr int kTemiLengthBytes = kTemiFraming.bytes;

// The TEMI length of a record of length bytes.
inline void encode_temi_length(std::int32_t length, unsigned char* out) {
  encode_le32(static_cast<std::uint32_t>(length), out);
}

// The signed length held by framing.bytes bytes at bytes.
inline std::int64_t decode_framed_length(const unsigned char* bytes,
                                         LengthFraming framing) {
  if (framing.bytes == 4 && framing.order == ByteOrder::little) {
    return static_cast<std::int32_t>(decode_le32(bytes));
  }
  std::uint64_t value = 0;
  for (int i = 0; i < framing.bytes; ++i) {
    int at = framing.order == ByteOrder::big ? i : framing.bytes - 1 - i;
    value = value << 8 | bytes[at];
  }
  if (framing.bytes == 4) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace tessarin
