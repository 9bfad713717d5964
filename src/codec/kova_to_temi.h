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
  // A short record takes at most kShortSource source bytes, its reads reach
  // at most kShortReach bytes past its start, and its TEMI record's stores
  // (the two lengths and the copy) kShortTarget bytes past the target
  // position.
  constexpr auto kShortSource = static_cast<std::ptrdiff_t>(kShortRecordSize);
  constexpr auto kShortReach = static_cast<std::ptrdiff_t>(kShortRecordReach);
  constexpr auto kShortTarget =
      static_cast<std::ptrdiff_t>(temi_record_size(kShortCopyBytes));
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
        ShortFrame frame = short_frame(from[0]);
        if (!short_record_is_short(from, frame)) break;
        to = encode_short_temi_record(to, from + frame.data_offset(),
                                      frame.length);
        const unsigned char* trailer = from + frame.trailer_offset();
        from = trailer + frame.width;
        if (!short_trailer_sound(trailer, frame)) return {from, to, true};
      }
      if (to > to_limit) continue;
    }
    // One record of any length, every bound checked; or the end of the run.
    if (readable_end - from < kWord) return {from, to, false};
    KovaFrame frame = kova_frame_word(from);
    auto data = static_cast<std::size_t>(frame.length);
    std::size_t size = frame.size();
    const unsigned char* trailer = from + frame.trailer_offset();
    if (static_cast<std::size_t>(end - from) < size ||
        readable_end - trailer < kWord ||
        static_cast<std::size_t>(room_end - to) < temi_record_size(data)) {
      return {from, to, false};
    }
    to = encode_temi_record(to, from + frame.data_offset(), data);
    from += size;
    if (!check_trailer_word(trailer, frame.trailer_bytes, frame.s())) {
      return {from, to, true};
    }
  }
}

}  // namespace tessarin
