// The output framing as a value: the codec's framed encoder against its
// decoder in every width and byte order it knows, the record encoders in
// each, and the batch writer, the engine's compare and the checker each
// given a framing other than TEMI's and keeping to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "codec/record_layout.h"
#include "engine/compare.h"
#include "engine/kova_walker.h"
#include "inspect/inspection.h"
#include "job/temi_writer.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

constexpr LengthFraming kLittle4{4, ByteOrder::little};
constexpr LengthFraming kBig4{4, ByteOrder::big};
constexpr LengthFraming kLittle8{8, ByteOrder::little};
constexpr LengthFraming kBig8{8, ByteOrder::big};

std::string framing_name(LengthFraming framing) {
  return std::string(framing.order == ByteOrder::big ? ">" : "<") + "i" +
         std::to_string(framing.bytes);
}

// A length in framing, built byte by byte: the low byte first, turned
// round for big-endian.
std::string length_bytes(LengthFraming framing, std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  std::string bytes;
  for (int i = 0; i < framing.bytes; ++i) {
    bytes.push_back(static_cast<char>(bits >> (8 * i)));
  }
  if (framing.order == ByteOrder::big) std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

std::string framed_record(LengthFraming framing, const std::string& data) {
  std::string length =
      length_bytes(framing, static_cast<std::int64_t>(data.size()));
  return length + data + length;
}

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string text_of(const unsigned char* from, const unsigned char* to) {
  return {reinterpret_cast<const char*>(from),
          static_cast<std::size_t>(to - from)};
}

TEST(OutputFraming, LengthsByteForByteInEveryFraming) {
  struct Case {
    LengthFraming framing;
    std::int64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {kLittle4, 300, "2C 01 00 00"},
      {kBig4, 300, "00 00 01 2C"},
      {kLittle8, 300, "2C 01 00 00 00 00 00 00"},
      {kBig8, 300, "00 00 00 00 00 00 01 2C"},
      {kLittle4, -4, "FC FF FF FF"},
      {kBig4, -4, "FF FF FF FC"},
      {kLittle8, -4, "FC FF FF FF FF FF FF FF"},
      {kBig8, -4, "FF FF FF FF FF FF FF FC"},
      {kLittle4, -kMaxSubrecordLength, "09 00 00 80"},
      {kBig4, -kMaxSubrecordLength, "80 00 00 09"},
      {kLittle4, std::numeric_limits<std::int32_t>::min(), "00 00 00 80"},
      {kBig4, std::numeric_limits<std::int32_t>::max(), "7F FF FF FF"},
      {kLittle8, 5000000000, "00 F2 05 2A 01 00 00 00"},
      {kBig8, 5000000000, "00 00 00 01 2A 05 F2 00"},
      {kBig8, -5000000000, "FF FF FF FE D5 FA 0E 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(framing_name(c.framing) + " " + std::to_string(c.value));
    // One byte more than the widest length, which must stay untouched.
    unsigned char out[9];
    std::memset(out, 0xEE, sizeof out);
    encode_framed_length(c.framing, c.value, out);
    std::string expected = hex(c.bytes);
    EXPECT_EQ(text_of(out, out + c.framing.bytes), expected);
    EXPECT_EQ(out[c.framing.bytes], 0xEE);
    EXPECT_EQ(decode_framed_length(bytes_of(expected), c.framing), c.value);
    if (c.framing == kTemiFraming) {
      // TEMI's own encoder, as the converter and the batch writer write.
      unsigned char temi[kTemiLengthBytes];
      encode_temi_length(static_cast<std::int32_t>(c.value), temi);
      EXPECT_EQ(text_of(temi, temi + kTemiLengthBytes), expected);
      EXPECT_EQ(expected, temi_length(static_cast<std::int32_t>(c.value)));
    }
  }
}

TEST(OutputFraming, EveryFramingReadsBackWhatItWrote) {
  constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  const std::int64_t values[] = {0,
                                 1,
                                 -1,
                                 127,
                                 128,
                                 255,
                                 256,
                                 65535,
                                 65536,
                                 16777216,
                                 kMax32,
                                 kMin32,
                                 -kMaxSubrecordLength,
                                 kMax32 + 1,
                                 kMin32 - 1,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (LengthFraming framing : kLengthFramings) {
    for (std::int64_t value : values) {
      if (framing.bytes == 4 && (value < kMin32 || value > kMax32)) continue;
      unsigned char out[8] = {};
      encode_framed_length(framing, value, out);
      ASSERT_EQ(decode_framed_length(out, framing), value)
          << framing_name(framing) << " " << value;
      ASSERT_EQ(text_of(out, out + framing.bytes), length_bytes(framing, value))
          << framing_name(framing) << " " << value;
    }
  }
}

// A framed record, by the plain encoder and by the fixed-size copy, is the
// length, the data and the length again in its framing; the fixed-size
// copy stores nothing past the record's room.
TEST(OutputFraming, RecordsInEveryFraming) {
  std::string data = pattern(200, 3);
  for (LengthFraming framing : kLengthFramings) {
    for (std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{63}, kShortCopyBytes,
          std::size_t{65}, std::size_t{200}}) {
      SCOPED_TRACE(framing_name(framing) + " " + std::to_string(length));
      std::string expected = framed_record(framing, data.substr(0, length));
      ASSERT_EQ(framed_record_size(framing, length), expected.size());
      std::vector<unsigned char> plain(expected.size() + 1, 0xEE);
      unsigned char* end =
          encode_framed_record(framing, plain.data(), bytes_of(data), length);
      EXPECT_EQ(text_of(plain.data(), end), expected);
      EXPECT_EQ(plain.back(), 0xEE);
      if (length > kShortCopyBytes) continue;
      std::size_t room = framed_record_size(framing, kShortCopyBytes);
      std::vector<unsigned char> quick(room + 1, 0xEE);
      end = encode_short_framed_record(framing, quick.data(), bytes_of(data),
                                       length);
      EXPECT_EQ(text_of(quick.data(), end), expected);
      EXPECT_EQ(quick.back(), 0xEE);
    }
  }
}

// Records of every kind the writer handles apart: short, just past the
// fixed-size copy, longer than its buffer, longer than a direct write, in
// headers wider than they need.
std::vector<std::string> mixed_records() {
  std::vector<std::string> records;
  const std::size_t lengths[] = {0, 5, 63, 64, 65, 300, 1000, 70000, 17, 0};
  unsigned seed = 1;
  for (std::size_t length : lengths) records.push_back(pattern(length, seed++));
  return records;
}

std::string kova_of(const std::vector<std::string>& records) {
  std::vector<std::string> framed;
  int header = 0;
  for (const std::string& data : records) {
    // Every third header four bytes wide, whatever the length needs.
    framed.push_back(kova_record(data, header++ % 3 == 2 ? 4 : 0));
  }
  return kova_file(framed);
}

std::string framed_file(LengthFraming framing,
                        const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& data : records) out += framed_record(framing, data);
  return out;
}

// source through the KOVA walker into a writer of the given framing, in
// pieces of piece bytes, each followed by the writer's slack as the job's
// input buffer is.
template <LengthFraming kFraming>
std::string write_framed(const std::string& source, std::size_t capacity,
                         std::size_t piece) {
  FakePlatform fake;
  int fd = -1;
  EXPECT_EQ(fake.open_path("out", OpenMode::create_new_write_only, &fd), 0);
  using Writer = job::FramedWriter<kFraming>;
  std::vector<unsigned char> buffer(capacity + Writer::kSlackBytes);
  Writer writer(fake, fd, buffer.data(), capacity, nullptr);
  engine::KovaWalker<Writer> walker(writer);
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < source.size() && !walker.stopped();) {
    std::size_t count = std::min(piece, source.size() - at);
    bytes.assign(count + Writer::kSlackBytes, 0xEE);
    std::memcpy(bytes.data(), source.data() + at, count);
    for (std::size_t fed = 0; fed < count && !walker.stopped();) {
      std::size_t took = walker.feed(bytes.data() + fed, count - fed);
      if (took == 0) break;
      fed += took;
    }
    at += count;
  }
  if (!walker.stopped()) walker.finish();
  EXPECT_TRUE(writer.flush());
  EXPECT_EQ(walker.fault().kind, engine::FaultKind::none);
  return fake.nodes["out"].data;
}

template <LengthFraming kFraming>
void writer_keeps_to(const std::vector<std::string>& records) {
  SCOPED_TRACE(framing_name(kFraming));
  std::string source = kova_of(records);
  std::string expected = framed_file(kFraming, records);
  for (std::size_t capacity : {std::size_t{100}, std::size_t{1} << 20}) {
    for (std::size_t piece :
         {std::size_t{7}, std::size_t{4096}, source.size()}) {
      EXPECT_TRUE(
          same_bytes(write_framed<kFraming>(source, capacity, piece), expected))
          << "capacity " << capacity << " piece " << piece;
    }
  }
}

TEST(OutputFraming, TheBatchWriterWritesTheFramingItIsGiven) {
  std::vector<std::string> records = mixed_records();
  writer_keeps_to<kLittle4>(records);
  writer_keeps_to<kBig4>(records);
  writer_keeps_to<kLittle8>(records);
  writer_keeps_to<kBig8>(records);
  // TEMI's writer is that framing's.
  EXPECT_EQ(write_framed<kTemiFraming>(kova_of(records), 100, 4096),
            framed_file(kTemiFraming, records));
}

engine::Comparison compare_framed(const std::string& source,
                                  const std::string& output,
                                  LengthFraming framing) {
  FakePlatform fake;
  fake.add_file("in", source);
  fake.add_file("out", output);
  int in = -1;
  int out = -1;
  EXPECT_EQ(fake.open_path("in", OpenMode::read_only_existing, &in), 0);
  EXPECT_EQ(fake.open_path("out", OpenMode::read_only_existing, &out), 0);
  std::vector<unsigned char> a(4096);
  std::vector<unsigned char> b(4096);
  return engine::compare_inputs(fake, {in, engine::ReadMode::positioned},
                                {out, engine::ReadMode::positioned},
                                {a.data(), b.data(), a.size()}, framing);
}

TEST(OutputFraming, TheCompareReadsTheOutputInTheFramingItIsGiven) {
  using Outcome = engine::Comparison::Outcome;
  std::vector<std::string> records = mixed_records();
  std::string source = kova_of(records);
  for (LengthFraming framing : kLengthFramings) {
    SCOPED_TRACE(framing_name(framing));
    engine::Comparison same =
        compare_framed(source, framed_file(framing, records), framing);
    EXPECT_EQ(same.outcome, Outcome::match);
    EXPECT_EQ(same.tally.records, static_cast<std::int64_t>(records.size()));
    // The same records framed otherwise are no conversion in this framing.
    for (LengthFraming other : kLengthFramings) {
      if (other == framing) continue;
      EXPECT_NE(
          compare_framed(source, framed_file(other, records), framing).outcome,
          Outcome::match)
          << "output " << framing_name(other);
    }
  }
}

inspect::Inspection inspect_framed(const std::string& file,
                                   LengthFraming framing) {
  FakePlatform fake;
  fake.add_file("f", file);
  inspect::Input input;
  EXPECT_EQ(fake.open_path("f", OpenMode::read_only_existing, &input.fd), 0);
  return inspect::inspect_input(fake, input, engine::Layout::neither, nullptr,
                                framing);
}

TEST(OutputFraming, TheCheckerReadsTemiInTheFramingItIsGiven) {
  std::vector<std::string> records = mixed_records();
  // Big-endian 8-byte lengths are its TEMI layout when asked for.
  inspect::Inspection asked =
      inspect_framed(framed_file(kBig8, records), kBig8);
  EXPECT_EQ(asked.layout, engine::Layout::temi);
  EXPECT_TRUE(asked.sound());
  EXPECT_EQ(asked.tally.records, static_cast<std::int64_t>(records.size()));
  // TEMI's own framing is then one of the others, told as a fit with the
  // reader settings that read it.
  inspect::Inspection temi =
      inspect_framed(framed_file(kTemiFraming, records), kBig8);
  EXPECT_EQ(temi.layout, engine::Layout::neither);
  std::string text = engine::neither_text(temi.neither);
  EXPECT_NE(text.find("not framed by 8-byte big-endian lengths ("),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("it reads as 10 records framed by 4-byte little-endian "
                      "lengths: gfortran reads it with no flags"),
            std::string::npos)
      << text;
  // By default the same file is TEMI.
  EXPECT_EQ(
      inspect_framed(framed_file(kTemiFraming, records), kTemiFraming).layout,
      engine::Layout::temi);
}

}  // namespace
}  // namespace tessarin::testing
