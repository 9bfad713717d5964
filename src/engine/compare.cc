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
// output's piece too without pausing at all (StepSink::pair_at).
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

  bool matches(const RecordInfo& info, const unsigned char* bytes) {
    auto length = static_cast<std::size_t>(info.length);
    if (static_cast<std::size_t>(pair_end - pair_at) <
            length + 2 * kTemiLengthBytes ||
        decode_framed_length(pair_at, kTemiFraming) != info.length ||
        std::memcmp(pair_at + kTemiLengthBytes, bytes, length) != 0 ||
        decode_framed_length(pair_at + kTemiLengthBytes + length,
                             kTemiFraming) != info.length) {
      return false;
    }
    pair_at += length + 2 * kTemiLengthBytes;
    matched->add(info.length);
    run.add(info.length);
    return true;
  }

  Flow record(const RecordInfo& info, const unsigned char* bytes) {
    if (pair_at != nullptr && matches(info, bytes)) return Flow::go;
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

// One file and its walk. The bytes of a data event stay in the reader's
// buffer until every byte of the piece has been fed, which happens only
// when the next event is asked for.
template <template <class> class Walker>
struct Stepper {
  PieceReader reader;
  StepSink sink;
  Walker<StepSink> walker;
  const unsigned char* rest = nullptr;
  std::size_t rest_count = 0;
  int first_byte = -1;
  // The data and end events of a whole record taken apart by split().
  Event queue[2];
  int queued = 0;
  int taken = 0;

  template <class... Framing>
  Stepper(Platform& platform, CompareInput input, unsigned char* buffer,
          std::size_t size, Framing... framing)
      : reader(platform, input.fd, input.mode, buffer, size),
        walker(sink, framing...) {}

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
    rest += count;
    rest_count -= count;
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
      if (rest_count == 0) {
        if (!reader.next()) {
          if (reader.error() != 0) {
            sink.event = event_of(Event::Kind::error);
            break;
          }
          walker.finish();
          sink.event = event_of(walker.stopped() ? Event::Kind::fault
                                                 : Event::Kind::finished);
          break;
        }
        rest = reader.piece();
        rest_count = reader.piece_size();
        if (first_byte < 0) first_byte = rest[0];
      }
      std::size_t took = walker.feed(rest, rest_count);
      rest += took;
      rest_count -= took;
    }
    return sink.event;
  }
};

template <class Step>
void note_fault(Comparison& out, Side side, Step& step) {
  out.outcome = Outcome::fault;
  out.side = side;
  out.fault = step.walker.fault();
}

template <class Step>
void note_error(Comparison& out, Side side, Step& step) {
  out.outcome = Outcome::read_error;
  out.side = side;
  out.error = step.reader.error();
  // The failed read began after the bytes read so far.
  out.read_offset = step.reader.offset();
}

}  // namespace

Comparison compare_inputs(Platform& platform, CompareInput source,
                          CompareInput output, CompareBuffers buffers) {
  Comparison out;
  Stepper<KovaWalker> kova(platform, source, buffers.source, buffers.size);
  Stepper<FramedWalker> temi(platform, output, buffers.output, buffers.size,
                             kTemiFraming);
  Event* s = &kova.next();
  Event* o = &temi.next();
  using Kind = Event::Kind;
  for (;;) {
    out.source_first_byte = kova.first_byte;
    out.output_first_byte = temi.first_byte;
    if (s->kind == Kind::error) {
      note_error(out, Side::source, kova);
      break;
    }
    if (!kova.walker.lead_ok()) {
      out.outcome = Outcome::not_kova;
      // What the output begins with, for a hint that the two are swapped.
      if (o->kind == Kind::error) note_error(out, Side::output, temi);
      break;
    }
    if (o->kind == Kind::error) {
      note_error(out, Side::output, temi);
      break;
    }
    bool s_fault = s->kind == Kind::fault;
    bool o_fault = o->kind == Kind::fault;
    if (s_fault || o_fault) {
      // A file that ends inside a record's data where the other holds the
      // next byte: that byte is the first difference.
      auto ends_in_data = [](const Fault& fault) {
        return fault.kind == FaultKind::file_ends && fault.part == Part::data;
      };
      const Fault& fault = s_fault ? kova.walker.fault() : temi.walker.fault();
      const Event& other = s_fault ? *o : *s;
      if (!(s_fault && o_fault) && ends_in_data(fault) &&
          other.kind == Kind::data) {
        out.outcome = Outcome::data;
        out.side = s_fault ? Side::source : Side::output;
        out.fault = fault;
        out.missing = fault.missing;
        (s_fault ? out.source_byte_offset : out.output_byte_offset) =
            fault.offset;
        (s_fault ? out.output_byte_offset : out.source_byte_offset) =
            other.offset;
        (s_fault ? out.output_byte : out.source_byte) = other.bytes[0];
        break;
      }
      if (s_fault) {
        note_fault(out, Side::source, kova);
      } else {
        note_fault(out, Side::output, temi);
      }
      break;
    }
    if (s->kind == Kind::whole && o->kind == Kind::whole &&
        s->info.length == o->info.length &&
        std::memcmp(s->bytes, o->bytes, s->count) == 0) {
      out.tally.add(s->info.length);
      // Both walks stand between records. The source's walk runs ahead
      // over every further record that matches the output's next one
      // whole in its piece; the output's walk then passes over the bytes
      // matched, and both stand at the first record not taken so.
      const unsigned char* from = temi.rest;
      kova.sink.pair_at = from;
      kova.sink.pair_end = from + temi.rest_count;
      kova.sink.matched = &out.tally;
      kova.sink.run = Tally{};
      s = &kova.next();
      auto matched = static_cast<std::size_t>(kova.sink.pair_at - from);
      kova.sink.pair_at = nullptr;
      if (matched > 0) temi.pass(matched, kova.sink.run);
      o = &temi.next();
      continue;
    }
    // Otherwise the record is followed event by event, which also tells
    // where a whole record differs.
    kova.split();
    temi.split();
    if (s->kind == Kind::finished || o->kind == Kind::finished) {
      if (s->kind == o->kind) break;  // a match
      out.outcome = Outcome::record_count;
      out.record = out.tally.records + 1;
      bool source_ends = s->kind == Kind::finished;
      const Event& more = source_ends ? *o : *s;
      std::int64_t end =
          source_ends ? kova.reader.offset() : temi.reader.offset();
      out.source_offset = source_ends ? end : more.info.offset;
      out.output_offset = source_ends ? more.info.offset : end;
      out.side = source_ends ? Side::source : Side::output;
      break;
    }
    // Both walks stand at the same place of the same record: the lengths
    // were found equal at its beginning, so both give data alike.
    if (s->kind == Kind::begin) {
      out.record = s->info.number;
      out.source_offset = s->info.offset;
      out.output_offset = o->info.offset;
      out.source_length = s->info.length;
      out.output_length = o->info.length;
      if (s->info.length != o->info.length) {
        out.outcome = Outcome::length;
        break;
      }
      s = &kova.next();
      o = &temi.next();
    } else if (s->kind == Kind::data) {
      std::size_t count = std::min(s->count, o->count);
      if (std::memcmp(s->bytes, o->bytes, count) != 0) {
        std::size_t at = 0;
        while (s->bytes[at] == o->bytes[at]) ++at;
        out.outcome = Outcome::data;
        out.source_byte_offset = s->offset + static_cast<std::int64_t>(at);
        out.output_byte_offset = o->offset + static_cast<std::int64_t>(at);
        out.source_byte = s->bytes[at];
        out.output_byte = o->bytes[at];
        break;
      }
      for (Event* side : {s, o}) {
        side->bytes += count;
        side->count -= count;
        side->offset += static_cast<std::int64_t>(count);
      }
      if (s->count == 0) s = &kova.next();
      if (o->count == 0) o = &temi.next();
    } else {
      out.tally.add(s->info.length);
      s = &kova.next();
      o = &temi.next();
    }
  }
  out.source_first_byte = kova.first_byte;
  out.output_first_byte = temi.first_byte;
  return out;
}

}  // namespace tessarin::engine
