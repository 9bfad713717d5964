#include "engine/compare.h"

#include <algorithm>
#include <cstring>

#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
#include "engine/piece_reader.h"

namespace tessarin::engine {

namespace {

using Outcome = Comparison::Outcome;

// What a walk gave last: each sink call pauses the walk, so the two files
// move forward one event at a time. A record that lies whole in one piece
// comes as one event (whole), so that the usual case costs one comparison
// of lengths and one of data; and once a whole record has matched, the
// source's walk takes every further record that matches whole in the
// output's piece too without pausing at all, in runs (StepSink::Run).
struct Event {
  enum class Kind { whole, begin, data, end, finished, fault, error };
  Kind kind = Kind::finished;
  RecordInfo info{};
  // whole, data: the data, inside the reader's piece, and the offset of
  // bytes[0] in the file.
  const unsigned char* bytes = nullptr;
  std::size_t count = 0;
  std::int64_t offset = 0;
};

Event event_of(Event::Kind kind, const RecordInfo& info = {},
               const unsigned char* bytes = nullptr, std::size_t count = 0,
               std::int64_t offset = 0) {
  Event event;
  event.kind = kind;
  event.info = info;
  event.bytes = bytes;
  event.count = count;
  event.offset = offset;
  return event;
}

// The output's framing as the source's sink matches records against it:
// TEMI's as a constant, which the run ahead folds into its loop, or any
// other as given.
struct TemiLengths {
  static constexpr LengthFraming framing() { return kTemiFraming; }
};
struct GivenLengths {
  LengthFraming given = kTemiFraming;
  LengthFraming framing() const { return given; }
};

template <class Lengths>
struct StepSink {
  Event event{};
  bool have = false;
  std::int64_t data_offset = 0;
  // The source's sink, while its walk runs ahead over the records that lie
  // whole in the output's piece too: the output bytes not yet matched,
  // [pair_at, pair_end), and the tally of the records matched. A record
  // that matches the next one there is passed over with no pause; the
  // first that does not (or that the output's piece does not hold whole)
  // is an event as ever.
  const unsigned char* pair_at = nullptr;
  const unsigned char* pair_end = nullptr;
  Tally* matched = nullptr;
  Tally run;  // the records matched in this run ahead, for the output's walk
  Lengths lengths{};  // the output's framing

  // The output bytes a run ahead matches records against.
  struct Run {
    const unsigned char* at;
    const unsigned char* end;
  };

  // Takes the record of length data bytes at bytes when it matches the
  // next record at ahead.at, whole before ahead.end.
  bool take_match(Run& ahead, const unsigned char* bytes, std::int64_t length) {
    LengthFraming framing = lengths.framing();
    auto count = static_cast<std::size_t>(length);
    auto width = static_cast<std::size_t>(framing.bytes);
    std::size_t size = framed_record_size(framing, count);
    if (ahead.at == nullptr ||
        static_cast<std::size_t>(ahead.end - ahead.at) < size ||
        decode_framed_length(ahead.at, framing) != length ||
        std::memcmp(ahead.at + width, bytes, count) != 0 ||
        decode_framed_length(ahead.at + width + count, framing) != length) {
      return false;
    }
    ahead.at += size;
    matched->add(length);
    run.add(length);
    return true;
  }

  Run run_begin() const { return {pair_at, pair_end}; }
  bool run_take(Run& ahead, const unsigned char* bytes, std::int32_t length) {
    return take_match(ahead, bytes, length);
  }
  Flow run_end(const Run& ahead) {
    pair_at = ahead.at;
    return Flow::go;
  }

  Flow record(const RecordInfo& info, const unsigned char* bytes) {
    Run ahead = run_begin();
    if (take_match(ahead, bytes, info.length)) {
      pair_at = ahead.at;
      return Flow::go;
    }
    event = event_of(Event::Kind::whole, info, bytes,
                     static_cast<std::size_t>(info.length),
                     info.offset + info.header_bytes);
    have = true;
    return Flow::pause;
  }
  Flow begin(const RecordInfo& info) {
    event = event_of(Event::Kind::begin, info);
    data_offset = info.offset + info.header_bytes;
    have = true;
    return Flow::pause;
  }
  // A further part of an output record in subrecords: its data begin
  // after its leading length.
  Flow part(const RecordInfo& info) {
    data_offset = info.subrecord_offset + info.header_bytes;
    return Flow::go;
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    event = event_of(Event::Kind::data, {}, bytes, count, data_offset);
    data_offset += static_cast<std::int64_t>(count);
    have = true;
    return Flow::pause;
  }
  Flow end(const RecordInfo& info) {
    event = event_of(Event::Kind::end, info);
    have = true;
    return Flow::pause;
  }
};

// One file and its walk, fed by the engine's loop one event at a time.
// The bytes of a data event stay in the reader's buffer until every byte
// of the piece has been fed, which happens only when the next event is
// asked for.
template <template <class> class Walker, class Sink>
struct Stepper {
  PieceReader reader;
  PieceFeed feed{reader};
  Sink sink;
  Walker<Sink> walker;
  // The data and end events of a whole record taken apart by split().
  Event queue[2];
  int queued = 0;
  int taken = 0;

  template <class... Framing>
  Stepper(Platform& platform, CompareInput input, unsigned char* buffer,
          std::size_t size, Framing... framing)
      : reader(platform, input.fd, input.mode, buffer, size, 0,
               input.stream_read),
        walker(sink, framing...) {}

  // The file's first byte; -1 while none has been read.
  int first_byte() const {
    return feed.first_count() > 0 ? feed.first_bytes()[0] : -1;
  }

  // Turns a whole record in hand into its begin event, with its data and
  // end events next: the way a record that spans pieces comes.
  void split() {
    Event& event = sink.event;
    if (event.kind != Event::Kind::whole) return;
    queued = taken = 0;
    if (event.count > 0) {
      queue[queued++] = event_of(Event::Kind::data, {}, event.bytes,
                                 event.count, event.offset);
    }
    queue[queued++] = event_of(Event::Kind::end, event.info);
    event = event_of(Event::Kind::begin, event.info);
  }

  // Passes the walk over the next count bytes of the piece, which hold
  // only the sound whole records run tallies, each already checked and
  // compared.
  void pass(std::size_t count, const Tally& run) {
    walker.pass_checked(count, run);
    feed.pass(count);
  }

  Event& next() {
    if (taken < queued) {
      sink.event = queue[taken++];
      return sink.event;
    }
    sink.have = false;
    while (!sink.have) {
      if (walker.stopped()) {
        sink.event = event_of(Event::Kind::fault);
        break;
      }
      if (feed.rest_count() == 0 && !feed.read()) {
        if (reader.error() != 0) {
          sink.event = event_of(Event::Kind::error);
          break;
        }
        walker.finish();
        sink.event = event_of(walker.stopped() ? Event::Kind::fault
                                               : Event::Kind::finished);
        break;
      }
      feed.feed(walker);
    }
    return sink.event;
  }
};

// The two walks in step and the verdict they come to. Each round looks
// at the latest event of each walk and either reaches the verdict or moves
// one or both walks on.
template <class Lengths>
class InStep {
 public:
  InStep(Platform& platform, CompareInput source, CompareInput output,
         CompareBuffers buffers, Lengths lengths)
      : kova_(platform, source, buffers.source, buffers.size),
        output_(platform, output, buffers.output, buffers.size,
                lengths.framing()) {
    kova_.sink.lengths = lengths;
  }

  Comparison walk() {
    s_ = &kova_.next();
    o_ = &output_.next();
    bool verdict = false;
    while (!verdict) verdict = settled();
    out_.source_first_byte = kova_.first_byte();
    out_.output_first_byte = output_.first_byte();
    return out_;
  }

 private:
  using Kind = Event::Kind;

  // One round; true once the verdict is reached.
  bool settled() {
    out_.source_first_byte = kova_.first_byte();
    out_.output_first_byte = output_.first_byte();
    if (s_->kind == Kind::error) return read_failed(Side::source);
    if (!kova_.walker.lead_ok()) {
      out_.outcome = Outcome::not_kova;
      // What the output begins with, for a hint that the two are swapped.
      if (o_->kind == Kind::error) read_failed(Side::output);
      return true;
    }
    if (o_->kind == Kind::error) return read_failed(Side::output);
    if (s_->kind == Kind::fault || o_->kind == Kind::fault) return faulty();
    if (s_->kind == Kind::whole && o_->kind == Kind::whole &&
        s_->info.length == o_->info.length &&
        std::memcmp(s_->bytes, o_->bytes, s_->count) == 0) {
      out_.tally.add(s_->info.length);
      run_ahead();
      return false;
    }
    // Otherwise the record is followed event by event, which also tells
    // where a whole record differs.
    kova_.split();
    output_.split();
    if (s_->kind == Kind::finished || o_->kind == Kind::finished) {
      return finished();
    }
    // Both walks stand at the same place of the same record: the lengths
    // were found equal at its beginning, so both give data alike.
    if (s_->kind == Kind::begin) return begun();
    // An output record in subrecords, whose length was not known at its
    // beginning, ends before the source's or goes on after it.
    if (s_->kind != o_->kind) return length_differs();
    if (s_->kind == Kind::data) return data();
    out_.tally.add(s_->info.length);
    s_ = &kova_.next();
    o_ = &output_.next();
    return false;
  }

  bool read_failed(Side side) {
    const PieceReader& reader =
        side == Side::source ? kova_.reader : output_.reader;
    out_.outcome = Outcome::read_error;
    out_.side = side;
    out_.error = reader.error();
    // The failed read began after the bytes read so far.
    out_.read_offset = reader.offset();
    return true;
  }

  // A fault in one file or both. A file that ends inside a record's data
  // where the other holds the next byte: that byte is the first
  // difference; else the fault is the verdict.
  bool faulty() {
    bool s_fault = s_->kind == Kind::fault;
    bool o_fault = o_->kind == Kind::fault;
    const Fault& fault =
        s_fault ? kova_.walker.fault() : output_.walker.fault();
    const Event& other = s_fault ? *o_ : *s_;
    if (!(s_fault && o_fault) && fault.kind == FaultKind::file_ends &&
        fault.part == Part::data && other.kind == Kind::data) {
      out_.outcome = Outcome::data;
      out_.side = s_fault ? Side::source : Side::output;
      out_.fault = fault;
      out_.missing = fault.missing;
      (s_fault ? out_.source_byte_offset : out_.output_byte_offset) =
          fault.offset;
      (s_fault ? out_.output_byte_offset : out_.source_byte_offset) =
          other.offset;
      (s_fault ? out_.output_byte : out_.source_byte) = other.bytes[0];
      return true;
    }
    out_.outcome = Outcome::fault;
    out_.side = s_fault ? Side::source : Side::output;
    out_.fault = s_fault ? kova_.walker.fault() : output_.walker.fault();
    return true;
  }

  // After a whole record matched, both walks stand between records. The
  // source's walk runs ahead over every further record that matches the
  // output's next one whole in its piece; the output's walk then passes
  // over the bytes matched, and both stand at the first record not taken
  // so.
  void run_ahead() {
    const unsigned char* from = output_.feed.rest();
    StepSink<Lengths>& sink = kova_.sink;
    sink.pair_at = from;
    sink.pair_end = from + output_.feed.rest_count();
    sink.matched = &out_.tally;
    sink.run = Tally{};
    s_ = &kova_.next();
    auto matched = static_cast<std::size_t>(sink.pair_at - from);
    sink.pair_at = nullptr;
    if (matched > 0) output_.pass(matched, sink.run);
    o_ = &output_.next();
  }

  // One walk or both have come to the end of the records.
  bool finished() {
    if (s_->kind == o_->kind) return true;  // a match
    out_.outcome = Outcome::record_count;
    out_.record = out_.tally.records + 1;
    bool source_ends = s_->kind == Kind::finished;
    const Event& more = source_ends ? *o_ : *s_;
    std::int64_t end =
        source_ends ? kova_.reader.offset() : output_.reader.offset();
    out_.source_offset = source_ends ? end : more.info.offset;
    out_.output_offset = source_ends ? more.info.offset : end;
    out_.side = source_ends ? Side::source : Side::output;
    return true;
  }

  bool begun() {
    out_.record = s_->info.number;
    out_.source_offset = s_->info.offset;
    out_.output_offset = o_->info.offset;
    out_.source_length = s_->info.length;
    out_.output_length = o_->info.length;
    // An output record in subrecords: its length is known at its end, and
    // its data are compared as they come.
    if (s_->info.length != o_->info.length && !o_->info.continued) {
      out_.outcome = Outcome::length;
      return true;
    }
    s_ = &kova_.next();
    o_ = &output_.next();
    return false;
  }

  // The record in hand is longer in one file than in the other, found
  // after the data they share: the output's length once its record ends.
  bool length_differs() {
    while (o_->kind == Kind::data) o_ = &output_.next();
    if (o_->kind == Kind::error) return read_failed(Side::output);
    if (o_->kind == Kind::fault) return faulty();
    out_.output_length = o_->info.length;
    out_.outcome = Outcome::length;
    return true;
  }

  bool data() {
    std::size_t count = std::min(s_->count, o_->count);
    if (std::memcmp(s_->bytes, o_->bytes, count) != 0) {
      std::size_t at = 0;
      while (s_->bytes[at] == o_->bytes[at]) ++at;
      out_.outcome = Outcome::data;
      out_.source_byte_offset = s_->offset + static_cast<std::int64_t>(at);
      out_.output_byte_offset = o_->offset + static_cast<std::int64_t>(at);
      out_.source_byte = s_->bytes[at];
      out_.output_byte = o_->bytes[at];
      return true;
    }
    for (Event* side : {s_, o_}) {
      side->bytes += count;
      side->count -= count;
      side->offset += static_cast<std::int64_t>(count);
    }
    if (s_->count == 0) s_ = &kova_.next();
    if (o_->count == 0) o_ = &output_.next();
    return false;
  }

  Comparison out_;
  Stepper<KovaWalker, StepSink<Lengths>> kova_;
  Stepper<FramedWalker, StepSink<Lengths>> output_;
  Event* s_ = nullptr;
  Event* o_ = nullptr;
};

}  // namespace

Comparison compare_inputs(Platform& platform, CompareInput source,
                          CompareInput output, CompareBuffers buffers,
                          LengthFraming output_framing) {
  if (output_framing == kTemiFraming) {
    return InStep(platform, source, output, buffers, TemiLengths{}).walk();
  }
  return InStep(platform, source, output, buffers, GivenLengths{output_framing})
      .walk();
}

}  // namespace tessarin::engine
