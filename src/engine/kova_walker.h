// The KOVA walker: the records of a file in the KOVA layout, fed in pieces
// of any size and handed to a sink as walk_types.h describes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/record_layout.h"
#include "engine/walk_types.h"

namespace tessarin::engine {

// The KOVA layout. A first byte other than the lead byte is noted as
// lead_fault(), and the walk goes on over the bytes after it as if it were
// the lead byte, so that what follows can still be described; such a walk
// is never sound(). A caller that wants no records of such a file looks at
// lead_ok() after the first byte.
template <class Sink>
class KovaWalker final : public WalkerBase {
 public:
  explicit KovaWalker(Sink& sink) : sink_(sink) {}

  // Takes bytes[0, count) as the next bytes of the file; gives back how
  // many it took: count, unless the sink paused or the walk stopped.
  std::size_t feed(const unsigned char* bytes, std::size_t count);
  // The file ends after the bytes fed so far. The end of the file right
  // after a trailer (or the lead byte) is the end of the records.
  void finish();

  // False once a first byte other than the lead byte has been fed, or when
  // the file ended before its first byte.
  bool lead_ok() const { return lead_ok_; }
  // The first byte was the lead byte and the walk found no fault.
  bool sound() const { return lead_ok_ && fault_.kind == FaultKind::none; }
  // The lead byte's fault, when lead_ok() is false.
  const Fault& lead_fault() const { return lead_fault_; }

  // The data bytes of the record in hand still to come; 0 unless the walk
  // stands inside a record's data.
  std::int64_t data_left() const {
    return phase_ == Phase::data ? data_left_ : 0;
  }
  // Passes over the next count data bytes of the record in hand, 0 <=
  // count <= data_left(), without being fed them: the sink is not given
  // them. For a reader that reads long data itself, or skips it; a sink
  // asks the same by Flow::skip.
  void skip_data(std::int64_t count) {
    data_left_ -= count;
    offset_ += count;
    if (data_left_ == 0 && phase_ == Phase::data) phase_ = Phase::trailer;
  }

 private:
  enum class Phase { lead, header_first, header_rest, data, trailer };
  std::size_t take_whole_records(const unsigned char* bytes, std::size_t count);
  std::size_t take_run(const unsigned char* bytes, std::size_t count);
  bool start_data();
  bool check_record();

  Sink& sink_;
  Phase phase_ = Phase::lead;
  bool lead_ok_ = true;
  Fault lead_fault_;
  unsigned char header_[kMaxHeaderBytes] = {};
  int header_have_ = 0;
  int further_ = 0;
  std::int64_t data_left_ = 0;
  unsigned char trailer_[kMaxTrailerBytes] = {};
  int trailer_have_ = 0;
};

// Takes the sound records that lie whole in bytes[0, count), for a walk
// that stands at the start of a header; gives back the bytes taken. A
// record that does not verify is left to the byte-wise walk, which finds
// the same fault.
template <class Sink>
std::size_t KovaWalker<Sink>::take_whole_records(const unsigned char* bytes,
                                                 std::size_t count) {
  std::size_t done = 0;
  while (count - done >= kMaxHeaderBytes) {
    if constexpr (TakesRecordRuns<Sink>) {
      done += take_run(bytes + done, count - done);
      if (leaving_ || count - done < kMaxHeaderBytes) break;
      // The next record does not fit the sink's room, or is not whole or
      // not sound: record() or the byte-wise walk takes it.
    }
    const unsigned char* header = bytes + done;
    KovaFrame frame = kova_frame_word(header);
    std::size_t size = frame.size();
    if (size > count - done) break;
    const unsigned char* trailer = header + frame.trailer_offset();
    bool sound =
        count - done - frame.trailer_offset() >= kMaxTrailerBytes
            ? check_trailer_word(trailer, frame.trailer_bytes, frame.s())
            : check_trailer(trailer, frame.trailer_bytes, frame.s());
    if (!sound) break;
    RecordInfo info{tally_.records + 1,
                    offset_ + static_cast<std::int64_t>(done),
                    1 + frame.further, frame.length, frame.trailer_bytes};
    tally_.add(frame.length);
    done += size;
    if (leave(sink_.record(info, header + frame.data_offset()))) break;
  }
  offset_ += static_cast<std::int64_t>(done);
  return done;
}

// Hands the sink the run of sound whole records from bytes[0] on that it
// takes, in one loop with the positions and the tally in registers; gives
// back the bytes taken (offset_ is the caller's to move).
template <class Sink>
std::size_t KovaWalker<Sink>::take_run(const unsigned char* bytes,
                                       std::size_t count) {
  typename Sink::Run run = sink_.run_begin();
  const unsigned char* from = bytes;
  const unsigned char* const end = bytes + count;
  std::int64_t records = 0;
  std::int64_t data_bytes = 0;
  std::int32_t least = INT32_MAX;
  std::int32_t most = 0;
  auto tally = [&](std::int32_t n) {
    ++records;
    data_bytes += n;
    least = std::min(least, n);
    most = std::max(most, n);
  };
  // A record is taken while a word can be read at its trailer, which
  // then lies whole in the bytes too; the last few bytes go by record().
  while (end - from >= kMaxHeaderBytes) {
    // Short records, while the bytes hold any of them.
    bool taken = true;
    while (static_cast<std::size_t>(end - from) >= kShortRecordReach) {
      ShortFrame frame = short_frame(from[0]);
      if (!short_record_is_short(from, frame) ||
          !short_trailer_sound(from + frame.trailer_offset(), frame)) {
        break;
      }
      auto n = static_cast<std::int32_t>(frame.length);
      taken = sink_.run_take(run, from + frame.data_offset(), n);
      if (!taken) break;
      from += frame.size();
      tally(n);
    }
    if (!taken || end - from < kMaxHeaderBytes) break;
    KovaFrame frame = kova_frame_word(from);
    if (frame.trailer_offset() + kMaxTrailerBytes >
            static_cast<std::size_t>(end - from) ||
        !check_trailer_word(from + frame.trailer_offset(), frame.trailer_bytes,
                            frame.s()) ||
        !sink_.run_take(run, from + frame.data_offset(), frame.length)) {
      break;
    }
    from += frame.size();
    tally(frame.length);
  }
  if (records == 0) return 0;
  tally_.add_run(records, data_bytes, least, most);
  leave(sink_.run_end(run));
  return static_cast<std::size_t>(from - bytes);
}

template <class Sink>
std::size_t KovaWalker<Sink>::feed(const unsigned char* bytes,
                                   std::size_t count) {
  const std::size_t total = count;
  arrive();
  while (count > 0 && !stopped()) {
    if constexpr (TakesWholeRecords<Sink>) {
      if (phase_ == Phase::header_first) {
        std::size_t whole = take_whole_records(bytes, count);
        bytes += whole;
        count -= whole;
        if (count == 0 || leaving_) break;
      }
    }
    std::size_t used = 1;
    bool out = false;
    switch (phase_) {
      case Phase::lead:
        if (bytes[0] != kKovaLeadByte) {
          lead_ok_ = false;
          lead_fault_.kind = FaultKind::lead_byte;
          lead_fault_.expected = kKovaLeadByte;
          lead_fault_.found = bytes[0];
        }
        phase_ = Phase::header_first;
        break;
      case Phase::header_first:
        record_offset_ = offset_;
        header_[0] = bytes[0];
        header_have_ = 1;
        further_ = further_header_bytes(bytes[0]);
        if (further_ == 0) {
          out = start_data();
        } else {
          phase_ = Phase::header_rest;
        }
        break;
      case Phase::header_rest:
        used = detail::take(1 + further_ - header_have_, count);
        std::memcpy(header_ + header_have_, bytes, used);
        header_have_ += static_cast<int>(used);
        if (header_have_ == 1 + further_) out = start_data();
        break;
      case Phase::data:
        used = detail::take(data_left_, count);
        data_left_ -= static_cast<std::int64_t>(used);
        if (data_left_ == 0) phase_ = Phase::trailer;
        out = leave(sink_.data(bytes, used));
        if (skipped_) skip_data(take_skip(data_left_));
        break;
      case Phase::trailer:
        used = detail::take(current_.trailer_bytes - trailer_have_, count);
        std::memcpy(trailer_ + trailer_have_, bytes, used);
        trailer_have_ += static_cast<int>(used);
        break;
    }
    offset_ += static_cast<std::int64_t>(used);
    bytes += used;
    count -= used;
    if (phase_ == Phase::trailer && trailer_have_ == current_.trailer_bytes) {
      out = check_record() || out;
    }
    if (out) break;
  }
  return total - count;
}

// The header is complete. True when feed() must return.
template <class Sink>
bool KovaWalker<Sink>::start_data() {
  std::int32_t length = header_length(header_);
  current_ = RecordInfo{tally_.records + 1, record_offset_, 1 + further_,
                        length, trailer_width(further_ + length)};
  data_left_ = length;
  trailer_have_ = 0;
  phase_ = data_left_ > 0 ? Phase::data : Phase::trailer;
  bool out = leave(sink_.begin(current_));
  if (skipped_) skip_data(take_skip(data_left_));
  return out;
}

// Called with offset_ just past the trailer. True when feed() must return.
template <class Sink>
bool KovaWalker<Sink>::check_record() {
  int width = current_.trailer_bytes;
  auto s = static_cast<std::int32_t>(further_ + current_.length);
  if (!check_trailer(trailer_, width, s)) {
    TrailerFields fields = decode_trailer(trailer_, width);
    if (fields.width_code != width - 1) {
      stop(FaultKind::width_code, offset_ - 1);
      fault_.expected = width - 1;
      fault_.found = fields.width_code;
    } else {
      stop(FaultKind::trailer_value, offset_ - width);
      fault_.expected = static_cast<std::int64_t>(s) + 1;
      fault_.found = fields.value;
    }
    return true;
  }
  tally_.add(current_.length);
  phase_ = Phase::header_first;
  return leave(sink_.end(current_));
}

template <class Sink>
void KovaWalker<Sink>::finish() {
  if (stopped()) return;
  switch (phase_) {
    case Phase::lead:
      record_offset_ = 0;
      end_inside(Part::lead_byte, 1);
      fault_.record = 0;
      lead_ok_ = false;
      lead_fault_ = fault_;
      break;
    case Phase::header_first:
      break;  // the end of the records
    case Phase::header_rest:
      end_inside(Part::header, 1 + further_ - header_have_);
      break;
    case Phase::data:
      end_inside(Part::data, data_left_);
      break;
    case Phase::trailer:
      end_inside(Part::trailer, current_.trailer_bytes - trailer_have_);
      break;
  }
}

}  // namespace tessarin::engine
