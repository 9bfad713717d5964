#include "python/record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessarin::python {

namespace {

using engine::Flow;
using engine::RecordInfo;

// Data of at least this many bytes still to come, when the buffer is used
// up, are read straight into place (or passed over) rather than through
// the buffer.
constexpr std::int64_t kStraightBytes = 64 * 1024;
// Blocks of this size or more are asked for huge pages.
constexpr std::size_t kHugeBlockBytes = std::size_t{4} << 20;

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
    if (platform != nullptr && capacity >= kHugeBlockBytes) {
      platform->advise_huge_pages(data, capacity);
    }
  }
  return data + size;
}

// What the walk hands over. One record at a time (one: each record, or its
// beginning when it does not lie whole in the buffer, pauses the walk), or
// every record into a Collected (all), or every record's framing (index).
struct RecordReader::Sink {
  enum class Mode { one, all, index, count };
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
  // A record of a stream collected as its bytes come, in place of dest.
  Collected* grow = nullptr;
  std::vector<IndexRow>* rows = nullptr;
  std::int64_t left = 0;  // count: the records still to pass over

  // count: one record passed over; pauses after the last.
  Flow counted() {
    if (--left > 0) return Flow::go;
    event = Event::ended;
    return Flow::pause;
  }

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
      case Mode::count:
        return counted();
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
      case Mode::count:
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
    if (grow != nullptr) {
      std::memcpy(grow->reserve(count), bytes, count);
      grow->size += count;
    } else if (dest != nullptr && dest_at + more <= dest_size) {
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
    if (mode == Mode::count) return counted();
    return Flow::go;
  }
};

RecordReader::RecordReader(std::unique_ptr<Source> source,
                           std::optional<Layout> layout,
                           std::optional<LengthFraming> framing)
    : source_(std::move(source)),
      buffer_(new unsigned char[kBufferBytes]),
      sink_(new Sink) {
  if (framing) framing_ = *framing;
  if (layout) layout_ = *layout;
  if (!layout || (layout_ == Layout::temi && !framing)) {
    decide_layout(layout.has_value(), framing.has_value());
  }
  start_walker();
}

void RecordReader::start_walker() {
  kova_.reset();
  framed_.reset();
  if (layout_ == Layout::kova) {
    kova_ = std::make_unique<engine::KovaWalker<Sink>>(*sink_);
  } else {
    framed_ = std::make_unique<engine::FramedWalker<Sink>>(*sink_, framing_);
  }
}

RecordReader::~RecordReader() = default;

bool RecordReader::refill() {
  if (at_end_) return false;
  int error = 0;
  std::int64_t got =
      source_->read(buffer_.get(), kBufferBytes, read_at_, &error);
  if (got < 0) throw read_failed(error, read_at_);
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
    if (got < 0) throw read_failed(error, read_at_);
    if (got == 0) at_end_ = true;
    done += got;
    read_at_ += got;
  }
  return done;
}

template <class Walker>
void RecordReader::check(const Walker& walker) const {
  if constexpr (requires { walker.lead_ok(); }) {
    if (!walker.lead_ok()) throw fault_found(walker.lead_fault());
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    throw fault_found(walker.fault());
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
      if (sink_->grow != nullptr) {
        // Read on as the bytes come: the block grows by what was read, up
        // to twice its size, never to a length nobody has sent yet.
        Collected& grow = *sink_->grow;
        std::int64_t piece = std::min<std::int64_t>(
            left, std::max<std::int64_t>(static_cast<std::int64_t>(grow.size),
                                         kBufferBytes));
        std::int64_t got =
            read_straight(grow.reserve(static_cast<std::size_t>(piece)), piece);
        if (got > 0) {
          grow.size += static_cast<std::size_t>(got);
          walker.skip_data(got);
          continue;
        }
      } else if (sink_->dest != nullptr) {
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

void RecordReader::check_unbroken() const {
  if (broken_) throw *broken_;
}

bool RecordReader::beyond_the_file(const RecordInfo& info) {
  if (!source_->positioned()) return false;
  std::int64_t end = info.offset + info.header_bytes + info.length;
  return end > source_->size();
}

bool RecordReader::next(Placement& placement, RecordInfo* info) {
  check_unbroken();
  pass_over_begun();
  sink_->mode = Sink::Mode::one;
  try {
    return next_event(placement, info);
  } catch (...) {
    // A read that failed, or a signal, inside a record whose data had a
    // place: that place is gone, and the record cannot be given whole.
    if (sink_->dest != nullptr || sink_->grow != nullptr ||
        sink_->gather != nullptr) {
      broken_ = reading_interrupted(sink_->info.number, sink_->info.offset);
    }
    sink_->dest = nullptr;
    sink_->grow = nullptr;
    sink_->gather = nullptr;
    growing_.reset();
    gathered_.reset();
    throw;
  }
}

bool RecordReader::next_event(Placement& placement, RecordInfo* info) {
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
      // A length beyond what the file holds is never allocated: the walk
      // passes over to the file's end and its fault. On a stream a long
      // record's data are collected as they come.
      if (beyond_the_file(sink_->info)) {
        oversized_ = true;
        continue;
      }
      // A placement that throws leaves the record to be passed over first
      // by the next call.
      passing_over_ = true;
      if (!source_->positioned() && !sink_->info.continued &&
          sink_->info.length > static_cast<std::int64_t>(kBufferBytes)) {
        if (placement.accepts(sink_->info)) sink_->grow = &growing_;
      } else {
        place_begun(placement);
      }
      passing_over_ = false;
      continue;
    }
    *info = sink_->info;
    if (oversized_) {
      // The file grew past the size it had when opened, after the record
      // was passed over for it.
      oversized_ = false;
      broken_ = reading_interrupted(info->number, info->offset);
      throw read_failed(ESTALE, info->offset);
    }
    if (sink_->grow != nullptr) {
      sink_->grow = nullptr;
      unsigned char* data = growing_.data;
      growing_.data = nullptr;
      growing_.reset();
      if (data == nullptr) data = static_cast<unsigned char*>(std::malloc(1));
      if (data == nullptr) throw std::bad_alloc();
      placement.adopt(*info, data);
    } else if (sink_->gather != nullptr) {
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
      throw read_failed(EIO, info->offset);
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
    if (got < 0) throw read_failed(error, at);
    if (got == 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

void RecordReader::read_all(Collected& out) {
  check_unbroken();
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
  check_unbroken();
  pass_over_begun();
  std::vector<IndexRow> rows;
  sink_->mode = Sink::Mode::index;
  sink_->rows = &rows;
  walk();
  sink_->mode = Sink::Mode::one;
  return rows;
}

bool RecordReader::seek_record(std::int64_t count) {
  // Walked again from the first byte, so that a fault on the way is found
  // where it lies; the data are passed over by position.
  broken_.reset();
  passing_over_ = false;
  sink_->dest = nullptr;
  sink_->grow = nullptr;
  sink_->gather = nullptr;
  growing_.reset();
  gathered_.reset();
  rewind();
  start_walker();
  if (count == 0) return true;
  sink_->mode = Sink::Mode::count;
  sink_->left = count;
  bool reached = walk();
  sink_->event = Sink::Event::none;
  sink_->mode = Sink::Mode::one;
  return reached;
}

std::int64_t RecordReader::count() {
  check_unbroken();
  // A walk of its own from the first byte, passing over every record's
  // data, with a buffer of its own: the reader's stays as it is.
  engine::NullSink none;
  std::unique_ptr<unsigned char[]> piece(new unsigned char[kBufferBytes]);
  auto through = [&](auto& walker) {
    std::int64_t at = 0;
    for (;;) {
      std::int64_t left = walker.data_left();
      if (left >= kStraightBytes) {
        std::int64_t over = std::min(left, source_->size() - at);
        if (over > 0) {
          walker.skip_data(over);
          at += over;
          continue;
        }
      }
      int error = 0;
      std::int64_t got = source_->read(piece.get(), kBufferBytes, at, &error);
      if (got < 0) throw read_failed(error, at);
      if (got == 0) {
        walker.finish();
        break;
      }
      walker.feed(piece.get(), static_cast<std::size_t>(got));
      at += got;
      if (walker.stopped()) break;
    }
    check(walker);
    return walker.tally().records;
  };
  if (layout_ == Layout::kova) {
    engine::KovaWalker<engine::NullSink> walker(none);
    return through(walker);
  }
  engine::FramedWalker<engine::NullSink> walker(none, framing_);
  return through(walker);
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
