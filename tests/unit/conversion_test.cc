// The conversion run end to end over the fake platform: what reaches the
// output, the console and the exit status for sound and malformed sources.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace tessarin::testing {
namespace {

TEST(Conversion, ConvertsEveryHeaderWidth) {
  FakePlatform fake;
  std::string a = pattern(5, 1), b = pattern(100, 2), c = pattern(20000, 3);
  fake.add_file("in.dat", kova_file({kova_record(""), kova_record(a),
                                     kova_record(b), kova_record(c),
                                     kova_record(a, 4)}));
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 0);
  EXPECT_EQ(fake.stderr_bytes, "Conversion complete\r\n");
  EXPECT_EQ(fake.stdout_bytes, "");
  EXPECT_EQ(fake.nodes["out.dat"].data,
            temi_record("") + temi_record(a) + temi_record(b) +
                temi_record(c) + temi_record(a));
}

}  // namespace
}  // namespace tessarin::testing
