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

// At eight bytes of framing per output record, the output alone runs to over 116,000 bytes, so
// even the larger piece size used below cannot hold it whole.
constexpr int kRecords = 3000;

// The records' data and where each begins in both files.
struct Files {
  // The five vectors run in parallel: entry k of each describes the same record, counted from 0.
  std::vector<std::string> data;
  std::vector<std::string> kova_records;
  std::vector<std::int64_t> kova_at;  // the record's header
  std::vector<int> header_bytes;
  std::vector<std::int64_t> temi_at;  // its leading length
  std::string kova, temi;
  // Sum of the data lengths alone, without headers, trailers or length fields.
  std::int64_t data_bytes = 0;
};

// Builds both files from the same data and works out each record's offsets alongside, so the
// test's expected positions come from this arithmetic and not from the compare. Since 37 is odd,
// the lengths (k * 37 + 11) % 64 take each value from 0 to 63 once in every 64 records; the first
// are 11, 48 and 21.
Files small_records() {
  Files files;
  // Starts at 1 because a lead byte precedes the first source record; the output has none.
  std::int64_t kova_at = 1;
  std::int64_t temi_at = 0;
  for (int k = 0; k < kRecords; ++k) {
    std::string data = pattern(static_cast<std::size_t>((k * 37 + 11) % 64),
                               static_cast<unsigned>(k));
    // Every seventh header is wider than its length needs.
    int header = k % 7 == 3 ? 1 + k % 4 : 0;
    std::string record = kova_record(data, header);
    files.kova_at.push_back(kova_at);
    // A header argument of 0 is noted as one byte. The explicit widths for k = 3, 10, 17 and 24
    // are 4, 3, 2 and 1.
    files.header_bytes.push_back(header == 0 ? 1 : header);
    files.temi_at.push_back(temi_at);
    kova_at += static_cast<std::int64_t>(record.size());
    // Four bytes of length stand on each side of the data.
    temi_at += static_cast<std::int64_t>(data.size()) + 8;
    files.data_bytes += static_cast<std::int64_t>(data.size());
    files.kova_records.push_back(record);
    files.temi += temi_record(data);
    // Must stay the last use of data, which is moved from here.
    files.data.push_back(std::move(data));
  }
  files.kova = kova_file(files.kova_records);
  return files;
}

// Runs one compare on a fresh fake, so short reads left over from one case cannot reach the next.
// Both buffers hold exactly one piece and live until the result is returned by value.
Comparison compare(const std::string& source, const std::string& output,
                   std::size_t piece, const std::vector<int>& short_reads) {
  FakePlatform fake;
  fake.add_file("in", source);
  fake.add_file("out", output);
  fake.short_reads_anywhere = true;
  for (int count : short_reads)
    fake.shorten(FakePlatform::Call::read_at, count);
  int in = -1, out = -1;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_EQ(fake.open_path("in", OpenMode::read_only_existing, &in), 0);
  EXPECT_EQ(fake.open_path("out", OpenMode::read_only_existing, &out), 0);
  std::vector<unsigned char> a(piece), b(piece);
  return engine::compare_inputs(fake, {in, engine::ReadMode::positioned},
                                {out, engine::ReadMode::positioned},
                                {a.data(), b.data(), piece});
}

// Builds 27 cases, each with at most one deviation from the matching pair, and runs each under two
// piece sizes, with and without short reads. The changed records are well apart, so stopping too
// early or too late shows in the record number and the offsets.
TEST(EngineCompare, ManySmallRecordsFirstDifferenceExactly) {
  const Files f = small_records();
  // Records whose changes fall at the first record, inside the first
  // piece, across a piece's end in the output, far on, and at the last.
  int straddling = 0;
  // Stops at index 103: that record begins at 4062 and the next at 4116, so it crosses offset
  // 4096.
  while (f.temi_at[static_cast<std::size_t>(straddling) + 1] < 4096) {
    ++straddling;
  }
  std::vector<int> changed = {0, 5, straddling, 1777, kRecords - 1};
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
    // With no data there is no byte to flip, and size() - 1 would wrap around.
    if (f.data[at].empty()) continue;
    std::string output = f.temi;
    // The last data byte, so the whole record has to be compared before the difference shows. For
    // record 0, with 11 bytes of data, this is 0 + 4 + 11 - 1 = 14.
    std::size_t byte =
        static_cast<std::size_t>(f.temi_at[at]) + 4 + f.data[at].size() - 1;
    output[byte] = static_cast<char>(output[byte] ^ 0x10);
    cases.push_back({"data of record " + std::to_string(k + 1), f.kova, output,
                     Outcome::data, k});
  }
  for (int k : changed) {
    auto at = static_cast<std::size_t>(k);
    // The longer record is framed anew, so its two lengths agree and the outcome is a length
    // difference, not a fault. The old record is skipped whole: for record 0 the rest resumes at
    // 11 + 8 = 19.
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
    source[trailer_end] = static_cast<char>(source[trailer_end] ^ 0x01);
    cases.push_back({"source fault in record " + std::to_string(k + 1), source,
                     f.temi, Outcome::fault, k, Side::source,
                     FaultKind::width_code});
    std::string bad_trailing = f.temi;
    // First byte of the trailing length, just past the data: offset 15 for record 0. The leading
    // length and the data still match, so only the trailing length can give the fault away.
    std::size_t trailing =
        static_cast<std::size_t>(f.temi_at[at]) + 4 + f.data[at].size();
    bad_trailing[trailing] = static_cast<char>(bad_trailing[trailing] ^ 0x20);
    cases.push_back({"output fault in record " + std::to_string(k + 1), f.kova,
                     bad_trailing, Outcome::fault, k, Side::output,
                     FaultKind::trailing_length});
    // The cut falls exactly between records, so the output ends cleanly and a record is missing
    // rather than broken off. For record 0 the output is empty. The side names the file that ran
    // out.
    cases.push_back({"output ends before record " + std::to_string(k + 1),
                     f.kova,
                     f.temi.substr(0, static_cast<std::size_t>(f.temi_at[at])),
                     Outcome::record_count, k, Side::output});
  }
  // Here the source runs out first. The index kRecords is one past the last entry of the vectors,
  // so the checks below must not look it up.
  cases.push_back({"output one record long", f.kova, f.temi + temi_record("x"),
                   Outcome::record_count, kRecords, Side::source});

  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}}) {
    for (const std::vector<int>& reads :
         {std::vector<int>{}, std::vector<int>{1, 2, 3, 1000, 5, 4093}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) +
                     (reads.empty() ? "" : ", short reads"));
        Comparison got = compare(c.source, c.output, piece, reads);
        // ASSERT, because the outcome decides which of the result's fields are checked next; a
        // wrong one ends the whole test, leaving the remaining cases unrun.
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
          // Results number records from 1, while the case's index starts at 0 and so equals the
          // count of records before it.
          EXPECT_EQ(got.fault.record, c.record + 1);
          auto at = static_cast<std::size_t>(c.record);
          // A fault is placed by the start of its record, even though the altered byte lies at or
          // near the record's end.
          EXPECT_EQ(got.fault.record_offset,
                    c.side == Side::source ? f.kova_at[at] : f.temi_at[at]);
          continue;
        }
        EXPECT_EQ(got.record, c.record + 1);
        if (c.outcome == Outcome::record_count) {
          EXPECT_EQ(got.side, c.side);
          if (c.side == Side::output) {
            auto at = static_cast<std::size_t>(c.record);
            EXPECT_EQ(got.output_offset, f.temi_at[at]);
            EXPECT_EQ(got.source_offset, f.kova_at[at]);
          } else {
            // No source record exists to point at, so both positions are the ends of the matching
            // files; for the output that is where the extra record begins.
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
        // The header's real width matters here: the last record, index 2999, has a four-byte
        // header, the other changed ones a single byte. For record 0 the source byte is at 1 + 1 +
        // 10 = 12 and the output byte at 0 + 4 + 10 = 14.
        EXPECT_EQ(got.source_byte_offset,
                  f.kova_at[at] + f.header_bytes[at] + last);
        EXPECT_EQ(got.output_byte_offset, f.temi_at[at] + 4 + last);
        // Converted to unsigned first, since a plain char of 0x80 or above may be negative and
        // would not equal the byte's value.
        EXPECT_EQ(got.source_byte,
                  static_cast<unsigned char>(f.data[at].back()));
        EXPECT_EQ(got.output_byte,
                  static_cast<unsigned char>(f.data[at].back()) ^ 0x10);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
