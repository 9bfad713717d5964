// The platform's positioned write-all: every byte at its own offset through
// short counts, and a failure told with the count written before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/records.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

TEST(WriteAllAt, WritesEveryByteAtItsOffsetOrTellsWhereItStopped) {
  // These six bytes are in the file beforehand, so the write starts at offset 6 and one that
  // ignored its offset would spoil them.
  const std::string head = "before";
  const std::string bytes = pattern(1000);
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> prepare;
    // A write that takes nothing without failing must come back as EIO, after one call and not a
    // retry.
    int error;
    std::int64_t written;
    std::vector<std::size_t> asked;  // the count of each write_at call
  } cases[] = {
      {"in one call", [](FakePlatform&) {}, 0, 1000, {1000}},
      {"through short counts",
       [](FakePlatform& fake) {
         // The short counts are used up one per call: 100 then 1 are taken, so the calls ask for
         // 1000, 900 and 899.
         fake.shorten(Call::write_at, 100);
         fake.shorten(Call::write_at, 1);
       },
       0,
       1000,
       {1000, 900, 899}},
      {"a failure after a short count",
       [](FakePlatform& fake) {
         // The first call takes 300 and the second, asking for the other 700, fails; the 300 must
         // still be reported.
         fake.shorten(Call::write_at, 300);
         fake.fail(Call::write_at, ENOSPC);
       },
       ENOSPC,
       300,
       {1000, 700}},
      {"a call that writes nothing",
       [](FakePlatform& fake) { fake.shorten(Call::write_at, 0); },
       EIO,
       0,
       {1000}},
      {"the disk full inside it",
       [&](FakePlatform& fake) {
         // The limit is an offset in the file, 6 + 640 = 646, so the first call stores 640 bytes
         // and the next, asking for 360, gets ENOSPC.
         fake.full_from = static_cast<std::int64_t>(head.size()) + 640;
       },
       ENOSPC,
       640,
       {1000, 360}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.add_file("out", head);
    int fd = -1;
    ASSERT_EQ(fake.open_path("out", OpenMode::read_write, &fd), 0);
    c.prepare(fake);
    // No case expects -1, so a count left unset on failure shows.
    std::int64_t written = -1;
    EXPECT_EQ(write_all_at(fake, fd, bytes.data(), bytes.size(),
                           static_cast<std::int64_t>(head.size()), &written),
              c.error);
    EXPECT_EQ(written, c.written);
    std::vector<std::size_t> asked;
    // Each call asks for all that remains, so its count gives its offset: 900 left means 6 + 1000
    // - 900 = 106.
    for (const FakePlatform::Transfer& write : fake.writes) {
      // Each call starts where the one before it stopped.
      EXPECT_EQ(write.offset, static_cast<std::int64_t>(
                                  head.size() + bytes.size() - write.count));
      asked.push_back(write.count);
    }
    EXPECT_EQ(asked, c.asked);
    // After a failure the file must hold the head and exactly the bytes reported as written.
    EXPECT_TRUE(same_bytes(
        fake.nodes["out"].data,
        head + bytes.substr(0, static_cast<std::size_t>(c.written))));
  }
}

}  // namespace
}  // namespace tessarin::testing
