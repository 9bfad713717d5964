// The streaming record engine: walks the records of a file, in the KOVA
// layout or framed by lengths (TEMI and its relatives), as the file's
// bytes stream past, and hands each record to a sink.
//
// Feeding. A walker is fed the file's bytes in order, in pieces of any size
// (one byte, a block, a whole mapped file), by feed(), and told by finish()
// that the file ends. Between calls it keeps only the few bytes of a header,
// trailer or length it is collecting, so its memory does not grow with the
// file or the record. It does no I/O: piece_reader.h reads a descriptor
// through the platform into it.
//
// The sink. A sink decides what becomes of each record's data: it may copy
// it (a converter), hash it (a verifier), compare it, or ignore it (a
// checker). It is a template parameter, so its calls are direct and can be
// inlined. The walker calls, for each record, either
//   record(info, data)   once, when the whole record (framing and data)
//                        lies in one piece and has proved sound; data
//                        points at its info.length bytes inside the piece;
//                        only for sinks that define it; or
//   begin(info)          once its length is known (header or leading
//                        length read), then
//   data(bytes, count)   for each piece of its data (count > 0; none for
//                        a record of length 0), then
//   end(info)            once it has proved sound (trailer or trailing
//                        length checked).
// A sink that defines record() may also take runs of whole records with
// no call per record that could pause or stop (a converter whose output
// buffer has room for them), defining
//   run_space()              {at, room}: where the next records go and
//                            how many bytes they may take, each one its
//                            length + Sink::kRunRecordBytes;
//   run_record(at, data, n)  one sound whole record of n data bytes
//                            written at at, within that room; gives back
//                            where the next one goes; then
//   run_end(at)              once after a run of at least one record,
//                            with where the next would have gone.
// Records that do not fit the room go by record() as before.
// A fault may come after begin() or any data(): then end() is never called
// for that record, and nothing is called after it. A sink that defines
// record() sees every sound record exactly once, by record() or by
// begin()/end(); without record() every record goes by begin/data/end.
// The info given to begin() and to end() is the same.
//
// Flow. Every sink call returns a Flow. go: walk on. pause: feed() returns
// right after this call, giving back the bytes taken up to and including
// the event (the caller feeds the rest again later, so two files can be
// walked in step). stop: the walk halts at once and takes nothing more;
// halted() is true then, and it is no fault of the file.
//
// Faults. The walk stops at the first fault of the file and gives it as a
// value (Fault): which record, where it begins, where the fault was found,
// what was expected and found, or, when the file ends inside a record, the
// part it ends in and the bytes missing; and sound_end, the length of the
// sound prefix (the bytes before the faulty record).
//
// Offsets count bytes from the start of the walk, the first byte fed being
// 0 (the start of the file, for a file read from its start).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/record_layout.h"

namespace tessarin::engine {

enum class FaultKind {
  none,
  file_ends,        // the file ends inside a part of a record
  lead_byte,        // the first byte is not the KOVA lead byte
  width_code,       // a KOVA trailer's last byte carries the wrong code
  trailer_value,    // a KOVA trailer holds the wrong value
  negative_length,  // a leading length with its sign bit set
  trailing_length,  // a trailing length that differs from the leading one
};

// The part of a record (or of the file) a walk was inside when the file
// ended.
enum class Part {
  lead_byte,
  header,
  data,
  trailer,
  leading_length,
  trailing_length
};

struct Fault {
  FaultKind kind = FaultKind::none;
  std::int64_t record = 0;         // 1-based; 0 for the lead byte
  std::int64_t record_offset = 0;  // where that record begins
  std::int64_t offset = 0;         // where the fault was found
  std::int64_t expected = 0;       // width_code, trailer_value,
  std::int64_t found = 0;          //   trailing_length; found also for
                                   //   negative_length and lead_byte
  Part part = Part::data;          // file_ends: the part the file ends inside
  std::int64_t missing = 0;        // file_ends: the bytes of that part missing
  // The bytes [0, sound_end) hold the lead byte (KOVA) and every sound
  // record before the fault: cut there, the file is sound.
  std::int64_t sound_end = 0;
};

// The sound records walked so far.
struct Tally {
  std::int64_t records = 0;
  std::int64_t data_bytes = 0;
  std::int64_t shortest = 0;  // meaningful once records > 0
  std::int64_t longest = 0;
  void add(std::int64_t length) {
    if (records == 0 || length < shortest) shortest = length;
    if (records == 0 || length > longest) longest = length;
    ++records;
    data_bytes += length;
  }
  // count records of data bytes in all, lengths from least to most.
  void add_run(std::int64_t count, std::int64_t data, std::int64_t least,
               std::int64_t most) {
    if (records == 0 || least < shortest) shortest = least;
    if (records == 0 || most > longest) longest = most;
    records += count;
    data_bytes += data;
  }
};

// One record as its sink sees it. A framed record's header and trailer are
// its two lengths.
struct RecordInfo {
  std::int64_t number = 0;  // 1-based
  std::int64_t offset = 0;  // where its header or leading length begins
  int header_bytes = 0;
  std::int64_t length = 0;  // its data bytes
  int trailer_bytes = 0;
};

enum class Flow { go, pause, stop };

// A sink that takes nothing: for a walk that only checks and counts.
struct NullSink {
  Flow record(const RecordInfo&, const unsigned char*) { return Flow::go; }
  Flow begin(const RecordInfo&) { return Flow::go; }
  Flow data(const unsigned char*, std::size_t) { return Flow::go; }
  Flow end(const RecordInfo&) { return Flow::go; }
};

template <class Sink>
concept TakesWholeRecords = requires(Sink& sink, const RecordInfo& info,
                                     const unsigned char* data) {
  { sink.record(info, data) } -> std::same_as<Flow>;
};

// Where a run of whole records goes.
struct RunSpace {
  unsigned char* at = nullptr;
  std::size_t room = 0;
};

template <class Sink>
concept TakesRecordRuns = TakesWholeRecords<Sink> &&
    requires(Sink& sink, unsigned char* at, const unsigned char* data) {
  { Sink::kRunRecordBytes } -> std::convertible_to<std::size_t>;
  { sink.run_space() } -> std::same_as<RunSpace>;
  {
    sink.run_record(at, data, std::int32_t{0})
    } -> std::same_as<unsigned char*>;
  { sink.run_end(at) } -> std::same_as<Flow>;
};

// What every walker shares: the fault, the tally and the offsets.
class WalkerBase {
 public:
  // The walk takes no more bytes: a fault was found or the sink stopped it.
  bool stopped() const { return fault_.kind != FaultKind::none || halted_; }
  // The sink stopped the walk.
  bool halted() const { return halted_; }
  // The first fault; kind none while there is none.
  const Fault& fault() const { return fault_; }
  const Tally& tally() const { return tally_; }
  // The offset of the next byte to be fed.
  std::int64_t offset() const { return offset_; }

 protected:
  void stop(FaultKind kind, std::int64_t offset) {
    fault_.kind = kind;
    fault_.record = tally_.records + 1;
    fault_.record_offset = record_offset_;
    fault_.offset = offset;
    fault_.sound_end = record_offset_;
  }
  void end_inside(Part part, std::int64_t missing) {
    stop(FaultKind::file_ends, offset_);
    fault_.part = part;
    fault_.missing = missing;
  }
  // Notes what a sink call asked; true when feed() must return now.
  bool leave(Flow flow) {
    if (flow == Flow::stop) halted_ = true;
    leaving_ = flow != Flow::go;
    return leaving_;
  }

  Fault fault_;
  Tally tally_;
  bool halted_ = false;
  bool leaving_ = false;            // the latest sink call paused or stopped
  std::int64_t offset_ = 0;         // offset of the next byte fed
  std::int64_t record_offset_ = 0;  // where the current record begins
  RecordInfo current_;              // the record in hand, once begun
};

namespace detail {
// How many of count bytes a walk needing need more bytes takes.
inline std::size_t take(std::int64_t need, std::size_t count) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(need, static_cast<std::int64_t>(count)));
}
}  // namespace detail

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
  // Passes over the next count data bytes of the record in hand, 0 <
  // count <= data_left(), without being fed them: the sink is not given
  // them. For a reader that reads long data itself, or skips it.
  void skip_data(std::int64_t count) {
    data_left_ -= count;
    offset_ += count;
    if (data_left_ == 0) phase_ = Phase::trailer;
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

// KOVA.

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

// Hands the sink the run of sound whole records from bytes[0] on that
// fits its room, in one loop with the positions and the tally in
// registers; gives back the bytes taken (offset_ is the caller's to move).
template <class Sink>
std::size_t KovaWalker<Sink>::take_run(const unsigned char* bytes,
                                       std::size_t count) {
  // A record of up to 63 bytes reads at most this far from its start (its
  // trailer word) and takes at most this much room.
  constexpr std::ptrdiff_t kShortReach = 1 + 3 + 63 + 4;
  constexpr std::size_t kShortRoom = 63 + Sink::kRunRecordBytes;
  // The further header bytes within the header's first word, by their
  // count.
  constexpr std::uint32_t kFurtherMask[4] = {0, 0xFF00, 0xFFFF00, 0xFFFFFF00};
  RunSpace space = sink_.run_space();
  unsigned char* at = space.at;
  std::size_t room = space.room;
  const unsigned char* from = bytes;
  const unsigned char* const end = bytes + count;
  std::int64_t records = 0;
  std::int64_t data_bytes = 0;
  std::int32_t least = INT32_MAX;
  std::int32_t most = 0;
  // A record is taken while a word can be read at its trailer, which
  // then lies whole in the bytes too; the last few bytes go by record().
  while (end - from >= kMaxHeaderBytes) {
    // Records of up to 63 bytes, while the bytes and the room hold any of
    // them: the further header bytes are zero, so the next position comes
    // from the first byte alone (a short chain from one record to the
    // next), and the trailer's width from s + 1 <= 67.
    while (end - from >= kShortReach && room >= kShortRoom) {
      std::uint32_t first = from[0];
      std::uint32_t further = first & 3;
      std::uint32_t length = first >> 2;
      if ((decode_le32(from) & kFurtherMask[further]) != 0) break;
      std::uint32_t value =
          length + further + 1;  // s + 1, and where the trailer lies
      std::uint32_t width = (value + 64) >> 6;
      std::uint32_t found = decode_be32(from + value) >> (32 - 8 * width);
      if (found != (value << 2 | (width - 1))) break;
      auto n = static_cast<std::int32_t>(length);
      at = sink_.run_record(at, from + 1 + further, n);
      room -= length + Sink::kRunRecordBytes;
      from += value + width;
      ++records;
      data_bytes += n;
      least = std::min(least, n);
      most = std::max(most, n);
    }
    if (end - from < kMaxHeaderBytes) break;
    KovaFrame frame = kova_frame_word(from);
    auto length = static_cast<std::size_t>(frame.length);
    if (frame.trailer_offset() + kMaxTrailerBytes >
            static_cast<std::size_t>(end - from) ||
        length + Sink::kRunRecordBytes > room) {
      break;
    }
    if (!check_trailer_word(from + frame.trailer_offset(), frame.trailer_bytes,
                            frame.s())) {
      break;
    }
    at = sink_.run_record(at, from + frame.data_offset(), frame.length);
    room -= length + Sink::kRunRecordBytes;
    from += frame.size();
    ++records;
    data_bytes += frame.length;
    least = std::min(least, frame.length);
    most = std::max(most, frame.length);
  }
  if (records == 0) return 0;
  tally_.add_run(records, data_bytes, least, most);
  leave(sink_.run_end(at));
  return static_cast<std::size_t>(from - bytes);
}

template <class Sink>
std::size_t KovaWalker<Sink>::feed(const unsigned char* bytes,
                                   std::size_t count) {
  const std::size_t total = count;
  leaving_ = false;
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
  return leave(sink_.begin(current_));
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

// Framed records.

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
  leaving_ = false;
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
