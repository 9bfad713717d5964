#include "inspect/inspection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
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

// The rows of one layout's walk. While the layout is undecided they are
// held (up to kHeldRows of both layouts together); once it is decided the
// chosen layout's go straight to rows and the other's are dropped.
struct RowsSink {
  enum class Mode { hold, pass, drop };
  const RowSink* rows = nullptr;
  Layout layout = Layout::kova;
  Mode mode = Mode::drop;
  std::vector<RecordRow> held;
  std::size_t* held_total = nullptr;
  bool* overflow = nullptr;

  Flow record(const RecordRow& row, const unsigned char*) { return end(row); }
  Flow begin(const RecordRow&) { return Flow::go; }
  Flow data(const unsigned char*, std::size_t) { return Flow::go; }
  Flow end(const RecordRow& row) {
    if (mode == Mode::pass) return (*rows)(layout, row) ? Flow::go : Flow::stop;
    if (mode == Mode::hold) {
      if (*held_total == kHeldRows) {
        *overflow = true;
      } else {
        held.push_back(row);
        ++*held_total;
      }
    }
    return Flow::go;
  }
};

// Feeds input to every walker of walkers, from its first byte on, through
// the engine's loop, until the file ends (then each walker is told so) or
// done() says that nothing more is to be learnt. first(byte) is called
// with the first byte before any walker sees it. Sets the failure when it
// cannot read on, and keeps the file's first bytes.
template <class First, class Done, class... Walkers>
bool read_through(Platform& platform, const Input& input, First first,
                  Done done, Inspection& out, Walkers&... walkers) {
  struct Steering {
    First& first;
    Done& done;
    Inspection& out;
    bool go_on() { return !done(); }
    void read(const unsigned char* bytes, std::size_t size) {
      engine::NeitherFacts& facts = out.neither;
      if (facts.first_count == 0) first(bytes[0]);
      if (facts.first_count < 8) {
        std::size_t keep = std::min<std::size_t>(
            size, static_cast<std::size_t>(8 - facts.first_count));
        std::memcpy(facts.first_bytes + facts.first_count, bytes, keep);
        facts.first_count += static_cast<int>(keep);
      }
    }
  } steering{first, done, out};
  engine::PieceReader reader(platform, input.fd, input.mode, buffer, kReadSize);
  engine::StreamEnd end =
      engine::walk_pieces_together(reader, steering, walkers...);
  if (end.error != 0) {
    out.failure = read_failure(input.name, end.error, end.offset);
    return false;
  }
  // Every walk stopped: done() has its say on the last piece as ever.
  if (!end.file_ended && !end.left) done();
  return end.file_ended;
}

template <class Walker>
void take_walk(const Walker& walker, Layout layout, Inspection& out) {
  out.layout = layout;
  out.tally = walker.tally();
  out.fault = walker.fault();
}

// The layout of a file whose first byte is lead, from how far each walk has
// come; nullopt while later bytes could still change it. ended: the whole
// file has been walked; a walk that has stopped has met its fault. The
// engine's rule, with the expected layout on top: KOVA expected takes a
// file with the lead byte as KOVA; TEMI expected, as TEMI unless it is
// sound KOVA. Taken as soon as it is certain, so that a record table can
// follow one layout from then on and the final decision is the same.
template <class Kova, class Temi>
std::optional<Layout> decided(const Kova& kova, const Temi& temi,
                              unsigned char lead, Layout prefer, bool ended) {
  auto verdict = [&](const auto& walker) {
    bool done = walker.stopped() || ended;
    return engine::WalkVerdict{done,
                               done && walker.fault().kind == FaultKind::none,
                               walker.tally().records};
  };
  bool lead_byte = lead == kKovaLeadByte;
  if (lead_byte && prefer == Layout::kova) return Layout::kova;
  if (lead_byte && prefer == Layout::temi) {
    if (kova.stopped()) return Layout::temi;
    if (ended) return Layout::kova;  // sound KOVA
    return std::nullopt;
  }
  Layout layout =
      engine::choose_layout(lead_byte, verdict(kova), verdict(temi));
  if (layout == Layout::undecided) return std::nullopt;
  return layout;
}

// A second reading of a regular file for the rows of its layout, when too
// many were held while the layout was undecided.
template <class Walker>
void walk_rows(Platform& platform, const Input& input, Walker& walker,
               Inspection& out) {
  engine::PieceReader reader(platform, input.fd, input.mode, buffer, kReadSize);
  engine::StreamEnd end = engine::walk_pieces(reader, walker);
  if (end.error != 0) {
    out.failure = read_failure(input.name, end.error, end.offset);
    return;
  }
  out.halted = walker.halted();
}

// Hands the rows held for the chosen layout to rows; false when rows asked
// for no more.
bool hand_over(const RowSink& rows, const RowsSink& chosen) {
  for (const RecordRow& row : chosen.held) {
    if (!rows(chosen.layout, row)) return false;
  }
  return true;
}

// The record table while the layout is undecided: the rows of both walks,
// held till the table's layout is decided and then handed over at once.
struct Table {
  const RowSink* rows;
  std::size_t held_total = 0;
  bool overflow = false;
  RowsSink kova_rows{rows, Layout::kova, RowsSink::Mode::drop,
                     {},   &held_total,  &overflow};
  RowsSink temi_rows{rows, Layout::temi, RowsSink::Mode::drop,
                     {},   &held_total,  &overflow};
  // The table's layout, once decided.
  std::optional<Layout> layout;
  bool halted = false;

  explicit Table(const RowSink* table_rows) : rows(table_rows) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // From the first byte on, the rows are held.
  void hold() {
    if (rows == nullptr) return;
    kova_rows.mode = temi_rows.mode = RowsSink::Mode::hold;
  }
  template <class Kova, class Temi>
  void decide(const Kova& kova, const Temi& temi, unsigned char lead,
              Layout prefer, bool ended, int first_count) {
    if (rows == nullptr || layout || first_count == 0) return;
    layout = decided(kova, temi, lead, prefer, ended);
    if (!layout) return;
    RowsSink* chosen = *layout == Layout::kova   ? &kova_rows
                       : *layout == Layout::temi ? &temi_rows
                                                 : nullptr;
    kova_rows.mode = temi_rows.mode = RowsSink::Mode::drop;
    if (chosen == nullptr || overflow) return;
    if (!hand_over(*rows, *chosen)) halted = true;
    if (!halted) chosen->mode = RowsSink::Mode::pass;
    kova_rows.held = {};
    temi_rows.held = {};
  }
  void drop_if_overflowed() {
    if (overflow && !layout) {
      // Too many rows to hold: none are held from here on.
      kova_rows.mode = temi_rows.mode = RowsSink::Mode::drop;
      kova_rows.held = {};
      temi_rows.held = {};
    }
  }
};

// The record table of a file whose rows were too many to hold while its
// layout was undecided: a second reading, where the file can be read again.
void rows_again(Platform& platform, const Input& input, const RowSink* rows,
                Layout layout, LengthFraming framing, Inspection& out) {
  if (input.stream()) {
    // A stream cannot be read again.
    out.table_left_out = true;
  } else {
    RowsSink direct{rows, layout, RowsSink::Mode::pass, {}, nullptr, nullptr};
    if (layout == Layout::kova) {
      KovaWalker<RowsSink> again(direct);
      walk_rows(platform, input, again, out);
    } else {
      FramedWalker<RowsSink> again(direct, framing);
      walk_rows(platform, input, again, out);
    }
  }
}

// The framings other than the output's, in the codec's order.
std::array<LengthFraming, 3> other_framings(LengthFraming output) {
  std::array<LengthFraming, 3> others{};
  std::size_t count = 0;
  for (LengthFraming framing : kLengthFramings) {
    if (framing != output && count < others.size()) others[count++] = framing;
  }
  return others;
}

// A file in neither layout: each walk's fault, and how far the framings
// that read any records came.
template <class Kova, class Temi>
void tell_neither(const Kova& kova, const Temi& temi,
                  const FramedWalker<NullSink> (&others)[3], Inspection& out) {
  out.layout = Layout::neither;
  out.neither.lead_fault = kova.lead_fault();
  out.neither.temi_fault = temi.fault();
  if (kova.tally().records > 0) {
    out.neither.fits[out.neither.fit_count++] = {0, false, kova.tally().records,
                                                 !kova.stopped()};
  }
  for (const auto& other : others) {
    if (other.tally().records > 0) {
      LengthFraming framing = other.framing();
      out.neither.fits[out.neither.fit_count++] = {
          framing.bytes, framing.order == ByteOrder::big, other.tally().records,
          other.sound()};
    }
  }
}

}  // namespace

Inspection inspect_input(Platform& platform, const Input& input, Layout prefer,
                         const RowSink* rows, LengthFraming output_framing) {
  Inspection out;
  out.neither.temi_framing = output_framing;
  NullSink none;
  Table table(rows);
  KovaWalker<RowsSink> kova(table.kova_rows);
  FramedWalker<RowsSink> temi(table.temi_rows, output_framing);
  std::array<LengthFraming, 3> other = other_framings(output_framing);
  FramedWalker<NullSink> others[3] = {
      {none, other[0]}, {none, other[1]}, {none, other[2]}};
  unsigned char lead = 0;
  auto first = [&](unsigned char byte) {
    lead = byte;
    table.hold();
  };
  auto decide_table = [&](bool ended) {
    table.decide(kova, temi, lead, prefer, ended, out.neither.first_count);
  };
  auto done = [&] {
    decide_table(false);
    table.drop_if_overflowed();
    if (table.halted || kova.halted() || temi.halted()) return true;
    if (!kova.stopped() || !temi.stopped()) return false;
    // Both layouts have failed: the framings that only describe a file in
    // neither layout matter only for such a file.
    if (kova.lead_ok() || temi.tally().records > 0) return true;
    return std::all_of(std::begin(others), std::end(others),
                       [](const auto& w) { return w.stopped(); });
  };
  bool ended = read_through(platform, input, first, done, out, kova, temi,
                            others[0], others[1], others[2]);
  if (out.failure.failed()) return out;
  if (ended) decide_table(true);
  if (table.halted || kova.halted() || temi.halted()) {
    out.halted = true;
    return out;
  }
  if (out.neither.first_count == 0) {
    out.layout = Layout::empty;
    return out;
  }

  // Both walks have come as far as they will: the decision is final.
  std::optional<Layout> layout = decided(kova, temi, lead, prefer, true);
  if (*layout == Layout::kova) {
    take_walk(kova, Layout::kova, out);
  } else if (*layout == Layout::temi) {
    take_walk(temi, Layout::temi, out);
  }
  if (table.overflow && *layout != Layout::neither) {
    rows_again(platform, input, rows, *layout, output_framing, out);
  }
  if (*layout != Layout::neither) return out;

  tell_neither(kova, temi, others, out);
  return out;
}

}  // namespace tessarin::inspect
