// The framed walker: records framed by a signed length before and after
// the data (TEMI and its relatives), fed in pieces of any size and handed
// to a sink as walk_types.h describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/record_layout.h"
#include "engine/walk_types.h"

namespace tessarin::engine {

// Records framed by a signed length before and after the data; kTemiFraming
// is the TEMI layout. With 4-byte lengths a record may come in subrecords
// (codec/record_layout.h), and is handed to the sink as the one record it
// is: its number counts whole records, its offset is its first part's.
// A fault inside such a record tells the part it lies in.
template <class Sink>
class FramedWalker final : public WalkerBase {
 public:
  FramedWalker(Sink& sink, LengthFraming framing)
      : sink_(sink), framing_(framing) {}

  // As KovaWalker::feed and finish.
  std::size_t feed(const unsigned char* bytes, std::size_t count);
  void finish();

  bool sound() const { return fault_.kind == FaultKind::none; }
  LengthFraming framing() const { return framing_; }

  // As KovaWalker::data_left and skip_data: the data left of the part in
  // hand.
  std::int64_t data_left() const { return in_data_ ? data_left_ : 0; }
  void skip_data(std::int64_t count) {
    data_left_ -= count;
    offset_ += count;
    if (data_left_ == 0) in_data_ = false;
  }
  // Passes over the next count bytes, from a walk that stands between
  // records, without being fed them: they hold the sound whole records
  // run tallies, as a caller that has checked each of them found (the
  // compare, record by record against the other file's).
  void pass_checked(std::size_t count, const Tally& run) {
    offset_ += static_cast<std::int64_t>(count);
    tally_.add_run(run.records, run.data_bytes, run.shortest, run.longest);
  }

 private:
  std::size_t take_whole_records(const unsigned char* bytes, std::size_t count);
  // A leading or trailing length is complete, its value decoded. True
  // when feed() must return.
  bool leading(std::int64_t value);
  bool trailing(std::int64_t value);
  // The first part of a record begins; a further part of it begins.
  bool first_part(std::int64_t value);
  bool next_part(std::int64_t value);
  // The part length a leading length of value gives, or -1 when it gives
  // none: a negative value beyond a part's limit, or any negative value
  // where there are no subrecords (the fault is then noted).
  std::int64_t part_length(std::int64_t value);
  // Notes, for a fault inside a record in subrecords, the part it lies in.
  void note_part() {
    if (in_record_ && (current_.continued || current_.subrecords > 1)) {
      fault_.subrecord = current_.subrecords;
      fault_.subrecord_offset = current_.subrecord_offset;
    }
  }
  // Between the parts of a record: the next part's leading length is due.
  bool between_parts() const { return in_record_ && !trailing_; }

  Sink& sink_;
  LengthFraming framing_;
  bool in_data_ = false;
  bool trailing_ = false;  // collecting the trailing length
  unsigned char marker_[8] = {};
  int marker_have_ = 0;
  std::int64_t data_left_ = 0;
  std::int64_t part_length_ = 0;    // the data bytes of the part in hand
  std::int64_t marker_offset_ = 0;  // where the length collected begins
  bool in_record_ = false;          // a record has begun and not yet ended
};

// As KovaWalker::take_whole_records, for a walk that stands at the start
// of a leading length. A record in subrecords ends the run.
template <class Sink>
std::size_t FramedWalker<Sink>::take_whole_records(const unsigned char* bytes,
                                                   std::size_t count) {
  std::size_t done = 0;
  const auto width = static_cast<std::size_t>(framing_.bytes);
  while (count - done >= 2 * width) {
    const unsigned char* lead = bytes + done;
    std::int64_t length = decode_framed_length(lead, framing_);
    if (length < 0 ||
        static_cast<std::uint64_t>(length) > count - done - 2 * width) {
      break;
    }
    auto size = static_cast<std::size_t>(length) + 2 * width;
    if (decode_framed_length(lead + size - width, framing_) != length) break;
    std::int64_t at = offset_ + static_cast<std::int64_t>(done);
    RecordInfo info{tally_.records + 1,
                    at,
                    framing_.bytes,
                    length,
                    framing_.bytes,
                    1,
                    at,
                    false};
    tally_.add(length);
    done += size;
    if (leave(sink_.record(info, lead + width))) break;
  }
  offset_ += static_cast<std::int64_t>(done);
  return done;
}

template <class Sink>
std::int64_t FramedWalker<Sink>::part_length(std::int64_t value) {
  if (value >= 0) return value;
  if (has_subrecords(framing_) && -value <= kMaxSubrecordLength) return -value;
  stop(FaultKind::negative_length, marker_offset_);
  fault_.expected = has_subrecords(framing_) ? -kMaxSubrecordLength : 0;
  fault_.found = value;
  return -1;
}

template <class Sink>
bool FramedWalker<Sink>::first_part(std::int64_t value) {
  std::int64_t length = part_length(value);
  if (length < 0) return false;
  current_ = RecordInfo{tally_.records + 1, record_offset_,
                        framing_.bytes,     length,
                        framing_.bytes,     1,
                        record_offset_,     value < 0};
  in_record_ = true;
  part_length_ = data_left_ = length;
  in_data_ = length > 0;
  trailing_ = true;
  bool out = leave(sink_.begin(current_));
  if (skipped_) skip_data(take_skip(data_left_));
  return out;
}

template <class Sink>
bool FramedWalker<Sink>::next_part(std::int64_t value) {
  ++current_.subrecords;
  current_.subrecord_offset = marker_offset_;
  std::int64_t length = part_length(value);
  if (length < 0) {
    note_part();
    return false;
  }
  current_.continued = value < 0;
  current_.length += length;
  part_length_ = data_left_ = length;
  in_data_ = length > 0;
  trailing_ = true;
  if constexpr (TakesParts<Sink>) {
    bool out = leave(sink_.part(current_));
    if (skipped_) skip_data(take_skip(data_left_));
    return out;
  }
  return false;
}

template <class Sink>
bool FramedWalker<Sink>::leading(std::int64_t value) {
  return in_record_ ? next_part(value) : first_part(value);
}

template <class Sink>
bool FramedWalker<Sink>::trailing(std::int64_t value) {
  // A part that continues another has its trailing length negated.
  std::int64_t expected =
      current_.subrecords > 1 ? -part_length_ : part_length_;
  if (value != expected) {
    stop(FaultKind::trailing_length, marker_offset_);
    fault_.expected = expected;
    fault_.found = value;
    note_part();
    return false;
  }
  trailing_ = false;
  if (current_.continued) return false;  // the next part's length is due
  in_record_ = false;
  tally_.add(current_.length);
  return leave(sink_.end(current_));
}

template <class Sink>
std::size_t FramedWalker<Sink>::feed(const unsigned char* bytes,
                                     std::size_t count) {
  const std::size_t total = count;
  arrive();
  while (count > 0 && !stopped()) {
    if constexpr (TakesWholeRecords<Sink>) {
      if (!in_record_ && marker_have_ == 0) {
        std::size_t whole = take_whole_records(bytes, count);
        bytes += whole;
        count -= whole;
        if (count == 0 || leaving_) break;
      }
    }
    std::size_t used;
    bool out = false;
    if (in_data_) {
      used = detail::take(data_left_, count);
      data_left_ -= static_cast<std::int64_t>(used);
      if (data_left_ == 0) in_data_ = false;
      offset_ += static_cast<std::int64_t>(used);
      out = leave(sink_.data(bytes, used));
      if (skipped_) skip_data(take_skip(data_left_));
    } else {
      if (marker_have_ == 0) {
        marker_offset_ = offset_;
        if (!in_record_) record_offset_ = offset_;
      }
      used = detail::take(framing_.bytes - marker_have_, count);
      std::memcpy(marker_ + marker_have_, bytes, used);
      marker_have_ += static_cast<int>(used);
      offset_ += static_cast<std::int64_t>(used);
      if (marker_have_ == framing_.bytes) {
        marker_have_ = 0;
        std::int64_t value = decode_framed_length(marker_, framing_);
        out = trailing_ ? trailing(value) : leading(value);
      }
    }
    bytes += used;
    count -= used;
    if (out) break;
  }
  return total - count;
}

template <class Sink>
void FramedWalker<Sink>::finish() {
  if (stopped()) return;
  if (in_data_) {
    end_inside(Part::data, data_left_);
  } else if (trailing_) {
    end_inside(Part::trailing_length, framing_.bytes - marker_have_);
  } else if (marker_have_ > 0 || between_parts()) {
    if (between_parts()) {
      // The file ends where the next part should begin, or inside its
      // leading length.
      ++current_.subrecords;
      current_.subrecord_offset = marker_have_ > 0 ? marker_offset_ : offset_;
    }
    end_inside(Part::leading_length, framing_.bytes - marker_have_);
  } else {
    return;
  }
  note_part();
}

}  // namespace tessarin::engine
