// Tessarin-inspect over the fake platform: what it says of sound and
// malformed files in both layouts, its record table and JSON objects, its
// exit statuses, and that it agrees with the converter on every cut and
// every changed byte of a small source.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "support/harness.h"
#include "unit/inspect_fake.h"

namespace tessarin::testing {
namespace {

using Outcome = InspectOutcome;

// Each call gets a fresh fake platform, so no queued failure or file carries over from one input
// to the next. The bytes are stored as "x" and that name goes after the options, which is why the
// expected lines in the tests that use this helper begin with "x: ".
Outcome inspect_bytes(const std::string& bytes,
                      const std::vector<std::string>& options = {}) {
  FakePlatform fake;
  fake.add_file("x", bytes);
  std::vector<std::string> args = options;
  args.push_back("x");
  return inspect_fake(fake, args);
}

// KOVA: lead byte at 0; record 1 at 1 (14, abcde, 18); record 2 at 8
// (91 01, 100 bytes, trailer 01 99 at 110); record 3 at 112; 119 bytes.
const std::string kKova =
    kova_file({kova_record("abcde"), kova_record(std::string(100, 'b')),
               kova_record("abcde")});
// TEMI: record 1 at 0 (5 bytes), record 2 at 13 (100 bytes, trailing length
// at 117), record 3 at 121 (0 bytes); 129 bytes.
const std::string kTemi =
    temi_record("abcde") + temi_record(std::string(100, 'b')) + temi_record("");

// Frames data with the same length field before and after it, which neither layout does at these
// widths and byte orders. For "abcde" with width 4 and big set, the shifts run 24, 16, 8, 0 and
// give 00 00 00 05; with big unset they run upward from 0 and the low byte comes first.
std::string framed(const std::string& data, int width, bool big) {
  std::string length;
  for (int i = 0; i < width; ++i) {
    int shift = 8 * (big ? width - 1 - i : i);
    // Shifts of 32 and more give a zero byte, so the upper half of an 8-byte length is zero
    // whatever the width of size_t. The cast to char keeps the low eight bits of what remains.
    length.push_back(static_cast<char>(shift < 32 ? data.size() >> shift : 0));
  }
  return length + data + length;
}

struct Case {
  const char* name;
  std::string bytes;
  std::string line;  // after "x: "
};

// The offsets and counts follow from the framing. A KOVA trailer holds data length plus header
// size above a two-bit width code: record 1 gives 5 + 1 = 6, stored as 6 << 2 = 0x18, and record 2
// gives 100 + 2 = 102, stored as 0x0199 = 102 * 4 + 1. So 0x98 at offset 111 changes the width
// code from 1 to 0, while 0x9D keeps the code and makes the value 103.
TEST(Inspect, SummaryLineNamesLayoutAndFirstFault) {
  // Shared by the cases whose damage lies in record 2: record 1 is whole and counted, and the
  // faulty record adds nothing to the totals.
  const std::string kova_prefix =
      "KOVA, 1 record, 5 data bytes, lengths 5 to 5, ";
  const std::string temi_prefix =
      "TEMI, 1 record, 5 data bytes, lengths 5 to 5, ";
  // Missing counts run from the cut to the end of the part it falls in: record 2's data ends at
  // 110, so a cut at 60 lacks 50 bytes. Where a foreign file is tried as TEMI, its first four
  // bytes are read as a little-endian length: 00 00 00 05 is 83886080, so a file of 129 bytes
  // lacks 4 + 83886080 - 129 = 83885955. In the 8-byte case the length is 5, and the four bytes at
  // offset 9 are "bcde", which read as 1701077858.
  const Case cases[] = {
      {"sound KOVA", kKova,
       "KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok"},
      {"lead byte only", "\xFD", "KOVA, 0 records, 0 data bytes, ok"},
      {"wider header", hex("FD 15 00") + "abcde" + hex("1C"),
       "KOVA, 1 record, 5 data bytes, lengths 5 to 5, ok"},
      {"cut in header", kKova.substr(0, 9),
       kova_prefix + "fault in record 2 at offset 8: file ends inside the "
                     "header at offset 9: 1 byte missing"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"cut in data", kKova.substr(0, 60),
       kova_prefix + "fault in record 2 at offset 8: file ends inside the "
                     "data at offset 60: 50 bytes missing"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"cut after data", kKova.substr(0, 110),
       kova_prefix + "fault in record 2 at offset 8: file ends inside the "
                     "trailer at offset 110: 2 bytes missing"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"cut in trailer", kKova.substr(0, 111),
       kova_prefix + "fault in record 2 at offset 8: file ends inside the "
                     "trailer at offset 111: 1 byte missing"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"wrong width code", with_byte(kKova, 111, 0x98),
       kova_prefix + "fault in record 2 at offset 8: trailer width code at "
                     "offset 111: expected 1, found 0"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"value one too high", with_byte(kKova, 111, 0x9D),
       kova_prefix + "fault in record 2 at offset 8: trailer value at offset "
                     "110: expected 102, found 103"
                     "; sound prefix 8 bytes: head -c 8 x > prefix.kova "
                     "converts cleanly"},
      {"value one too low", with_byte(kKova, 7, 0x14),
       "KOVA, 0 records, 0 data bytes, fault in record 1 at offset 1: trailer "
       "value at offset 7: expected 6, found 5; sound prefix 1 byte: head -c 1 "
       "x > prefix.kova converts cleanly"},
      {"wrong lead byte", with_byte(kKova, 0, 0xFC),
       "neither layout, first bytes FC 14 61 62 63 64 65 18: not KOVA (lead "
       "byte at offset 0: expected 0xFD, found 0xFC), not TEMI (record 1 at "
       "offset 0: file ends inside the data at offset 119: 1650529417 bytes "
       "missing); the bytes after the first read as 3 KOVA records"},
      {"empty file", "", "empty: no records"},
      {"sound TEMI", kTemi,
       "TEMI, 3 records, 105 data bytes, lengths 0 to 100, ok"},
      {"TEMI of 253 bytes begins like KOVA", temi_record(std::string(253, 'x')),
       "TEMI, 1 record, 253 data bytes, lengths 253 to 253, ok"},
      {"TEMI in subrecords of 3 bytes begins like KOVA (FD FF FF FF)",
       temi_subrecords(pattern(10), 3) + kTemi,
       "TEMI, 4 records, 115 data bytes, lengths 0 to 100, ok"},
      {"TEMI in subrecords cut inside a record's second part",
       kTemi + temi_subrecords(pattern(10), 4).substr(0, 18),
       "TEMI, 3 records, 105 data bytes, lengths 0 to 100, fault in record 4 "
       "at offset 129: subrecord 2 at offset 141: file ends inside the data "
       "at offset 147: 2 bytes missing"},
      {"trailing length off", with_byte(kTemi, 117, 99),
       temi_prefix + "fault in record 2 at offset 13: trailing length at "
                     "offset 117: expected 100, found 99"},
      {"TEMI cut in data", kTemi.substr(0, 50),
       temi_prefix + "fault in record 2 at offset 13: file ends inside the "
                     "data at offset 50: 67 bytes missing"},
      {"TEMI cut in trailing length", kTemi.substr(0, 119),
       temi_prefix + "fault in record 2 at offset 13: file ends inside the "
                     "trailing length at offset 119: 2 bytes missing"},
      {"TEMI cut in leading length", kTemi.substr(0, 123),
       "TEMI, 2 records, 105 data bytes, lengths 5 to 100, fault in record 3 "
       "at offset 121: file ends inside the leading length at offset 123: 2 "
       "bytes missing"},
      {"negative length", kTemi + hex("00 00 00 80"),
       "TEMI, 3 records, 105 data bytes, lengths 0 to 100, fault in record 4 "
       "at offset 129: leading length at offset 129: expected -2147483639 or "
       "more, found -2147483648"},
      {"first TEMI record broken", with_byte(kTemi, 9, 6),
       "neither layout, first bytes 05 00 00 00 61 62 63 64: not KOVA (lead "
       "byte at offset 0: expected 0xFD, found 0x05), not TEMI (record 1 at "
       "offset 0: trailing length at offset 9: expected 5, found 6)"},
      {"big-endian lengths",
       framed("abcde", 4, true) + framed(std::string(100, 'b'), 4, true) +
           framed("", 4, true),
       "neither layout, first bytes 00 00 00 05 61 62 63 64: not KOVA (lead "
       "byte at offset 0: expected 0xFD, found 0x00), not TEMI (record 1 at "
       "offset 0: file ends inside the data at offset 129: 83885955 bytes "
       "missing); it reads as 3 records framed by 4-byte big-endian lengths: "
       "gfortran reads it with -fconvert=big-endian, scipy's FortranFile with "
       "header_dtype='>u4'"},
      {"8-byte lengths",
       framed("abcde", 8, false) + framed(std::string(100, 'b'), 8, false) +
           framed("", 8, false),
       "neither layout, first bytes 05 00 00 00 00 00 00 00: not KOVA (lead "
       "byte at offset 0: expected 0xFD, found 0x05), not TEMI (record 1 at "
       "offset 0: trailing length at offset 9: expected 5, found "
       "1701077858); it reads as 3 records framed by 8-byte little-endian "
       "lengths: gfortran reads it with -frecord-marker=8, scipy's FortranFile "
       "with header_dtype='<u8'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = inspect_bytes(c.bytes);
    EXPECT_EQ(outcome.out, "x: " + c.line + "\n");
    // A malformed file is a finding and belongs in the report on standard output; standard error
    // stays empty even when the status is 1.
    EXPECT_EQ(outcome.err, "");
    // An empty file counts as sound although its line does not end in ", ok", so it has to be
    // named separately here.
    bool sound = c.line.ends_with(", ok") || c.line == "empty: no records";
    EXPECT_EQ(outcome.status, sound ? 0 : 1);
  }
}

// A record gets a row once its whole framing has been checked. With the last trailer byte of
// record 2 cut off, the table stops after record 1 and the summary alone tells of record 2.
TEST(Inspect, RecordTableListsSoundRecordsBeforeTheSummary) {
  EXPECT_EQ(inspect_bytes(kKova.substr(0, 111), {"--records"}).out,
            "x: record 1 at offset 1: header 1, length 5, trailer 1\n"
            "x: KOVA, 1 record, 5 data bytes, lengths 5 to 5, fault in record "
            "2 at offset 8: file ends inside the trailer at offset 111: 1 byte "
            "missing; sound prefix 8 bytes: head -c 8 x > prefix.kova converts "
            "cleanly\n");
  EXPECT_EQ(inspect_bytes(kTemi, {"--records"}).out,
            "x: record 1 at offset 0: length 5\n"
            "x: record 2 at offset 13: length 100\n"
            "x: record 3 at offset 121: length 0\n"
            "x: TEMI, 3 records, 105 data bytes, lengths 0 to 100, ok\n");
}

// Compared as exact text, so the order of the keys is fixed too: the table, when asked for, stands
// before the totals, and the fault comes last.
TEST(Inspect, JsonHoldsTheSameAsTheSummary) {
  EXPECT_EQ(
      inspect_bytes(kKova, {"--json", "--records"}).out,
      "{\"file\":\"x\",\"layout\":\"KOVA\",\"table\":["
      "{\"record\":1,\"offset\":1,\"header\":1,\"length\":5,\"trailer\":1},"
      "{\"record\":2,\"offset\":8,\"header\":2,\"length\":100,\"trailer\":2},"
      "{\"record\":3,\"offset\":112,\"header\":1,\"length\":5,\"trailer\":1}],"
      "\"records\":3,\"data_bytes\":110,\"shortest\":5,\"longest\":100,"
      "\"ok\":true}\n");
  // The fault keeps three positions apart: record_offset 8 is where the damaged record starts,
  // offset 111 is the byte that disagrees, and sound_end 8 is where the good prefix stops.
  EXPECT_EQ(inspect_bytes(with_byte(kKova, 111, 0x98), {"--json"}).out,
            "{\"file\":\"x\",\"layout\":\"KOVA\",\"records\":1,"
            "\"data_bytes\":5,\"shortest\":5,\"longest\":5,\"ok\":false,"
            "\"fault\":{\"record\":2,\"record_offset\":8,\"offset\":111,"
            "\"kind\":\"trailer_width_code\",\"expected\":1,\"found\":0,"
            "\"sound_end\":8,\"text\":\"trailer width code at offset 111: "
            "expected 1, found 0\"}}\n");
  EXPECT_EQ(inspect_bytes(kTemi.substr(0, 50), {"--json", "--records"}).out,
            "{\"file\":\"x\",\"layout\":\"TEMI\",\"table\":["
            "{\"record\":1,\"offset\":0,\"length\":5}],\"records\":1,"
            "\"data_bytes\":5,\"shortest\":5,\"longest\":5,\"ok\":false,"
            "\"fault\":{\"record\":2,\"record_offset\":13,\"offset\":50,"
            "\"kind\":\"file_ends\",\"inside\":\"data\",\"missing\":67,"
            "\"sound_end\":13,\"text\":\"file ends inside the data at "
            "offset 50: 67 bytes missing\"}}\n");
  // With no record there is no shortest or longest, so both are null rather than 0, which would be
  // a real length. The table is still present, as an empty array.
  EXPECT_EQ(inspect_bytes("\xFD", {"--json", "--records"}).out,
            "{\"file\":\"x\",\"layout\":\"KOVA\",\"table\":[],\"records\":0,"
            "\"data_bytes\":0,\"shortest\":null,\"longest\":null,"
            "\"ok\":true}\n");
  // An object for neither layout has no totals and no fault, just the first bytes and a
  // description. Here 61 62 22 0A reads as the length 170025569; the four-byte file ends right
  // after it, so the same number of bytes is missing.
  EXPECT_EQ(inspect_bytes("ab\"\n", {"--json"}).out,
            "{\"file\":\"x\",\"layout\":\"neither\",\"ok\":false,"
            "\"first_bytes\":\"61 62 22 0A\",\"description\":\"first bytes "
            "61 62 22 0A: not KOVA (lead byte at offset 0: expected 0xFD, "
            "found 0x61), not TEMI (record 1 at offset 0: file ends inside "
            "the data at offset 4: 170025569 bytes missing)\"}\n");

  // A quote in a file name must be escaped to keep the object valid. A file that cannot be opened
  // still gets its own object in the output, so there is one line for each name given.
  FakePlatform fake;
  fake.add_file("a\"b", kTemi);
  EXPECT_EQ(inspect_fake(fake, {"--json", "a\"b", "gone"}).out,
            "{\"file\":\"a\\\"b\",\"layout\":\"TEMI\",\"records\":3,"
            "\"data_bytes\":105,\"shortest\":0,\"longest\":100,\"ok\":true}\n"
            "{\"file\":\"gone\",\"error\":\"cannot open: No such file or "
            "directory\"}\n");
}

// One run meets sound, faulty and unreadable files. The status is the worst met: 2 for a file that
// could not be read outranks 1 for a fault, and the sound file named last does not lower it. That
// last name also shows that the run goes on after each error.
TEST(Inspect, StatusAndErrorsPerFile) {
  FakePlatform fake;
  fake.add_file("sound", kKova);
  fake.add_file("broken", kKova.substr(0, 60));
  fake.add_file("big", kova_file({kova_record(pattern(100000))}));
  fake.add_directory("dir");
  fake.add_file("locked", kTemi);
  // Counted after the last file is added and before the run, so that a node created by the
  // inspector would show in the comparison at the end.
  std::size_t nodes = fake.nodes.size();
  // The last argument is the number of calls let through first. Five names stand before "locked",
  // each taking one stat call, so the sixth call is the one that fails. Changing the order of the
  // names means changing this count.
  fake.fail(FakePlatform::Call::stat_path, EACCES, 5);  // "locked"
  // "sound" and "broken" take two reads each, one for the bytes and one that finds the end, and
  // the first read of "big" makes five. The missing file and the directory add none.
  fake.fail(FakePlatform::Call::read_at, EIO, 5);       // "big"'s second read
  Outcome outcome = inspect_fake(
      fake, {"sound", "broken", "gone", "big", "dir", "locked", "sound"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out,
            "sound: KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok\n"
            "broken: KOVA, 1 record, 5 data bytes, lengths 5 to 5, fault in "
            "record 2 at offset 8: file ends inside the data at offset 60: 50 "
            "bytes missing; sound prefix 8 bytes: head -c 8 broken > "
            "prefix.kova converts cleanly\n"
            "sound: KOVA, 3 records, 110 data bytes, lengths 5 to 100, ok\n");
  EXPECT_EQ(outcome.err,
            "Tessarin-inspect: gone: cannot open: No such file or directory\n"
            "Tessarin-inspect: big: read failed at offset 65536: Input/output "
            "error\n"
            "Tessarin-inspect: dir: not a regular file, FIFO or pipe\n"
            "Tessarin-inspect: locked: cannot open: Permission denied\n");
  // Nothing was written or created, not even for the name that is missing.
  EXPECT_EQ(fake.calls(FakePlatform::Call::write_at), 0);
  EXPECT_EQ(fake.nodes.size(), nodes);

  // A read that fails while the record table is being listed. (Its two
  // zero bytes make the first TEMI length 5373, whose trailing length
  // does not match, so the layout is certain, and the table begun, in the
  // first piece.)
  for (bool json : {false, true}) {
    FakePlatform table;
    // The explicit length 5 is needed because the data begins with zero bytes, at which a plain C
    // string would end.
    table.add_file("x", kova_file({kova_record(std::string("\0\0cde", 5)),
                                   kova_record(pattern(100000))}));
    table.fail(FakePlatform::Call::read_at, EIO, 1);  // the second read
    Outcome listed = inspect_fake(
        table, json ? std::vector<std::string>{"--json", "--records", "x"}
                    : std::vector<std::string>{"--records", "x"});
    EXPECT_EQ(listed.status, 2);
    // Rows already given are not taken back. In JSON the table is closed and an error member ends
    // the object, so the line still parses; in plain mode the row stands without a summary.
    EXPECT_EQ(listed.out,
              json
                  ? "{\"file\":\"x\",\"layout\":\"KOVA\",\"table\":["
                    "{\"record\":1,\"offset\":1,\"header\":1,\"length\":5,"
                    "\"trailer\":1}],\"error\":\"read failed at offset 65536: "
                    "Input/output error\"}\n"
                  : "x: record 1 at offset 1: header 1, length 5, trailer 1\n");
    EXPECT_EQ(listed.err,
              "Tessarin-inspect: x: read failed at offset 65536: Input/output "
              "error\n");
  }

  // Without unreadable files the worst status is 1, and again a sound file after the faulty one
  // does not reset it.
  FakePlatform faulty;
  faulty.add_file("sound", kTemi);
  faulty.add_file("broken", kTemi.substr(0, 50));
  EXPECT_EQ(inspect_fake(faulty, {"sound", "broken", "sound"}).status, 1);
}

TEST(Inspect, UsageErrorsHelpAndAnUnwritableReport) {
  const std::string usage =
      "Usage: Tessarin-inspect [--records] [--json] [--expect kova|temi] "
      "FILE...\n"
      "       Tessarin-inspect [--json] --compare SOURCE OUTPUT\n";
  // Errors in the arguments are followed by the usage text. The last case differs: after "--" the
  // word "--json" is a file name, so it ends as an ordinary open error without usage.
  struct {
    std::vector<std::string> args;
    std::string err;
  } usage_cases[] = {
      {{}, "Tessarin-inspect: no file named\n" + usage},
      {{"--records"}, "Tessarin-inspect: no file named\n" + usage},
      {{"--recs", "x"}, "Tessarin-inspect: unknown option '--recs'\n" + usage},
      {{"--expect", "x"},
       "Tessarin-inspect: --expect takes kova or temi, not 'x'\n" + usage},
      {{"x", "--expect"},
       "Tessarin-inspect: --expect needs kova or temi\n" + usage},
      {{"--compare", "x"},
       "Tessarin-inspect: --compare needs two files: SOURCE OUTPUT\n" + usage},
      {{"--compare", "--records", "x", "y"},
       "Tessarin-inspect: --compare takes neither --records nor --expect\n" +
           usage},
      {{"--", "--json"},
       "Tessarin-inspect: --json: cannot open: No such file or directory\n"},
  };
  for (const auto& c : usage_cases) {
    FakePlatform fake;
    Outcome outcome = inspect_fake(fake, c.args);
    EXPECT_EQ(outcome.status, 2);
    // Nothing goes to standard output, so a script reading the report cannot take a usage text for
    // a result.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }

  FakePlatform fake;
  fake.add_file("x", "");
  // Help is honoured even after a file name: the status is 0 and the file is not read.
  Outcome help = inspect_fake(fake, {"x", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  EXPECT_NE(help.out.find("Exit status: 0 when every file is sound"),
            std::string::npos);
  EXPECT_EQ(fake.calls(FakePlatform::Call::read_at), 0);

  FakePlatform closed;
  closed.add_file("x", kKova);
  closed.fail(FakePlatform::Call::write_stdout, EPIPE);
  // The file is named twice, yet the failed write is reported once and gives status 2, although
  // the file itself is sound.
  Outcome unwritten = inspect_fake(closed, {"x", "x"});
  EXPECT_EQ(unwritten.status, 2);
  EXPECT_EQ(unwritten.err,
            "Tessarin-inspect: cannot write the report: Broken pipe\n");
}

// Records whose framing straddles the edge of the first read, read in
// pieces that come back short as well as whole.
TEST(Inspect, FramingAcrossReadEdgesAndShortReads) {
  // The range moves the framing of the first record across offset 65536, where the first full read
  // ends. In TEMI the trailing length starts at 4 + length, so for 65530 it fills 65534 to 65537
  // and is split two bytes and two.
  for (std::size_t length = 65520; length <= 65540; ++length) {
    std::string data = pattern(length, static_cast<unsigned>(length));
    // Both layouts hold the same three records, so one expected line serves for both: the data
    // adds up to length + 100 + 5, the shortest record is 5 and the longest is length.
    std::string sources[] = {
        kova_file({kova_record(data), kova_record(std::string(100, 'b')),
                   kova_record("abcde")}),
        temi_record(data) + temi_record(std::string(100, 'b')) +
            temi_record("abcde")};
    // A TEMI record of 65533 bytes begins with FD, the KOVA lead byte.
    for (std::string layout : {"KOVA", "TEMI"}) {
      const std::string& source = sources[layout == "KOVA" ? 0 : 1];
      for (bool short_reads : {false, true}) {
        SCOPED_TRACE(std::to_string(length) + (short_reads ? " short" : ""));
        FakePlatform fake;
        fake.add_file("x", source);
        if (short_reads) {
          fake.short_reads_anywhere = true;
          // The small counts can end a piece inside a length field, and 65535 is one byte less
          // than a full read.
          for (int count : {1, 3, 65535, 2, 7}) {
            fake.shorten(FakePlatform::Call::read_at, count);
          }
        }
        EXPECT_EQ(inspect_fake(fake, {"x"}).out,
                  "x: " + layout + ", 3 records, " +
                      std::to_string(length + 105) +
                      " data bytes, lengths 5 to " + std::to_string(length) +
                      ", ok\n");
      }
    }
  }
}

TEST(Inspect, ReadsOnceForEach64KiB) {
  FakePlatform fake;
  std::string source = kova_file({kova_record(pattern(1 << 20))});
  fake.add_file("x", source);
  EXPECT_EQ(inspect_fake(fake, {"x"}).status, 0);
  // The full reads, the last partial one, and the one that finds the end.
  EXPECT_EQ(fake.calls(FakePlatform::Call::read_at),
            static_cast<int>(source.size() / 65536 + 2));
}

// Offsets past 2^31 and 2^32: three records of the longest length a 4-byte
// header can verify, in a file whose bytes other than the framing are zeros.
TEST(Inspect, OffsetsBeyondFourGiB) {
  // This is 2^30 - 5. The trailer counts the 4 header bytes as well, which makes 2^30 - 1, the
  // largest value that fits in the 30 bits above the width code.
  constexpr std::int64_t kLength = 1073741819;
  // Holds just the lead byte and the framing bytes, keyed by file offset. Being ordered, it lets a
  // read find the entries that fall in its range without going through the rest.
  std::map<std::int64_t, unsigned char> framing = {{0, 0xFD}};
  std::int64_t at = 1;
  for (int i = 0; i < 4; ++i) {
    std::string header = kova_header(kLength, 4);
    std::string trailer = kova_trailer(3, kLength);
    for (int k = 0; k < 4; ++k) {
      framing[at + k] = static_cast<unsigned char>(header[k]);
      framing[at + 4 + kLength + k] = static_cast<unsigned char>(trailer[k]);
    }
    // Each record takes 4 + kLength + 4 bytes, so after four of them at is 1 + 4 * 1073741827 =
    // 4294967309, which is also the size of the whole file.
    at += 8 + kLength;
  }
  // The whole file first, then the same file without its last byte, which puts the fault at
  // 4294967308, past 2^32, where an offset kept in 32 bits would have wrapped to 12.
  for (std::int64_t size : {at, at - 1}) {
    FakePlatform fake;
    FakePlatform::Node node;
    node.size = size;
    node.base = size;
    // Makes the content on demand, so that no buffer of 4 GiB is needed: the piece is zeroed, then
    // the framing bytes within it are laid over. The map is captured by reference and has to
    // outlive the node, which it does, being declared outside the loop.
    node.fill = [&](std::int64_t offset, unsigned char* dest,
                    std::size_t count) {
      std::memset(dest, 0, count);
      // The first entry at or past the end of the piece, so the loop stays below offset + count
      // and writes inside dest.
      auto end = framing.lower_bound(offset + static_cast<std::int64_t>(count));
      for (auto it = framing.lower_bound(offset); it != end; ++it) {
        dest[it->first - offset] = it->second;
      }
    };
    fake.nodes["x"] = node;
    Outcome outcome = inspect_fake(fake, {"x"});
    if (size == at) {
      EXPECT_EQ(outcome.out,
                "x: KOVA, 4 records, 4294967276 data bytes, lengths "
                "1073741819 to 1073741819, ok\n");
    } else {
      EXPECT_EQ(outcome.out,
                "x: KOVA, 3 records, 3221225457 data bytes, lengths "
                "1073741819 to 1073741819, fault in record 4 at offset "
                "3221225482: file ends inside the trailer at offset "
                "4294967308: 1 byte missing; sound prefix 3221225482 bytes: "
                "head -c 3221225482 x > prefix.kova converts cleanly\n");
    }
  }
}

// The inspector calls a source sound exactly when the converter converts
// it, and then finds in the converter's output the same records.
TEST(Inspect, AgreesWithTheConverterOnEveryCutAndChangedByte) {
  // Gathers 120 prefixes, from the empty file to the whole one, and 357 changed copies, three for
  // each of the 119 bytes.
  std::vector<std::string> sources;
  for (std::size_t size = 0; size <= kKova.size(); ++size) {
    sources.push_back(kKova.substr(0, size));
  }
  for (std::size_t at = 0; at < kKova.size(); ++at) {
    // 0x01 and 0x02 touch the two bits that hold the width code in a framing byte, and 0x80
    // changes a high bit of the value or of the data.
    for (int flip : {0x01, 0x02, 0x80}) {
      sources.push_back(with_byte(kKova, at, kKova[at] ^ flip));
    }
  }
  int converted = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    FakePlatform converter;
    converter.add_file("in.dat", sources[i]);
    bool complete = run_fake(converter, {"in.dat", "out.dat"}) == 0 &&
                    converter.stderr_bytes == "Conversion complete\r\n";
    Outcome source = inspect_bytes(sources[i]);
    // Status 0 alone is not enough: an empty source is also sound to the inspector, but the
    // converter does not complete on it, so the line must name KOVA too.
    ASSERT_EQ(complete,
              source.status == 0 && source.out.starts_with("x: KOVA, "))
        << source.out;
    // A faulty source names the prefix that converts cleanly.
    std::size_t cut = source.out.find("head -c ");
    if (source.out.starts_with("x: KOVA, ") && !complete) {
      ASSERT_NE(cut, std::string::npos) << source.out;
      // Skips the eight characters of "head -c "; stoul then stops at the space after the number.
      // For the source cut at 60 this gives 8, which leaves the lead byte and record 1.
      std::size_t prefix = std::stoul(source.out.substr(cut + 8));
      FakePlatform salvage;
      salvage.add_file("in.dat", sources[i].substr(0, prefix));
      EXPECT_EQ(run_fake(salvage, {"in.dat", "out.dat"}), 0);
      EXPECT_EQ(salvage.stderr_bytes, "Conversion complete\r\n");
    }
    if (!complete) continue;
    ++converted;
    Outcome target = inspect_bytes(converter.nodes["out.dat"].data);
    if (source.out.starts_with("x: KOVA, 0 records")) {
      EXPECT_EQ(target.out, "x: empty: no records\n");  // no records, no bytes
      continue;
    }
    EXPECT_EQ(target.out.substr(0, 9), "x: TEMI, ");
    // "x: KOVA, " and "x: TEMI, " are both nine characters long, so what follows must match to the
    // letter: record count, data bytes, shortest and longest length, and the closing ok.
    EXPECT_EQ(target.out.substr(9), source.out.substr(9));
  }
  // Four cuts end on a record boundary, at 1, 8, 112 and 119 bytes. More than four means that
  // changed copies were converted as well, so the comparison of outputs did not rest on the cuts
  // alone.
  EXPECT_GT(converted, 4);
}

}  // namespace
}  // namespace tessarin::testing
