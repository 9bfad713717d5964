// The streaming record engine: the same records, data and faults whatever
// the pieces the bytes come in and whichever way the sink takes them; a
// sink that pauses or stops the walk; and a descriptor read through the
// platform into a walker.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
#include "engine/piece_reader.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using engine::Fault;
using engine::FaultKind;
using engine::Flow;
using engine::FramedWalker;
using engine::KovaWalker;
using engine::Part;
using engine::RecordInfo;

struct Seen {
  RecordInfo info;
  std::string data;
  bool ended = false;
};

bool operator==(const RecordInfo& a, const RecordInfo& b) {
  return a.number == b.number && a.offset == b.offset &&
         a.header_bytes == b.header_bytes && a.length == b.length &&
         a.trailer_bytes == b.trailer_bytes;
}

// Records what the walker hands over, record by record, and answers each
// call with the flow set in answer (go unless a test says otherwise), or
// stop at the call numbered stop_at.
struct SplitSink {
  std::vector<Seen> seen;
  Flow answer = Flow::go;
  int stop_at = 0;
  int calls = 0;
  int since_feed = 0;  // calls since the latest feed() began
  Flow begin(const RecordInfo& info) {
    seen.push_back({info, "", false});
    return answered();
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    EXPECT_GT(count, 0u);
    seen.back().data.append(reinterpret_cast<const char*>(bytes), count);
    return answered();
  }
  Flow end(const RecordInfo& info) {
    EXPECT_TRUE(seen.back().info == info);
    EXPECT_EQ(seen.back().data.size(), static_cast<std::size_t>(info.length));
    seen.back().ended = true;
    return answered();
  }
  Flow answered() {
    ++calls;
    // A paused walk comes back after one call; a stopped one makes none.
    EXPECT_LE(++since_feed, answer == Flow::go ? 1 << 30 : 1);
    if (calls == stop_at) return Flow::stop;
    return answer;
  }
};

// As SplitSink, and takes records that lie whole in a piece at once.
struct WholeSink : SplitSink {
  int whole = 0;
  Flow record(const RecordInfo& info, const unsigned char* data) {
    ++whole;
    seen.push_back({info,
                    std::string(reinterpret_cast<const char*>(data),
                                static_cast<std::size_t>(info.length)),
                    true});
    return answered();
  }
};

// As WholeSink, and takes runs of whole records too, in a room of 150
// bytes at a time: a record too long for it, or one that finds the room
// used up, goes by record().
struct RunSink : WholeSink {
  static constexpr std::size_t kRunRecordBytes = 8;
  static constexpr std::size_t kRoom = 150;
  unsigned char room[kRoom] = {};
  int runs = 0;
  std::size_t run_bytes = 0;  // the bytes the latest run wrote
  struct Run {
    unsigned char* at;
    std::size_t left;
  };
  Run run_begin() {
    run_bytes = 0;
    return {room, kRoom};
  }
  bool run_take(Run& run, const unsigned char* data, std::int32_t length) {
    auto count = static_cast<std::size_t>(length);
    if (count + kRunRecordBytes > run.left) return false;
    EXPECT_EQ(run.at, room + run_bytes);
    std::memcpy(run.at, data, count);
    run_bytes += count + kRunRecordBytes;
    // Only the number, the length and the data are known in a run.
    RecordInfo info;
    info.number = static_cast<std::int64_t>(seen.size()) + 1;
    info.offset = -1;
    info.length = length;
    seen.push_back(
        {info, std::string(reinterpret_cast<const char*>(data), count), true});
    run.at += count + kRunRecordBytes;
    run.left -= count + kRunRecordBytes;
    return true;
  }
  Flow run_end(const Run& run) {
    EXPECT_EQ(run.at, room + run_bytes);
    ++runs;
    return answered();
  }
};

struct Walked {
  std::vector<Seen> seen;
  Fault fault;
  engine::Tally tally;
  int whole = 0;
  int calls = 0;
  bool halted = false;
  int runs = 0;
};

// Walks bytes fed in pieces of piece bytes (re-feeding whatever a paused
// walk gave back) with a sink of type Sink.
template <class Sink, bool kova>
Walked walk(const std::string& text, std::size_t piece, Flow answer = Flow::go,
            int stop_at = 0) {
  Sink sink;
  sink.answer = answer;
  sink.stop_at = stop_at;
  auto run = [&](auto& walker) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size() && !walker.stopped()) {
      std::size_t count = std::min(piece, text.size() - at);
      if (sink.answer != Flow::stop) sink.since_feed = 0;
      std::size_t took = walker.feed(bytes + at, count);
      EXPECT_LE(took, count);
      if (answer == Flow::go) {
        EXPECT_TRUE(walker.stopped() || took == count);
      }
      at += took;
    }
    walker.finish();
    Walked out{sink.seen, walker.fault(), walker.tally(),
               0,         sink.calls,     walker.halted()};
    if constexpr (requires { sink.whole; }) out.whole = sink.whole;
    if constexpr (requires { sink.runs; }) out.runs = sink.runs;
    return out;
  };
  if constexpr (kova) {
    KovaWalker<Sink> walker(sink);
    return run(walker);
  } else {
    FramedWalker<Sink> walker(sink, kTemiFraming);
    return run(walker);
  }
}

// A source of records of many lengths and header widths, crossing the
// trailer width thresholds, and the same records as TEMI.
struct Sample {
  std::string kova;
  std::string temi;
  std::vector<Seen> kova_records;
  std::vector<Seen> temi_records;
};

Sample sample() {
  struct Item {
    std::size_t length;
    int header_bytes;
  };
  const Item items[] = {{0, 1}, {5, 1},   {62, 1},    {63, 1},    {61, 2},
                        {5, 4}, {100, 2}, {16382, 3}, {16383, 2}, {20000, 3},
                        {0, 4}, {64, 2},  {1, 1}};
  Sample s;
  s.kova = hex("FD");
  for (const Item& item : items) {
    std::string data = pattern(item.length, static_cast<unsigned>(item.length));
    std::string record = kova_record(data, item.header_bytes);
    int trailer = static_cast<int>(record.size()) - item.header_bytes -
                  static_cast<int>(item.length);
    auto number = static_cast<std::int64_t>(s.kova_records.size()) + 1;
    auto length = static_cast<std::int64_t>(item.length);
    s.kova_records.push_back({{number, static_cast<std::int64_t>(s.kova.size()),
                               item.header_bytes, length, trailer},
                              data,
                              true});
    s.temi_records.push_back(
        {{number, static_cast<std::int64_t>(s.temi.size()), 4, length, 4},
         data,
         true});
    s.kova += record;
    s.temi += temi_record(data);
  }
  return s;
}

void expect_records(const std::vector<Seen>& seen,
                    const std::vector<Seen>& expected) {
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    if (seen[i].info.offset < 0) {  // taken in a run
      EXPECT_EQ(seen[i].info.number, expected[i].info.number);
      EXPECT_EQ(seen[i].info.length, expected[i].info.length);
      EXPECT_TRUE(same_bytes(seen[i].data, expected[i].data));
      continue;
    }
    EXPECT_TRUE(seen[i].info == expected[i].info)
        << seen[i].info.offset << " " << seen[i].info.header_bytes << " "
        << seen[i].info.length << " " << seen[i].info.trailer_bytes;
    EXPECT_TRUE(same_bytes(seen[i].data, expected[i].data));
    EXPECT_EQ(seen[i].ended, expected[i].ended);
  }
}

TEST(RecordWalk, SameRecordsWhateverThePiecesAndTheSink) {
  Sample s = sample();
  for (std::size_t piece : {1, 2, 3, 5, 7, 64, 4096, 70000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    for (const Walked& w : {walk<SplitSink, true>(s.kova, piece),
                            walk<WholeSink, true>(s.kova, piece),
                            walk<RunSink, true>(s.kova, piece)}) {
      expect_records(w.seen, s.kova_records);
      EXPECT_EQ(w.fault.kind, FaultKind::none);
      EXPECT_EQ(w.tally.records, 13);
      EXPECT_EQ(w.tally.data_bytes, 53126);
      EXPECT_EQ(w.tally.shortest, 0);
      EXPECT_EQ(w.tally.longest, 20000);
    }
    for (const Walked& w : {walk<SplitSink, false>(s.temi, piece),
                            walk<WholeSink, false>(s.temi, piece)}) {
      expect_records(w.seen, s.temi_records);
      EXPECT_EQ(w.fault.kind, FaultKind::none);
      EXPECT_EQ(w.tally.data_bytes, 53126);
    }
  }
  // Given the whole file at once, every record but the one the file ends
  // with (too short to read its header as a word) goes whole to record().
  EXPECT_EQ((walk<WholeSink, true>(s.kova, 70000).whole), 12);
  EXPECT_EQ((walk<WholeSink, false>(s.temi, 70000).whole), 13);
  // In runs of the 150-byte room: 0, 5 and 62 bytes, then 63 finds the
  // room used up and goes by record(); 61 and 5, then 100 by record(); the
  // three long ones by record(); 0 and 64 in a run; the last record (the
  // file ends too close for a word at its trailer) byte by byte.
  Walked runs = walk<RunSink, true>(s.kova, 70000);
  EXPECT_EQ(runs.runs, 3);
  EXPECT_EQ(runs.whole, 5);
}

struct FaultCase {
  const char* name;
  bool kova;
  std::string bytes;
  Fault fault;  // sound_end is the faulty record's offset
  int begun;    // records the sink saw begin, the faulty one included
};

Fault fault_of(FaultKind kind, std::int64_t record, std::int64_t record_offset,
               std::int64_t offset, std::int64_t expected, std::int64_t found,
               Part part = Part::data, std::int64_t missing = 0) {
  Fault fault;
  fault.kind = kind;
  fault.record = record;
  fault.record_offset = record_offset;
  fault.offset = offset;
  fault.expected = expected;
  fault.found = found;
  fault.part = part;
  fault.missing = missing;
  fault.sound_end = record_offset;
  return fault;
}

TEST(RecordWalk, FaultsAsValuesWhateverThePieces) {
  // KOVA: the lead byte, record 1 at 1 (14, abcde, 18), record 2 at 8
  // (91 01, 100 bytes, 01 99), 112 bytes.
  const std::string kova =
      kova_file({kova_record("abcde"), kova_record(std::string(100, 'b'))});
  // TEMI: record 1 at 0 (5 bytes), record 2 at 13 (100 bytes), 121 bytes.
  const std::string temi =
      temi_record("abcde") + temi_record(std::string(100, 'b'));
  auto with = [](std::string bytes, std::size_t at, int value) {
    bytes[at] = static_cast<char>(value);
    return bytes;
  };
  const FaultCase cases[] = {
      {"kova_cut_in_header", true, kova.substr(0, 9),
       fault_of(FaultKind::file_ends, 2, 8, 9, 0, 0, Part::header, 1), 1},
      {"kova_cut_in_data", true, kova.substr(0, 60),
       fault_of(FaultKind::file_ends, 2, 8, 60, 0, 0, Part::data, 50), 2},
      {"kova_cut_in_trailer", true, kova.substr(0, 111),
       fault_of(FaultKind::file_ends, 2, 8, 111, 0, 0, Part::trailer, 1), 2},
      {"kova_width_code", true, with(kova, 111, 0x98),
       fault_of(FaultKind::width_code, 2, 8, 111, 1, 0), 2},
      {"kova_trailer_value", true, with(kova, 111, 0x9D),
       fault_of(FaultKind::trailer_value, 2, 8, 110, 102, 103), 2},
      {"kova_first_trailer", true, with(kova, 7, 0x1C),
       fault_of(FaultKind::trailer_value, 1, 1, 7, 6, 7), 1},
      {"temi_negative_length", false,
       with(with(with(with(temi, 13, 0), 14, 0), 15, 0), 16, 0x80),
       fault_of(FaultKind::negative_length, 2, 13, 13, -2147483639,
                -2147483648),
       1},
      {"temi_trailing_length", false, with(temi, 117, 0x65),
       fault_of(FaultKind::trailing_length, 2, 13, 117, 100, 101), 2},
      {"temi_cut_in_leading", false, temi.substr(0, 15),
       fault_of(FaultKind::file_ends, 2, 13, 15, 0, 0, Part::leading_length, 2),
       1},
      {"temi_cut_in_data", false, temi.substr(0, 20),
       fault_of(FaultKind::file_ends, 2, 13, 20, 0, 0, Part::data, 97), 2},
      {"temi_cut_in_trailing", false, temi.substr(0, 118),
       fault_of(FaultKind::file_ends, 2, 13, 118, 0, 0, Part::trailing_length,
                3),
       2},
  };
  for (const FaultCase& c : cases) {
    for (std::size_t piece : {1, 3, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " +
                   std::to_string(piece));
      for (const Walked& w :
           c.kova
               ? std::vector<Walked>{walk<SplitSink, true>(c.bytes, piece),
                                     walk<WholeSink, true>(c.bytes, piece),
                                     walk<RunSink, true>(c.bytes, piece)}
               : std::vector<Walked>{walk<SplitSink, false>(c.bytes, piece),
                                     walk<WholeSink, false>(c.bytes, piece)}) {
        const Fault& f = w.fault;
        EXPECT_EQ(f.kind, c.fault.kind);
        EXPECT_EQ(f.record, c.fault.record);
        EXPECT_EQ(f.record_offset, c.fault.record_offset);
        EXPECT_EQ(f.offset, c.fault.offset);
        EXPECT_EQ(f.sound_end, c.fault.sound_end);
        if (c.fault.kind == FaultKind::file_ends) {
          EXPECT_EQ(f.part, c.fault.part);
          EXPECT_EQ(f.missing, c.fault.missing);
        } else {
          EXPECT_EQ(f.expected, c.fault.expected);
          EXPECT_EQ(f.found, c.fault.found);
        }
        EXPECT_EQ(w.tally.records, c.fault.record - 1);
        // The faulty record may have begun, but it never ends.
        ASSERT_EQ(w.seen.size(), static_cast<std::size_t>(c.begun));
        for (std::size_t i = 0; i < w.seen.size(); ++i) {
          EXPECT_EQ(w.seen[i].ended,
                    static_cast<std::int64_t>(i + 1) < c.fault.record);
        }
      }
    }
  }
}

// Takes the records' framing and counts the data bytes it is handed.
struct FramingSink {
  std::vector<RecordInfo> begun;
  int ended = 0;
  std::int64_t handed = 0;
  Flow begin(const RecordInfo& info) {
    begun.push_back(info);
    return Flow::go;
  }
  Flow data(const unsigned char*, std::size_t count) {
    handed += static_cast<std::int64_t>(count);
    return Flow::go;
  }
  Flow end(const RecordInfo&) {
    ++ended;
    return Flow::go;
  }
};

// A reader that reads long data itself passes over them in the walk:
// the same records, tally and faults as a walk fed every byte, with the
// bytes passed over never handed to the sink.
TEST(RecordWalk, DataPassedOverGiveTheSameRecordsAndFaults) {
  std::int64_t skipped = 0;
  auto passing_over = [&](auto& walker, const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size() && !walker.stopped()) {
      std::int64_t left = walker.data_left();
      if (left > 0) {
        auto skip = std::min<std::int64_t>(
            left, static_cast<std::int64_t>(text.size() - at));
        walker.skip_data(skip);
        skipped += skip;
        at += static_cast<std::size_t>(skip);
        continue;
      }
      at += walker.feed(bytes + at, std::min<std::size_t>(7, text.size() - at));
    }
    walker.finish();
  };
  Sample s = sample();
  for (bool kova : {true, false}) {
    const std::string& whole = kova ? s.kova : s.temi;
    const std::vector<Seen>& expected = kova ? s.kova_records : s.temi_records;
    // Whole, and cut inside the data of its tenth record.
    for (std::size_t size :
         {whole.size(),
          static_cast<std::size_t>(expected[9].info.offset + 100)}) {
      SCOPED_TRACE(std::string(kova ? "KOVA" : "TEMI") + " of " +
                   std::to_string(size) + " bytes");
      std::string text = whole.substr(0, size);
      FramingSink sink;
      skipped = 0;
      Walked fed = kova ? walk<SplitSink, true>(text, 7)
                        : walk<SplitSink, false>(text, 7);
      auto check = [&](auto& walker) {
        passing_over(walker, text);
        EXPECT_EQ(walker.tally().records, fed.tally.records);
        EXPECT_EQ(walker.tally().data_bytes, fed.tally.data_bytes);
        EXPECT_EQ(walker.fault().kind, fed.fault.kind);
        EXPECT_EQ(walker.fault().offset, fed.fault.offset);
        EXPECT_EQ(walker.fault().part, fed.fault.part);
        EXPECT_EQ(walker.fault().missing, fed.fault.missing);
        ASSERT_EQ(sink.begun.size(), fed.seen.size());
        std::int64_t data = 0;
        for (std::size_t i = 0; i < sink.begun.size(); ++i) {
          EXPECT_TRUE(sink.begun[i] == fed.seen[i].info);
          data += static_cast<std::int64_t>(fed.seen[i].data.size());
        }
        EXPECT_EQ(sink.ended, walker.tally().records);
        EXPECT_GT(skipped, 0);
        EXPECT_EQ(sink.handed + skipped, data);
      };
      if (kova) {
        KovaWalker<FramingSink> walker(sink);
        check(walker);
      } else {
        FramedWalker<FramingSink> walker(sink, kTemiFraming);
        check(walker);
      }
    }
  }
}

TEST(RecordWalk, AWrongLeadByteIsNotedAndTheWalkGoesOn) {
  engine::NullSink none;
  for (const std::string& bytes :
       {std::string(), hex("FE") + kova_record("abcde")}) {
    KovaWalker<engine::NullSink> walker(none);
    walker.feed(reinterpret_cast<const unsigned char*>(bytes.data()),
                bytes.size());
    walker.finish();
    EXPECT_FALSE(walker.lead_ok());
    EXPECT_FALSE(walker.sound());
    if (bytes.empty()) {
      EXPECT_EQ(walker.lead_fault().kind, FaultKind::file_ends);
      EXPECT_EQ(walker.lead_fault().part, Part::lead_byte);
      EXPECT_EQ(walker.lead_fault().record, 0);
    } else {
      EXPECT_EQ(walker.lead_fault().kind, FaultKind::lead_byte);
      EXPECT_EQ(walker.lead_fault().expected, 0xFD);
      EXPECT_EQ(walker.lead_fault().found, 0xFE);
      // What follows is still described.
      EXPECT_EQ(walker.fault().kind, FaultKind::none);
      EXPECT_EQ(walker.tally().records, 1);
    }
  }
}

// A sink that pauses after every call sees the same records, one event per
// feed, when the caller feeds the rest again.
TEST(RecordWalk, APausingSinkSeesTheSameRecords) {
  Sample s = sample();
  for (std::size_t piece : {1, 64, 70000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    expect_records(walk<SplitSink, true>(s.kova, piece, Flow::pause).seen,
                   s.kova_records);
    expect_records(walk<WholeSink, true>(s.kova, piece, Flow::pause).seen,
                   s.kova_records);
    expect_records(walk<RunSink, true>(s.kova, piece, Flow::pause).seen,
                   s.kova_records);
    expect_records(walk<WholeSink, false>(s.temi, piece, Flow::pause).seen,
                   s.temi_records);
  }
  // Fed all at once, it gives back exactly the bytes of the first record,
  // taken whole.
  WholeSink sink;
  sink.answer = Flow::pause;
  FramedWalker<WholeSink> walker(sink, kTemiFraming);
  EXPECT_EQ(walker.feed(reinterpret_cast<const unsigned char*>(s.temi.data()),
                        s.temi.size()),
            8u);
  EXPECT_EQ(walker.offset(), 8);
  EXPECT_FALSE(walker.stopped());
}

// Whichever call stops the walk is its last, and the walk is then halted
// without a fault, even at finish().
template <class Sink, bool kova>
void expect_stops_at_every_call(const std::string& text, std::size_t piece) {
  int calls = walk<Sink, kova>(text, piece).calls;
  for (int stop_at = 1; stop_at <= calls; ++stop_at) {
    Walked w = walk<Sink, kova>(text, piece, Flow::go, stop_at);
    ASSERT_EQ(w.calls, stop_at);
    EXPECT_TRUE(w.halted);
    EXPECT_EQ(w.fault.kind, FaultKind::none);
  }
}

TEST(RecordWalk, AStoppingSinkHaltsTheWalkAtOnce) {
  Sample s = sample();
  // The first seven records, up to the one of 100 bytes.
  auto kova =
      s.kova.substr(0, static_cast<std::size_t>(s.kova_records[7].info.offset));
  auto temi =
      s.temi.substr(0, static_cast<std::size_t>(s.temi_records[7].info.offset));
  for (std::size_t piece : {7, 70000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    expect_stops_at_every_call<SplitSink, true>(kova, piece);
    expect_stops_at_every_call<WholeSink, true>(kova, piece);
    expect_stops_at_every_call<RunSink, true>(kova, piece);
    expect_stops_at_every_call<SplitSink, false>(temi, piece);
    expect_stops_at_every_call<WholeSink, false>(temi, piece);
  }
  WholeSink sink;
  sink.stop_at = 1;
  KovaWalker<WholeSink> walker(sink);
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.kova.data());
  EXPECT_EQ(walker.feed(bytes, s.kova.size()), 3u);  // lead byte, 00 04
  EXPECT_TRUE(walker.stopped());
  EXPECT_EQ(walker.feed(bytes + 3, s.kova.size() - 3), 0u);
  EXPECT_EQ(sink.calls, 1);
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_TRUE(sink.seen[0].ended);
}

// A sink that asks the walk to skip the data of long records, part at
// their beginning and the rest at their first piece of data.
struct SkippingSink {
  std::vector<RecordInfo> ended;
  std::int64_t handed = 0;
  std::int64_t skipped = 0;
  bool skip_rest = false;
  Flow begin(const RecordInfo& info) {
    skip_rest = info.length >= 3000;
    if (!skip_rest) return Flow::go;
    skipped += info.length / 3;
    return Flow::skip(info.length / 3);
  }
  Flow data(const unsigned char*, std::size_t count) {
    handed += static_cast<std::int64_t>(count);
    if (!skip_rest) return Flow::go;
    skip_rest = false;
    return Flow::skip(1 << 30);  // all that is left, and no more
  }
  Flow end(const RecordInfo& info) {
    ended.push_back(info);
    return Flow::go;
  }
};

// The engine's loop after a sink's skip reads on where the walk stands:
// positioned reads never read the data skipped past the piece, a stream
// is read through it (and on from inside the piece in hand); the records and
// the tally are those of a walk that takes every byte, and the sink is handed
// only the bytes not skipped.
TEST(RecordWalk, TheLoopReadsOnAfterASinksSkip) {
  const std::size_t lengths[] = {10, 9000, 3, 20000, 0, 3000, 7, 12000, 1};
  std::vector<std::string> records;
  std::string temi;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::string data = pattern(lengths[i], static_cast<unsigned>(i + 3));
    records.push_back(kova_record(data));
    temi += temi_record(data);
    total += static_cast<std::int64_t>(lengths[i]);
  }
  std::string kova = kova_file(records);
  for (bool is_kova : {true, false}) {
    // A stream in pieces shorter than any skip, and in whole buffers, where
    // a skip may end inside the piece in hand.
    for (std::size_t chunk :
         {std::size_t{0}, std::size_t{1000}, std::size_t{4096}}) {
      bool stream = chunk > 0;
      SCOPED_TRACE(std::string(is_kova ? "KOVA" : "TEMI") +
                   (stream ? ", a stream in pieces of " + std::to_string(chunk)
                           : std::string(", positioned")));
      const std::string& file = is_kova ? kova : temi;
      FakePlatform fake;
      int fd = kStdIn;
      if (stream) {
        fake.stdin_bytes = file;
        fake.stdin_chunk = chunk;
      } else {
        fake.add_file("x", file);
        ASSERT_EQ(fake.open_path("x", OpenMode::read_only_existing, &fd), 0);
      }
      unsigned char buffer[2048];
      engine::PieceReader reader(
          fake, fd,
          stream ? engine::ReadMode::stream : engine::ReadMode::positioned,
          buffer, sizeof buffer);
      SkippingSink sink;
      engine::StreamEnd end;
      engine::Tally tally;
      engine::Fault fault;
      if (is_kova) {
        KovaWalker<SkippingSink> walker(sink);
        end = engine::walk_pieces(reader, walker);
        tally = walker.tally();
        fault = walker.fault();
      } else {
        FramedWalker<SkippingSink> walker(sink, kTemiFraming);
        end = engine::walk_pieces(reader, walker);
        tally = walker.tally();
        fault = walker.fault();
      }
      EXPECT_TRUE(end.file_ended);
      EXPECT_EQ(end.offset, static_cast<std::int64_t>(file.size()));
      EXPECT_EQ(fault.kind, FaultKind::none);
      EXPECT_EQ(tally.records, static_cast<std::int64_t>(std::size(lengths)));
      EXPECT_EQ(tally.data_bytes, total);
      ASSERT_EQ(sink.ended.size(), std::size(lengths));
      for (std::size_t i = 0; i < std::size(lengths); ++i) {
        EXPECT_EQ(sink.ended[i].length, static_cast<std::int64_t>(lengths[i]));
      }
      EXPECT_GT(sink.skipped, 0);
      EXPECT_LT(sink.handed, total - sink.skipped);
      if (!stream) {
        // Each positioned read asked for at most the buffer; what was read
        // falls short of the file by the data skipped past the pieces.
        auto reads =
            static_cast<std::int64_t>(fake.calls(FakePlatform::Call::read_at));
        EXPECT_LT(reads * static_cast<std::int64_t>(sizeof buffer),
                  static_cast<std::int64_t>(file.size()));
      }
    }
  }
}

// Reading a descriptor through the platform: short pieces anywhere, a
// stream read as it comes, and a failed read with the offset it began at.
TEST(RecordWalk, ReadsADescriptorInPiecesThroughThePlatform) {
  Sample s = sample();
  unsigned char buffer[4096];
  {
    FakePlatform fake;
    fake.add_file("x", s.kova);
    fake.short_reads_anywhere = true;
    for (int count : {1, 3, 4095, 2}) {
      fake.shorten(FakePlatform::Call::read_at, count);
    }
    int fd = -1;
    ASSERT_EQ(fake.open_path("x", OpenMode::read_only_existing, &fd), 0);
    engine::PieceReader reader(fake, fd, engine::ReadMode::positioned, buffer,
                               sizeof buffer);
    WholeSink sink;
    KovaWalker<WholeSink> walker(sink);
    engine::StreamEnd end = engine::walk_pieces(reader, walker);
    EXPECT_EQ(end.error, 0);
    EXPECT_TRUE(end.file_ended);
    EXPECT_EQ(end.offset, static_cast<std::int64_t>(s.kova.size()));
    expect_records(sink.seen, s.kova_records);
  }
  {
    FakePlatform fake;
    fake.stdin_bytes = s.temi;
    fake.stdin_chunk = 1000;
    engine::PieceReader reader(fake, kStdIn, engine::ReadMode::stream, buffer,
                               sizeof buffer);
    SplitSink sink;
    FramedWalker<SplitSink> walker(sink, kTemiFraming);
    engine::StreamEnd end = engine::walk_pieces(reader, walker);
    EXPECT_EQ(end.error, 0);
    EXPECT_TRUE(end.file_ended);
    expect_records(sink.seen, s.temi_records);
    EXPECT_EQ(fake.calls(FakePlatform::Call::read_at), 0);
  }
  {
    FakePlatform fake;
    fake.add_file("x", s.temi);
    fake.fail(FakePlatform::Call::read_at, EIO, 2);
    int fd = -1;
    ASSERT_EQ(fake.open_path("x", OpenMode::read_only_existing, &fd), 0);
    engine::PieceReader reader(fake, fd, engine::ReadMode::positioned, buffer,
                               sizeof buffer);
    engine::NullSink none;
    FramedWalker<engine::NullSink> walker(none, kTemiFraming);
    engine::StreamEnd end = engine::walk_pieces(reader, walker);
    EXPECT_EQ(end.error, EIO);
    EXPECT_EQ(end.offset, 8192);
    EXPECT_FALSE(end.file_ended);
    EXPECT_EQ(walker.fault().kind, FaultKind::none);  // not told the end
    EXPECT_FALSE(reader.next());                      // and reads no more
    EXPECT_EQ(fake.calls(FakePlatform::Call::read_at), 3);
  }
}

}  // namespace
}  // namespace tessarin::testing
