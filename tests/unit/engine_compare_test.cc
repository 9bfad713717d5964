// The in-step compare over thousands of small records, where the source's
// walk runs ahead over the records that match whole in both pieces: the
// first difference, fault or missing record is found at its exact record
// and offsets, with the records before it counted, whatever the piece size
// and wherever reads come back short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compare.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using engine::Comparison;
using engine::FaultKind;
using engine::Side;
using Outcome = Comparison::Outcome;

// The data of this many records comes to over 92000 bytes, so neither file fits in one piece even
// at the larger size of 65536, and the compare has to carry on across piece ends.
constexpr int kRecords = 3000;

// The records' data and where each begins in both files.
struct Files {
  // The vectors share one 0-based record index, while the compare reports records counted from 1.
  std::vector<std::string> data;
  std::vector<std::string> kova_records;
  std::vector<std::int64_t> kova_at;  // the record's header
  std::vector<int> header_bytes;
  std::vector<std::int64_t> temi_at;  // its leading length
  std::string kova, temi;
  // Data alone, without headers, trailers or lengths, to be held against the tally of a match.
  std::int64_t data_bytes = 0;
};

// Builds both files from the same data and works out each record's offsets by adding up sizes, so
// the expected positions do not come from the code under test.
Files small_records() {
  Files files;
  // The first record begins at 1 because the source opens with its lead byte; the output has
  // nothing before its first leading length.
  std::int64_t kova_at = 1;
  std::int64_t temi_at = 0;
  for (int k = 0; k < kRecords; ++k) {
    // As 37 is odd, the lengths pass through each value from 0 to 63 once in 64 records: 11, 48,
    // 21, 58 and so on. Empty records and the longest that a one-byte header holds therefore both
    // occur.
    std::string data = pattern(static_cast<std::size_t>((k * 37 + 11) % 64),
                               static_cast<unsigned>(k));
    // Every seventh header is wider than its length needs.
    int header = k % 7 == 3 ? 1 + k % 4 : 0;
    std::string record = kova_record(data, header);
    files.kova_at.push_back(kova_at);
    // A width of 0 leaves the choice to kova_record, which comes to one byte here since no length
    // is above 63. The true width is kept because the offset of a data byte depends on it.
    files.header_bytes.push_back(header == 0 ? 1 : header);
    files.temi_at.push_back(temi_at);
    kova_at += static_cast<std::int64_t>(record.size());
    // The 8 is the leading and the trailing length, 4 bytes each.
    temi_at += static_cast<std::int64_t>(data.size()) + 8;
    files.data_bytes += static_cast<std::int64_t>(data.size());
    files.kova_records.push_back(record);
    files.temi += temi_record(data);
    // The move comes last because the lines above still read the data and its size.
    files.data.push_back(std::move(data));
  }
  files.kova = kova_file(files.kova_records);
  return files;
}

// Runs one compare over a fresh fake, so shortened reads left over from one case cannot reach the
// next. Each side gets its own buffer of one piece, and both buffers outlive the call that fills
// them.
Comparison compare(const std::string& source, const std::string& output,
                   std::size_t piece, const std::vector<int>& short_reads) {
  FakePlatform fake;
  fake.add_file("in", source);
  fake.add_file("out", output);
  fake.short_reads_anywhere = true;
  for (int count : short_reads)
    fake.shorten(FakePlatform::Call::read_at, count);
  int in = -1, out = -1;
  EXPECT_EQ(fake.open_path("in", OpenMode::read_only_existing, &in), 0);
  EXPECT_EQ(fake.open_path("out", OpenMode::read_only_existing, &out), 0);
  std::vector<unsigned char> a(piece), b(piece);
  return engine::compare_inputs(fake, {in, engine::ReadMode::positioned},
                                {out, engine::ReadMode::positioned},
                                {a.data(), b.data(), piece});
}

TEST(EngineCompare, ManySmallRecordsFirstDifferenceExactly) {
  const Files f = small_records();
  // Records whose changes fall at the first record, inside the first
  // piece, across a piece's end in the output, far on, and at the last.
  int straddling = 0;
  // Stops at the first record whose end reaches byte 4096, the smaller piece size. With these
  // lengths that is index 103, which begins at 4062 and is followed by a record at 4116, so byte
  // 4096 falls within its data.
  while (f.temi_at[static_cast<std::size_t>(straddling) + 1] < 4096) {
    ++straddling;
  }
  std::vector<int> changed = {0, 5, straddling, 1777, kRecords - 1};
  // Each case holds its own copies of both files, so a change made for one does not show in
  // another. The side and the fault kind matter just for the outcomes that report them.
  struct Case {
    std::string name;
    std::string source, output;
    Outcome outcome;
    int record;  // 0-based; -1: none
    Side side = Side::source;
    FaultKind fault = FaultKind::none;
  };
  std::vector<Case> cases;
  cases.push_back({"match", f.kova, f.temi, Outcome::match, -1});
  for (int k : changed) {
    auto at = static_cast<std::size_t>(k);
    // An empty record has no last data byte to change.
    if (f.data[at].empty()) continue;
    std::string output = f.temi;
    // Past the 4-byte leading length to the last data byte, so the rest of the record matches
    // before the difference. For record 0, with 11 bytes of data, this is 0 + 4 + 11 - 1 = 14.
    std::size_t byte =
        static_cast<std::size_t>(f.temi_at[at]) + 4 + f.data[at].size() - 1;
    output[byte] = static_cast<char>(output[byte] ^ 0x10);
    cases.push_back({"data of record " + std::to_string(k + 1), f.kova, output,
                     Outcome::data, k});
  }
  for (int k : changed) {
    auto at = static_cast<std::size_t>(k);
    // The record is rebuilt one byte longer with both of its lengths in agreement, so the output
    // stays well formed and the outcome is a length difference, not a fault.
    std::string output =
        f.temi.substr(0, static_cast<std::size_t>(f.temi_at[at])) +
        temi_record(f.data[at] + "x") +
        f.temi.substr(static_cast<std::size_t>(f.temi_at[at]) +
                      f.data[at].size() + 8);
    cases.push_back({"length of record " + std::to_string(k + 1), f.kova,
                     output, Outcome::length, k});
    // The source's trailer: its last byte holds the width code.
    std::string source = f.kova;
    std::size_t trailer_end =
        static_cast<std::size_t>(f.kova_at[at]) + f.kova_records[at].size() - 1;
    // The flip touches the lowest bit of the width code, so the trailer no longer agrees with the
    // header on the width.
    source[trailer_end] = static_cast<char>(source[trailer_end] ^ 0x01);
    cases.push_back({"source fault in record " + std::to_string(k + 1), source,
                     f.temi, Outcome::fault, k, Side::source,
                     FaultKind::width_code});
    std::string bad_trailing = f.temi;
    std::size_t trailing =
        static_cast<std::size_t>(f.temi_at[at]) + 4 + f.data[at].size();
    // Changes the lowest byte of the trailing length while the leading one stays right: for record
    // 0, 11 becomes 43.
    bad_trailing[trailing] = static_cast<char>(bad_trailing[trailing] ^ 0x20);
    cases.push_back({"output fault in record " + std::to_string(k + 1), f.kova,
                     bad_trailing, Outcome::fault, k, Side::output,
                     FaultKind::trailing_length});
    // The cut falls exactly between two records, so the output ends properly and is merely short
    // of records. For record 0 the output is empty.
    cases.push_back({"output ends before record " + std::to_string(k + 1),
                     f.kova,
                     f.temi.substr(0, static_cast<std::size_t>(f.temi_at[at])),
                     Outcome::record_count, k, Side::output});
  }
  // The side named is the one that ends first, here the source. The index kRecords lies one past
  // the vectors, so the checks for this case must not look anything up by it.
  cases.push_back({"output one record long", f.kova, f.temi + temi_record("x"),
                   Outcome::record_count, kRecords, Side::source});

  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}}) {
    for (const std::vector<int>& reads :
         {std::vector<int>{}, std::vector<int>{1, 2, 3, 1000, 5, 4093}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) +
                     (reads.empty() ? "" : ", short reads"));
        Comparison got = compare(c.source, c.output, piece, reads);
        // A wrong outcome stops the test here, because the fields checked below depend on which
        // outcome was reported.
        ASSERT_EQ(got.outcome, c.outcome);
        if (c.outcome == Outcome::match) {
          EXPECT_EQ(got.tally.records, kRecords);
          EXPECT_EQ(got.tally.data_bytes, f.data_bytes);
          EXPECT_EQ(got.tally.shortest, 0);
          EXPECT_EQ(got.tally.longest, 63);
          continue;
        }
        // Every record before the one that differs matched.
        EXPECT_EQ(got.tally.records, c.record);
        if (c.outcome == Outcome::fault) {
          EXPECT_EQ(got.side, c.side);
          EXPECT_EQ(got.fault.kind, c.fault);
          EXPECT_EQ(got.fault.record, c.record + 1);
          auto at = static_cast<std::size_t>(c.record);
          // A fault is placed by the offset in the file that holds it, so the expected value is
          // picked by side.
          EXPECT_EQ(got.fault.record_offset,
                    c.side == Side::source ? f.kova_at[at] : f.temi_at[at]);
          continue;
        }
        EXPECT_EQ(got.record, c.record + 1);
        if (c.outcome == Outcome::record_count) {
          EXPECT_EQ(got.side, c.side);
          if (c.side == Side::output) {
            auto at = static_cast<std::size_t>(c.record);
            // Where the output stops is where its missing record would have begun; the source
            // offset is that same record's header.
            EXPECT_EQ(got.output_offset, f.temi_at[at]);
            EXPECT_EQ(got.source_offset, f.kova_at[at]);
          } else {
            // Everything before the extra record matched, so the source stands at its end and the
            // output at the place where the extra record was appended.
            EXPECT_EQ(got.source_offset,
                      static_cast<std::int64_t>(f.kova.size()));
            EXPECT_EQ(got.output_offset,
                      static_cast<std::int64_t>(f.temi.size()));
          }
          continue;
        }
        auto at = static_cast<std::size_t>(c.record);
        EXPECT_EQ(got.source_offset, f.kova_at[at]);
        EXPECT_EQ(got.output_offset, f.temi_at[at]);
        if (c.outcome == Outcome::length) {
          EXPECT_EQ(got.source_length,
                    static_cast<std::int64_t>(f.data[at].size()));
          EXPECT_EQ(got.output_length,
                    static_cast<std::int64_t>(f.data[at].size()) + 1);
          continue;
        }
        auto last = static_cast<std::int64_t>(f.data[at].size()) - 1;
        // The same data byte lies at different distances in the two files: after a header of 1 to
        // 4 bytes in the source, after the 4-byte leading length in the output.
        EXPECT_EQ(got.source_byte_offset,
                  f.kova_at[at] + f.header_bytes[at] + last);
        EXPECT_EQ(got.output_byte_offset, f.temi_at[at] + 4 + last);
        EXPECT_EQ(got.source_byte,
                  static_cast<unsigned char>(f.data[at].back()));
        // The cast keeps bytes of 0x80 and above from turning negative, and the mask is the one
        // used to spoil the byte.
        EXPECT_EQ(got.output_byte,
                  static_cast<unsigned char>(f.data[at].back()) ^ 0x10);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing

namespace tessarin::testing {
namespace {

// An output whose records lie in subrecords (of at most 10 bytes here) is
// compared by its records: a match, and each difference where it lies.
TEST(EngineCompare, AnOutputInSubrecordsComparesByItsRecords) {
  // In parts of at most 10 bytes, 25 bytes become 10, 10 and 5, the 5 bytes stay whole, and 100
  // bytes become ten parts. With 8 bytes of lengths on each part, the first three records begin at
  // 0, 49 and 62 in the output.
  const std::vector<std::string> data = {pattern(25, 1), pattern(5, 2),
                                         pattern(100, 3), ""};
  std::vector<std::string> kova_records;
  std::vector<std::int64_t> kova_at, temi_at;
  std::string temi;
  std::int64_t at = 1;
  for (const std::string& d : data) {
    kova_records.push_back(kova_record(d));
    kova_at.push_back(at);
    at += static_cast<std::int64_t>(kova_records.back().size());
    temi_at.push_back(static_cast<std::int64_t>(temi.size()));
    temi += temi_subrecords(d, 10);
  }
  const std::string kova = kova_file(kova_records);
  // Swaps one record of the output for another. What lies before it does not move, so its entry in
  // temi_at still gives the place where the difference begins, even when the new record has
  // another size.
  auto with_record = [&](std::size_t k, const std::string& record) {
    std::size_t end = k + 1 < data.size()
                          ? static_cast<std::size_t>(temi_at[k + 1])
                          : temi.size();
    return temi.substr(0, static_cast<std::size_t>(temi_at[k])) + record +
           temi.substr(end);
  };
  // Record 3's byte 65 lies in its seventh part, 5 bytes into its data.
  std::string changed = temi;
  // Six full parts of 18 bytes, a 4-byte leading length, then 5 bytes of data: 62 + 108 + 9 = 179.
  // Six parts carry 60 data bytes, which makes this byte 65 of the record.
  std::size_t byte = static_cast<std::size_t>(temi_at[2]) + 6 * 18 + 4 + 5;
  changed[byte] = static_cast<char>(changed[byte] ^ 0x40);
  // Record 1's last part with a positive trailing length.
  std::string unsound = temi;
  // The four bytes before the second record are the trailing length of the first record's last
  // part.
  unsound.replace(static_cast<std::size_t>(temi_at[1]) - 4, 4, temi_length(5));
  // A piece of 7 bytes is smaller than a full part's data, so parts are split between pieces; 4096
  // bytes hold either file whole.
  for (std::size_t piece : {7, 64, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Comparison match = compare(kova, temi, piece, {});
    EXPECT_EQ(match.outcome, Outcome::match);
    // Parts do not count as records, and their lengths do not count as data: 25 + 5 + 100 + 0 =
    // 130.
    EXPECT_EQ(match.tally.records, 4);
    EXPECT_EQ(match.tally.data_bytes, 130);

    Comparison differs = compare(kova, changed, piece, {});
    ASSERT_EQ(differs.outcome, Outcome::data);
    EXPECT_EQ(differs.record, 3);
    EXPECT_EQ(differs.output_offset, temi_at[2]);
    EXPECT_EQ(differs.output_byte_offset, static_cast<std::int64_t>(byte));
    // The source holds the record in one stretch behind a 2-byte header, as 100 is too long for
    // one byte: 35 + 2 + 65 = 102.
    EXPECT_EQ(differs.source_byte_offset, kova_at[2] + 2 + 65);
    EXPECT_EQ(differs.output_byte, static_cast<unsigned char>(changed[byte]));

    struct Longer {
      std::size_t record;
      std::string output_data;
    };
    // Output data of 101 bytes adds an eleventh part, 24 bytes keep three parts with a shorter
    // last one, and 45 bytes make five parts.
    for (const Longer& l :
         {Longer{2, data[2] + "x"}, Longer{0, data[0].substr(0, 24)},
          Longer{0, data[0] + pattern(20, 9)}}) {
      Comparison length = compare(
          kova, with_record(l.record, temi_subrecords(l.output_data, 10)),
          piece, {});
      ASSERT_EQ(length.outcome, Outcome::length);
      EXPECT_EQ(length.record, static_cast<std::int64_t>(l.record) + 1);
      EXPECT_EQ(length.tally.records, static_cast<std::int64_t>(l.record));
      EXPECT_EQ(length.source_offset, kova_at[l.record]);
      EXPECT_EQ(length.output_offset, temi_at[l.record]);
      EXPECT_EQ(length.source_length,
                static_cast<std::int64_t>(data[l.record].size()));
      // The length reported is that of the whole record, summed over its parts, even where the
      // output runs 20 bytes beyond the source's record.
      EXPECT_EQ(length.output_length,
                static_cast<std::int64_t>(l.output_data.size()));
    }

    Comparison fault = compare(kova, unsound, piece, {});
    ASSERT_EQ(fault.outcome, Outcome::fault);
    EXPECT_EQ(fault.side, Side::output);
    EXPECT_EQ(fault.fault.kind, FaultKind::trailing_length);
    EXPECT_EQ(fault.fault.record, 1);
    // Parts are counted from 1 within their record. The third begins after two of 18 bytes, at 36,
    // and since it continues earlier parts its trailing length should be negative.
    EXPECT_EQ(fault.fault.subrecord, 3);
    EXPECT_EQ(fault.fault.subrecord_offset, 36);
    EXPECT_EQ(fault.fault.expected, -5);
    EXPECT_EQ(fault.fault.found, 5);
  }
}

}  // namespace
}  // namespace tessarin::testing
