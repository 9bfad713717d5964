#include "job/range_copy.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace tessarin::job {

RangeFailure RangeCopier::copy_one(const CopyRange& range, std::size_t index) {
  RangeFailure failure;
  failure.range = index;
  std::int64_t copied = 0;
  while (copied < range.length) {
    if (cancel_.load(std::memory_order_relaxed) ||
        platform_.caught_signal() != 0) {
      failure.kind = RangeFailure::Kind::cancelled;
      return failure;
    }
    auto step =
        static_cast<std::size_t>(std::min(range.length - copied, kStepBytes));
    int error = 0;
    std::int64_t moved =
        platform_.copy_range(source_fd_, range.from + copied, output_fd_,
                             range.to + copied, step, &error);
    if (moved < 0) {
      bool refused = error == EXDEV || error == EINVAL || error == ENOSYS ||
                     error == EOPNOTSUPP;
      failure.kind =
          refused ? RangeFailure::Kind::refused : RangeFailure::Kind::write;
      failure.offset = range.to + copied;
      failure.error = error;
      return failure;
    }
    if (moved == 0) {
      failure.kind = RangeFailure::Kind::source_ends;
      failure.offset = range.from + copied;
      return failure;
    }
    copied += moved;
  }
  return failure;
}

RangeFailure RangeCopier::copy(const std::vector<CopyRange>& ranges,
                               int threads) {
  std::mutex mutex;
  RangeFailure first;  // the failure of the lowest range so far
  std::atomic<std::size_t> next{0};
  // Ranges from this index on need not be copied: one below has failed.
  std::atomic<std::size_t> limit{ranges.size()};
  auto work = [&] {
    for (;;) {
      std::size_t taken = next.fetch_add(1);
      if (taken >= ranges.size()) return;
      std::size_t index = last_first ? ranges.size() - 1 - taken : taken;
      if (index >= limit.load()) continue;
      RangeFailure failure = copy_one(ranges[index], index);
      if (failure.kind == RangeFailure::Kind::none) continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (first.kind == RangeFailure::Kind::none || index < first.range) {
        first = failure;
        limit = index;
      }
    }
  };
  if (last_first) threads = 1;
  auto count = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(threads, 1)), ranges.size());
  std::vector<std::thread> helpers;
  helpers.reserve(count);
  // The helpers start with every signal blocked, so that a signal reaches
  // the thread that watches for it as it would without them (the second
  // of two signals coming just after the first included); they see it
  // through the platform between copy calls. pthread_sigmask fails only
  // for a wrong first argument, and both calls pass a valid one.
  sigset_t all, before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    for (std::size_t i = 0; i < count; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those started do the work, or this one.
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (helpers.empty()) work();
  for (std::thread& helper : helpers) helper.join();
  return first;
}

}  // namespace tessarin::job
