// Records in subrecords through the framed walker: each comes to the sink
// as the one record it is, whatever the pieces and the sink, with its
// parts told; a chain that does not hold together is a fault of that
// record and of the part it lies in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fault_words.h"
#include "engine/framed_walker.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using engine::Fault;
using engine::FaultKind;
using engine::Flow;
using engine::FramedWalker;
using engine::Part;
using engine::RecordInfo;

// What the sink was told of one record. The data is gathered across all its parts, so a record in
// three parts still gives a single entry; the two flags default to false, so an entry that end()
// never reached stays not done.
struct Seen {
  RecordInfo begun;
  RecordInfo ended;
  std::string data;
  std::vector<std::int64_t> part_offsets;  // as begin() and part() told
  bool whole = false;
  bool done = false;
};

// Takes records by begin, part, data and end.
struct PartsSink {
  // One entry per record in file order. The methods after begin() work on the last entry, so
  // begin() must come first for a record; without it back() would be called on an empty vector or
  // would reach the previous record.
  std::vector<Seen> seen;
  Flow begin(const RecordInfo& info) {
    // The first part is told by begin() itself, so its offset goes in here and part() is expected
    // only from the second part on.
    seen.push_back({info, {}, "", {info.subrecord_offset}});
    return Flow::go;
  }
  Flow part(const RecordInfo& info) {
    Seen& s = seen.back();
    // The offset is added before the count is compared: at the first call of part() the list holds
    // two offsets, and info.subrecords must be 2. The number and offset must stay those of the
    // record, not of the part.
    s.part_offsets.push_back(info.subrecord_offset);
    EXPECT_EQ(info.subrecords,
              static_cast<std::int64_t>(s.part_offsets.size()));
    EXPECT_EQ(info.number, s.begun.number);
    EXPECT_EQ(info.offset, s.begun.offset);
    return Flow::go;
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    // Appends, because one record's data may come in many calls, split by the pieces fed as well
    // as by the parts.
    seen.back().data.append(reinterpret_cast<const char*>(bytes), count);
    return Flow::go;
  }
  Flow end(const RecordInfo& info) {
    seen.back().ended = info;
    seen.back().done = true;
    return Flow::go;
  }
};

// As PartsSink, and takes records that lie whole in a piece at once.
struct WholePartsSink : PartsSink {
  Flow record(const RecordInfo& info, const unsigned char* data) {
    // A record taken this way has the same info for its beginning and its end, and its one part
    // begins where the record does. Marking it whole lets the test check that no record of several
    // parts came by this road.
    seen.push_back({info,
                    info,
                    std::string(reinterpret_cast<const char*>(data),
                                static_cast<std::size_t>(info.length)),
                    {info.offset},
                    true,
                    true});
    return Flow::go;
  }
};

// Copies of the results, since the sink and the walker are local to walk() and are gone when it
// returns.
struct Walked {
  std::vector<Seen> seen;
  Fault fault;
  engine::Tally tally;
};

// Feeds the text in pieces of at most the given size, which must be at least 1 or the position
// would have nothing to advance by. The position moves by what feed() returns, not by the size
// offered.
template <class Sink>
Walked walk(const std::string& text, std::size_t piece,
            LengthFraming framing = kTemiFraming) {
  Sink sink;
  FramedWalker<Sink> walker(sink, framing);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size() && !walker.stopped();) {
    at += walker.feed(bytes + at, std::min(piece, text.size() - at));
  }
  // Only here does the walker learn that no more bytes follow, so a file cut inside a record gets
  // its fault from this call, before the fault and tally are read.
  walker.finish();
  return {sink.seen, walker.fault(), walker.tally()};
}

// Records of many lengths in subrecords of at most 10 bytes, and a plain
// one among them: shorter than a part, exactly one part, none, many parts,
// one byte past a part.
struct Chained {
  std::string file;
  std::vector<std::string> data;
  std::vector<std::int64_t> offsets;
  std::vector<std::vector<std::int64_t>> parts;  // where each part begins
};

// Works out the expected offsets by arithmetic of its own, apart from the walker: the seven
// records begin at 0, 49, 67, 75, 90, 270 and 297, and the file has 308 bytes.
Chained chained() {
  Chained c;
  const std::size_t lengths[] = {25, 10, 0, 7, 100, 11, 3};
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::string data = pattern(lengths[i], static_cast<unsigned>(i + 1));
    c.offsets.push_back(static_cast<std::int64_t>(c.file.size()));
    std::vector<std::int64_t> parts;
    std::int64_t at = c.offsets.back();
    // The test for an empty list gives the record of no bytes its one part, which the length test
    // alone would leave out.
    for (std::size_t done = 0; parts.empty() || done < data.size();
         done += 10) {
      parts.push_back(at);
      // A part takes its data and two 4-byte lengths. For 25 bytes the steps are 18, 18 and 13, so
      // the parts begin at 0, 18 and 36 and the next record at 49.
      at += 8 + static_cast<std::int64_t>(
                    std::min<std::size_t>(10, data.size() - done));
    }
    // The last record, of 3 bytes, is the plain one.
    c.file += i == 6 ? temi_record(data) : temi_subrecords(data, 10);
    c.data.push_back(data);
    c.parts.push_back(parts);
  }
  return c;
}

TEST(SubrecordWalk, RecordsInPartsComeWholeWhateverThePieces) {
  Chained c = chained();
  // The builder splits as gfortran does: three parts of 25 bytes at 0,
  // 18 and 36, the last framed by 5 and -5.
  EXPECT_EQ(c.file.substr(0, 4), hex("F6 FF FF FF"));
  // The first part's trailing length is 10 and the next part's leading length is -10: a negative
  // leading length says that another part follows, a negative trailing length that one came
  // before.
  EXPECT_EQ(c.file.substr(14, 8), hex("0A 00 00 00 F6 FF FF FF"));
  EXPECT_EQ(c.file.substr(36, 4) + c.file.substr(45, 4),
            hex("05 00 00 00 FB FF FF FF"));
  // Pieces of 1 and 3 bytes split every 4-byte length, 18 is exactly one full part with its
  // lengths, and 4096 holds the whole file at once.
  for (std::size_t piece : {1, 3, 7, 18, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    for (const Walked& w : {walk<PartsSink>(c.file, piece),
                            walk<WholePartsSink>(c.file, piece)}) {
      EXPECT_EQ(w.fault.kind, FaultKind::none);
      EXPECT_EQ(w.tally.records, 7);
      // The sum of the seven data lengths, 25 + 10 + 0 + 7 + 100 + 11 + 3; the lengths that frame
      // the parts are not counted.
      EXPECT_EQ(w.tally.data_bytes, 156);
      EXPECT_EQ(w.tally.shortest, 0);
      EXPECT_EQ(w.tally.longest, 100);
      // An ASSERT, because the loop below uses the same index into the expected lists.
      ASSERT_EQ(w.seen.size(), c.data.size());
      for (std::size_t i = 0; i < w.seen.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const Seen& s = w.seen[i];
        auto parts = static_cast<std::int64_t>(c.parts[i].size());
        EXPECT_TRUE(s.done);
        EXPECT_EQ(s.ended.number, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(s.begun.offset, c.offsets[i]);
        EXPECT_EQ(s.ended.offset, c.offsets[i]);
        EXPECT_EQ(s.ended.length, static_cast<std::int64_t>(c.data[i].size()));
        EXPECT_EQ(s.ended.subrecords, parts);
        // At the end the info tells of the last part, so for the first record this is 36 while the
        // record's offset stays 0.
        EXPECT_EQ(s.ended.subrecord_offset, c.parts[i].back());
        EXPECT_FALSE(s.ended.continued);
        EXPECT_EQ(s.begun.continued, parts > 1);
        EXPECT_EQ(s.part_offsets, c.parts[i]);
        EXPECT_TRUE(same_bytes(s.data, c.data[i]));
        // Only a record in one part may go whole to record().
        if (s.whole) {
          EXPECT_EQ(parts, 1);
        }
      }
    }
  }
}

// A reader that reads long data itself passes over each part's data in
// turn: the same tally as a walk fed every byte.
TEST(SubrecordWalk, DataPassedOverPartByPart) {
  Chained c = chained();
  // The cut at 60 falls in the second record, whose data begins at 53: 7 of its 10 bytes are
  // there, so the skipping walk must also end in the same fault as the fed one.
  for (std::size_t cut : {c.file.size(), std::size_t{60}}) {
    SCOPED_TRACE("the first " + std::to_string(cut) + " bytes");
    std::string text = c.file.substr(0, cut);
    Walked fed = walk<PartsSink>(text, 1);
    PartsSink sink;
    FramedWalker<PartsSink> walker(sink, kTemiFraming);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    std::int64_t skipped = 0;
    while (at < text.size() && !walker.stopped()) {
      // Limited to what the text still holds, since in the cut file the walker expects more data
      // than there is.
      std::int64_t left = std::min<std::int64_t>(
          walker.data_left(), static_cast<std::int64_t>(text.size() - at));
      if (left > 0) {
        walker.skip_data(left);
        skipped += left;
        at += static_cast<std::size_t>(left);
      } else {
        // Three bytes are fewer than a length, so each length is put together from more than one
        // feed, between the skips.
        at +=
            walker.feed(bytes + at, std::min<std::size_t>(3, text.size() - at));
      }
    }
    walker.finish();
    // Makes sure the skipping road was taken at all; otherwise the comparisons would only set two
    // fed walks side by side.
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(walker.tally().records, fed.tally.records);
    EXPECT_EQ(walker.tally().data_bytes, fed.tally.data_bytes);
    EXPECT_EQ(walker.fault().kind, fed.fault.kind);
    EXPECT_EQ(walker.fault().offset, fed.fault.offset);
    EXPECT_EQ(walker.fault().subrecord, fed.fault.subrecord);
    EXPECT_EQ(walker.fault().subrecord_offset, fed.fault.subrecord_offset);
    ASSERT_EQ(sink.seen.size(), fed.seen.size());
    for (std::size_t i = 0; i < sink.seen.size(); ++i) {
      // Only the offsets are compared, not the data: skip_data() is given a count and no bytes, so
      // the sink cannot have received them.
      EXPECT_EQ(sink.seen[i].part_offsets, fed.seen[i].part_offsets);
    }
  }
}

// One damaged file and the fault expected of it. A subrecord of 0, with offset 0, means that the
// fault is told of the record alone, as when its first leading length is refused.
struct ChainFault {
  const char* name;
  std::string bytes;
  LengthFraming framing;
  FaultKind kind;
  std::int64_t offset;
  std::int64_t subrecord;
  std::int64_t subrecord_offset;
  std::string text;  // as the checker words it
};

TEST(SubrecordWalk, AChainThatDoesNotHoldTogetherIsAFaultOfItsPart) {
  // Record 1 at 0: "abc", plain. Record 2 at 11: 25 bytes in parts at 11
  // (-10 ... 10), 29 (-10 ... -10) and 47 (5 ... -5); the file is 60 bytes.
  const std::string sound =
      temi_record("abc") + temi_subrecords(pattern(25), 10);
  // Overwrites one 4-byte length and keeps the file's size, so the other offsets hold. The
  // position must be where a length begins: 43, for example, is the trailing length of the part at
  // 29, after 4 bytes of length and 10 of data.
  auto with = [&](std::size_t at, std::int32_t length) {
    return sound.substr(0, at) + temi_length(length) + sound.substr(at + 4);
  };
  const LengthFraming big8{8, ByteOrder::big};
  // In the cut files the fault lies where the bytes end: cut at 40, the part at 29 has 7 of its 10
  // data bytes, so 3 are missing. The limit of 2147483639 is 8 below the largest 32-bit length,
  // the size of a part's two lengths.
  const ChainFault cases[] = {
      {"a continuation that never ends", sound.substr(0, 29), kTemiFraming,
       FaultKind::file_ends, 29, 2, 29,
       "record 2 at offset 11: subrecord 2 at offset 29: file ends inside the "
       "leading length at offset 29: 4 bytes missing"},
      {"cut inside the next part's length", sound.substr(0, 31), kTemiFraming,
       FaultKind::file_ends, 31, 2, 29,
       "record 2 at offset 11: subrecord 2 at offset 29: file ends inside the "
       "leading length at offset 31: 2 bytes missing"},
      {"cut inside a middle part", sound.substr(0, 40), kTemiFraming,
       FaultKind::file_ends, 40, 2, 29,
       "record 2 at offset 11: subrecord 2 at offset 29: file ends inside the "
       "data at offset 40: 3 bytes missing"},
      {"cut inside the last part's trailing length", sound.substr(0, 58),
       kTemiFraming, FaultKind::file_ends, 58, 3, 47,
       "record 2 at offset 11: subrecord 3 at offset 47: file ends inside the "
       "trailing length at offset 58: 2 bytes missing"},
      {"markers that disagree", with(43, -9), kTemiFraming,
       FaultKind::trailing_length, 43, 2, 29,
       "record 2 at offset 11: subrecord 2 at offset 29: trailing length at "
       "offset 43: expected -10, found -9"},
      {"a positive trailing length on a continuation part", with(56, 5),
       kTemiFraming, FaultKind::trailing_length, 56, 3, 47,
       "record 2 at offset 11: subrecord 3 at offset 47: trailing length at "
       "offset 56: expected -5, found 5"},
      {"a negative trailing length on a first part", with(25, -10),
       kTemiFraming, FaultKind::trailing_length, 25, 1, 11,
       "record 2 at offset 11: subrecord 1 at offset 11: trailing length at "
       "offset 25: expected 10, found -10"},
      {"a part longer than a part may be", with(29, INT32_MIN), kTemiFraming,
       FaultKind::negative_length, 29, 2, 29,
       "record 2 at offset 11: subrecord 2 at offset 29: leading length at "
       "offset 29: expected -2147483639 or more, found -2147483648"},
      {"a first part longer than a part may be", with(11, -2147483640),
       kTemiFraming, FaultKind::negative_length, 11, 0, 0,
       "record 2 at offset 11: leading length at offset 11: expected "
       "-2147483639 or more, found -2147483640"},
      {"no subrecords with 8-byte lengths",
       hex("00 00 00 00 00 00 00 01 61 00 00 00 00 00 00 00 01") +
           hex("FF FF FF FF FF FF FF F6"),
       big8, FaultKind::negative_length, 17, 0, 0,
       "record 2 at offset 17: leading length at offset 17: expected 0 or "
       "more, found -10"},
  };
  for (const ChainFault& c : cases) {
    for (std::size_t piece : {1, 5, 4096}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " +
                   std::to_string(piece));
      for (const Walked& w :
           {walk<PartsSink>(c.bytes, piece, c.framing),
            walk<WholePartsSink>(c.bytes, piece, c.framing)}) {
        const Fault& f = w.fault;
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.record, 2);
        // The first record of the 8-byte file takes 8 + 1 + 8 = 17 bytes, that of the others 4 + 3
        // + 4 = 11.
        EXPECT_EQ(f.record_offset, c.framing.bytes == 8 ? 17 : 11);
        // The sound bytes end where the faulty record begins, even when some of its parts are
        // intact: a fault at 56 in the third part still gives 11.
        EXPECT_EQ(f.sound_end, f.record_offset);
        EXPECT_EQ(f.offset, c.offset);
        EXPECT_EQ(f.subrecord, c.subrecord);
        EXPECT_EQ(f.subrecord_offset, c.subrecord_offset);
        EXPECT_EQ(engine::describe_fault(f), c.text);
        EXPECT_EQ(w.tally.records, 1);
        // The faulty record has begun when the fault lies in a part of it,
        // and never ends.
        bool begun = c.subrecord > 0;
        // An ASSERT, because the entries are indexed below. A refused first length must leave no
        // entry for its record.
        ASSERT_EQ(w.seen.size(), begun ? 2u : 1u);
        EXPECT_TRUE(w.seen[0].done);
        if (begun) {
          EXPECT_FALSE(w.seen[1].done);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
