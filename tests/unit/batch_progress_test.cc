// Tessarin-batch's progress line over the fake platform: never wider than
// the terminal as it is at each refresh, "syncing" while the final flush
// runs, and moving through a long record the system copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/batch_run.h"
#include "support/batch_fake.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

// Each line the progress writer drew: what stands between a carriage
// return and the erase to the end of the line.
std::vector<std::string> drawn_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t at = err.find('\r'); at != std::string::npos;
       at = err.find('\r', at + 1)) {
    std::size_t end = err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    lines.push_back(err.substr(at + 1, end - at - 1));
  }
  return lines;
}

TEST(BatchProgressLine, FitsTheTerminalAsWideAsItIsAtEachRefresh) {
  FakePlatform fake;
  fake.terminals[2] = true;
  batch::BatchOptions options;
  batch::Reporter reporter(fake, options, true);
  // Large figures, so that the widest form needs about 70 columns.
  reporter.plan(1234567, std::int64_t{5} << 40);
  for (int columns : {200, 80, 40, 25, 12, 1}) {
    SCOPED_TRACE(columns);
    fake.columns = columns;
    fake.stderr_bytes.clear();
    int asked = fake.columns_asked;
    reporter.progress(std::int64_t{3} << 39, true);
    EXPECT_EQ(fake.columns_asked, asked + 1);
    std::vector<std::string> lines = drawn_lines(fake.stderr_bytes);
    ASSERT_EQ(lines.size(), 1u) << fake.stderr_bytes;
    // Short of the last column, so the cursor never waits to wrap.
    EXPECT_LE(lines[0].size(), static_cast<std::size_t>(columns - 1));
    if (columns == 200) {
      EXPECT_EQ(lines[0].substr(0, 35), "0 of 1234567 files, 1.5 TiB of 5.0 ");
    }
    if (columns == 40) {
      EXPECT_TRUE(lines[0].starts_with("0/1234567, 1.5 TiB, ")) << lines[0];
    }
    // Nothing but the line, the return before it and the erase after it.
    EXPECT_EQ(fake.stderr_bytes, "\r" + lines[0] + "\x1b[K");
  }
}

// One job on this thread (standard error is no terminal: a terminal gets
// a thread of its own, which the fake cannot serve), the progress line
// forced.
class BatchRunProgress : public BatchOverFake {
 protected:
  void SetUp() override {
    BatchOverFake::SetUp();
    // Every refresh is due.
    fake.clock_step_ns = 200000000;
  }
};

TEST_F(BatchRunProgress, SaysSyncingWhileTheLastOutputIsFlushed) {
  fake.add_file("/t/a.kova", kova_file({kova_record(pattern(5000))}));
  std::string shown_at_flush;
  fake.before_call = [&](FakePlatform::Call call) {
    if (call == FakePlatform::Call::sync_fd && shown_at_flush.empty()) {
      shown_at_flush = fake.stderr_bytes;
    }
  };
  EXPECT_EQ(run({"--progress", "/t"}), batch::kBatchDone) << fake.stderr_bytes;
  std::vector<std::string> lines = drawn_lines(shown_at_flush);
  ASSERT_FALSE(lines.empty()) << shown_at_flush;
  EXPECT_TRUE(lines.back().ends_with(", syncing")) << lines.back();
  for (const std::string& line : drawn_lines(fake.stderr_bytes)) {
    EXPECT_LE(line.size(), 79u) << line;  // off a terminal: 80 columns
  }
}

TEST_F(BatchRunProgress, MovesThroughALongRecordTheSystemCopies) {
  // One record of 6 MiB, copied 1 MiB a call.
  const std::size_t length = 6 << 20;
  fake.add_file("/t/a.kova", kova_file({kova_record(pattern(length))}));
  for (int i = 0; i < 6; ++i) {
    FakePlatform::Fault step;
    step.call = FakePlatform::Call::copy_range;
    step.count = 1 << 20;
    fake.faults.push_back(step);
  }
  EXPECT_EQ(run({"--progress", "/t"}), batch::kBatchDone) << fake.stderr_bytes;
  EXPECT_GE(fake.calls(FakePlatform::Call::copy_range), 6);
  // The bytes done, as drawn: each different figure once, in order.
  std::vector<std::string> figures;
  for (const std::string& line : drawn_lines(fake.stderr_bytes)) {
    if (line.empty()) continue;  // the line cleared
    std::string done = line.substr(0, line.find(" of ", line.find("files")));
    done = done.substr(done.find("files, ") + 7);
    if (figures.empty() || figures.back() != done) figures.push_back(done);
  }
  // 64 KiB read, then 1 MiB more at each copy, to the whole.
  EXPECT_GE(figures.size(), 6u) << ::testing::PrintToString(figures);
  EXPECT_EQ(figures.back(), "6.0 MiB") << ::testing::PrintToString(figures);
}

}  // namespace
}  // namespace tessarin::testing
