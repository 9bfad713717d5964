// The real Tessarin-inspect on real files: a file converted by Tessarin,
// files written by gfortran in its own framings, and a missing file, which
// it must not create.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

ProcessResult run_inspector(const ScopedTempDir& dir,
                            const std::vector<std::string>& arguments) {
  return run_process({.program = TESSARIN_INSPECT_BINARY,
                      .arguments = arguments,
                      .directory = dir.path()});
}

// The lengths in the record lines of a --records report, in order.
std::vector<long> table_lengths(const std::string& report) {
  std::vector<long> lengths;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(": record ");
    std::size_t length = line.find("length ");
    if (at == std::string::npos || length == std::string::npos) continue;
    lengths.push_back(std::strtol(line.c_str() + length + 7, nullptr, 10));
  }
  return lengths;
}

TEST(InspectEndToEnd, ConvertedFileIsSoundTemiWithTheSourceRecords) {
  ScopedTempDir dir;
  const std::vector<long> lengths = {0,     5,     62,     63,    16382,
                                     16383, 70000, 131072, 4194303, 1};
  std::vector<std::string> records;
  long total = 0;
  for (long length : lengths) {
    records.push_back(kova_record(pattern(static_cast<std::size_t>(length),
                                          static_cast<unsigned>(length))));
    total += length;
  }
  records.push_back(kova_record("abcde", 4));  // wider header than needed
  const std::string source = kova_file(records);
  write_file(dir.file("in.dat"), source);
  ProcessResult converted = run_process(
      {.arguments = {"in.dat", "out.dat"}, .directory = dir.path()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::string target = read_file(dir.file("out.dat"));

  ProcessResult before = run_inspector(dir, {"--records", "in.dat"});
  ProcessResult after = run_inspector(dir, {"--records", "out.dat"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(before.err + after.err, "");
  std::vector<long> expected = lengths;
  expected.push_back(5);
  EXPECT_EQ(table_lengths(before.out), expected);
  EXPECT_EQ(table_lengths(after.out), expected);
  std::string counts = "11 records, " + std::to_string(total + 5) +
                       " data bytes, lengths 0 to 4194303, ok\n";
  EXPECT_TRUE(before.out.ends_with("\nin.dat: KOVA, " + counts)) << before.out;
  EXPECT_TRUE(after.out.ends_with("\nout.dat: TEMI, " + counts)) << after.out;
  // The inspector only reads.
  EXPECT_EQ(read_file(dir.file("in.dat")), source);
  EXPECT_EQ(read_file(dir.file("out.dat")), target);
}

TEST(InspectEndToEnd, MissingFileIsReportedAndNotCreated) {
  ScopedTempDir dir;
  ProcessResult result = run_inspector(dir, {"gone.dat"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Tessarin-inspect: gone.dat: cannot open: No such file or "
            "directory\n");
  EXPECT_FALSE(file_exists(dir.file("gone.dat")));
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Four records: 5 default integers (20 bytes), 'hello' (5), nothing (0),
// 20000 double precision values (160000).
constexpr const char* kFortranWriter = R"(program write_records
  implicit none
  integer :: i
  open(10, file='out.dat', form='unformatted', access='sequential', &
       status='replace')
  write(10) (i, i = 1, 5)
  write(10) 'hello'
  write(10)
  write(10) (dble(i), i = 1, 20000)
  close(10)
end program write_records
)";

TEST(InspectEndToEnd, GfortranFilesAreTemiAndItsOtherFramingsAreNamed) {
  std::string gfortran = find_on_path("gfortran");
  ASSERT_FALSE(gfortran.empty()) << "gfortran is not on PATH";
  ScopedTempDir dir;
  write_file(dir.file("writer.f90"), kFortranWriter);
  struct {
    std::string flag;
    std::string report;
    int status;
  } cases[] = {
      {"-frecord-marker=4",
       "out.dat: record 1 at offset 0: length 20\n"
       "out.dat: record 2 at offset 28: length 5\n"
       "out.dat: record 3 at offset 41: length 0\n"
       "out.dat: record 4 at offset 49: length 160000\n"
       "out.dat: TEMI, 4 records, 160025 data bytes, lengths 0 to 160000, "
       "ok\n",
       0},
      {"-frecord-marker=8",
       "out.dat: neither layout, first bytes 14 00 00 00 00 00 00 00: not "
       "KOVA (lead byte at offset 0: expected 0xFD, found 0x14), not TEMI "
       "(record 1 at offset 0: trailing length at offset 24: expected 20, "
       "found 5); it reads as 4 records framed by 8-byte little-endian "
       "lengths\n",
       1},
      {"-fconvert=big-endian",
       "out.dat: neither layout, first bytes 00 00 00 14 00 00 00 01: not "
       "KOVA (lead byte at offset 0: expected 0xFD, found 0x00), not TEMI "
       "(record 1 at offset 0: file ends inside the data at offset 160057: "
       "335384267 bytes missing); it reads as 4 records framed by 4-byte "
       "big-endian lengths\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ProcessResult compiled = run_process(
        {.program = gfortran,
         .arguments = {c.flag, "-o", "writer", "writer.f90"},
         .directory = dir.path()});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    ProcessResult written =
        run_process({.program = dir.file("writer"), .directory = dir.path()});
    ASSERT_EQ(written.status, 0) << written.err;
    ProcessResult inspected = run_inspector(dir, {"--records", "out.dat"});
    EXPECT_EQ(inspected.out, c.report);
    EXPECT_EQ(inspected.err, "");
    EXPECT_EQ(inspected.status, c.status);
  }
}

}  // namespace
}  // namespace tessarin::testing
