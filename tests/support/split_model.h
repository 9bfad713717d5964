// The check the split-path fuzz target and its regression replay share:
// one large source, built from the input's record lengths and changed or
// met with a fault as the input says, converted by Tessarin-batch over the
// fake platform on one thread and split over two; both runs must end
// alike (status, lines, output, no temporary file left), and the one
// thread's output must be the plain conversion when it reports success.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_run.h"
#include "job/output_name.h"
#include "support/fake_platform.h"
#include "support/records.h"

namespace tessarin::fuzz {

namespace split_model {

// A file is split from this size on (the batch converter's threshold).
constexpr std::int64_t kSplitFromBytes = 16 << 20;

struct Source {
  std::string kova;
  std::string temi;  // its conversion
};

// Records whose lengths the input's byte pairs give (long ones, so that
// there are ranges to copy, mixed with short ones), then records of 1 MiB
// until the file is past the split threshold.
inline Source build(std::string_view lengths) {
  Source made;
  std::vector<std::string> records;
  std::int64_t size = 1;
  auto add = [&](std::size_t length) {
    std::string data =
        testing::pattern(length, static_cast<unsigned>(records.size()));
    records.push_back(testing::kova_record(data));
    made.temi += testing::temi_record(data);
    size += static_cast<std::int64_t>(records.back().size());
  };
  for (std::size_t at = 0; at + 1 < lengths.size() && records.size() < 24;
       at += 2) {
    unsigned value =
        static_cast<unsigned char>(lengths[at]) |
        static_cast<unsigned>(static_cast<unsigned char>(lengths[at + 1])) << 8;
    // Even values: short records of up to 127 bytes; odd: up to 2 MiB.
    add(value % 2 == 0 ? value % 128 : (value >> 1) * 64);
  }
  while (size <= kSplitFromBytes) add(1 << 20);
  made.kova = testing::kova_file(records);
  return made;
}

struct Ending {
  int status = 0;
  std::string err;
  bool published = false;
  std::string output;
  bool temporary_left = false;
};

struct Change {
  int kind = 0;            // what is done to the source or the platform
  std::int64_t where = 0;  // at this offset
  int value = 0;
};

// Converts /t/big.kova, already on fake, with jobs jobs, and tells how the
// run ended; the temporary file's token, which each job draws for its
// own, is left out of the lines.
inline Ending run_on(FakePlatform& fake, int jobs) {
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

inline Ending run(const std::string& source, const Change& change, int jobs) {
  FakePlatform fake;
  fake.processors = 1;
  fake.add_directory("/t");
  std::string bytes = source;
  std::int64_t size = static_cast<std::int64_t>(bytes.size());
  std::int64_t where = change.where % (size + 1);
  switch (change.kind) {
    case 1:  // a byte changed
      if (where < size) {
        bytes[static_cast<std::size_t>(where)] ^=
            static_cast<char>(change.value | 1);
      }
      break;
    case 2:  // the source cut
      bytes.resize(static_cast<std::size_t>(where));
      break;
    case 3:  // unreadable from an offset
      fake.unreadable_from = where;
      break;
    case 4:  // the disk full from an offset of the output
      fake.full_from = where;
      break;
    case 5:  // the system refuses to copy
      fake.copy_range_works = false;
      break;
    case 6:  // a signal at some copy
      fake.watching_signals = true;
      fake.before_call = [&fake, left = change.value %
                                        8](FakePlatform::Call call) mutable {
        if (call == FakePlatform::Call::copy_range && left-- == 0) {
          fake.signal_number = SIGINT;
        }
      };
      break;
    case 7:  // one copy call fails
      fake.fail(FakePlatform::Call::copy_range, change.value % 2 ? EIO : ENOSPC,
                change.value % 8);
      break;
    default:
      break;
  }
  fake.add_file("/t/big.kova", bytes);
  return run_on(fake, jobs);
}

}  // namespace split_model

// Input: one byte of what to change, four of where, one of a value, then
// byte pairs of record lengths. Gives "" or what broke.
inline std::string split_conversion_breaks(std::string_view input) {
  using namespace split_model;
  if (input.size() < 6) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  Change change;
  change.kind = bytes[0] % 8;
  change.where = static_cast<std::int64_t>(bytes[1]) |
                 static_cast<std::int64_t>(bytes[2]) << 8 |
                 static_cast<std::int64_t>(bytes[3]) << 16 |
                 static_cast<std::int64_t>(bytes[4]) << 24;
  change.value = bytes[5];
  Source source = build(input.substr(6));
  Ending one = run(source.kova, change, 1);
  Ending split = run(source.kova, change, 2);
  if (one.temporary_left || split.temporary_left) {
    return "a temporary file was left\n";
  }
  if (one.status == batch::kBatchDone &&
      (!one.published || one.output != source.temi) && change.kind != 1) {
    return "a run that succeeded did not publish the plain conversion\n";
  }
  if (split.status != one.status) {
    return "the split ended with status " + std::to_string(split.status) +
           ", one thread with " + std::to_string(one.status) + "\n" +
           "split: " + split.err + "one thread: " + one.err;
  }
  if (split.err != one.err) {
    return "the split told otherwise:\nsplit: " + split.err +
           "one thread: " + one.err;
  }
  if (split.published != one.published || split.output != one.output) {
    return "the split's output is not the one thread's\n";
  }
  return {};
}

}  // namespace tessarin::fuzz
