// The real binary on real files: the plainest run, as a user makes it.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

TEST(EndToEnd, ConvertsAFileGivenOnTheCommandLine) {
  ScopedTempDir dir;
  std::string data = pattern(70000);
  write_file(dir.file("in.dat"),
             kova_file({kova_record(data), kova_record("")}));
  ProcessResult result = run_process(
      {.arguments = {"in.dat", "out.dat"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  EXPECT_EQ(read_file(dir.file("out.dat")),
            temi_record(data) + temi_record(""));
}

}  // namespace
}  // namespace tessarin::testing
