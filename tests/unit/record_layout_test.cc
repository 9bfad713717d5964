// The two record layouts: decoding a source header, choosing and checking
// a source trailer, and the target framing, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "codec/kova_to_temi.h"
#include "convert/get_rl.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

struct HeaderCase {
  const char* header;
  std::int32_t length;
  int further;
};

TEST(RecordLayout, DecodesHeaders) {
  const HeaderCase cases[] = {
      {"00", 0, 0},
      {"14", 5, 0},
      {"F8", 62, 0},
      {"FC", 63, 0},
      {"15 00", 5, 1},  // wider than the length needs
      {"F5 00", 61, 1},
      {"91 01", 100, 1},
      {"82 38 01", 20000, 2},
      {"03 2D 31 01", 5000000, 3},
      {"EF FF FF FF", 1073741819, 3},
      {"FF FF FF FF", 1073741823, 3},  // the largest length, never negative
  };
  for (const HeaderCase& c : cases) {
    std::string header = hex(c.header);
    EXPECT_EQ(further_header_bytes(bytes_of(header)[0]), c.further) << c.header;
    EXPECT_EQ(header_length(bytes_of(header)), c.length) << c.header;
  }
}

struct TrailerCase {
  std::int32_t s;
  const char* trailer;
};

TEST(RecordLayout, TrailerWidthAndValueAtEveryThreshold) {
  const TrailerCase cases[] = {
      {0, "04"},
      {5, "18"},
      {62, "FC"},
      {63, "01 01"},
      {101, "01 99"},
      {16382, "FF FD"},
      {16383, "01 00 02"},
      {20002, "01 38 8E"},
      {4194302, "FF FF FE"},
      {4194303, "01 00 00 03"},
      {5000003, "01 31 2D 13"},
      {1073741822, "FF FF FF FF"},  // length 1073741819 in a 4-byte header
  };
  for (const TrailerCase& c : cases) {
    std::string trailer = hex(c.trailer);
    int w = static_cast<int>(trailer.size());
    EXPECT_EQ(trailer_width(c.s), w) << "s=" << c.s;
    EXPECT_TRUE(check_trailer(bytes_of(trailer), w, c.s)) << "s=" << c.s;
    EXPECT_FALSE(check_trailer(bytes_of(trailer), w, c.s - 1)) << "s=" << c.s;
    EXPECT_FALSE(check_trailer(bytes_of(trailer), w, c.s + 1)) << "s=" << c.s;
  }
}

TEST(RecordLayout, RejectsAWrongWidthCodeEvenWithTheRightValue) {
  // v = 102 with width code 0, 2 and 3 in place of 1.
  for (const char* trailer : {"01 98", "01 9A", "01 9B"}) {
    EXPECT_FALSE(check_trailer(bytes_of(hex(trailer)), 2, 101)) << trailer;
  }
  // A 1-byte trailer whose width code claims two bytes.
  EXPECT_FALSE(check_trailer(bytes_of(hex("19")), 1, 5));
}

TEST(RecordLayout, TheLargestFourByteLengthsNeverVerify) {
  // s + 1 no longer fits the trailer's 30 value bits: neither the largest
  // trailer nor one holding s + 1 cut to 30 bits may pass.
  for (std::int32_t length : {1073741820, 1073741823}) {
    std::int32_t s = 3 + length;
    EXPECT_EQ(trailer_width(s), 4);
    std::uint32_t cut = (static_cast<std::uint32_t>(s) + 1) & 0x3FFFFFFF;
    std::uint32_t word = cut << 2 | 3;
    std::string wrapped = {
        static_cast<char>(word >> 24), static_cast<char>(word >> 16),
        static_cast<char>(word >> 8), static_cast<char>(word)};
    EXPECT_FALSE(check_trailer(bytes_of(hex("FF FF FF FF")), 4, s)) << length;
    EXPECT_FALSE(check_trailer(bytes_of(wrapped), 4, s)) << length;
  }
}

// The word-at-a-time forms read four bytes whatever the width; the bytes
// after the framing hold anything, and are filled with each of two values.
TEST(RecordLayout, WordFormsAgreeWithTheBytewiseForms) {
  for (unsigned char fill :
       {static_cast<unsigned char>(0x00), static_cast<unsigned char>(0xFF)}) {
    for (int first = 0; first < 256; ++first) {
      for (int further : {0x00, 0x01, 0x80, 0xFF}) {
        auto next = static_cast<unsigned char>(further);
        unsigned char bytes[4] = {static_cast<unsigned char>(first), next, next,
                                  next};
        for (int i = 1 + (first & 3); i < 4; ++i) bytes[i] = fill;
        KovaFrame frame = kova_frame_word(bytes);
        ASSERT_EQ(frame.further, further_header_bytes(bytes[0])) << first;
        ASSERT_EQ(frame.length, header_length(bytes)) << first;
        ASSERT_EQ(frame.trailer_bytes, trailer_width(frame.s())) << first;
        ASSERT_EQ(frame.size(),
                  static_cast<std::size_t>(1 + frame.further + frame.length +
                                           frame.trailer_bytes));
      }
    }
    // Trailers around every width threshold, and at the largest s a header
    // can announce, in every width under every width code, holding s + 1
    // and the values next to it.
    int matches = 0;
    for (std::int32_t threshold :
         {0, 62, 16382, 4194302, 1073741822, 1073741826}) {
      for (std::int32_t s = std::max(0, threshold - 1); s <= threshold + 1;
           ++s) {
        for (int w = 1; w <= 4; ++w) {
          for (std::uint32_t code = 0; code < 4; ++code) {
            for (std::uint32_t v : {static_cast<std::uint32_t>(s),
                                    static_cast<std::uint32_t>(s) + 1,
                                    static_cast<std::uint32_t>(s) + 2}) {
              std::uint32_t word = (v << 2 | code) << (32 - 8 * w);
              unsigned char bytes[4] = {fill, fill, fill, fill};
              for (int k = 0; k < w; ++k) {
                bytes[k] = static_cast<unsigned char>(word >> (24 - 8 * k));
              }
              // The trailer holds v cut to its 8w - 2 value bits.
              bool holds = v < (1u << (8 * w - 2));
              bool verifies = code == static_cast<std::uint32_t>(w - 1) &&
                              v == static_cast<std::uint32_t>(s) + 1 && holds;
              ASSERT_EQ(check_trailer(bytes, w, s), verifies)
                  << "s=" << s << " w=" << w << " code=" << code << " v=" << v;
              ASSERT_EQ(check_trailer_word(bytes, w, s), verifies)
                  << "s=" << s << " w=" << w << " code=" << code << " v=" << v;
              matches += verifies;
            }
          }
        }
      }
    }
    EXPECT_GT(matches, 0);
  }
}

// The short-record kernel, which the converter's fast path and the
// engine's walker share, against the byte-wise forms: for every first
// header byte and further bytes zero or not, whether the record is short
// and its framing; for every short record, every trailer its width can
// hold, with the bytes after it filled with each of two values.
TEST(RecordLayout, ShortRecordKernelAgreesWithTheBytewiseForms) {
  int short_records = 0;
  int sound_trailers = 0;
  for (unsigned char fill :
       {static_cast<unsigned char>(0x00), static_cast<unsigned char>(0xFF)}) {
    for (int first = 0; first < 256; ++first) {
      for (int further : {0x00, 0x01, 0x80, 0xFF}) {
        unsigned char record[kShortRecordReach + 4];
        std::fill(std::begin(record), std::end(record), fill);
        record[0] = static_cast<unsigned char>(first);
        int n = further_header_bytes(record[0]);
        for (int i = 1; i <= n; ++i) {
          record[i] = static_cast<unsigned char>(further);
        }
        ShortFrame frame = short_frame(record[0]);
        bool is_short = short_record_is_short(record, frame);
        ASSERT_EQ(is_short, n == 0 || further == 0)
            << "first " << first << " further " << further;
        if (!is_short) continue;
        ++short_records;
        std::int32_t length = header_length(record);
        std::int32_t s = n + length;
        int w = trailer_width(s);
        ASSERT_EQ(frame.further, static_cast<std::size_t>(n)) << first;
        ASSERT_EQ(frame.length, static_cast<std::size_t>(length)) << first;
        ASSERT_LE(frame.length, kShortRecordBytes) << first;
        ASSERT_EQ(frame.width, static_cast<std::size_t>(w)) << first;
        ASSERT_EQ(frame.data_offset(), static_cast<std::size_t>(1 + n));
        ASSERT_EQ(frame.trailer_offset(),
                  static_cast<std::size_t>(1 + n + length));
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(1 + n + length + w));
        ASSERT_LE(frame.size(), kShortRecordSize) << first;
        ASSERT_LE(frame.trailer_offset() + 4, kShortRecordReach) << first;
        unsigned char* trailer = record + frame.trailer_offset();
        for (std::uint32_t bits = 0; bits < (1u << (8 * w)); ++bits) {
          for (int k = 0; k < w; ++k) {
            trailer[k] = static_cast<unsigned char>(bits >> (8 * (w - 1 - k)));
          }
          bool sound = check_trailer(trailer, w, s);
          ASSERT_EQ(short_trailer_sound(trailer, frame), sound)
              << "first " << first << " trailer " << bits;
          sound_trailers += sound;
        }
      }
    }
  }
  // Every length from 0 to 63 in each header width, under both fills;
  // each with the one trailer that verifies.
  EXPECT_EQ(short_records, 2 * 4 * 64 * 4 - 2 * 3 * 64 * 3);
  EXPECT_EQ(sound_trailers, short_records);
}

// A TEMI record encoded with the fixed-size copy is byte for byte the
// plain one, at every short length; the bytes past it are not its own.
TEST(RecordLayout, ShortTemiRecordIsThePlainOne) {
  std::string data = pattern(kShortCopyBytes, 7);
  for (std::size_t length = 0; length <= kShortCopyBytes; ++length) {
    unsigned char plain[temi_record_size(kShortCopyBytes)] = {};
    unsigned char quick[temi_record_size(kShortCopyBytes)] = {};
    unsigned char* plain_end =
        encode_temi_record(plain, bytes_of(data), length);
    unsigned char* quick_end =
        encode_short_temi_record(quick, bytes_of(data), length);
    ASSERT_EQ(plain_end - plain, quick_end - quick) << length;
    ASSERT_EQ(static_cast<std::size_t>(plain_end - plain),
              temi_record_size(length));
    ASSERT_TRUE(same_bytes(std::string(plain, plain_end),
                           temi_record(data.substr(0, length))))
        << length;
    ASSERT_TRUE(std::equal(plain, plain_end, quick)) << length;
  }
}

// Records converted whole in memory: exactly those that lie whole in the
// source span, have their word-wide reads inside the readable bytes and
// fit the room, in order; nothing stored past the room; a record whose
// trailer does not verify converted whole and the run stopped after it.
TEST(RecordLayout, ConvertsTheWholeRecordsASpanHolds) {
  const int lengths[] = {0, 5, 63, 64, 65, 100, 3, 62, 1};
  const int headers[] = {1, 1, 4, 2, 2, 3, 4, 1, 2};
  std::string source;
  std::string target;
  std::vector<std::size_t> header_at, trailer_at, source_end, target_end;
  for (int i = 0; i < 9; ++i) {
    std::string data = pattern(static_cast<std::size_t>(lengths[i]),
                               static_cast<unsigned>(i + 1));
    header_at.push_back(source.size());
    source += kova_record(data, headers[i]);
    trailer_at.push_back(header_at.back() +
                         static_cast<std::size_t>(headers[i] + lengths[i]));
    source_end.push_back(source.size());
    target += temi_record(data);
    target_end.push_back(target.size());
  }
  for (bool spoil : {false, true}) {
    std::string bytes = source;
    if (spoil) bytes[source_end[3] - 1] ^= 4;  // record 4's trailer value
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      for (std::size_t extra : {0, 3, 80}) {
        for (std::size_t room : {0, 7, 8, 13, 100, 200, 400, 500}) {
          // The readable bytes end the allocation, so that a sanitizer
          // build sees any read past them.
          std::vector<unsigned char> in(cut + extra, 0xEE);
          std::copy_n(bytes.begin(), std::min(in.size(), bytes.size()),
                      in.begin());
          std::vector<unsigned char> out(room + 16, 0xCC);
          SpanConversion done = convert_whole_records(
              in.data(), in.data() + cut, in.data() + in.size(), out.data(),
              out.data() + room);
          std::size_t converted = 0;
          bool mismatch = false;
          while (converted < 9 && !mismatch && source_end[converted] <= cut &&
                 header_at[converted] + 4 <= in.size() &&
                 trailer_at[converted] + 4 <= in.size() &&
                 target_end[converted] <= room) {
            mismatch = spoil && converted == 3;
            ++converted;
          }
          SCOPED_TRACE("cut " + std::to_string(cut) + ", extra " +
                       std::to_string(extra) + ", room " +
                       std::to_string(room) + (spoil ? ", spoilt" : ""));
          std::size_t from = converted == 0 ? 0 : source_end[converted - 1];
          std::size_t to = converted == 0 ? 0 : target_end[converted - 1];
          ASSERT_EQ(done.from - in.data(), static_cast<std::ptrdiff_t>(from));
          ASSERT_EQ(done.to - out.data(), static_cast<std::ptrdiff_t>(to));
          ASSERT_EQ(done.trailer_mismatch, mismatch);
          ASSERT_TRUE(same_bytes(
              std::string(out.begin(),
                          out.begin() + static_cast<std::ptrdiff_t>(to)),
              target.substr(0, to)));
          ASSERT_TRUE(std::all_of(
              out.begin() + static_cast<std::ptrdiff_t>(room), out.end(),
              [](unsigned char b) { return b == 0xCC; }));
        }
      }
    }
  }
}

// Long runs of records of 0 to 70 bytes in every header width that holds
// each length, in a mixed order: lengths past 63 in a wider header have a
// first header byte that looks like a short record's. The whole run is
// converted where it fits, whatever is cut off at either end, and a
// trailer spoilt in its value or its width code stops the run right after
// its record.
TEST(RecordLayout, ConvertsLongRunsOfShortAndNearlyShortRecords) {
  std::vector<std::string> data;
  std::vector<int> headers;
  for (int length = 0; length <= 70; ++length) {
    for (int width = length <= 63 ? 1 : 2; width <= 4; ++width) {
      data.push_back(pattern(static_cast<std::size_t>(length),
                             static_cast<unsigned>(length * 4 + width)));
      headers.push_back(width);
    }
  }
  std::vector<std::size_t> order(data.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = (i * 97) % order.size();
  ASSERT_EQ(std::gcd(std::size_t{97}, order.size()), 1u);
  std::string source, target;
  std::vector<std::size_t> source_end, target_end;
  for (std::size_t i : order) {
    source += kova_record(data[i], headers[i]);
    source_end.push_back(source.size());
    target += temi_record(data[i]);
    target_end.push_back(target.size());
  }
  auto convert = [&](const std::string& bytes, std::size_t cut,
                     std::size_t readable, std::size_t room) {
    // The readable bytes and the room end their allocations, so that a
    // sanitizer build sees any access past them.
    std::vector<unsigned char> in(readable, 0xEE);
    std::copy_n(bytes.begin(), std::min(readable, bytes.size()), in.begin());
    std::vector<unsigned char> out(room, 0xCC);
    SpanConversion done =
        convert_whole_records(in.data(), in.data() + cut, in.data() + readable,
                              out.data(), out.data() + room);
    std::size_t to = static_cast<std::size_t>(done.to - out.data());
    EXPECT_TRUE(same_bytes(
        std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(to)),
        target.substr(0, to)));
    return std::make_tuple(static_cast<std::size_t>(done.from - in.data()), to,
                           done.trailer_mismatch);
  };
  // The records that lie whole before the cut and whose TEMI records fit;
  // their trailer words lie in the readable bytes whenever 3 bytes lie
  // after the cut.
  auto expected = [&](std::size_t cut, std::size_t room) {
    std::size_t k = 0;
    while (k < source_end.size() && source_end[k] <= cut &&
           target_end[k] <= room) {
      ++k;
    }
    return k == 0
               ? std::make_tuple(std::size_t{0}, std::size_t{0}, false)
               : std::make_tuple(source_end[k - 1], target_end[k - 1], false);
  };
  for (std::size_t cut = 0; cut <= source.size(); cut += 7) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    ASSERT_EQ(convert(source, cut, cut + 3, target.size()),
              expected(cut, target.size()));
  }
  for (std::size_t room = 0; room <= target.size(); room += 5) {
    SCOPED_TRACE("room " + std::to_string(room));
    ASSERT_EQ(convert(source, source.size(), source.size() + 3, room),
              expected(source.size(), room));
  }
  for (int spoil : {4, 1}) {  // v off by one; the width code
    for (std::size_t k = 0; k < source_end.size(); ++k) {
      SCOPED_TRACE("record " + std::to_string(k) + " spoilt by " +
                   std::to_string(spoil));
      std::string bytes = source;
      bytes[source_end[k] - 1] ^= static_cast<char>(spoil);
      ASSERT_EQ(convert(bytes, bytes.size(), bytes.size() + 3, target.size()),
                std::make_tuple(source_end[k], target_end[k], true));
    }
  }
}

struct ExampleCase {
  const char* header;
  std::size_t length;
  const char* trailer;
  const char* framing;  // the target's leading and trailing length
};

// Each source record, converted alone, gives exactly its target record.
TEST(RecordLayout, ConvertsTheWorkedExamplesByteForByte) {
  const ExampleCase cases[] = {
      {"00", 0, "04", "00 00 00 00"},
      {"14", 5, "18", "05 00 00 00"},
      {"15 00", 5, "1C", "05 00 00 00"},
      {"F8", 62, "FC", "3E 00 00 00"},
      {"F5 00", 61, "FC", "3D 00 00 00"},
      {"FC", 63, "01 01", "3F 00 00 00"},
      {"91 01", 100, "01 99", "64 00 00 00"},
      {"82 38 01", 20000, "01 38 8E", "20 4E 00 00"},
      {"03 2D 31 01", 5000000, "01 31 2D 13", "40 4B 4C 00"},
  };
  for (const ExampleCase& c : cases) {
    FakePlatform fake;
    std::string data = pattern(c.length, static_cast<unsigned>(c.length));
    fake.add_file("in.dat", hex("FD") + hex(c.header) + data + hex(c.trailer));
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 0) << c.header;
    EXPECT_EQ(fake.stderr_bytes, "Conversion complete\r\n") << c.header;
    EXPECT_EQ(fake.stdout_bytes, "") << c.header;
    EXPECT_TRUE(fake.nodes["out.dat"].data ==
                hex(c.framing) + data + hex(c.framing))
        << c.header;
  }
}

// The test builders agree with the layouts, so other tests may use them.
TEST(RecordLayout, BuildersMatchTheLayouts) {
  EXPECT_EQ(kova_record(std::string(100, 'x')),
            hex("91 01") + std::string(100, 'x') + hex("01 99"));
  EXPECT_EQ(kova_record(std::string(5, 'x'), 2),
            hex("15 00") + std::string(5, 'x') + hex("1C"));
  EXPECT_EQ(kova_header(20000, 3), hex("82 38 01"));
  EXPECT_EQ(kova_trailer(3, 5000000), hex("01 31 2D 13"));
  EXPECT_EQ(temi_record(std::string(300, 'y')),
            hex("2C 01 00 00") + std::string(300, 'y') + hex("2C 01 00 00"));
}

TEST(RecordLayout, EncodersAreTheDecodersInverse) {
  // KOVA: the shortest header, at each side of every width, read back by
  // header_length, with a trailer check_trailer accepts, as the test
  // builders frame the record.
  for (std::int32_t length :
       {0, 1, 62, 63, 64, 16383, 16384, 4194303, 4194304, kMaxKovaLength}) {
    SCOPED_TRACE(length);
    unsigned char header[kMaxHeaderBytes] = {};
    int n = encode_kova_header(length, header);
    EXPECT_EQ(n, 1 + (length >= 64) + (length >= 16384) + (length >= 4194304));
    EXPECT_EQ(1 + further_header_bytes(header[0]), n);
    EXPECT_EQ(header_length(header), length);
    unsigned char trailer[kMaxTrailerBytes] = {};
    int w = encode_kova_trailer(length, n, trailer);
    EXPECT_EQ(w, trailer_width(n - 1 + length));
    EXPECT_TRUE(check_trailer(trailer, w, n - 1 + length));
    if (length < 100000) {
      std::string data(static_cast<std::size_t>(length), 'd');
      std::string framed(reinterpret_cast<const char*>(header),
                         static_cast<std::size_t>(n));
      framed += data;
      framed.append(reinterpret_cast<const char*>(trailer),
                    static_cast<std::size_t>(w));
      EXPECT_EQ(framed, kova_record(data, n));
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
