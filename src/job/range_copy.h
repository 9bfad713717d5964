// One large file over several threads: the walk of the source plans where
// each long record's data goes in the output (TemiWriter::defer_copies)
// and writes everything else; the planned ranges are then copied by the
// system on helper threads at once, into the one temporary file.
//
// The outcome is the one a walk on one thread gives: the ranges lie before
// the point the walk stopped at, so a failure among them comes first in
// file order, and among them the one of the lowest range, at the offset
// where its copy stopped. Nothing is reported done unless every range is
// complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace tessarin::job {

// Source data copied to its place in the output, and the record it is of.
struct CopyRange {
  std::int64_t from = 0;  // in the source
  std::int64_t to = 0;    // in the output
  std::int64_t length = 0;
  std::int64_t record = 0;         // 1-based
  std::int64_t record_offset = 0;  // where its header begins
  std::int64_t data_end = 0;       // where its data ends in the source
};

// What stopped a copy of ranges, in the range of the lowest index.
struct RangeFailure {
  enum class Kind {
    none,
    refused,      // the system cannot copy between these files
    read,         // a read of the source at offset failed (error)
    write,        // the copy failed (error) with the output at offset
    source_ends,  // the source ended at offset, inside the range
    cancelled,
  };
  Kind kind = Kind::none;
  std::size_t range = 0;
  std::int64_t offset = 0;
  int error = 0;
};

// Copies ranges from one descriptor to another on helper threads.
class RangeCopier {
 public:
  // The most one copy call moves, so that a signal is seen between calls.
  static constexpr std::int64_t kStepBytes = 64 << 20;

  RangeCopier(Platform& platform, int source_fd, int output_fd,
              const std::atomic<bool>& cancel)
      : platform_(platform),
        source_fd_(source_fd),
        output_fd_(output_fd),
        cancel_(cancel) {}

  // Copies every range with threads helper threads (at least 1, at most
  // one a range), the calling thread waiting, or working alone when no
  // thread can be started; gives back the failure of the lowest range
  // that failed. Ranges above a failed one may be left uncopied.
  RangeFailure copy(const std::vector<CopyRange>& ranges, int threads);

  // For tests: one helper takes the ranges last first, so that a later
  // range fails before an earlier one does.
  bool last_first = false;

 private:
  RangeFailure copy_one(const CopyRange& range, std::size_t index);

  Platform& platform_;
  int source_fd_;
  int output_fd_;
  const std::atomic<bool>& cancel_;
};

}  // namespace tessarin::job
