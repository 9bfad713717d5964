// One file of long records, whose data the system copies, met with a
// fault at any of them: the run ends as a plain walk of the file tells it
// (the same status and lines, no output, no temporary file left), and
// -j 2 on that one file ends exactly as one job does.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/records.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

constexpr int kRecords = 9;  // of 1 MiB each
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

struct Ending {
  int status = 0;
  std::string err;  // the temporary file's token left out
  bool published = false;
  std::string output;
  bool temporary_left = false;
  int reads_before_first_copy = 0;
};

// Converts /t/big.kova, already on fake, with jobs jobs, and tells how the
// run ended; the temporary file's token, which each job draws for its
// own, is left out of the lines.
Ending run_on(FakePlatform& fake, int jobs) {
  fake.arguments = {"/usr/bin/Tessarin-batch", "-j", std::to_string(jobs),
                    "/t/big.kova"};
  Ending ending;
  ending.status = batch::run_batch(fake);
  ending.err = fake.stderr_bytes;
  const std::string prefix = ".Tessarin-batch.";
  for (std::size_t at = ending.err.find(prefix); at != std::string::npos;
       at = ending.err.find(prefix, at + 1)) {
    std::size_t end = ending.err.find(".tmp", at + prefix.size());
    if (end == std::string::npos) break;
    ending.err.replace(at + prefix.size(), end - at - prefix.size(), "TOKEN");
  }
  ending.published = fake.nodes.count("/t/big.temi") != 0;
  if (ending.published) ending.output = fake.nodes["/t/big.temi"].data;
  for (const auto& [path, node] : fake.nodes) {
    if (job::is_temporary_name(path.substr(path.rfind('/') + 1))) {
      ending.temporary_left = true;
    }
  }
  return ending;
}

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
  Ending ending = run_on(fake, jobs);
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

TEST(BatchLongRecords, AFaultAtAnyCopiedRecordEndsTheRunAsTheWalkTellsIt) {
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
      {"framing fault in the first record", bad_trailer(0),
       "record 1 at offset 1: trailer width code"},
      {"framing fault in a middle record", bad_trailer(middle),
       "record 5 at offset"},
      {"framing fault in the last record", bad_trailer(kRecords - 1),
       "record 9 at offset"},
      {"source unreadable in the first record's data", unreadable(0),
       "Input/output error"},
      {"source unreadable in a middle record's data", unreadable(middle),
       "Input/output error"},
      {"source unreadable in the last record's data", unreadable(kRecords - 1),
       "Input/output error"},
      {"source cut inside long data while it is copied",
       [&](FakePlatform& fake, std::string&) {
         cut_at_first_copy(fake, l.data_at[middle] + 5000);
       },
       "changed while being converted"},
      {"source cut inside long data before the run",
       [&](FakePlatform&, std::string& source) {
         source.resize(static_cast<std::size_t>(l.data_at[middle] + 5000));
       },
       "record 5 at offset"},
      {"disk full while the data are copied",
       [&](FakePlatform& fake, std::string&) {
         fake.full_from = l.target_data_at[middle] + 7000;
       },
       "write failed at offset " +
           std::to_string(l.target_data_at[middle] + 7000)},
      {"signal while the data are copied",
       [](FakePlatform& fake, std::string&) {
         fake.watching_signals = true;
         fake.before_call = [&fake, copies = 0](Call call) mutable {
           if (call == Call::copy_range && ++copies == 3) {
             fake.signal_number = SIGINT;
           }
         };
       },
       "interrupted"},
      {"a middle record's copy fails, a framing fault after it",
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
       "record 9 at offset"},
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
    Ending two = run_with_jobs(c, 2);
    // The reads stop after the header before long data: the first copy
    // comes before most of the file is read.
    EXPECT_LE(one.reads_before_first_copy, 3);
    EXPECT_EQ(two.status, one.status);
    EXPECT_EQ(two.err, one.err);
    EXPECT_EQ(two.published, one.published);
    EXPECT_TRUE(two.output == one.output);
    EXPECT_FALSE(two.temporary_left);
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

}  // namespace
}  // namespace tessarin::testing
