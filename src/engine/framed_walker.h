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
// is the TEMI layout.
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

  // As KovaWalker::data_left and skip_data.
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

  Sink& sink_;
  LengthFraming framing_;
  bool in_data_ = false;
  bool trailing_ = false;  // collecting the trailing length
  unsigned char marker_[8] = {};
  int marker_have_ = 0;
  std::int64_t data_left_ = 0;
};

// As KovaWalker::take_whole_records, for a walk that stands at the start
// of a leading length.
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
    RecordInfo info{tally_.records + 1,
                    offset_ + static_cast<std::int64_t>(done), framing_.bytes,
                    length, framing_.bytes};
    tally_.add(length);
    done += size;
    if (leave(sink_.record(info, lead + width))) break;
  }
  offset_ += static_cast<std::int64_t>(done);
  return done;
}

template <class Sink>
std::size_t FramedWalker<Sink>::feed(const unsigned char* bytes,
                                     std::size_t count) {
  const std::size_t total = count;
  arrive();
  while (count > 0 && !stopped()) {
    if constexpr (TakesWholeRecords<Sink>) {
      if (!in_data_ && !trailing_ && marker_have_ == 0) {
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
      if (!trailing_ && marker_have_ == 0) record_offset_ = offset_;
      used = detail::take(framing_.bytes - marker_have_, count);
      std::memcpy(marker_ + marker_have_, bytes, used);
      marker_have_ += static_cast<int>(used);
      offset_ += static_cast<std::int64_t>(used);
      if (marker_have_ == framing_.bytes) {
        marker_have_ = 0;
        std::int64_t value = decode_framed_length(marker_, framing_);
        if (!trailing_) {
          if (value < 0) {
            stop(FaultKind::negative_length, record_offset_);
            fault_.found = value;
          } else {
            current_ = RecordInfo{tally_.records + 1, record_offset_,
                                  framing_.bytes, value, framing_.bytes};
            data_left_ = value;
            in_data_ = value > 0;
            trailing_ = true;
            out = leave(sink_.begin(current_));
            if (skipped_) skip_data(take_skip(data_left_));
          }
        } else if (value != current_.length) {
          stop(FaultKind::trailing_length, offset_ - framing_.bytes);
          fault_.expected = current_.length;
          fault_.found = value;
        } else {
          trailing_ = false;
          tally_.add(current_.length);
          out = leave(sink_.end(current_));
        }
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
  } else if (marker_have_ > 0) {
    end_inside(Part::leading_length, framing_.bytes - marker_have_);
  }
}

}  // namespace tessarin::engine
