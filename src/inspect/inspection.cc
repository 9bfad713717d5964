#include "inspect/inspection.h"

#include <algorithm>
#include <cstring>

#include "engine/layout_choice.h"
#include "engine/piece_reader.h"

namespace tessarin::inspect {

namespace {

using engine::Flow;
using engine::FramedWalker;
using engine::KovaWalker;
using engine::NullSink;

// Holds the bytes of the latest read; nothing in it outlives the read.
alignas(64) unsigned char buffer[kReadSize];

// Hands each sound record to rows while rows is set; stops the walk when
// rows says so.
struct RowsSink {
  const RowSink* rows = nullptr;
  Layout layout = Layout::kova;
  Flow record(const RecordRow& row, const unsigned char*) { return end(row); }
  Flow begin(const RecordRow&) { return Flow::go; }
  Flow data(const unsigned char*, std::size_t) { return Flow::go; }
  Flow end(const RecordRow& row) {
    return rows == nullptr || (*rows)(layout, row) ? Flow::go : Flow::stop;
  }
};

// Feeds input to every walker of walkers, from its first byte on, until
// the file ends (then each walker is told so) or done() says that nothing
// more is to be learnt. first(byte) is called with the first byte before
// any walker sees it. Sets error and read_offset when it cannot read on,
// and keeps the file's first bytes.
template <class First, class Done, class... Walkers>
void read_through(Platform& platform, const Input& input, First first,
                  Done done, Inspection& out, Walkers&... walkers) {
  engine::PieceReader reader(platform, input.fd, input.mode, buffer,
                             kReadSize);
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
    if (out.first_count == 0) first(reader.piece()[0]);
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
}

template <class Walker>
void take_walk(const Walker& walker, Layout layout, Inspection& out) {
  out.layout = layout;
  out.tally = walker.tally();
  out.fault = walker.fault();
  out.halted = walker.halted();
}

}  // namespace

Inspection inspect_input(Platform& platform, const Input& input, Layout prefer,
                         const RowSink* rows) {
  Inspection out;
  NullSink none;
  RowsSink kova_rows{nullptr, Layout::kova};
  RowsSink temi_rows{nullptr, Layout::temi};
  KovaWalker<RowsSink> kova(kova_rows);
  FramedWalker<RowsSink> temi(temi_rows, kTemiFraming);
  FramedWalker<NullSink> others[3] = {
      {none, {4, ByteOrder::big}},
      {none, {8, ByteOrder::little}},
      {none, {8, ByteOrder::big}}};
  auto first = [&](unsigned char byte) {
    if (rows == nullptr) return;
    if (prefer == Layout::neither) {
      prefer = byte == kKovaLeadByte ? Layout::kova : Layout::temi;
    }
    // Without the lead byte there are no KOVA records to list.
    if (prefer == Layout::kova && byte != kKovaLeadByte) return;
    (prefer == Layout::kova ? kova_rows : temi_rows).rows = rows;
  };
  auto done = [&] {
    if (kova.halted() || temi.halted()) return true;
    if (!kova.stopped() || !temi.stopped()) return false;
    // Both layouts have failed: the framings that only describe a file in
    // neither layout matter only for such a file.
    if (kova.lead_ok() || temi.tally().records > 0) return true;
    return std::all_of(std::begin(others), std::end(others),
                       [](const auto& w) { return w.stopped(); });
  };
  read_through(platform, input, first, done, out, kova, temi, others[0],
               others[1], others[2]);
  if (out.error != 0) return out;
  if (kova.halted() || temi.halted()) {
    out.halted = true;
    return out;
  }
  if (out.first_count == 0) {
    out.layout = Layout::empty;
    return out;
  }

  auto verdict = [](const auto& walker) {
    return engine::WalkVerdict{true, walker.sound(), walker.tally().records};
  };
  engine::LayoutChoice choice =
      engine::choose_layout(kova.lead_ok(), verdict(kova), verdict(temi));
  if (kova.lead_ok()) {
    bool temi_further = choice == engine::LayoutChoice::temi;
    if (prefer == Layout::kova) temi_further = false;
    if (prefer == Layout::temi) temi_further = !kova.sound();
    // The rows listed were TEMI's: the file is taken as TEMI.
    if (rows != nullptr && prefer == Layout::temi) temi_further = true;
    if (temi_further) {
      take_walk(temi, Layout::temi, out);
    } else {
      take_walk(kova, Layout::kova, out);
    }
    return out;
  }
  if (choice == engine::LayoutChoice::temi) {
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

}  // namespace tessarin::inspect
