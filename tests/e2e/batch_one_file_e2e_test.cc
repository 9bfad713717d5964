// One large file with the real system, its long data copied by the
// system: the output is byte for byte the one Tessarin writes, with one
// job and with four.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

TEST(BatchOneFile, WithOneJobOrFourTheOutputIsExact) {
  ScopedTempDir dir;
  // Long records of several sizes with short ones between, 23 MiB in
  // all; and one record of 20 MiB alone.
  std::vector<std::string> records;
  for (int k = 0; k < 30; ++k) {
    std::size_t length = k % 3 == 0 ? (1u << 20) : k % 3 == 1 ? 100000u : 7u;
    records.push_back(kova_record(pattern(length, static_cast<unsigned>(k))));
  }
  for (int k = 0; k < 12; ++k) {
    records.push_back(kova_record(pattern(1u << 20, 100 + k)));
  }
  const std::string mixed = kova_file(records);
  const std::string single = kova_file({kova_record(pattern(20u << 20, 9))});
  write_file(dir.file("mixed.kova"), mixed);
  write_file(dir.file("single.kova"), single);
  for (const char* name : {"mixed", "single"}) {
    SCOPED_TRACE(name);
    ProcessResult reference = run_process(
        {.arguments = {std::string(name) + ".kova", std::string(name) + ".ref"},
         .directory = dir.path()});
    ASSERT_EQ(reference.err, "Conversion complete\r\n");
    const std::string expected =
        read_file(dir.file(std::string(name) + ".ref"));
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      std::string out = dir.file(std::string("out") + jobs);
      ProcessResult result =
          run_process({.program = TESSARIN_BATCH_BINARY,
                       .arguments = {"-j", jobs, "--quiet", "--out-dir", out,
                                     dir.file(std::string(name) + ".kova")}});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(same_bytes(read_file(out + "/" + name + ".temi"), expected));
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
