#include "python/record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/layout_choice.h"

namespace tessarin::python {

namespace {

using engine::Flow;
using engine::RecordInfo;

// Data of at least this many bytes still to come, when the buffer is used
// up, are read straight into place (or passed over) rather than through
// the buffer.
constexpr std::int64_t kStraightBytes = 64 * 1024;
// The piece a positioned layout decision reads for each walk.
constexpr std::size_t kProbePiece = 64 * 1024;

}  // namespace

Collected::~Collected() { std::free(data); }

void Collected::reset() {
  std::free(data);
  data = nullptr;
  size = capacity = 0;
  ends.clear();
}

unsigned char* Collected::reserve(std::size_t more) {
  if (capacity - size < more) {
    std::size_t wanted = std::max(size + more, capacity * 2);
    wanted = std::max<std::size_t>(wanted, 4096);
    void* grown = std::realloc(data, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data = static_cast<unsigned char*>(grown);
    capacity = wanted;
  }
  return data + size;
}

// What the walk hands over. One record at a time (one: each record, or its
// beginning when it does not lie whole in the buffer, pauses the walk), or
// every record into a Collected (all), or every record's framing (index).
struct RecordReader::Sink {
  enum class Mode { one, all, index };
  enum class Event { none, whole, begun, ended };
  Mode mode = Mode::one;
  Event event = Event::none;
  RecordInfo info;
  const unsigned char* whole = nullptr;  // whole: its data in the buffer
  // Where data() copies the record's data, room for dest_size bytes,
  // dest_at of them so far; nullptr passes them over.
  unsigned char* dest = nullptr;
  std::int64_t dest_size = 0;
  std::int64_t dest_at = 0;
  Collected* all = nullptr;
  // A record in subrecords read from a stream, whose length is known only
  // at its end: its data gathered here until then.
  Collected* gather = nullptr;
  std::vector<IndexRow>* rows = nullptr;

  Flow record(const RecordInfo& record, const unsigned char* data) {
    auto length = static_cast<std::size_t>(record.length);
    switch (mode) {
      case Mode::one:
        info = record;
        whole = data;
        event = Event::whole;
        return Flow::pause;
      case Mode::all:
        if (length > 0) std::memcpy(all->reserve(length), data, length);
        all->size += length;
        all->ends.push_back(static_cast<std::int64_t>(all->size));
        return Flow::go;
      case Mode::index:
        rows->push_back({record.offset, record.length});
        return Flow::go;
    }
    return Flow::go;
  }
  Flow begin(const RecordInfo& record) {
    info = record;
    dest = nullptr;
    dest_size = 0;
    dest_at = 0;
    gather = nullptr;
    switch (mode) {
      case Mode::one:
        event = Event::begun;
        return Flow::pause;
      case Mode::all:
        dest = all->reserve(static_cast<std::size_t>(record.length));
        dest_size = record.length;
        return Flow::go;
      case Mode::index:
        return Flow::go;
    }
    return Flow::go;
  }
  // A further part of a record in subrecords: room for it where the data
  // are gathered (the place of a record read one at a time was made for
  // the whole record).
  Flow part(const RecordInfo& record) {
    info = record;
    Collected* into = mode == Mode::all ? all : gather;
    if (into != nullptr) {
      // The data so far stay at the front of the room: reserve() keeps
      // them and gives back where they begin.
      dest = into->reserve(static_cast<std::size_t>(record.length));
      dest_size = record.length;
    }
    return Flow::go;
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    auto more = static_cast<std::int64_t>(count);
    if (dest != nullptr && dest_at + more <= dest_size) {
      std::memcpy(dest + dest_at, bytes, count);
    } else {
      dest = nullptr;  // no room: the file changed since it was measured
    }
    dest_at += more;
    return Flow::go;
  }
  Flow end(const RecordInfo& record) {
    info = record;
    dest = nullptr;
    if (mode == Mode::one) {
      event = Event::ended;
      return Flow::pause;
    }
    if (mode == Mode::all) {
      all->size += static_cast<std::size_t>(record.length);
      all->ends.push_back(static_cast<std::int64_t>(all->size));
    }
    if (mode == Mode::index) rows->push_back({record.offset, record.length});
    return Flow::go;
  }
};

RecordReader::RecordReader(std::unique_ptr<Source> source,
                           std::optional<Layout> layout, LengthFraming framing)
    : source_(std::move(source)),
      framing_(framing),
      buffer_(new unsigned char[kBufferBytes]),
      sink_(new Sink) {
  if (layout) {
    layout_ = *layout;
  } else {
    decide_layout();
  }
  if (layout_ == Layout::kova) {
    kova_ = std::make_unique<engine::KovaWalker<Sink>>(*sink_);
  } else {
    framed_ = std::make_unique<engine::FramedWalker<Sink>>(*sink_, framing_);
  }
}

RecordReader::~RecordReader() = default;

// The two walks a layout decision makes over the file's first bytes, and
// the verdict they give so far.
struct RecordReader::LayoutProbe {
  engine::NullSink none;
  engine::KovaWalker<engine::NullSink> kova;
  engine::FramedWalker<engine::NullSink> framed;
  bool kova_finished = false;
  bool framed_finished = false;
  bool lead = false;
  engine::LayoutChoice chosen = engine::LayoutChoice::undecided;

  explicit LayoutProbe(LengthFraming framing)
      : kova(none), framed(none, framing) {}

  template <class Walker>
  static engine::WalkVerdict verdict(const Walker& walker, bool finished) {
    bool done = finished || walker.stopped();
    return engine::WalkVerdict{done, done && walker.sound(),
                               walker.tally().records};
  }
  engine::LayoutChoice choice() const {
    return engine::choose_layout(lead, verdict(kova, kova_finished),
                                 verdict(framed, framed_finished));
  }
};

void RecordReader::decide_layout() {
  LayoutProbe probe(framing_);
  if (!refill()) {
    empty_ = true;
    layout_ = Layout::temi;
    return;
  }
  NeitherLayout neither;
  note_first_bytes(neither.facts);
  probe.lead = buffer_[0] == kKovaLeadByte;
  probe.chosen = probe.choice();
  if (source_->positioned()) {
    probe_positioned(probe);
  } else {
    probe_stream(probe);
  }
  if (probe.chosen == engine::LayoutChoice::neither) {
    survey(neither.facts);
    throw neither;
  }
  layout_ =
      probe.chosen == engine::LayoutChoice::kova ? Layout::kova : Layout::temi;
}

void RecordReader::note_first_bytes(engine::NeitherFacts& facts) const {
  facts.first_count = static_cast<int>(std::min<std::size_t>(end_, 8));
  std::memcpy(facts.first_bytes, buffer_.get(),
              static_cast<std::size_t>(facts.first_count));
}

void RecordReader::probe_positioned(LayoutProbe& probe) {
  // Each walk reads on by itself from where it stands, passing over long
  // data; the one with fewer records goes first, as that is the one
  // that can still change the verdict.
  auto& kova = probe.kova;
  auto& framed = probe.framed;
  while (probe.chosen == engine::LayoutChoice::undecided) {
    bool kova_on = !probe.kova_finished && !kova.stopped();
    bool framed_on = !probe.framed_finished && !framed.stopped();
    if (probe.lead && kova_on &&
        (!framed_on || kova.tally().records <= framed.tally().records)) {
      step_alone(kova, probe.kova_finished);
    } else {
      step_alone(framed, probe.framed_finished);
    }
    probe.chosen = probe.choice();
  }
  // The reading starts again from the first byte.
  pos_ = end_ = 0;
  read_at_ = 0;
  at_end_ = false;
}

void RecordReader::probe_stream(LayoutProbe& probe) {
  // A stream is read once: what the decision reads stays in the buffer
  // for the reading.
  unsigned char* buffer = buffer_.get();
  auto& kova = probe.kova;
  auto& framed = probe.framed;
  std::size_t fed = 0;
  for (;;) {
    if (!kova.stopped()) kova.feed(buffer + fed, end_ - fed);
    if (!framed.stopped()) framed.feed(buffer + fed, end_ - fed);
    fed = end_;
    probe.chosen = probe.choice();
    if (probe.chosen != engine::LayoutChoice::undecided ||
        end_ == kBufferBytes) {
      break;
    }
    int error = 0;
    std::int64_t got =
        source_->read(buffer + end_, kBufferBytes - end_, read_at_, &error);
    if (got < 0) throw ReadFailed{error, read_at_};
    if (got == 0) {
      at_end_ = true;
      kova.finish();
      framed.finish();
      probe.kova_finished = probe.framed_finished = true;
      probe.chosen = probe.choice();
      break;
    }
    end_ += static_cast<std::size_t>(got);
    read_at_ += got;
  }
  if (probe.chosen == engine::LayoutChoice::undecided) {
    probe.chosen =
        probe.lead ? engine::LayoutChoice::kova : engine::LayoutChoice::temi;
  }
}

template <class Walker>
void RecordReader::step_alone(Walker& walker, bool& finished) {
  unsigned char* buffer = buffer_.get();
  std::int64_t left = walker.data_left();
  if (left >= kStraightBytes) {
    std::int64_t over = std::min(left, source_->size() - walker.offset());
    if (over > 0) {
      walker.skip_data(over);
      return;
    }
  }
  int error = 0;
  std::int64_t got =
      source_->read(buffer, kProbePiece, walker.offset(), &error);
  if (got < 0) throw ReadFailed{error, walker.offset()};
  if (got == 0) {
    walker.finish();
    finished = true;
  } else {
    walker.feed(buffer, static_cast<std::size_t>(got));
  }
}

void RecordReader::survey(engine::NeitherFacts& facts) {
  // As the checker describes such a file: how far it reads as KOVA after
  // its first byte, and in each framing by lengths, TEMI's first.
  engine::NullSink none;
  engine::KovaWalker<engine::NullSink> kova(none);
  engine::FramedWalker<engine::NullSink> framed[4] = {
      {none, kTemiFraming},
      {none, {4, ByteOrder::big}},
      {none, {8, ByteOrder::little}},
      {none, {8, ByteOrder::big}}};
  auto walk_through = [&](auto& walker) {
    if (source_->positioned()) {
      bool finished = false;
      while (!finished && !walker.stopped()) step_alone(walker, finished);
    } else {
      // A stream: what the decision kept of it.
      walker.feed(buffer_.get(), end_);
      if (at_end_) walker.finish();
    }
  };
  walk_through(kova);
  for (auto& walker : framed) walk_through(walker);
  facts.lead_fault = kova.lead_fault();
  facts.temi_fault = framed[0].fault();
  facts.fit_count = 0;
  if (kova.tally().records > 0) {
    facts.fits[facts.fit_count++] = {0, false, kova.tally().records,
                                     !kova.stopped()};
  }
  for (int i = 1; i < 4; ++i) {
    if (framed[i].tally().records > 0) {
      LengthFraming framing = framed[i].framing();
      facts.fits[facts.fit_count++] = {
          framing.bytes, framing.order == ByteOrder::big,
          framed[i].tally().records, framed[i].sound()};
    }
  }
  // A stream read only in part shows how it begins, not that it is sound.
  if (!source_->positioned() && !at_end_) {
    for (int i = 0; i < facts.fit_count; ++i) facts.fits[i].sound = false;
  }
}

bool RecordReader::refill() {
  if (at_end_) return false;
  int error = 0;
  std::int64_t got =
      source_->read(buffer_.get(), kBufferBytes, read_at_, &error);
  if (got < 0) throw ReadFailed{error, read_at_};
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  pos_ = 0;
  end_ = static_cast<std::size_t>(got);
  read_at_ += got;
  return true;
}

std::int64_t RecordReader::read_straight(unsigned char* dest,
                                         std::int64_t count) {
  std::int64_t done = 0;
  while (done < count && !at_end_) {
    int error = 0;
    std::int64_t got = source_->read(
        dest + done, static_cast<std::size_t>(count - done), read_at_, &error);
    if (got < 0) throw ReadFailed{error, read_at_};
    if (got == 0) at_end_ = true;
    done += got;
    read_at_ += got;
  }
  return done;
}

template <class Walker>
void RecordReader::check(const Walker& walker) const {
  if constexpr (requires { walker.lead_ok(); }) {
    if (!walker.lead_ok()) throw FaultFound{walker.lead_fault()};
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    throw FaultFound{walker.fault()};
  }
}

template <class Walker>
bool RecordReader::pump(Walker& walker) {
  for (;;) {
    if (pos_ < end_) {
      pos_ += walker.feed(buffer_.get() + pos_, end_ - pos_);
      check(walker);
      if (sink_->event != Sink::Event::none) return true;
      continue;
    }
    std::int64_t left = walker.data_left();
    if (sink_->dest != nullptr) {
      left = std::min(left, sink_->dest_size - sink_->dest_at);
    }
    if (left >= kStraightBytes) {
      if (sink_->dest != nullptr) {
        std::int64_t got = read_straight(sink_->dest + sink_->dest_at, left);
        if (got > 0) {
          sink_->dest_at += got;
          walker.skip_data(got);
          continue;
        }
      } else if (source_->positioned()) {
        std::int64_t over = std::min(left, source_->size() - read_at_);
        if (over > 0) {
          walker.skip_data(over);
          read_at_ += over;
          continue;
        }
      }
    }
    if (!refill()) {
      walker.finish();
      check(walker);
      return false;
    }
  }
}

bool RecordReader::walk() { return kova_ ? pump(*kova_) : pump(*framed_); }

void RecordReader::pass_over_begun() {
  if (!passing_over_) return;
  sink_->mode = Sink::Mode::one;
  sink_->dest = nullptr;
  sink_->gather = nullptr;
  while (walk()) {
    Sink::Event event = sink_->event;
    sink_->event = Sink::Event::none;
    if (event == Sink::Event::ended) break;
  }
  passing_over_ = false;
}

bool RecordReader::next(Placement& placement, RecordInfo* info) {
  pass_over_begun();
  sink_->mode = Sink::Mode::one;
  for (;;) {
    if (!walk()) return false;
    Sink::Event event = sink_->event;
    sink_->event = Sink::Event::none;
    if (event == Sink::Event::whole) {
      *info = sink_->info;
      unsigned char* dest = placement.place(*info);
      if (dest != nullptr && info->length > 0) {
        std::memcpy(dest, sink_->whole, static_cast<std::size_t>(info->length));
      }
      return true;
    }
    if (event == Sink::Event::begun) {
      // A placement that throws leaves the record to be passed over first
      // by the next call.
      passing_over_ = true;
      place_begun(placement);
      passing_over_ = false;
      continue;
    }
    *info = sink_->info;
    if (sink_->gather != nullptr) {
      // A record in subrecords from a stream: placed now its length is
      // known.
      sink_->gather = nullptr;
      unsigned char* dest = placement.place(*info);
      if (dest != nullptr && info->length > 0) {
        std::memcpy(dest, gathered_.data,
                    static_cast<std::size_t>(info->length));
      }
      gathered_.reset();
    } else if (sink_->dest_size != sink_->dest_at && sink_->dest_size != 0) {
      // Measured as one length and read as another: the file changed.
      throw ReadFailed{EIO, info->offset};
    }
    return true;
  }
}

void RecordReader::place_begun(Placement& placement) {
  Sink& sink = *sink_;
  if (!sink.info.continued) {
    sink.dest = placement.place(sink.info);
    sink.dest_size = sink.dest != nullptr ? sink.info.length : 0;
    return;
  }
  if (!source_->positioned()) {
    gathered_.reset();
    sink.gather = &gathered_;
    sink.dest = gathered_.reserve(static_cast<std::size_t>(sink.info.length));
    sink.dest_size = sink.info.length;
    return;
  }
  // The whole record's length, from its parts' lengths alone; a chain
  // that does not add up is passed over, for the walk to find its fault.
  std::optional<std::int64_t> whole = chain_length(sink.info.offset);
  if (!whole) return;
  RecordInfo record = sink.info;
  record.length = *whole;
  sink.dest = placement.place(record);
  sink.dest_size = sink.dest != nullptr ? *whole : 0;
}

std::optional<std::int64_t> RecordReader::chain_length(std::int64_t at) {
  const auto width = static_cast<std::int64_t>(framing_.bytes);
  std::int64_t total = 0;
  for (std::int64_t part = 1;; ++part) {
    unsigned char lead[8];
    unsigned char trail[8];
    std::int64_t value = 0;
    std::int64_t length = 0;
    if (!read_marker(at, lead)) return std::nullopt;
    value = decode_framed_length(lead, framing_);
    length = value < 0 ? -value : value;
    if (length > kMaxSubrecordLength && value < 0) return std::nullopt;
    if (!read_marker(at + width + length, trail)) return std::nullopt;
    if (decode_framed_length(trail, framing_) != (part > 1 ? -length : length))
      return std::nullopt;
    total += length;
    at += 2 * width + length;
    if (value >= 0) return total;
  }
}

bool RecordReader::read_marker(std::int64_t at, unsigned char* marker) {
  if (at + framing_.bytes > source_->size()) return false;
  int error = 0;
  std::size_t have = 0;
  while (have < static_cast<std::size_t>(framing_.bytes)) {
    std::int64_t got = source_->read(
        marker + have, static_cast<std::size_t>(framing_.bytes) - have,
        at + static_cast<std::int64_t>(have), &error);
    if (got < 0) throw ReadFailed{error, at};
    if (got == 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

void RecordReader::read_all(Collected& out) {
  pass_over_begun();
  if (source_->positioned() && out.capacity == 0) {
    // The data are no larger than the rest of the file.
    out.reserve(static_cast<std::size_t>(
        std::max<std::int64_t>(source_->size() - next_offset(), 0)));
  }
  sink_->mode = Sink::Mode::all;
  sink_->all = &out;
  walk();
  sink_->mode = Sink::Mode::one;
}

std::vector<IndexRow> RecordReader::index() {
  pass_over_begun();
  std::vector<IndexRow> rows;
  sink_->mode = Sink::Mode::index;
  sink_->rows = &rows;
  walk();
  sink_->mode = Sink::Mode::one;
  return rows;
}

std::int64_t RecordReader::next_number() const {
  return (kova_ ? kova_->tally().records : framed_->tally().records) + 1;
}

std::int64_t RecordReader::next_offset() const {
  if (kova_) return std::max<std::int64_t>(kova_->offset(), 1);
  return framed_->offset();
}

void RecordReader::close() {
  if (closed_) return;
  closed_ = true;
  source_->close();
}

}  // namespace tessarin::python
