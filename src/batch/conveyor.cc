#include "batch/conveyor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "batch/claims.h"
#include "job/output_name.h"
#include "text/failure.h"

namespace tessarin::batch {

namespace {

constexpr int kMostDefaultJobs = 8;
// How many files, and groups of them, may wait between the walk and the
// workers: enough to keep every worker busy, few enough that the
// descriptors and memory they hold stay small.
constexpr std::size_t kMostWaitingFiles = 1024;
constexpr std::size_t kMostWaitingBatches = 64;
// Descriptors a worker's file may hold (the source, the temporary file
// and its lock's second descriptor, a read-back or the output opened
// again before its source is removed) and its group's two directories,
// and those the run holds apart from the walk.
constexpr long kJobDescriptors = 7;
constexpr long kRunDescriptors = 16;
// The fewest directories the walk's chains and the tree of outputs hold,
// and the descriptors each may take.
constexpr long kFewestHeld = 2;
constexpr long kHeldDescriptors = 8;
// Results a worker may hand back before this thread has told them.
constexpr std::size_t kResultRoom = 256;
// How long the calls in flight may take to return after a signal before a
// terminal is told why the run has not ended yet.
constexpr std::int64_t kQuietEndingNs = 500000000;

text::Failure without_memory() {
  return text::Failure::of_system("cannot get the memory for a job's buffers",
                                  ENOMEM);
}

// A job that could not get the memory it needed: a failure that may pass.
text::Failure out_of_memory() {
  return text::Failure::of(text::FailureKind::out_of_memory, "out of memory")
      .with_error(ENOMEM);
}

// One file, with memory or a thread it cannot get as its failure (which
// may pass); the job's temporary file is removed as the job unwinds.
job::JobResult convert_one(job::FileJob& job, const job::Source& source,
                           const job::HandedPlaces& handed) {
  int error = 0;
  try {
    return job.run(source, &handed);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::system_error& failure) {
    error = failure.code().value();
  }
  job::JobResult result;
  result.source_bytes = source.size;
  result.failure.system_error = error;
  try {
    result.failure = error == ENOMEM ? out_of_memory()
                                     : text::Failure::of_system(
                                           "cannot start a thread", error);
  } catch (const std::bad_alloc&) {
    // The status and the retry member still tell it.
  }
  return result;
}

job::HandedPlaces handed_of(const Batch& batch, const Candidate& candidate) {
  job::HandedPlaces handed;
  if (candidate.source == nullptr) {
    handed.source_dir = batch.members[candidate.member].fd->fd();
  }
  if (batch.output != nullptr) handed.output = &batch.output->place;
  return handed;
}

}  // namespace

std::size_t held_directories(Platform& platform, int jobs) {
  long limit = platform.descriptor_limit();
  if (limit < 0) return kHeldDirectories;
  long room =
      (limit - kRunDescriptors - kJobDescriptors * jobs) / kHeldDescriptors;
  return static_cast<std::size_t>(
      std::clamp<long>(room, kFewestHeld, static_cast<long>(kHeldDirectories)));
}

int jobs_within_limit(Platform& platform, Reporter& reporter, int jobs) {
  long limit = platform.descriptor_limit();
  if (limit < 0) return jobs;
  long room =
      std::max(1L, (limit - kRunDescriptors - kFewestHeld * kHeldDescriptors) /
                       kJobDescriptors);
  if (jobs <= room) return jobs;
  auto cut = static_cast<int>(room);
  reporter.note("the limit of " + std::to_string(limit) +
                " open files allows " + std::to_string(cut) +
                (cut == 1 ? " job" : " jobs") + " at once, not " +
                std::to_string(jobs) + ": converting " + std::to_string(cut) +
                " at a time");
  return cut;
}

bool is_failure(const job::JobResult& result,
                const job::JobSettings& settings) {
  return result.outcome == job::Outcome::failed ||
         (result.outcome == job::Outcome::output_exists &&
          !settings.skip_existing);
}

Conveyor::Conveyor(Platform& platform, const BatchOptions& options,
                   job::JobSettings& settings, Reporter& reporter)
    : platform_(platform),
      options_(options),
      settings_(settings),
      reporter_(reporter) {
  jobs_ = options.jobs > 0
              ? options.jobs
              : std::min(platform.processor_count(), kMostDefaultJobs);
  jobs_ = jobs_within_limit(platform, reporter, std::max(jobs_, 1));
  // On a terminal even one job gets a thread of its own, so that this one
  // can tell why an interrupted run has not ended yet.
  on_this_thread_ = jobs_ == 1 && !platform.is_terminal(kStdErr);
  // Each waiting group holds two directories open; the walk's chains and
  // the tree of outputs share a quarter of what is left.
  std::size_t held = held_directories(platform, jobs_);
  most_batches_ = std::min<std::size_t>(kMostWaitingBatches, held);
  if (!options.out_dir.empty()) {
    output_tree_.emplace(platform, options.out_dir, options.dry_run,
                         !options.no_sync, held);
  }
  ring_.resize(kResultRoom);
  reporter_.watch_flushing(&flushing_);
}

std::size_t Conveyor::most_held() const {
  return held_directories(platform_, jobs_);
}

Conveyor::~Conveyor() {
  // Only after an exception: the workers stop, remove their temporary
  // files and are waited for before the run ends.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cancel_ = true;
    walk_done_ = true;
    abandoned_ = true;
  }
  work_ready_.notify_all();
  room_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool Conveyor::stopped() {
  if (platform_.caught_signal() != 0) return true;
  return stop_walk_ || stop_.load();
}

void Conveyor::told(const job::JobResult& result) {
  if (options_.fail_fast && is_failure(result, settings_)) {
    stop_walk_ = true;
    stop_ = true;
  }
}

// What the walk passed over is told once, by shard 0.
void Conveyor::skipped(WalkSkip skip) {
  if (options_.shard_index == 0) reporter_.skipped(skip);
  if (!on_this_thread_) tell_finished(0);
}

// A problem of the walk may have hidden sources of any shard, and each
// shard's walk meets its own (too many open files in one task alone):
// every shard tells those of its walk and fails.
void Conveyor::problem(WalkProblem problem) {
  reporter_.problem(problem);
  if (options_.fail_fast) stop_walk_ = true;
}

void Conveyor::group(Group& group) {
  Decided decided = decide_claims(group, options_.suffix);
  auto batch = std::make_shared<Batch>();
  std::vector<std::size_t> colliding;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < decided.sources.size(); ++i) {
    Candidate& candidate = decided.sources[i];
    std::string relative =
        candidate.source != nullptr ? candidate.source->relative
        : group.members[candidate.member].below.empty()
            ? candidate.name
            : group.members[candidate.member].below + "/" + candidate.name;
    if (!in_shard(relative, options_.shard_index, options_.shard_count)) {
      continue;
    }
    if (decided.collisions[i].failed()) {
      colliding.push_back(i);
    } else {
      bytes += candidate.size;
      batch->entries.push_back(std::move(candidate));
    }
  }
  reporter_.plan_more(
      static_cast<std::int64_t>(colliding.size() + batch->entries.size()),
      bytes);
  for (std::size_t i : colliding) {
    job::Source source = source_of(group.members, decided.sources[i]);
    job::JobResult result;
    result.output = job::output_path(source.path, source.relative,
                                     options_.out_dir, options_.suffix);
    result.source_bytes = source.size;
    result.failure = std::move(decided.collisions[i]);
    reporter_.file(source, result);
    told(result);
  }
  if (batch->entries.empty() || stopped()) return;
  batch->members = std::move(group.members);
  if (output_tree_) {
    batch->output = output_tree_->place(*group.parts, *group.modes);
  }
  hand(std::move(batch));
}

bool Conveyor::full() const {
  return waiting_ >= kMostWaitingFiles || queue_.size() >= most_batches_;
}

// The files of a group wait for a worker, or on this thread for the walk
// to run a little ahead (so a small tree is walked whole first), within
// the bounds on what may wait.
void Conveyor::hand(std::shared_ptr<Batch> batch) {
  std::size_t files = batch->entries.size();
  if (!progress_started_) {
    progress_started_ = true;
    if (!on_this_thread_) reporter_.progress(0, true);
  }
  if (!on_this_thread_) start_workers(files);
  if (on_this_thread_) {
    while (full() && !stopped()) convert_front();
    waiting_ += files;
    queue_.push_back(std::move(batch));
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!full() || queue_.empty() || stop_.load() || running_ == 0) {
        if (stop_.load()) return;
        if (running_ == 0) {
          // No worker could get its buffers: nothing would take these.
          trouble_ = without_memory();
          stop_ = true;
          stop_walk_ = true;
          return;
        }
        waiting_ += files;
        queue_.push_back(std::move(batch));
        break;
      }
    }
    tell_finished(100);
    watch_signal();
    reporter_.progress(done_bytes_.load());
  }
  work_ready_.notify_all();
  tell_finished(0);
}

// On this thread: the first waiting group converted.
void Conveyor::convert_front() {
  std::shared_ptr<Batch> batch = std::move(queue_.front());
  queue_.pop_front();
  waiting_ -= batch->entries.size();
  convert_here(*batch);
}

void Conveyor::convert_here(const Batch& batch) {
  if (job_ == nullptr) {
    try {
      job_ = std::make_unique<job::FileJob>(platform_, settings_, cancel_,
                                            done_bytes_);
    } catch (const std::bad_alloc&) {
      trouble_ = without_memory();
      stop_walk_ = true;
      return;
    }
    job_->flushing = &flushing_;
    job_->between_pieces = [this] { reporter_.progress(done_bytes_.load()); };
  }
  for (const Candidate& candidate : batch.entries) {
    if (platform_.caught_signal() != 0 || stop_walk_) break;
    job::Source source = source_of(batch.members, candidate);
    job::JobResult result =
        convert_one(*job_, source, handed_of(batch, candidate));
    reporter_.file(source, result);
    reporter_.progress(done_bytes_.load());
    told(result);
  }
}

// Workers are started as files come, up to -j, each converting one file
// at a time.
void Conveyor::start_workers(std::size_t wanted) {
  int error = 0;
  while (static_cast<int>(workers_.size()) < jobs_ && wanted > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    try {
      workers_.emplace_back(&Conveyor::work, this);
    } catch (const std::system_error& failure) {
      error = failure.code().value();
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      break;
    }
    --wanted;
  }
  if (error == 0) return;
  // Nothing but the system's error: the reporter words the rest.
  text::Failure why = text::Failure::of_system("", error);
  if (workers_.empty()) {
    reporter_.threads_short(0, jobs_, why);
    on_this_thread_ = true;
  } else if (!threads_short_told_) {
    threads_short_told_ = true;
    reporter_.threads_short(workers_.size(), jobs_, why);
  }
  jobs_ = static_cast<int>(workers_.size());
  if (jobs_ == 0) jobs_ = 1;
}

bool Conveyor::take(std::shared_ptr<Batch>& batch, std::size_t& index) {
  std::unique_lock<std::mutex> lock(mutex_);
  work_ready_.wait(lock,
                   [&] { return stop_.load() || waiting_ > 0 || walk_done_; });
  if (stop_.load() || platform_.caught_signal() != 0 || waiting_ == 0) {
    return false;
  }
  // The workers take from the waiting groups in turn, so that they
  // create and name files in different directories, each of which the
  // system changes for one at a time.
  std::size_t at = turn_++ % queue_.size();
  batch = queue_[at];
  index = batch->taken++;
  --waiting_;
  if (batch->taken == batch->entries.size()) {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  news_.notify_one();
  return true;
}

void Conveyor::give_back(Finished finished) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return ring_count_ < ring_.size() || abandoned_; });
  if (abandoned_) return;  // nothing is told any more
  ring_[(ring_head_ + ring_count_) % ring_.size()].emplace(std::move(finished));
  ++ring_count_;
  news_.notify_one();
}

// One worker: a job with its buffers, converting the next file not yet
// taken until none is left or the run stops.
void Conveyor::work() {
  std::unique_ptr<job::FileJob> job;
  try {
    job = std::make_unique<job::FileJob>(platform_, settings_, cancel_,
                                         done_bytes_);
    job->flushing = &flushing_;
  } catch (const std::bad_alloc&) {
    // This worker takes no file; the others take them all.
  }
  std::shared_ptr<Batch> batch;
  std::size_t index = 0;
  while (job != nullptr && take(batch, index)) {
    ++in_flight_;
    Finished finished;
    try {
      finished.source = source_of(batch->members, batch->entries[index]);
      finished.result = convert_one(*job, finished.source,
                                    handed_of(*batch, batch->entries[index]));
    } catch (const std::bad_alloc&) {
      finished.result.failure = out_of_memory();
    }
    --in_flight_;
    batch.reset();
    give_back(std::move(finished));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (job == nullptr) ++without_buffers_;
  --running_;
  news_.notify_one();
}

void Conveyor::tell_finished(int wait_ms) {
  std::vector<Finished> finished;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_ms > 0) {
      news_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                     [&] { return ring_count_ > 0 || running_ == 0; });
    }
    finished.reserve(ring_count_);
    for (; ring_count_ > 0; --ring_count_) {
      finished.push_back(std::move(*ring_[ring_head_]));
      ring_[ring_head_].reset();
      ring_head_ = (ring_head_ + 1) % ring_.size();
    }
  }
  room_.notify_all();
  for (Finished& one : finished) {
    reporter_.file(one.source, one.result);
    told(one.result);
  }
  if (!finished.empty()) reporter_.progress(done_bytes_.load());
}

// After a signal: no further file is started and those in flight stop;
// a terminal is told why, when the calls in flight take a while to
// return.
void Conveyor::watch_signal() {
  if (platform_.caught_signal() == 0) return;
  stop_ = true;
  cancel_ = true;
  work_ready_.notify_all();
  std::int64_t now = platform_.monotonic_nanoseconds();
  if (signal_seen_ns_ == 0) signal_seen_ns_ = now;
  if (!ending_told_ && now - signal_seen_ns_ >= kQuietEndingNs &&
      in_flight_.load() > 0 && platform_.is_terminal(kStdErr)) {
    ending_told_ = true;
    // Each file in flight has one temporary file.
    int files = in_flight_.load();
    reporter_.note("interrupted: removing " + std::to_string(files) +
                   (files == 1 ? " temporary file" : " temporary files"));
  }
}

void Conveyor::finish() {
  if (on_this_thread_) {
    while (!queue_.empty() && !stopped()) convert_front();
    return;
  }
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    walk_done_ = true;
  }
  work_ready_.notify_all();
  for (;;) {
    tell_finished(100);
    watch_signal();
    reporter_.progress(done_bytes_.load());
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ == 0 && ring_count_ == 0) break;
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Files left untaken though nothing stopped the run: no worker could
  // get its buffers.
  if (!stop_.load() && platform_.caught_signal() == 0 && waiting_ > 0 &&
      without_buffers_ > 0 && !trouble_.failed()) {
    trouble_ = without_memory();
  }
}

}  // namespace tessarin::batch
