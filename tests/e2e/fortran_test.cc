// A real client of the converted files: a program built with gfortran reads
// Tessarin's output as its own sequential unformatted file (its default
// 4-byte record lengths) and checks every value, stepping back over the
// records by their trailing lengths as well.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cstdint>
#include <string>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

void put_int32(std::string& bytes, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<char>(bits >> (8 * i)));
}

void put_double(std::string& bytes, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>(bits >> (8 * i)));
}

// The five records the reader expects, built from the same formulas it
// checks them against (see tests/e2e/fortran/read_converted.f90).
std::string integer_record() {
  std::string bytes;
  for (int i = 1; i <= 1000; ++i) put_int32(bytes, 1000003 * i - 500000000);
  return bytes;
}

std::string sevenths_record() {
  std::string bytes;
  for (int i = 1; i <= 3000; ++i) put_double(bytes, i / 7.0 - 200.0);
  return bytes;
}

std::string big_record() {
  std::string bytes;
  bytes.reserve(600000 * 8);
  for (int i = 1; i <= 600000; ++i) put_double(bytes, 1.0 / i + i);
  return bytes;
}

std::string mixed_record() {
  std::string bytes;
  put_int32(bytes, 7);
  for (int k = 1; k <= 7; ++k) put_double(bytes, -0.5 * k);
  return bytes;
}

// The five records as a KOVA source. Every header width: 2 bytes (4000),
// 1 (0 and 60), 3 (24000, over one 16384-byte chunk), 4 (4800000, over
// 4 MiB).
std::string client_source() {
  return kova_file({kova_record(integer_record()), kova_record(""),
                    kova_record(sevenths_record()), kova_record(big_record()),
                    kova_record(mixed_record())});
}

ProcessResult run_reader(const std::string& path) {
  return run_process({.program = TESSARIN_FORTRAN_READER,
                      .arguments = {path},
                      .before_exec = [] {
                        // A reader lost in a malformed file must end, not
                        // hang the suite.
                        rlimit cpu{20, 20};
                        setrlimit(RLIMIT_CPU, &cpu);
                      }});
}

TEST(FortranClient, ReadsEveryValueOfAConvertedFile) {
  ASSERT_STRNE(TESSARIN_FORTRAN_READER, "")
      << "gfortran was not found when the build was configured: install it "
         "(tools/test-all does) and configure again";

  ScopedTempDir dir;
  write_file(dir.file("source.kova"), client_source());
  ProcessResult conversion = run_process(
      {.arguments = {"source.kova", "client.dat"}, .directory = dir.path()});
  ASSERT_EQ(conversion.status, 0) << conversion.err;
  ASSERT_EQ(conversion.err, "Conversion complete\r\n");

  ProcessResult reader = run_reader(dir.file("client.dat"));
  EXPECT_EQ(reader.out, "converted file verified: 5 records\n");
  EXPECT_EQ(reader.status, 0);

  // The reader does tell a wrong value: one byte changed deep inside the
  // record over 4 MiB.
  std::string converted = read_file(dir.file("client.dat"));
  std::size_t inside_big = 4016 + 8 + 24000 + 4 + 3000000;
  converted[inside_big] = static_cast<char>(converted[inside_big] ^ 0x40);
  write_file(dir.file("altered.dat"), converted);
  ProcessResult altered = run_reader(dir.file("altered.dat"));
  EXPECT_EQ(altered.out, "FAILED: record 4 value wrong\n");
  EXPECT_NE(altered.status, 0);
}

#ifdef TESSARIN_BATCH_BINARY
TEST(FortranClient, ReadsAFileConvertedByTessarinBatch) {
  ASSERT_STRNE(TESSARIN_FORTRAN_READER, "");
  ScopedTempDir dir;
  write_file(dir.file("source.kova"), client_source());
  ProcessResult conversion =
      run_process({.program = TESSARIN_BATCH_BINARY,
                   .arguments = {"--verify", dir.path()}});
  ASSERT_EQ(conversion.status, 0) << conversion.err;
  ProcessResult reader = run_reader(dir.file("source.temi"));
  EXPECT_EQ(reader.out, "converted file verified: 5 records\n");
  EXPECT_EQ(reader.status, 0);
}
#endif

}  // namespace
}  // namespace tessarin::testing
