// Small records converted inside the blocks held and records that cross a
// block edge on either side must come out alike: the same bytes, the same
// write-outs, and the same ending when a trailer does not match.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace tessarin::testing {
namespace {

struct Records {
  std::vector<std::string> data;
  std::vector<int> header_bytes;
};

// Records of 0 to 300 bytes with every header width that holds the length,
// enough of them to cross many block edges of the source and the target.
Records mixed_records(unsigned seed) {
  std::mt19937 random(seed);
  Records records;
  std::size_t total = 0;
  while (total < 70000) {
    std::size_t length = random() % 301;
    int least = length <= 63 ? 1 : 2;
    int width = least + static_cast<int>(random() % (5 - least));
    records.data.push_back(pattern(length, static_cast<unsigned>(random())));
    records.header_bytes.push_back(width);
    total += length + 4;
  }
  return records;
}

std::vector<std::pair<std::int64_t, std::size_t>> whole_blocks(
    std::size_t size) {
  std::vector<std::pair<std::int64_t, std::size_t>> blocks;
  for (std::size_t at = 0; at < size; at += 8192) {
    blocks.emplace_back(static_cast<std::int64_t>(at),
                        std::min<std::size_t>(8192, size - at));
  }
  return blocks;
}

TEST(ConversionBlocks, ManySmallRecordsAcrossBlockEdges) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Records records = mixed_records(seed);
    std::vector<std::string> source;
    std::string expected;
    for (std::size_t i = 0; i < records.data.size(); ++i) {
      source.push_back(kova_record(records.data[i], records.header_bytes[i]));
      expected += temi_record(records.data[i]);
    }
    FakePlatform fake;
    fake.add_file("in.dat", kova_file(source));
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 0) << seed;
    EXPECT_EQ(fake.stderr_bytes, "Conversion complete\r\n") << seed;
    EXPECT_TRUE(fake.nodes["out.dat"].data == expected) << seed;
    // Each block went out once, whole, and the last one at the close step.
    std::vector<std::pair<std::int64_t, std::size_t>> writes;
    for (const FakePlatform::Transfer& w : fake.writes) {
      writes.emplace_back(w.offset, w.count);
    }
    EXPECT_EQ(writes, whole_blocks(expected.size())) << seed;
  }
}

TEST(ConversionBlocks, AWrongTrailerEndsTheRunWhereverTheRecordLies) {
  Records records = mixed_records(7);
  // The records to spoil: early in the first block, one at each block edge
  // of the source that a record crosses, and the last one.
  std::vector<std::size_t> spoilt = {2};
  std::size_t at = 1;
  for (std::size_t i = 0; i < records.data.size(); ++i) {
    std::size_t size =
        kova_record(records.data[i], records.header_bytes[i]).size();
    if (at / 8192 != (at + size - 1) / 8192 && spoilt.size() < 4) {
      spoilt.push_back(i);
    }
    at += size;
  }
  spoilt.push_back(records.data.size() - 1);
  for (std::size_t bad : spoilt) {
    std::vector<std::string> source;
    std::string expected;
    for (std::size_t i = 0; i < records.data.size(); ++i) {
      std::string record =
          kova_record(records.data[i], records.header_bytes[i]);
      if (i == bad) record.back() ^= 4;  // the trailer's value, off by one
      source.push_back(record);
      if (i <= bad) expected += temi_record(records.data[i]);
    }
    FakePlatform fake;
    fake.add_file("in.dat", kova_file(source));
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 4) << bad;
    EXPECT_EQ(fake.stdout_bytes,
              "Error: cannot confirm trailing record on input file\r\n")
        << bad;
    EXPECT_EQ(fake.stderr_bytes, "") << bad;
    EXPECT_TRUE(fake.nodes["out.dat"].data == expected) << bad;
  }
}

}  // namespace
}  // namespace tessarin::testing
