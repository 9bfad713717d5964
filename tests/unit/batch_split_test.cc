// One large file over several threads: the walk plans the long data and a
// helper copies it afterwards. Each case runs once with one job and once
// with two (the split), and the two runs must end alike: the same status,
// the same lines, the same output or none, no temporary file left.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "job/range_copy.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/split_model.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

constexpr int kRecords = 17;  // of 1 MiB: past the size a file is split at
constexpr std::int64_t kLength = 1 << 20;

struct Layout {
  std::string source, target;
  std::vector<std::int64_t> data_at;  // each record's data, in the source
  std::vector<std::int64_t> target_data_at;  // and in the output
  std::vector<std::int64_t> record_end;      // just past its trailer
};

const Layout& layout() {
  static const Layout made = [] {
    Layout l;
    std::vector<std::string> records;
    std::int64_t at = 1;
    for (int k = 0; k < kRecords; ++k) {
      std::string data =
          pattern(static_cast<std::size_t>(kLength), static_cast<unsigned>(k));
      std::string record = kova_record(data);
      l.data_at.push_back(at + 3);  // a 3-byte header
      l.target_data_at.push_back(k * (kLength + 8) + 4);
      at += static_cast<std::int64_t>(record.size());
      l.record_end.push_back(at);
      l.target += temi_record(data);
      records.push_back(std::move(record));
    }
    l.source = kova_file(records);
    return l;
  }();
  return made;
}

struct Ending : fuzz::split_model::Ending {
  int reads_before_first_copy = 0;
};

struct Case {
  std::string name;
  std::function<void(FakePlatform&, std::string&)> prepare;
  std::string expect_in_err;  // "" for a clean conversion
};

Ending run_with_jobs(const Case& c, int jobs) {
  FakePlatform fake;
  fake.processors = 1;
  fake.add_directory("/t");
  std::string source = layout().source;
  c.prepare(fake, source);
  fake.add_file("/t/big.kova", source);
  std::function<void(Call)> theirs = fake.before_call;
  int reads = 0;
  bool copied = false;
  fake.before_call = [&](Call call) {
    if (call == Call::read_at && !copied) ++reads;
    if (call == Call::copy_range) copied = true;
    if (theirs) theirs(call);
  };
  Ending ending;
  static_cast<fuzz::split_model::Ending&>(ending) =
      fuzz::split_model::run_on(fake, jobs);
  ending.reads_before_first_copy = reads;
  return ending;
}

// Cuts the source to size when the first copy is asked for.
void cut_at_first_copy(FakePlatform& fake, std::int64_t size) {
  fake.before_call = [&fake, size, done = false](Call call) mutable {
    if (call != Call::copy_range || done) return;
    done = true;
    fake.nodes["/t/big.kova"].data.resize(static_cast<std::size_t>(size));
  };
}

TEST(BatchSplit, EndsAsOneThreadDoesWhateverStopsTheCopies) {
  const Layout& l = layout();
  const int middle = kRecords / 2;
  auto bad_trailer = [&](int k) {
    return [&l, k](FakePlatform&, std::string& source) {
      std::size_t last = static_cast<std::size_t>(l.record_end[k]) - 1;
      source[last] = static_cast<char>(source[last] ^ 0x01);
    };
  };
  auto unreadable = [&](int k) {
    return [&l, k](FakePlatform& fake, std::string&) {
      fake.unreadable_from = l.data_at[k] + 1000;
    };
  };
  std::vector<Case> cases = {
      {"sound", [](FakePlatform&, std::string&) {}, ""},
      {"framing fault in the first range's record", bad_trailer(0),
       "record 1 at offset 1: trailer width code"},
      {"framing fault in a middle range's record", bad_trailer(middle),
       "record 9 at offset"},
      {"framing fault in the last range's record", bad_trailer(kRecords - 1),
       "record 17 at offset"},
      {"source unreadable in the first range", unreadable(0),
       "Input/output error"},
      {"source unreadable in a middle range", unreadable(middle),
       "Input/output error"},
      {"source unreadable in the last range", unreadable(kRecords - 1),
       "Input/output error"},
      {"source cut inside a range while it is copied",
       [&](FakePlatform& fake, std::string&) {
         cut_at_first_copy(fake, l.data_at[middle] + 5000);
       },
       "changed while being converted"},
      {"source cut inside a range before the run",
       [&](FakePlatform&, std::string& source) {
         source.resize(static_cast<std::size_t>(l.data_at[middle] + 5000));
       },
       "record 9 at offset"},
      {"disk full while the ranges are copied",
       [&](FakePlatform& fake, std::string&) {
         fake.full_from = l.target_data_at[middle] + 7000;
       },
       "write failed at offset " +
           std::to_string(l.target_data_at[middle] + 7000)},
      {"signal while the ranges are copied",
       [](FakePlatform& fake, std::string&) {
         fake.watching_signals = true;
         fake.before_call = [&fake, copies = 0](Call call) mutable {
           if (call == Call::copy_range && ++copies == 3) {
             fake.signal_number = SIGINT;
           }
         };
       },
       "interrupted"},
      {"a middle range's copy fails, a framing fault after it",
       [&](FakePlatform& fake, std::string& source) {
         fake.fail(Call::copy_range, EIO, middle);
         bad_trailer(kRecords - 1)(fake, source);
       },
       "write failed at offset " + std::to_string(l.target_data_at[middle])},
      {"copy refused",
       [](FakePlatform& fake, std::string&) { fake.copy_range_works = false; },
       ""},
      {"copy refused, then a framing fault",
       [&](FakePlatform& fake, std::string& source) {
         fake.copy_range_works = false;
         bad_trailer(kRecords - 1)(fake, source);
       },
       "record 17 at offset"},
      {"copy refused, then the disk full",
       [&](FakePlatform& fake, std::string&) {
         fake.copy_range_works = false;
         fake.full_from = l.target_data_at[middle] + 7000;
       },
       "write failed at offset " +
           std::to_string(l.target_data_at[middle] + 7000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ending one = run_with_jobs(c, 1);
    Ending split = run_with_jobs(c, 2);
    // One thread copies as it walks; the split walks as far as it can
    // (the whole file, when nothing stops it) before the first copy.
    EXPECT_LE(one.reads_before_first_copy, 3);
    EXPECT_GE(split.reads_before_first_copy, one.reads_before_first_copy);
    if (c.name == "sound" || c.name == "copy refused") {
      EXPECT_GT(split.reads_before_first_copy, kRecords);
    }
    EXPECT_EQ(split.status, one.status);
    EXPECT_EQ(split.err, one.err);
    EXPECT_EQ(split.published, one.published);
    EXPECT_TRUE(split.output == one.output);
    EXPECT_FALSE(split.temporary_left);
    EXPECT_FALSE(one.temporary_left);
    if (c.expect_in_err.empty()) {
      EXPECT_EQ(one.status, batch::kBatchDone) << one.err;
      EXPECT_TRUE(same_bytes(one.output, l.target));
    } else {
      EXPECT_FALSE(one.published);
      EXPECT_NE(one.status, batch::kBatchDone);
      if (c.expect_in_err != "interrupted") {
        EXPECT_NE(one.err.find(c.expect_in_err), std::string::npos) << one.err;
      } else {
        EXPECT_EQ(one.status, 128 + SIGINT);
      }
    }
  }
}

// Ranges copied out of order: the failure told is that of the lowest
// range, at the offset where its copy stopped, however many later ranges
// failed before it did.
TEST(BatchSplit, TheLowestRangeThatFailsIsTheOneTold) {
  FakePlatform fake;
  fake.add_file("in", pattern(1000));
  fake.add_file("out", "");
  int in = -1, out = -1;
  ASSERT_EQ(fake.open_path("in", OpenMode::read_only_existing, &in), 0);
  ASSERT_EQ(fake.open_path("out", OpenMode::read_write, &out), 0);
  std::vector<job::CopyRange> ranges;
  for (int k = 0; k < 8; ++k) {
    ranges.push_back({k * 100 + 10, k * 110 + 4, 90, k + 1, k * 100, 0});
  }
  std::atomic<bool> cancel{false};
  for (bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "last first" : "in order");
    fake.unreadable_from = 3 * 100 + 10 + 25;  // inside range 3
    job::RangeCopier copier(fake, in, out, cancel);
    copier.last_first = last_first;
    job::RangeFailure failure = copier.copy(ranges, 1);
    EXPECT_EQ(failure.kind, job::RangeFailure::Kind::write);
    EXPECT_EQ(failure.range, 3u);
    EXPECT_EQ(failure.offset, 3 * 110 + 4 + 25);
    EXPECT_EQ(failure.error, EIO);
    // The ranges before it are all in place.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(fake.nodes["out"].data.substr(k * 110 + 4, 90),
                fake.nodes["in"].data.substr(k * 100 + 10, 90));
    }
    fake.unreadable_from = -1;
    fake.copy_range_works = false;
    EXPECT_EQ(copier.copy(ranges, 1).kind, job::RangeFailure::Kind::refused);
    fake.copy_range_works = true;
    cancel = true;
    EXPECT_EQ(copier.copy(ranges, 1).kind, job::RangeFailure::Kind::cancelled);
    cancel = false;
  }
}

}  // namespace
}  // namespace tessarin::testing
