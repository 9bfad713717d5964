// Converting KOVA records that lie whole in memory into TEMI records, as
// fast as the bytes allow: the fast path of the converter, for every
// record the blocks it holds can serve.
#pragma once

#include <cstddef>
#include <cstring>

#include "codec/record_layout.h"

namespace tessarin {

// Records of at most this many data bytes move as one copy of this fixed
// size where both spans have room for it.
inline constexpr std::size_t kSmallRecordBytes = 64;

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
  // Room for the largest small record on either side, with its word-wide
  // reads and its fixed-size copy: a 4-byte header, the copy, and a word
  // at a 4-byte trailer; the two lengths and the copy.
  constexpr std::ptrdiff_t kSmallRoom = kMaxHeaderBytes + kSmallRecordBytes + kWord;
  static_assert(kSmallRoom >= 2 * kTemiLengthBytes + kSmallRecordBytes);
  for (;;) {
    // Small records while both sides have room for any of them: the
    // positions stay in registers, and the only checks are whether the
    // record is small and lies within the file.
    if (readable_end - from >= kSmallRoom && room_end - to >= kSmallRoom) {
      const unsigned char* from_limit = readable_end - kSmallRoom;
      const unsigned char* to_limit = room_end - kSmallRoom;
      while (from <= from_limit && to <= to_limit) {
        KovaFrame frame = kova_frame_word(from);
        if (static_cast<std::uint32_t>(frame.length) > kSmallRecordBytes) break;
        std::size_t size = frame.size();
        if (static_cast<std::size_t>(end - from) < size) {
          return {from, to, false};
        }
        auto data = static_cast<std::size_t>(frame.length);
        const unsigned char* trailer = from + frame.trailer_offset();
        encode_temi_length(frame.length, to);
        std::memcpy(to + kTemiLengthBytes, from + frame.data_offset(),
                    kSmallRecordBytes);
        encode_temi_length(frame.length, to + kTemiLengthBytes + data);
        from += size;
        to += data + 2 * kTemiLengthBytes;
        if (!check_trailer_word(trailer, frame.trailer_bytes, frame.s())) {
          return {from, to, true};
        }
      }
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
