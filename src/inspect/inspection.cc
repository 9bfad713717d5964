#include "inspect/inspection.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/platform.h"

namespace tessarin::inspect {

namespace {

// Holds the bytes of the latest read; nothing in it outlives the read.
alignas(64) unsigned char buffer[kReadSize];

// Feeds the file at path to the walkers, from its first byte on, until the
// file ends (then each walker is told so) or done() says that nothing more
// is to be learnt. Sets error and read_offset when it cannot read on, and
// keeps the file's first bytes.
void read_through(const char* path, Walker* const* walkers, int count,
                  const std::function<bool()>& done, Inspection& out) {
  NodeStatus status;
  int error = sys().stat_path(path, &status);
  if (error == 0 && status.kind == NodeKind::directory) error = 21;  // EISDIR
  int fd = -1;
  if (error == 0) error = sys().open_path(path, OpenMode::read_only_existing, &fd);
  if (error != 0) {
    out.error = error;
    out.read_offset = -1;
    return;
  }
  std::int64_t offset = 0;
  for (;;) {
    int read_error = 0;
    std::int64_t got = sys().read_at(fd, buffer, kReadSize, offset, &read_error);
    if (got < 0) {
      out.error = read_error != 0 ? read_error : 5;  // EIO
      out.read_offset = offset;
      break;
    }
    // A short count may be no more than an interrupted read; only a read
    // that gives nothing is the end of the file.
    if (got == 0) {
      for (int i = 0; i < count; ++i) walkers[i]->finish();
      break;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (out.first_count < 8) {
      std::size_t keep = std::min<std::size_t>(
          size, static_cast<std::size_t>(8 - out.first_count));
      std::memcpy(out.first_bytes + out.first_count, buffer, keep);
      out.first_count += static_cast<int>(keep);
    }
    for (int i = 0; i < count; ++i) {
      if (!walkers[i]->stopped()) walkers[i]->feed(buffer, size);
    }
    offset += got;
    if (done()) break;
  }
  sys().close_fd(fd);  // nothing was written: a failed close loses nothing
}

void take_walk(const Walker& walker, Layout layout, Inspection& out) {
  out.layout = layout;
  out.tally = walker.tally();
  out.fault = walker.fault();
}

}  // namespace

Inspection inspect_file(const char* path) {
  Inspection out;
  KovaWalker kova;
  FramedWalker temi(4, false);
  FramedWalker others[3] = {{4, true}, {8, false}, {8, true}};
  Walker* walkers[] = {&kova, &temi, &others[0], &others[1], &others[2]};
  auto done = [&] {
    if (!kova.stopped() || !temi.stopped()) return false;
    // Both layouts have failed: the framings that only describe a file in
    // neither layout matter only for such a file.
    if (kova.lead_ok() || temi.tally().records > 0) return true;
    return std::all_of(std::begin(others), std::end(others),
                       [](const FramedWalker& w) { return w.stopped(); });
  };
  read_through(path, walkers, 5, done, out);
  if (out.error != 0) return out;

  if (kova.lead_ok()) {
    bool temi_further = !kova.sound() &&
                        (temi.sound() ||
                         temi.tally().records > kova.tally().records);
    take_walk(temi_further ? static_cast<Walker&>(temi) : kova,
              temi_further ? Layout::temi : Layout::kova, out);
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
  for (const FramedWalker& other : others) {
    if (other.tally().records > 0) {
      out.fits[out.fit_count++] = {other.marker_bytes(), other.big_endian(),
                                   other.tally().records, other.sound()};
    }
  }
  return out;
}

Inspection walk_file(const char* path, Layout layout, const RowSink& rows) {
  Inspection out;
  KovaWalker kova;
  FramedWalker temi(4, false);
  Walker& walker = layout == Layout::kova ? static_cast<Walker&>(kova) : temi;
  walker.rows = rows;
  Walker* walkers[] = {&walker};
  read_through(path, walkers, 1, [&] { return walker.stopped(); }, out);
  if (out.error == 0) take_walk(walker, layout, out);
  return out;
}

}  // namespace tessarin::inspect
