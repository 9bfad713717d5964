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
// header or trailer) and takes no branch on the width. Records of up to 63
// bytes whole in memory have a kernel of their own (short_frame and the
// two checks after it), which every fast path shares: the converter's, the
// engine's KOVA walker. A framed record is encoded by encode_framed_record,
// or encode_short_framed_record with a fixed-size copy; the TEMI encoders
// are those in TEMI's framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Short records: the kernel every fast path over whole records in memory
// shares. A short record is one whose length its first header byte holds
// whole: 0 to 63 data bytes, any further header bytes zero. Its next
// position comes from its first byte alone (a short chain from one record
// to the next), its trailer is 1 or 2 bytes, checked against a table, and
// its data move as one copy of kShortCopyBytes where both sides have room.
inline constexpr std::size_t kShortRecordBytes = 63;
inline constexpr std::size_t kShortCopyBytes = 64;
// A short record takes at most kShortRecordSize source bytes; reading it
// (its header word, the copy from its data on, its trailer word) reaches
// at most kShortRecordReach bytes past its first header byte.
inline constexpr std::size_t kShortRecordSize =
    kMaxHeaderBytes + kShortRecordBytes + 2;
inline constexpr std::size_t kShortRecordReach =
    kMaxHeaderBytes + kShortCopyBytes + 4;

// The further header bytes within a little-endian header word, by n.
inline constexpr std::uint32_t kFurtherHeaderBytes[4] = {0, 0xFF00, 0xFFFF00,
                                                         0xFFFFFF00};

// A short record's trailer by v = s + 1 (1 to 67): its bytes in file order
// as the low bytes of a little-endian word, and the mask of those bytes.
struct ShortTrailer {
  std::uint32_t bytes = 0;
  std::uint32_t mask = 0;
};

struct ShortTrailers {
  ShortTrailer by_value[kMaxHeaderBytes + kShortRecordBytes + 1];
};

constexpr ShortTrailers make_short_trailers() {
  ShortTrailers table{};
  for (std::uint32_t v = 1; v <= kMaxHeaderBytes + kShortRecordBytes; ++v) {
    int w = trailer_width(static_cast<std::int32_t>(v - 1));
    std::uint32_t field = v << 2 | static_cast<std::uint32_t>(w - 1);
    ShortTrailer& trailer = table.by_value[v];
    for (int k = 0; k < w; ++k) {
      std::uint32_t byte = field >> (8 * (w - 1 - k)) & 0xFF;
      trailer.bytes |= byte << (8 * k);
      trailer.mask |= 0xFFu << (8 * k);
    }
  }
  return table;
}

inline constexpr ShortTrailers kShortTrailers = make_short_trailers();

// The framing of a record taken as short, from its first header byte
// alone; it is short when short_record_is_short says so.
struct ShortFrame {
  std::size_t further = 0;  // n
  std::size_t length = 0;
  // v = s + 1, the trailer's value, is also the trailer's offset from the
  // first header byte; for s <= 126 the trailer's width is 1 + v / 64.
  std::size_t value = 0;
  std::size_t width = 0;
  std::size_t data_offset() const { return 1 + further; }
  std::size_t trailer_offset() const { return value; }
  std::size_t size() const { return value + width; }
};

inline ShortFrame short_frame(unsigned char first_byte) {
  // Widened before the shifts, so that the length needs no zero extension
  // of its own on its way into the TEMI length.
  std::size_t first = first_byte;
  ShortFrame frame;
  frame.further = first & 3u;
  frame.length = first >> 2;
  frame.value = frame.length + frame.further + 1;
  frame.width = (frame.value + 64) >> 6;
  return frame;
}

// True when the record at bytes, framed as short_frame(bytes[0]), is short:
// its further header bytes are zero. Four bytes must be readable at bytes.
inline bool short_record_is_short(const unsigned char* bytes,
                                  const ShortFrame& frame) {
  return (decode_le32(bytes) & kFurtherHeaderBytes[frame.further]) == 0;
}

// check_trailer of a short record's trailer, which starts at trailer (the
// record's start plus frame.trailer_offset()): four bytes must be readable
// there. Taking the trailer's own position lets a loop step on from it
// (trailer + frame.width) and keep no pointer to the record's start.
inline bool short_trailer_sound(const unsigned char* trailer,
                                const ShortFrame& frame) {
  const ShortTrailer& expected = kShortTrailers.by_value[frame.value];
  return ((decode_le32(trailer) ^ expected.bytes) & expected.mask) == 0;
}

// Records framed by a signed length before and after the data: TEMI, and
// the other widths and byte orders that only describe files in neither
// layout. A framing is a value; every framed length is encoded by
// encode_framed_length and decoded by decode_framed_length. Where the
// framing is a constant (TEMI's, in every hot loop) each call folds to one
// load or store.
enum class ByteOrder { little, big };

struct LengthFraming {
  int bytes = 4;  // 4 or 8
  ByteOrder order = ByteOrder::little;
  friend constexpr bool operator==(LengthFraming, LengthFraming) = default;
};

// The TEMI layout's length: 4 bytes, little-endian.
inline constexpr LengthFraming kTemiFraming = {4, ByteOrder::little};
inline constexpr int kTemiLengthBytes = kTemiFraming.bytes;

// Every framing the decoder and the encoder know, TEMI's first.
inline constexpr LengthFraming kLengthFramings[] = {{4, ByteOrder::little},
                                                    {4, ByteOrder::big},
                                                    {8, ByteOrder::little},
                                                    {8, ByteOrder::big}};

// Subrecords: a record longer than one 4-byte length can hold is written
// as several parts, each framed as a record of its own. The absolute value
// of a part's length is its data bytes; a negative leading length says
// another part follows, a negative trailing length that one came before.
// No part holds more than kMaxSubrecordLength bytes. With 8-byte lengths
// every record is one part, and a negative length is never sound.
inline constexpr std::int64_t kMaxSubrecordLength = 2147483639;

inline constexpr bool has_subrecords(LengthFraming framing) {
  return framing.bytes == 4;
}

// The signed length held by framing.bytes bytes at bytes.
inline std::int64_t decode_framed_length(const unsigned char* bytes,
                                         LengthFraming framing) {
  if (framing == kTemiFraming) {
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

// Writes the signed length value as framing.bytes bytes at out: the
// inverse of decode_framed_length. With 4-byte lengths value must fit in
// 32 bits (its low 32 bits are written).
inline void encode_framed_length(LengthFraming framing, std::int64_t value,
                                 unsigned char* out) {
  if (framing == kTemiFraming) {
    encode_le32(static_cast<std::uint32_t>(value), out);
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < framing.bytes; ++i) {
    int at = framing.order == ByteOrder::big ? framing.bytes - 1 - i : i;
    out[at] = static_cast<unsigned char>(bits >> (8 * i));
  }
}

// The bytes a record of length data bytes takes in framing, as one part.
inline constexpr std::size_t framed_record_size(LengthFraming framing,
                                                std::size_t length) {
  return length + 2 * static_cast<std::size_t>(framing.bytes);
}

// Writes at to the record of the length bytes at data, as one part framed
// by framing: the length, the data, the length again; gives back the
// position past it.
inline unsigned char* encode_framed_record(LengthFraming framing,
                                           unsigned char* to,
                                           const unsigned char* data,
                                           std::size_t length) {
  auto width = static_cast<std::size_t>(framing.bytes);
  auto value = static_cast<std::int64_t>(length);
  encode_framed_length(framing, value, to);
  std::memcpy(to + width, data, length);
  encode_framed_length(framing, value, to + width + length);
  return to + framed_record_size(framing, length);
}

// encode_framed_record for a record of at most kShortCopyBytes data bytes,
// whose data move as one fixed-size copy that the compiler does inline:
// kShortCopyBytes must be readable at data, and framed_record_size(
// framing, kShortCopyBytes) bytes writable at to. The bytes copied past
// the data hold nothing; the second length is stored over the first of
// them.
inline unsigned char* encode_short_framed_record(LengthFraming framing,
                                                 unsigned char* to,
                                                 const unsigned char* data,
                                                 std::size_t length) {
  auto width = static_cast<std::size_t>(framing.bytes);
  auto value = static_cast<std::int64_t>(length);
  encode_framed_length(framing, value, to);
  std::memcpy(to + width, data, kShortCopyBytes);
  encode_framed_length(framing, value, to + width + length);
  return to + framed_record_size(framing, length);
}

// The same in TEMI's framing, as the converter and the batch writer write.
inline void encode_temi_length(std::int32_t length, unsigned char* out) {
  encode_framed_length(kTemiFraming, length, out);
}

inline constexpr std::size_t temi_record_size(std::size_t length) {
  return framed_record_size(kTemiFraming, length);
}

inline unsigned char* encode_temi_record(unsigned char* to,
                                         const unsigned char* data,
                                         std::size_t length) {
  return encode_framed_record(kTemiFraming, to, data, length);
}

inline unsigned char* encode_short_temi_record(unsigned char* to,
                                               const unsigned char* data,
                                               std::size_t length) {
  return encode_short_framed_record(kTemiFraming, to, data, length);
}

// The longest KOVA record: the largest length whose 4-byte trailer holds
// its value s + 1 (with s = 3 + length) beside the width code.
inline constexpr std::int32_t kMaxKovaLength = (1 << 30) - 5;

// Writes the shortest KOVA header that holds length (0 to kMaxKovaLength)
// at out; gives back its size, 1 to 4.
inline int encode_kova_header(std::int32_t length, unsigned char* out) {
  int further = 0;
  while (further < 3 && length >= std::int32_t{1} << (6 + 8 * further)) {
    ++further;
  }
  auto value = static_cast<std::uint32_t>(length) << 2 |
               static_cast<std::uint32_t>(further);
  for (int i = 0; i <= further; ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return further + 1;
}

// Writes the trailer of a record of length bytes behind a header of
// header_bytes at out: check_trailer's inverse; gives back its width.
inline int encode_kova_trailer(std::int32_t length, int header_bytes,
                               unsigned char* out) {
  std::int32_t s = header_bytes - 1 + length;
  int w = trailer_width(s);
  auto word = static_cast<std::uint32_t>(s + 1) << 2 |
              static_cast<std::uint32_t>(w - 1);
  for (int i = 0; i < w; ++i) {
    out[i] = static_cast<unsigned char>(word >> (8 * (w - 1 - i)));
  }
  return w;
}

}  // namespace tessarin
