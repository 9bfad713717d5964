#include "batch/batch_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/retry.h"
#include "batch/source_list.h"
#include "job/file_job.h"
#include "job/output_name.h"
#include "text/shown_name.h"
#include "version.h"

namespace tessarin::batch {

namespace {

constexpr int kMostDefaultJobs = 8;
// How long the calls in flight may take to return after a signal before a
// terminal is told why the run has not ended yet.
constexpr std::int64_t kQuietEndingNs = 500000000;

// Written from the signal handler when a second signal ends the run at
// once: the files in flight cannot remove their temporary files then.
constexpr std::string_view kFarewell =
    "\nTessarin-batch: a second signal: ending at once; the temporary files "
    "of the files in flight (.Tessarin-batch.*.tmp) are left\n";

// Places compared as the file system sees them: a directory by its device
// and inode, so that "t", "./t" and "t/" are one, then a name's bytes
// (so "A" and "a" are two, even where the file system folds case).
class Places {
 public:
  explicit Places(Platform& platform) : platform_(platform) {}

  std::string key(const std::string& directory, std::string_view name) {
    auto [it, fresh] = directories_.try_emplace(directory);
    if (fresh) {
      NodeStatus node;
      if (platform_.stat_path(directory.c_str(), &node) == 0) {
        it->second =
            std::to_string(node.device) + ":" + std::to_string(node.inode);
      } else {
        it->second = "path " + directory;  // as written, then
      }
    }
    return it->second + "/" + std::string(name);
  }

 private:
  Platform& platform_;
  std::map<std::string, std::string> directories_;
};

// The sources of this shard, with those of them whose output name another
// source claims too, and the problems of the walk that fall in it.
struct Plan {
  std::vector<Source> sources;
  std::vector<std::pair<Source, JobResult>> colliding;
  std::vector<WalkProblem> problems;
  std::vector<WalkSkip> skipped;
  std::int64_t bytes = 0;
  std::int64_t stale_removed = 0;
};

std::string claimed_text(const std::vector<Source>& sources,
                         const std::vector<std::size_t>& claimants,
                         std::size_t self) {
  std::size_t other = claimants[0] == self ? claimants[1] : claimants[0];
  std::string said =
      "output name also claimed by " + text::shown_name(sources[other].path);
  if (claimants.size() > 2) {
    said += " and " + std::to_string(claimants.size() - 2) + " more";
  }
  return said;
}

// The sources of a walk, one per directory entry and output, with each
// one's output and the sources claiming each output name.
struct Claims {
  std::vector<Source> sources;
  std::vector<std::string> outputs;
  std::map<std::string, std::vector<std::size_t>> claims;
};

// A directory entry named twice for one output (a directory and a file
// in it) is one source, named when either was.
Claims one_per_entry(Platform& platform, const BatchOptions& options,
                     std::vector<Source>& listed) {
  Places places(platform);
  Claims all;
  std::map<std::pair<std::string, std::string>, std::size_t> namings;
  for (Source& source : listed) {
    std::string output = output_path(source.path, source.relative,
                                     options.out_dir, options.suffix);
    std::string entry =
        places.key(parent_directory(source.path), base_name(source.path));
    std::string claim =
        options.out_dir.empty()
            ? places.key(
                  parent_directory(source.path),
                  output_file_name(base_name(source.path), options.suffix))
            : "under the out dir " + output;
    auto [it, fresh] = namings.try_emplace({entry, claim}, all.sources.size());
    if (!fresh) {
      Source& first = all.sources[it->second];
      first.named = first.named || source.named;
      continue;
    }
    all.claims[claim].push_back(all.sources.size());
    all.outputs.push_back(std::move(output));
    all.sources.push_back(std::move(source));
  }
  return all;
}

// For each source, the text of its collision ("output name also claimed
// by ..."), or nothing when its output name is its own.
std::vector<std::string> collisions(const Claims& all) {
  std::vector<const std::vector<std::size_t>*> claimants_of(all.sources.size());
  for (const auto& [key, claimants] : all.claims) {
    if (claimants.size() < 2) continue;
    for (std::size_t i : claimants) claimants_of[i] = &claimants;
  }
  std::vector<std::string> claimed(all.sources.size());
  for (std::size_t i = 0; i < all.sources.size(); ++i) {
    if (claimants_of[i] != nullptr) {
      claimed[i] = claimed_text(all.sources, *claimants_of[i], i);
    }
  }
  return claimed;
}

// Decided on the whole list before it is cut into shards, so that every
// shard decides the same: a directory entry named twice for one output (a
// directory and a file in it) is one source; sources of two entries whose
// outputs would have one name all fail. (One file placed at two outputs
// under --out-dir, named on its own and found by a walk, is converted to
// both, as asked.)
Plan make_plan(Platform& platform, const BatchOptions& options) {
  WalkRules rules{options.matches, options.follow_links, options.suffix};
  rules.remove_stale = !options.dry_run;
  SourceList list = gather_sources(platform, options.sources, rules);
  Claims all = one_per_entry(platform, options, list.sources);
  std::vector<std::string> claimed = collisions(all);
  Plan plan;
  // Each shard walks the whole tree: it counts what it removed itself.
  plan.stale_removed = list.stale_removed;
  for (std::size_t i = 0; i < all.sources.size(); ++i) {
    Source& source = all.sources[i];
    if (!in_shard(source.relative, options.shard_index, options.shard_count)) {
      continue;
    }
    if (!claimed[i].empty()) {
      JobResult result;
      result.output = std::move(all.outputs[i]);
      result.source_bytes = source.size;
      result.error = std::move(claimed[i]);
      plan.colliding.emplace_back(std::move(source), std::move(result));
    } else {
      plan.bytes += source.size;
      plan.sources.push_back(std::move(source));
    }
  }
  // A problem of the walk may have hidden sources of any shard, and each
  // shard's walk meets its own (too many open files in one task alone):
  // every shard tells those of its walk and fails. What the walk passed
  // over is told once, by shard 0.
  plan.problems = std::move(list.problems);
  if (options.shard_index == 0) plan.skipped = std::move(list.skipped);
  return plan;
}

bool is_failure(const JobResult& result, const JobSettings& settings) {
  return result.outcome == Outcome::failed ||
         (result.outcome == Outcome::output_exists && !settings.skip_existing);
}

// Everything the ways of running share.
struct Run {
  Platform& platform;
  const Plan& plan;
  const JobSettings& settings;
  bool fail_fast;
  Reporter& reporter;
  std::string trouble;  // what ended the run early for want of resources
};

// A worker hands its result over under the lock without allocating.
static_assert(std::is_nothrow_move_constructible_v<JobResult>);

// One file, with memory or a thread it cannot get as its failure (which
// may pass); the job's temporary file is removed as the job unwinds.
JobResult convert_one(FileJob& job, const Source& source) {
  int error = 0;
  try {
    return job.run(source);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::system_error& failure) {
    error = failure.code().value();
  }
  JobResult result;
  result.source_bytes = source.size;
  result.system_error = error;
  try {
    result.error = error == ENOMEM ? "out of memory"
                                   : "cannot start a thread: " +
                                         std::system_category().message(error);
  } catch (const std::bad_alloc&) {
    // The status and the retry member still tell it.
  }
  return result;
}

std::string without_memory(Platform& platform) {
  return "cannot get the memory for a job's buffers: " +
         platform.error_text(ENOMEM);
}

// The sources converted one after another on this thread.
void run_here(Run& run) {
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> done_bytes{0};
  std::unique_ptr<FileJob> job;
  try {
    job = std::make_unique<FileJob>(run.platform, run.settings, cancel,
                                    done_bytes);
  } catch (const std::bad_alloc&) {
    run.trouble = without_memory(run.platform);
    return;
  }
  std::atomic<int> flushing{0};
  run.reporter.watch_flushing(&flushing);
  job->flushing = &flushing;
  job->between_pieces = [&] { run.reporter.progress(done_bytes.load()); };
  for (const Source& source : run.plan.sources) {
    if (run.platform.caught_signal() != 0) break;
    JobResult result = convert_one(*job, source);
    run.reporter.file(source, result);
    run.reporter.progress(done_bytes.load());
    if (run.fail_fast && is_failure(result, run.settings)) break;
  }
}

// What the worker threads of a run share with this thread.
struct Pool {
  explicit Pool(Run& of) : run(of) {}
  Run& run;
  std::atomic<bool> stop{false};    // start no further file
  std::atomic<bool> cancel{false};  // and stop those in flight
  std::atomic<std::int64_t> done_bytes{0};
  std::atomic<int> flushing{0};
  std::atomic<std::size_t> next{0};
  std::atomic<int> in_flight{0};
  // Every slot taken before the threads start, so that handing a result
  // over allocates nothing.
  std::vector<std::optional<JobResult>> results;
  std::unique_ptr<std::size_t[]> finished;
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t finished_count = 0;  // guarded by mutex, as are the two below
  int running = 0;
  int without_buffers = 0;
  std::vector<std::thread> workers;
};

// One worker: a job with its buffers, converting the next source not yet
// taken until none is left or the run stops.
void work(Pool& pool) {
  Run& run = pool.run;
  const std::vector<Source>& sources = run.plan.sources;
  std::unique_ptr<FileJob> job;
  try {
    job = std::make_unique<FileJob>(run.platform, run.settings, pool.cancel,
                                    pool.done_bytes);
  } catch (const std::bad_alloc&) {
    // This worker takes no file; the others take them all.
  }
  if (job != nullptr) job->flushing = &pool.flushing;
  while (job != nullptr) {
    if (pool.stop.load() || run.platform.caught_signal() != 0) break;
    std::size_t index = pool.next.fetch_add(1);
    if (index >= sources.size()) break;
    ++pool.in_flight;
    JobResult result = convert_one(*job, sources[index]);
    --pool.in_flight;
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.results[index].emplace(std::move(result));
    pool.finished[pool.finished_count++] = index;
    pool.ready.notify_one();
  }
  // With no file left for it, its thread may help with a large one.
  if (run.settings.spare_threads != nullptr) ++*run.settings.spare_threads;
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (job == nullptr) ++pool.without_buffers;
  --pool.running;
  pool.ready.notify_one();
}

// Starts up to jobs workers; 0, or the system's error that stopped the
// next from starting.
int start_workers(Pool& pool, int jobs) {
  pool.workers.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      ++pool.running;
    }
    try {
      pool.workers.emplace_back(work, std::ref(pool));
    } catch (const std::system_error& error) {
      std::lock_guard<std::mutex> lock(pool.mutex);
      --pool.running;
      return error.code().value();
    }
  }
  return 0;
}

// After a signal: no further file is started and those in flight stop;
// a terminal is told why, when the calls in flight take a while to
// return.
class SignalWatch {
 public:
  void see(Pool& pool) {
    Platform& platform = pool.run.platform;
    pool.stop = true;
    pool.cancel = true;
    std::int64_t now = platform.monotonic_nanoseconds();
    if (seen_ns_ == 0) seen_ns_ = now;
    if (!ending_told_ && now - seen_ns_ >= kQuietEndingNs &&
        pool.in_flight.load() > 0 && platform.is_terminal(kStdErr)) {
      ending_told_ = true;
      // Each file in flight has one temporary file.
      int files = pool.in_flight.load();
      pool.run.reporter.note(
          "interrupted: removing " + std::to_string(files) +
          (files == 1 ? " temporary file" : " temporary files"));
    }
  }

 private:
  std::int64_t seen_ns_ = 0;
  bool ending_told_ = false;
};

// Tells the workers' results as they come and draws the progress line,
// stopping the workers on a signal, until every worker has ended.
void tell_results(Pool& pool) {
  Run& run = pool.run;
  std::size_t told = 0;
  SignalWatch signals;
  run.reporter.progress(0, true);  // at once, as a run on one thread does
  for (;;) {
    std::size_t count;
    bool all_ended;
    {
      std::unique_lock<std::mutex> lock(pool.mutex);
      pool.ready.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return pool.finished_count > told || pool.running == 0;
      });
      count = pool.finished_count;
      all_ended = pool.running == 0;
    }
    for (; told < count; ++told) {
      std::size_t index = pool.finished[told];
      run.reporter.file(run.plan.sources[index], *pool.results[index]);
      if (run.fail_fast && is_failure(*pool.results[index], run.settings)) {
        pool.stop = true;
      }
    }
    if (run.platform.caught_signal() != 0) signals.see(pool);
    run.reporter.progress(pool.done_bytes.load());
    if (all_ended) break;
  }
}

// The sources converted by jobs worker threads, each taking the next
// source not yet taken; this thread tells their results as they come,
// draws the progress line, and stops the workers on a signal.
void run_parallel(Run& run, int jobs) {
  Platform& platform = run.platform;
  const std::vector<Source>& sources = run.plan.sources;
  Pool pool(run);
  run.reporter.watch_flushing(&pool.flushing);
  pool.results.resize(sources.size());
  pool.finished.reset(new std::size_t[sources.size()]);

  int thread_error = start_workers(pool, jobs);
  if (pool.workers.empty()) {
    run.reporter.note("cannot start a thread (" +
                      platform.error_text(thread_error) +
                      "): converting on one");
    run_here(run);
    return;
  }
  if (thread_error != 0) {
    run.reporter.note("only " + std::to_string(pool.workers.size()) + " of " +
                      std::to_string(jobs) + " threads could be started (" +
                      platform.error_text(thread_error) + ")");
  }
  try {
    tell_results(pool);
  } catch (...) {
    // This thread cannot go on (out of memory): the workers stop, remove
    // their temporary files and are waited for before the run ends.
    pool.stop = true;
    pool.cancel = true;
    for (std::thread& worker : pool.workers) worker.join();
    throw;
  }
  for (std::thread& worker : pool.workers) worker.join();
  // Files left untaken though nothing stopped the run: no worker could
  // get its buffers.
  if (!pool.stop.load() && platform.caught_signal() == 0 &&
      pool.next.load() < sources.size() && pool.without_buffers > 0) {
    run.trouble = without_memory(platform);
  }
}

// The top of the outputs' tree, which the run cannot start without: made
// when missing (only looked at in a dry run). 0 or the error number.
int prepare_out_dir(Platform& platform, const BatchOptions& options) {
  if (options.out_dir.empty()) return 0;
  if (!options.dry_run) {
    return make_directories(platform, options.out_dir, !options.no_sync);
  }
  NodeStatus node;
  if (platform.stat_path(options.out_dir.c_str(), &node) != 0) {
    return 0;
  }
  return node.kind == NodeKind::directory ? 0 : ENOTDIR;
}

int status_of(const Reporter& reporter) {
  const Totals& totals = reporter.totals();
  int output_error = reporter.output_error();
  if (!totals.any_failure() && output_error == 0) return kBatchDone;
  bool lasting =
      totals.lasting > 0 || (output_error != 0 && !may_pass(output_error));
  return lasting ? kBatchFailed : kBatchRetry;
}

// --help, --version and a usage error end the run at once, with this
// status; a command that converts gives nothing.
std::optional<int> answer_at_once(Platform& platform,
                                  const ParsedCommand& command) {
  if (command.help) {
    return write_all(platform, kStdOut, command.help_text) == 0 ? kBatchDone
                                                                : kBatchTrouble;
  }
  if (command.version) {
    return write_all(platform, kStdOut,
                     std::string("Tessarin-batch ") + kVersion + "\n") == 0
               ? kBatchDone
               : kBatchTrouble;
  }
  if (!command.error.empty()) {
    // The usage error's own text says all there is; a failed write of it
    // leaves the status to tell.
    (void)write_all(platform, kStdErr,
                    "Tessarin-batch: " + command.error + "\n" + kUsageLine +
                        "Try 'Tessarin-batch --help' for more.\n");
    return kBatchTrouble;
  }
  return std::nullopt;
}

// The signals watched and the top of the outputs' tree ready; false, told,
// when the run cannot start.
bool ready_to_start(Platform& platform, const BatchOptions& options) {
  // Standard error is where a failure would be told, so a failure to write
  // these has nowhere to go; false tells the run it cannot start.
  if (int error = platform.watch_signals(kFarewell); error != 0) {
    (void)write_all(platform, kStdErr,
                    "Tessarin-batch: cannot watch for signals: " +
                        platform.error_text(error) + "\n");
    return false;
  }
  if (int error = prepare_out_dir(platform, options); error != 0) {
    (void)write_all(platform, kStdErr,
                    "Tessarin-batch: cannot use --out-dir " +
                        text::shown_name(options.out_dir) + ": " +
                        platform.error_text(error) + "\n");
    return false;
  }
  return true;
}

JobSettings settings_of(const BatchOptions& options) {
  JobSettings settings;
  settings.out_dir = options.out_dir;
  settings.suffix = options.suffix;
  settings.sync = !options.no_sync;
  settings.verify = options.verify;
  settings.skip_existing = options.skip_existing;
  settings.dry_run = options.dry_run;
  settings.remove_source = options.remove_source;
  return settings;
}

// What is told before any file starts: the plan's size, the temporary
// files of ended runs removed, what the walk passed over, its problems
// and the sources whose output names collide.
void tell_plan(Reporter& reporter, const Plan& plan) {
  reporter.plan(
      static_cast<std::int64_t>(plan.sources.size() + plan.colliding.size()),
      plan.bytes);
  reporter.stale_removed(plan.stale_removed);
  for (const WalkSkip& skip : plan.skipped) reporter.skipped(skip);
  for (const WalkProblem& problem : plan.problems) reporter.problem(problem);
  for (const auto& [source, result] : plan.colliding) {
    reporter.file(source, result);
  }
}

// The plan's sources converted on this thread or on -j worker threads;
// what ended the run early for want of resources, if anything.
std::string convert_plan(Platform& platform, const BatchOptions& options,
                         JobSettings& settings, Reporter& reporter,
                         const Plan& plan) {
  int jobs = options.jobs > 0
                 ? options.jobs
                 : std::min(platform.processor_count(), kMostDefaultJobs);
  // Threads beyond one a file help convert large files.
  std::atomic<int> spare_threads{0};
  settings.threads = std::max(jobs, 1);
  settings.spare_threads = &spare_threads;
  jobs =
      std::max(1, std::min<int>(jobs, static_cast<int>(plan.sources.size())));
  spare_threads = settings.threads - jobs;
  Run run{platform, plan, settings, options.fail_fast, reporter, {}};
  if (options.fail_fast && reporter.totals().any_failure()) {
    // A problem of the walk or a collision is the first failure: nothing
    // is started.
  } else if (jobs == 1 && !platform.is_terminal(kStdErr)) {
    run_here(run);
  } else {
    // On a terminal even one job gets a thread of its own, so that this
    // one can tell why an interrupted run has not ended yet.
    run_parallel(run, jobs);
  }
  return std::move(run.trouble);
}

int run_command(Platform& platform) {
  std::vector<std::string> arguments;
  for (int i = 1; i < platform.argument_count(); ++i) {
    arguments.emplace_back(platform.argument(i));
  }
  ParsedCommand command = parse_command(arguments);
  if (std::optional<int> status = answer_at_once(platform, command)) {
    return *status;
  }
  const BatchOptions& options = command.options;
  if (!ready_to_start(platform, options)) return kBatchTrouble;
  JobSettings settings = settings_of(options);
  bool progress =
      !options.quiet && (options.progress || platform.is_terminal(kStdErr));
  Reporter reporter(platform, options, progress);
  std::string trouble;
  try {
    Plan plan = make_plan(platform, options);
    tell_plan(reporter, plan);
    trouble = convert_plan(platform, options, settings, reporter, plan);
  } catch (const std::bad_alloc&) {
    trouble = "out of memory";
  }
  if (!trouble.empty()) reporter.note(trouble);
  int signal = platform.caught_signal();
  reporter.summary(signal);
  if (signal != 0) return 128 + signal;
  if (!trouble.empty()) return kBatchTrouble;
  return status_of(reporter);
}

}  // namespace

int run_batch(Platform& platform) {
  platform.prepare_process();
  try {
    return run_command(platform);
  } catch (const std::bad_alloc&) {
    // Not even the summary could be made: a fixed text, written as it can.
    static const char text[] = "Tessarin-batch: out of memory\n";
    // A failure to write it has nowhere to be told; the status tells it all.
    int error = 0;
    (void)platform.write_fd(kStdErr, text, sizeof text - 1, &error);
    return kBatchTrouble;
  }
}

}  // namespace tessarin::batch
