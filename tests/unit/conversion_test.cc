// The conversion run end to end over the fake platform: what reaches the
// output, the console and the exit status for sound and malformed sources.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

TEST(Conversion, ConvertsEveryHeaderWidth) {
  FakePlatform fake;
  std::string a = pattern(5, 1), b = pattern(100, 2), c = pattern(20000, 3);
  fake.add_file("in.dat",
                kova_file({kova_record(""), kova_record(a), kova_record(b),
                           kova_record(c), kova_record(a, 4)}));
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 0);
  EXPECT_EQ(fake.stderr_bytes, "Conversion complete\r\n");
  EXPECT_EQ(fake.stdout_bytes, "");
  EXPECT_EQ(fake.nodes["out.dat"].data, temi_record("") + temi_record(a) +
                                            temi_record(b) + temi_record(c) +
                                            temi_record(a));
}

TEST(Conversion, MovesRecordsInFullChunksAndARest) {
  for (std::size_t length : {16383u, 16384u, 16385u, 32768u, 40000u}) {
    FakePlatform fake;
    std::string data = pattern(length, static_cast<unsigned>(length));
    fake.add_file("in.dat", kova_file({kova_record(data), kova_record("z")}));
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 0) << length;
    EXPECT_TRUE(fake.nodes["out.dat"].data ==
                temi_record(data) + temi_record("z"))
        << length;
  }
}

std::string location(int line) { return main_location(line); }

const std::string kHeaderByteLocation = get_rl_location(174);

std::string past_end(std::int64_t position) {
  return "A direct access READ statement was executed past the end of file "
         "(unit=11, rec=" +
         std::to_string(position) + ").\r\n";
}

std::string zeros(std::size_t count) { return std::string(count, '\0'); }

const std::string kTrailerRejected =
    "Error: cannot confirm trailing record on input file\r\n";

struct SourceCase {
  const char* what;
  std::string source;
  std::string out;  // the output's bytes afterwards
  std::string stdout_text;
  std::string stderr_text;
  int status;
};

// Each malformed source, and what the run leaves behind.
TEST(Conversion, EndsOnEveryMalformedSource) {
  const std::string d5 = pattern(5, 5), d50 = pattern(50, 50),
                    d100 = pattern(100, 100), d10k = pattern(10000, 10),
                    d16k = pattern(16384, 16);
  const std::string r5 = kova_record(d5), r100 = kova_record(d100);
  const SourceCase cases[] = {
      {"only the lead byte", hex("FD"), "", "", "Conversion complete\r\n", 0},
      {"empty source", "", "", "", past_end(1) + location(83), 8},
      {"wrong lead byte", hex("FE") + r5, "",
       "Error: 'in.dat' is not KOVA sequential-unformatted\r\n", "", 4},
      {"cut among the header bytes", hex("FD") + r5 + hex("82 38"),
       temi_record(d5), "", past_end(11) + kHeaderByteLocation, 8},
      {"bytes after the last trailer", hex("FD") + r5 + hex("FF"),
       temi_record(d5), "", past_end(10) + kHeaderByteLocation, 8},
      {"cut inside a full chunk", hex("FD 82 38 01") + d10k,
       hex("20 4E 00 00") + d10k + zeros(6384), "",
       past_end(4 + 16384 + 1) + location(94), 8},
      {"cut before a further chunk", hex("FD 02 71 02") + d16k,
       hex("40 9C 00 00") + d16k, "", past_end(4 + 16384 + 1) + location(90),
       8},
      {"cut inside the rest", hex("FD 91 01") + d50,
       hex("64 00 00 00") + d50 + zeros(50) + hex("64 00 00 00"), "",
       past_end(104) + location(107), 8},
      {"cut before a zero-byte rest", hex("FD 02 00 01") + d16k,
       hex("00 40 00 00") + d16k, "", past_end(4 + 16384 + 1) + location(94),
       8},
      {"cut after a zero-length header", hex("FD 00"), hex("00 00 00 00"), "",
       past_end(3) + location(94), 8},
      {"cut right after the data", hex("FD 91 01") + d100, temi_record(d100),
       "", past_end(104) + location(107), 8},
      {"cut inside the trailer", hex("FD 91 01") + d100 + hex("01"),
       temi_record(d100), kTrailerRejected, "", 4},
      {"wrong width code", hex("FD 91 01") + d100 + hex("01 98"),
       temi_record(d100), kTrailerRejected, "", 4},
      {"trailer off in the third record",
       hex("FD") + r5 + r100 + hex("91 01") + d100 + hex("01 9D"),
       temi_record(d5) + temi_record(d100) + temi_record(d100),
       kTrailerRejected, "", 4},
  };
  for (const SourceCase& c : cases) {
    FakePlatform fake;
    fake.add_file("in.dat", c.source);
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), c.status) << c.what;
    EXPECT_EQ(fake.stdout_bytes, c.stdout_text) << c.what;
    EXPECT_EQ(fake.stderr_bytes, c.stderr_text) << c.what;
    ASSERT_EQ(fake.nodes.count("out.dat"), 1u) << c.what;
    EXPECT_TRUE(fake.nodes["out.dat"].data == c.out) << c.what;
    EXPECT_TRUE(fake.open_files.empty()) << c.what;
  }
}

TEST(Conversion, AMissingInputCreatesNoOutput) {
  FakePlatform fake;
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 4);
  EXPECT_EQ(fake.stdout_bytes, "Error: input file does not exist\r\n");
  EXPECT_EQ(fake.stderr_bytes, "");
  EXPECT_EQ(fake.nodes.count("out.dat"), 0u);
  EXPECT_EQ(fake.calls(Call::stat_path), 1);  // the output is never looked at
}

TEST(Conversion, AnExistingOutputIsLeftUntouched) {
  for (bool directory : {false, true}) {
    FakePlatform fake;
    fake.add_file("in.dat", kova_file({kova_record("abc")}));
    if (directory) {
      fake.add_directory("out.dat");
    } else {
      fake.add_file("out.dat", "keep me");
    }
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 4);
    EXPECT_EQ(fake.stdout_bytes, "Error: output file already exists\r\n");
    EXPECT_EQ(fake.stderr_bytes, "");
    EXPECT_EQ(fake.nodes["out.dat"].data, directory ? "" : "keep me");
    EXPECT_TRUE(fake.open_modes.empty());
    EXPECT_TRUE(fake.writes.empty());
  }
}

TEST(Conversion, AnInputDirectoryFailsAtTheLeadByte) {
  FakePlatform fake;
  fake.add_directory("in.dat");
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 8);
  EXPECT_EQ(
      fake.stderr_bytes,
      "An I/O statement cannot be executed for a directory (unit=11).\r\n" +
          location(83));
  EXPECT_EQ(fake.stdout_bytes, "");
  ASSERT_EQ(fake.nodes.count("out.dat"), 1u);
  EXPECT_EQ(fake.nodes["out.dat"].data, "");
}

// The first header byte is the one read made with a status: a failed read
// there is reported by the header reader itself, and is no success.
TEST(Conversion, AFailedHeaderReadIsReportedByTheHeaderReader) {
  FakePlatform fake;
  // The first record fills the first block exactly, so the next header
  // byte needs the second block.
  std::string data = pattern(8187);
  std::string record = kova_record(data);
  ASSERT_EQ(1 + record.size(), 8192u);
  fake.add_file("in.dat", kova_file({record, kova_record("x")}));
  fake.fail(Call::read_at, EIO, 1);
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 12);
  std::string text = "An I/O error was detected.";
  text.resize(256, ' ');
  EXPECT_EQ(fake.stdout_bytes, "iostat =  1\r\n" + text + "\r\n");
  EXPECT_EQ(fake.stderr_bytes, "");
  EXPECT_TRUE(fake.nodes["out.dat"].data == temi_record(data));
}

struct WriteFailureCase {
  const char* what;
  std::size_t first_length;  // of the first of two records
  std::size_t second_length;
  int failing_write;  // 0-based write_at call that fails
  int line;           // of the write during which it failed
  std::size_t kept;   // output bytes that reached the file
};

// A failed write names the write during which its block went out; every
// block written before stays.
TEST(Conversion, AFailedWriteNamesTheWriteThatWroteTheBlockOut) {
  const WriteFailureCase cases[] = {
      {"second block, in a chunk", 16384, 40, 1, 91, 8192},
      {"first block, in a chunk", 16384, 40, 0, 91, 0},
      {"full block, at the next leading length", 8184, 40, 0, 88, 0},
      {"in the rest", 9000, 40, 0, 95, 0},
      {"full block, at a zero-byte rest", 8180, 16384, 2, 95, 16384},
      {"at the trailing length", 8187, 40, 0, 96, 0},
      {"at the close step", 100, 40, 0, 0, 0},
  };
  for (const WriteFailureCase& c : cases) {
    FakePlatform fake;
    std::string first = pattern(c.first_length),
                second = pattern(c.second_length, 9);
    fake.add_file("in.dat",
                  kova_file({kova_record(first), kova_record(second)}));
    fake.fail(Call::write_at, ENOSPC, c.failing_write);
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 12) << c.what;
    std::string report =
        "No space left on device (WriteFile, errno=28, unit=12).\r\n";
    EXPECT_EQ(fake.stderr_bytes, c.line == 0
                                     ? "Conversion complete\r\n" + report
                                     : report + location(c.line))
        << c.what;
    std::string all = temi_record(first) + temi_record(second);
    EXPECT_TRUE(fake.nodes["out.dat"].data == all.substr(0, c.kept)) << c.what;
    EXPECT_TRUE(fake.open_files.empty()) << c.what;
  }
}

// Two records of 1073741819 bytes, the largest that verifies, in 4-byte
// headers, carry the run past 2^31 bytes; the third record lies wholly
// beyond, and the source then ends among a fourth record's header bytes.
// Only the last bytes of the source are kept in memory and only the last
// bytes written to the output.
TEST(Conversion, RecordsPastTwoGibibytes) {
  constexpr std::int64_t kLength = 1073741819;
  constexpr std::int64_t kBig = 4 + kLength + 4;
  constexpr std::int64_t kTail = 1 + 2 * kBig;  // where the third record begins
  static_assert(kTail > std::int64_t{1} << 31);
  // Source framing bytes below the tail, by offset.
  std::map<std::int64_t, unsigned char> framing = {{0, 0xFD}};
  for (std::int64_t record : {std::int64_t{1}, 1 + kBig}) {
    const unsigned char header[] = {0xEF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 4; ++i) {
      framing[record + i] = header[i];
      framing[record + 4 + kLength + i] = 0xFF;
    }
  }
  // Data bytes near the tail carry a pattern, so a misplaced copy shows.
  constexpr std::int64_t kPatternFrom = kTail - 40000;
  auto data_byte = [](std::int64_t offset) {
    return static_cast<unsigned char>((offset * 2654435761LL) >> 13);
  };

  FakePlatform fake;
  std::string third = pattern(100, 3);
  fake.add_file("in.dat", kova_record(third) + hex("82"));
  FakePlatform::Node& in = fake.nodes["in.dat"];
  in.base = kTail;
  in.size = kTail + static_cast<std::int64_t>(in.data.size());
  in.fill = [&](std::int64_t offset, unsigned char* dest, std::size_t count) {
    std::int64_t end = offset + static_cast<std::int64_t>(count);
    std::memset(dest, 0, count);
    for (std::int64_t at = std::max(offset, kPatternFrom); at < end; ++at) {
      dest[at - offset] = data_byte(at);
    }
    for (auto it = framing.lower_bound(offset);
         it != framing.end() && it->first < end; ++it) {
      dest[it->first - offset] = it->second;
    }
  };
  // The output keeps its bytes from out_base on.
  constexpr std::int64_t kOutBase = 2 * kBig - 4 - 20000;
  fake.before_call = [&](Call call) {
    if (call != Call::write_at) return;
    FakePlatform::Node& out = fake.nodes.at("out.dat");
    if (out.base == 0) out.base = kOutBase;
  };

  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 8);
  EXPECT_EQ(fake.stderr_bytes, past_end(in.size + 1) + kHeaderByteLocation);
  EXPECT_EQ(past_end(in.size + 1),
            past_end(2147483761));  // the position in full
  EXPECT_EQ(fake.stdout_bytes, "");

  // The second record's data (each data byte sits one byte further on in
  // the source than in the target), its trailing length, and the third
  // record whole.
  std::string expected;
  for (std::int64_t at = kOutBase; at < 2 * kBig - 4; ++at) {
    expected.push_back(static_cast<char>(data_byte(at + 1)));
  }
  expected += hex("FB FF FF 3F") + temi_record(third);
  const FakePlatform::Node& out = fake.nodes["out.dat"];
  EXPECT_EQ(out.length(), 2 * kBig + 108);
  EXPECT_TRUE(out.data == expected);
}

}  // namespace
}  // namespace tessarin::testing
