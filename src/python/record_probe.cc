// How a reader decides a file's layout and framing before its first
// record: walks in every candidate, read as little as settles it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/layout_choice.h"
#include "python/record_reader.h"

namespace tessarin::python {

namespace {

// The piece a positioned decision reads for each walk.
constexpr std::size_t kProbePiece = 64 * 1024;
// Long data of a positioned source are passed over, not read.
constexpr std::int64_t kPassOverBytes = 64 * 1024;

// A sink that keeps a digest of the records a walk has proved sound,
// their offsets and lengths, so that two framings reading the same
// records can be told from two reading different ones.
struct RecordTrace {
  std::uint64_t digest = 0;
  void fold(const engine::RecordInfo& info) {
    for (std::int64_t value : {info.offset, info.length}) {
      digest = (digest ^ static_cast<std::uint64_t>(value)) *
               0x100000001B3ULL;  // FNV-1a's prime
      digest ^= digest >> 29;
    }
  }
  engine::Flow record(const engine::RecordInfo& info, const unsigned char*) {
    fold(info);
    return engine::Flow::go;
  }
  engine::Flow begin(const engine::RecordInfo&) { return engine::Flow::go; }
  engine::Flow data(const unsigned char*, std::size_t) {
    return engine::Flow::go;
  }
  engine::Flow end(const engine::RecordInfo& info) {
    fold(info);
    return engine::Flow::go;
  }
};

}  // namespace

// The walks a decision makes over the file's first bytes: KOVA (unless the
// layout is known) and each candidate framing, and what they settle so far.
struct RecordReader::LayoutProbe {
  using Framed = engine::FramedWalker<RecordTrace>;
  enum class Outcome { undecided, kova, temi, neither, ambiguous };

  engine::NullSink none;
  engine::KovaWalker<engine::NullSink> kova{none};
  std::vector<std::unique_ptr<RecordTrace>> traces;
  std::vector<std::unique_ptr<Framed>> framed;
  std::vector<bool> framed_finished;
  bool kova_on = true;
  bool kova_finished = false;
  bool lead = false;
  Outcome outcome = Outcome::undecided;
  std::size_t chosen = 0;  // the framing, for temi

  void add(LengthFraming framing) {
    traces.push_back(std::make_unique<RecordTrace>());
    framed.push_back(std::make_unique<Framed>(*traces.back(), framing));
    framed_finished.push_back(false);
  }
  bool alive(std::size_t i) const { return !framed[i]->stopped(); }
  bool live(std::size_t i) const { return alive(i) && !framed_finished[i]; }
  bool kova_live() const {
    return kova_on && lead && !kova_finished && !kova.stopped();
  }

  // The framings' walks as one TEMI walk: sound while any framing is,
  // done once every framing still sound has read the whole file; a
  // single sound framing, or with none, the one that read furthest, is
  // the one chosen.
  engine::WalkVerdict temi_verdict(std::size_t& alive_count) {
    alive_count = 0;
    engine::WalkVerdict verdict{true, true, -1};
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (!alive(i)) continue;
      if (alive_count++ == 0) chosen = i;
      verdict.done = verdict.done && framed_finished[i];
      std::int64_t records = framed[i]->tally().records;
      verdict.records =
          verdict.records < 0 ? records : std::min(verdict.records, records);
    }
    if (alive_count > 0) return verdict;
    chosen = 0;
    for (std::size_t i = 1; i < framed.size(); ++i) {
      if (framed[i]->tally().records > framed[chosen]->tally().records)
        chosen = i;
    }
    return {true, false, framed[chosen]->tally().records};
  }

  void settle() {
    std::size_t alive_count = 0;
    engine::WalkVerdict temi = temi_verdict(alive_count);
    engine::Layout choice = engine::Layout::temi;
    if (kova_on) {
      bool done = kova_finished || kova.stopped();
      choice = engine::choose_layout(
          lead, {done, done && kova.sound(), kova.tally().records}, temi);
    }
    switch (choice) {
      case engine::Layout::kova:
        outcome = Outcome::kova;
        return;
      case engine::Layout::neither:
        outcome = Outcome::neither;
        return;
      case engine::Layout::empty:  // never the rule's
      case engine::Layout::undecided:
        outcome = Outcome::undecided;
        return;
      case engine::Layout::temi:
        break;
    }
    if (alive_count < 2) {
      outcome = Outcome::temi;
    } else if (!temi.done) {
      outcome = Outcome::undecided;
    } else {
      // Framings that read the whole file as the same records (a file of
      // empty records reads alike in both byte orders) give the same
      // arrays: the first of them is taken. Others cannot be told apart.
      outcome = all_alike() ? Outcome::temi : Outcome::ambiguous;
    }
  }

  bool all_alike() const {
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (!alive(i)) continue;
      const engine::Tally& a = framed[i]->tally();
      const engine::Tally& b = framed[chosen]->tally();
      if (traces[i]->digest != traces[chosen]->digest ||
          a.records != b.records || a.data_bytes != b.data_bytes) {
        return false;
      }
    }
    return true;
  }

  Failed ambiguity(bool whole) const {
    std::vector<LengthFraming> framings;
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (alive(i)) framings.push_back(framed[i]->framing());
    }
    return framing_ambiguous(std::move(framings), whole);
  }
};

void RecordReader::decide_layout(bool layout_known, bool framing_known) {
  LayoutProbe probe;
  probe.kova_on = !layout_known;
  if (framing_known) {
    probe.add(framing_);
  } else {
    for (LengthFraming framing : kLengthFramings) probe.add(framing);
  }
  if (!refill()) {
    empty_ = true;
    layout_ = Layout::temi;
    return;
  }
  engine::NeitherFacts neither;
  note_first_bytes(neither);
  probe.lead = buffer_[0] == kKovaLeadByte;
  probe.settle();
  if (source_->positioned()) {
    probe_positioned(probe);
  } else {
    probe_stream(probe);
  }
  using Outcome = LayoutProbe::Outcome;
  if (probe.outcome == Outcome::neither) {
    survey(neither);
    throw in_neither_layout(neither);
  }
  if (probe.outcome == Outcome::ambiguous) {
    throw probe.ambiguity(source_->positioned() || at_end_);
  }
  layout_ = probe.outcome == Outcome::kova ? Layout::kova : Layout::temi;
  if (layout_ == Layout::temi) framing_ = probe.framed[probe.chosen]->framing();
}

void RecordReader::note_first_bytes(engine::NeitherFacts& facts) const {
  facts.first_count = static_cast<int>(std::min<std::size_t>(end_, 8));
  std::memcpy(facts.first_bytes, buffer_.get(),
              static_cast<std::size_t>(facts.first_count));
}

void RecordReader::probe_positioned(LayoutProbe& probe) {
  // Each walk reads on by itself from where it stands, passing over long
  // data; the one with the fewest records goes first, as that is the one
  // that can still change the verdict.
  while (probe.outcome == LayoutProbe::Outcome::undecided) {
    std::int64_t fewest = -1;
    std::size_t next = probe.framed.size();  // KOVA's walk
    if (probe.kova_live()) fewest = probe.kova.tally().records;
    for (std::size_t i = 0; i < probe.framed.size(); ++i) {
      std::int64_t records = probe.framed[i]->tally().records;
      if (probe.live(i) && (fewest < 0 || records < fewest)) {
        fewest = records;
        next = i;
      }
    }
    if (next == probe.framed.size()) {
      bool finished = probe.kova_finished;
      step_alone(probe.kova, finished);
      probe.kova_finished = finished;
    } else {
      bool finished = probe.framed_finished[next];
      step_alone(*probe.framed[next], finished);
      probe.framed_finished[next] = finished;
    }
    probe.settle();
  }
  rewind();
}

void RecordReader::probe_stream(LayoutProbe& probe) {
  // A stream is read once: what the decision reads stays in the buffer
  // for the reading.
  unsigned char* buffer = buffer_.get();
  std::size_t fed = 0;
  auto each = [&](auto&& act) {
    if (probe.kova_on) act(probe.kova, probe.kova_finished);
    for (std::size_t i = 0; i < probe.framed.size(); ++i) {
      bool finished = probe.framed_finished[i];
      act(*probe.framed[i], finished);
      probe.framed_finished[i] = finished;
    }
  };
  for (;;) {
    each([&](auto& walker, bool&) {
      if (!walker.stopped()) walker.feed(buffer + fed, end_ - fed);
    });
    fed = end_;
    probe.settle();
    if (probe.outcome != LayoutProbe::Outcome::undecided ||
        end_ == kBufferBytes) {
      break;
    }
    int error = 0;
    std::int64_t got =
        source_->read(buffer + end_, kBufferBytes - end_, read_at_, &error);
    if (got < 0) throw read_failed(error, read_at_);
    if (got == 0) {
      at_end_ = true;
      each([](auto& walker, bool& finished) {
        walker.finish();
        finished = true;
      });
      probe.settle();
      break;
    }
    end_ += static_cast<std::size_t>(got);
    read_at_ += got;
  }
  if (probe.outcome != LayoutProbe::Outcome::undecided) return;
  // Undecided within the buffer: KOVA by the lead byte, when it may be;
  // otherwise TEMI's own framing while it still fits (a first record
  // longer than the buffer leaves every framing in its data), as a file
  // read by position would go on to tell.
  std::size_t alive_count = 0;
  probe.temi_verdict(alive_count);
  if (probe.kova_on && probe.lead) {
    probe.outcome = LayoutProbe::Outcome::kova;
  } else if (alive_count < 2 ||
             probe.framed[probe.chosen]->framing() == kTemiFraming) {
    probe.outcome = LayoutProbe::Outcome::temi;
  } else {
    probe.outcome = LayoutProbe::Outcome::ambiguous;
  }
}

void RecordReader::rewind() {
  pos_ = end_ = 0;
  read_at_ = 0;
  at_end_ = false;
}

template <class Walker>
void RecordReader::step_alone(Walker& walker, bool& finished) {
  unsigned char* buffer = buffer_.get();
  std::int64_t left = walker.data_left();
  if (left >= kPassOverBytes) {
    std::int64_t over = std::min(left, source_->size() - walker.offset());
    if (over > 0) {
      walker.skip_data(over);
      return;
    }
  }
  int error = 0;
  std::int64_t got =
      source_->read(buffer, kProbePiece, walker.offset(), &error);
  if (got < 0) throw read_failed(error, walker.offset());
  if (got == 0) {
    walker.finish();
    finished = true;
  } else {
    walker.feed(buffer, static_cast<std::size_t>(got));
  }
}

void RecordReader::survey(engine::NeitherFacts& facts) {
  // As the checker describes such a file: how far it reads as KOVA after
  // its first byte, and in each framing by lengths, the one asked for
  // (TEMI's unless one was) first.
  engine::NullSink none;
  engine::KovaWalker<engine::NullSink> kova(none);
  std::vector<std::unique_ptr<engine::FramedWalker<engine::NullSink>>> framed;
  framed.push_back(
      std::make_unique<engine::FramedWalker<engine::NullSink>>(none, framing_));
  for (LengthFraming framing : kLengthFramings) {
    if (framing != framing_) {
      framed.push_back(std::make_unique<engine::FramedWalker<engine::NullSink>>(
          none, framing));
    }
  }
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
  for (auto& walker : framed) walk_through(*walker);
  facts.lead_fault = kova.lead_fault();
  facts.temi_fault = framed[0]->fault();
  facts.temi_framing = framing_;
  facts.fit_count = 0;
  if (kova.tally().records > 0) {
    facts.fits[facts.fit_count++] = {0, false, kova.tally().records,
                                     !kova.stopped()};
  }
  for (std::size_t i = 1; i < framed.size(); ++i) {
    if (framed[i]->tally().records > 0) {
      LengthFraming framing = framed[i]->framing();
      facts.fits[facts.fit_count++] = {
          framing.bytes, framing.order == ByteOrder::big,
          framed[i]->tally().records, framed[i]->sound()};
    }
  }
  // A stream read only in part shows how it begins, not that it is sound.
  if (!source_->positioned() && !at_end_) {
    for (int i = 0; i < facts.fit_count; ++i) facts.fits[i].sound = false;
  }
}

}  // namespace tessarin::python
