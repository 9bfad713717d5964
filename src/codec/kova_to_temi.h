// Converting KOVA records that lie whole in memory into TEMI records, as
// fast as the bytes allow: the fast path of the converter, for every
// record the blocks it holds can serve.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/record_layout.h"

namespace tessarin {

// A short record is one whose length its first header byte holds whole:
// 0 to 63 data bytes, any further header bytes zero. Its data move as one
// copy of kShortCopyBytes where both spans have room for it.
inline constexpr std::size_t kShortRecordBytes = 63;
inline constexpr std::size_t kShortCopyBytes = 64;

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

struct SpanConversion {
  const unsigned char* from;  // the first source byte not converted
  unsigned char* to;          // past the last target byte of a record
  bool trailer_mismatch;      // the last record converted did not verify
};

// Converts the KOVA records from `from` on, each while it lies whole in
// [from, end) and its TEMI record fits in [to, room_end), and stops after
// a record whose trailer does not verify (that record is converted whole,
// as a converter that checks the trailer after writing the record would
// leave it). Reads stay within [from, readable_end), readable_end >= end
// (the bytes past end are read only to be ignored); stores stay within
// [to, room_end), and bytes past the returned `to` may have been stored
// there too, holding nothing. Headers and trailers are taken a word at a
// time, and the framing's widths decide no branch.
inline SpanConversion convert_whole_records(const unsigned char* from,
                                            const unsigned char* end,
                                            const unsigned char* readable_end,
                                            unsigned char* to,
                                            unsigned char* room_end) {
  constexpr std::ptrdiff_t kWord = 4;
  // A short record has s = n + length <= 66 and so a 1- or 2-byte trailer:
  // it takes at most kShortSource source bytes; its reads (the header word,
  // the copy from its data on, the trailer word) reach at most kShortReach
  // bytes past its start, and its TEMI record's stores (the two lengths and
  // the copy) kShortTarget bytes past the target position.
  constexpr std::ptrdiff_t kShortSource =
      kMaxHeaderBytes + kShortRecordBytes + 2;
  constexpr std::ptrdiff_t kShortReach =
      kMaxHeaderBytes + kShortCopyBytes + kWord;
  constexpr std::ptrdiff_t kShortTarget =
      2 * kTemiLengthBytes + kShortCopyBytes;
  static_assert(kShortCopyBytes >= kShortRecordBytes);
  static_assert(2 * kTemiLengthBytes >= kMaxHeaderBytes + 2);
  for (;;) {
    // Short records while both spans are sure to hold one more, whatever
    // its length. A short record's TEMI record is never shorter than its
    // KOVA record (8 bytes of framing in place of at most 6), so the target
    // position moves at least as far as the source position: holding the
    // target within the smaller of the two spans' margins holds both within
    // theirs, with one comparison per record. Each record's start depends
    // on the one before, so the next position comes from the first header
    // byte alone, in few steps, and all else hangs off that chain: the
    // check that the further header bytes are zero (else the record is not
    // short), the copy, the stores, the trailer check.
    std::ptrdiff_t margin =
        std::min({end - from - kShortSource, readable_end - from - kShortReach,
                  room_end - to - kShortTarget});
    if (margin >= 0) {
      const unsigned char* to_limit = to + margin;
      while (to <= to_limit) {
        std::size_t first = from[0];
        std::size_t further = first & 3;
        std::size_t length = first >> 2;
        if ((decode_le32(from) & kFurtherHeaderBytes[further]) != 0) break;
        // v = s + 1, the trailer's value, is also the trailer's offset; for
        // s <= 126 the trailer's width is 1 + v / 64.
        std::size_t value = length + further + 1;
        std::size_t width = (value + 64) >> 6;
        const unsigned char* trailer = from + value;
        auto framing = static_cast<std::int32_t>(length);
        encode_temi_length(framing, to);
        std::memcpy(to + kTemiLengthBytes, from + 1 + further, kShortCopyBytes);
        encode_temi_length(framing, to + kTemiLengthBytes + length);
        to += length + 2 * kTemiLengthBytes;
        from = trailer + width;
        const ShortTrailer& expected = kShortTrailers.by_value[value];
        if (((decode_le32(trailer) ^ expected.bytes) & expected.mask) != 0) {
          return {from, to, true};
        }
      }
      if (to > to_limit) continue;
    }
    // One record of any length, every bound checked; or the end of the run.
    if (readable_end - from < kWord) return {from, to, false};
    KovaFrame frame = kova_frame_word(from);
    auto data = static_cast<std::size_t>(frame.length);
    std::size_t size = frame.size();
    const unsigned char* trailer = from + frame.trailer_offset();
    std::size_t target = data + 2 * kTemiLengthBytes;
    if (static_cast<std::size_t>(end - from) < size ||
        readable_end - trailer < kWord ||
        static_cast<std::size_t>(room_end - to) < target) {
      return {from, to, false};
    }
    encode_temi_length(frame.length, to);
    std::memcpy(to + kTemiLengthBytes, from + frame.data_offset(), data);
    encode_temi_length(frame.length, to + kTemiLengthBytes + data);
    from += size;
    to += target;
    if (!check_trailer_word(trailer, frame.trailer_bytes, frame.s())) {
      return {from, to, true};
    }
  }
}

}  // namespace tessarin
