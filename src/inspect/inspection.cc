#include "inspect/inspection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/piece_reader.h"

namespace tessarin::inspect {

namespace {

using engine::FramedWalker;
using engine::KovaWalker;
using engine::NullSink;

// Holds the bytes of the latest read; nothing in it outlives the read.
alignas(64) unsigned char buffer[kReadSize];

// Hands each sound record to the table's rows.
struct RowsSink {
  const RowSink& rows;
  engine::Flow record(const RecordRow& row, const unsigned char*) {
    rows(row);
    return engine::Flow::go;
  }
  engine::Flow begin(const RecordRow&) { return engine::Flow::go; }
  engine::Flow data(const unsigned char*, std::size_t) {
    return engine::Flow::go;
  }
  engine::Flow end(const RecordRow& row) {
    rows(row);
    return engine::Flow::go;
  }
};

// Opens the file at path for reading; 0 or the error number.
int open_file(Platform& platform, const char* path, int* fd) {
  NodeStatus status;
  int error = platform.stat_path(path, &status);
  if (error == 0 && status.kind == NodeKind::directory) error = EISDIR;
  if (error == 0) error = platform.open_path(path, OpenMode::read_only_existing, fd);
  return error;
}

// Feeds the file at path to every walker of walkers (a tuple), from its
// first byte on, until the file ends (then each walker is told so) or
// done() says that nothing more is to be learnt. Sets error and
// read_offset when it cannot read on, and keeps the file's first bytes.
template <class Done, class... Walkers>
void read_through(Platform& platform, const char* path, Done done,
                  Inspection& out, Walkers&... walkers) {
  int fd = -1;
  int error = open_file(platform, path, &fd);
  if (error != 0) {
    out.error = error;
    out.read_offset = -1;
    return;
  }
  engine::PieceReader reader(platform, fd, engine::ReadMode::positioned,
                             buffer, kReadSize);
  for (;;) {
    std::int64_t before = reader.offset();
    if (!reader.next()) {
      if (reader.error() != 0) {
        out.error = reader.error();
        out.read_offset = before;
      } else {
        (walkers.finish(), ...);
      }
      break;
    }
    std::size_t size = reader.piece_size();
    if (out.first_count < 8) {
      std::size_t keep = std::min<std::size_t>(
          size, static_cast<std::size_t>(8 - out.first_count));
      std::memcpy(out.first_bytes + out.first_count, reader.piece(), keep);
      out.first_count += static_cast<int>(keep);
    }
    auto feed = [&](auto& walker) {
      if (!walker.stopped()) walker.feed(reader.piece(), size);
    };
    (feed(walkers), ...);
    if (done()) break;
  }
  platform.close_fd(fd);  // nothing was written: a failed close loses nothing
}

template <class Walker>
void take_walk(const Walker& walker, Layout layout, Inspection& out) {
  out.layout = layout;
  out.tally = walker.tally();
  out.fault = walker.fault();
}

}  // namespace

Inspection inspect_file(Platform& platform, const char* path) {
  Inspection out;
  NullSink none;
  KovaWalker<NullSink> kova(none);
  FramedWalker<NullSink> temi(none, kTemiFraming);
  FramedWalker<NullSink> others[3] = {
      {none, {4, ByteOrder::big}},
      {none, {8, ByteOrder::little}},
      {none, {8, ByteOrder::big}}};
  auto done = [&] {
    if (!kova.stopped() || !temi.stopped()) return false;
    // Both layouts have failed: the framings that only describe a file in
    // neither layout matter only for such a file.
    if (kova.lead_ok() || temi.tally().records > 0) return true;
    return std::all_of(std::begin(others), std::end(others),
                       [](const auto& w) { return w.stopped(); });
  };
  read_through(platform, path, done, out, kova, temi, others[0], others[1],
               others[2]);
  if (out.error != 0) return out;

  if (kova.lead_ok()) {
    bool temi_further = !kova.sound() &&
                        (temi.sound() ||
                         temi.tally().records > kova.tally().records);
    if (temi_further) {
      take_walk(temi, Layout::temi, out);
    } else {
      take_walk(kova, Layout::kova, out);
    }
    return out;
  }
  if (temi.sound() || temi.tally().records > 0) {
    take_walk(temi, Layout::temi, out);
    return out;
  }
  out.layout = Layout::neither;
  out.lead_fault = kova.lead_fault();
  out.temi_fault = temi.fault();
  if (kova.tally().records > 0) {
    out.fits[out.fit_count++] = {0, false, kova.tally().records,
                                 !kova.stopped()};
  }
  for (const auto& other : others) {
    if (other.tally().records > 0) {
      LengthFraming framing = other.framing();
      out.fits[out.fit_count++] = {framing.bytes,
                                   framing.order == ByteOrder::big,
                                   other.tally().records, other.sound()};
    }
  }
  return out;
}

Inspection walk_file(Platform& platform, const char* path, Layout layout,
                     const RowSink& rows) {
  Inspection out;
  RowsSink sink{rows};
  if (layout == Layout::kova) {
    KovaWalker<RowsSink> kova(sink);
    read_through(platform, path, [&] { return kova.stopped(); }, out, kova);
    if (out.error == 0) take_walk(kova, layout, out);
  } else {
    FramedWalker<RowsSink> temi(sink, kTemiFraming);
    read_through(platform, path, [&] { return temi.stopped(); }, out, temi);
    if (out.error == 0) take_walk(temi, layout, out);
  }
  return out;
}

}  // namespace tessarin::inspect
