#include "batch/batch_run.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "job/file_job.h"
#include "batch/source_list.h"
#include "text/shown_name.h"
#include "version.h"

namespace tessarin::batch {

namespace {

constexpr int kMostDefaultJobs = 8;

// The sources of this shard, and the problems of the walk that fall in it.
struct Plan {
  std::vector<Source> sources;
  std::vector<WalkProblem> problems;
  std::vector<WalkSkip> skipped;
  std::int64_t bytes = 0;
};

Plan make_plan(Platform& platform, const BatchOptions& options) {
  WalkRules rules{options.matches, options.follow_links, options.suffix};
  SourceList list = gather_sources(platform, options.sources, rules);
  Plan plan;
  for (Source& source : list.sources) {
    if (in_shard(source.relative, options.shard_index, options.shard_count)) {
      plan.bytes += source.size;
      plan.sources.push_back(std::move(source));
    }
  }
  // A problem is every shard's to tell only once: it falls in shard 0.
  if (options.shard_index == 0) {
    plan.problems = std::move(list.problems);
    plan.skipped = std::move(list.skipped);
  }
  return plan;
}

bool is_failure(const JobResult& result, const JobSettings& settings) {
  return result.outcome == Outcome::failed ||
         (result.outcome == Outcome::output_exists && !settings.skip_existing);
}

// The sources converted one after another on this thread.
void run_here(Platform& platform, const Plan& plan,
              const JobSettings& settings, bool fail_fast,
              Reporter& reporter) {
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> done_bytes{0};
  FileJob job(platform, settings, cancel, done_bytes);
  job.between_pieces = [&] { reporter.progress(done_bytes.load()); };
  for (const Source& source : plan.sources) {
    if (platform.caught_signal() != 0) break;
    JobResult result = job.run(source);
    reporter.file(source, result);
    reporter.progress(done_bytes.load());
    if (fail_fast && is_failure(result, settings)) break;
  }
}

// The sources converted by jobs worker threads, each taking the next
// source not yet taken; this thread tells their results as they come and
// draws the progress line.
void run_parallel(Platform& platform, const Plan& plan,
                  const JobSettings& settings, bool fail_fast, int jobs,
                  Reporter& reporter) {
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop_starting{false};
  std::atomic<std::int64_t> done_bytes{0};
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, JobResult>> results;
  int running = jobs;

  std::vector<std::thread> workers;
  for (int i = 0; i < jobs; ++i) {
    workers.emplace_back([&] {
      FileJob job(platform, settings, cancel, done_bytes);
      for (;;) {
        if (stop_starting.load() || cancel.load()) break;
        std::size_t index = next.fetch_add(1);
        if (index >= plan.sources.size()) break;
        JobResult result = job.run(plan.sources[index]);
        std::lock_guard<std::mutex> lock(mutex);
        results.emplace_back(index, std::move(result));
        ready.notify_one();
      }
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      ready.notify_one();
    });
  }

  for (;;) {
    std::deque<std::pair<std::size_t, JobResult>> taken;
    bool finished;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait_for(lock, std::chrono::milliseconds(100),
                     [&] { return !results.empty() || running == 0; });
      taken.swap(results);
      finished = running == 0;
    }
    for (auto& [index, result] : taken) {
      reporter.file(plan.sources[index], result);
      if (fail_fast && is_failure(result, settings)) stop_starting = true;
    }
    if (platform.caught_signal() != 0) cancel = true;
    reporter.progress(done_bytes.load());
    if (finished) break;
  }
  for (std::thread& worker : workers) worker.join();
}

// The top of the outputs' tree, which the run cannot start without: made
// when missing (only looked at in a dry run). 0 or the error number.
int prepare_out_dir(Platform& platform, const BatchOptions& options) {
  if (options.out_dir.empty()) return 0;
  if (!options.dry_run) {
    return make_directories(platform, options.out_dir, !options.no_sync);
  }
  Platform::NodeIdentity node;
  if (platform.identify_path(options.out_dir.c_str(), true, &node) != 0) {
    return 0;
  }
  return node.kind == Platform::EntryKind::directory ? 0 : ENOTDIR;
}

}  // namespace

int run_batch(Platform& platform) {
  set_platform(platform);
  platform.prepare_process();
  std::vector<std::string> arguments;
  for (int i = 1; i < platform.argument_count(); ++i) {
    arguments.emplace_back(platform.argument(i));
  }
  ParsedCommand command = parse_command(arguments);
  if (command.help) {
    return write_text(platform, kStdOut, command.help_text) == 0
               ? kBatchDone
               : kBatchTrouble;
  }
  if (command.version) {
    return write_text(platform, kStdOut,
                      std::string("Tessarin-batch ") + kVersion + "\n") == 0
               ? kBatchDone
               : kBatchTrouble;
  }
  if (!command.error.empty()) {
    write_text(platform, kStdErr,
               "Tessarin-batch: " + command.error + "\n" + kUsageLine +
                   "Try 'Tessarin-batch --help' for more.\n");
    return kBatchTrouble;
  }
  const BatchOptions& options = command.options;
  platform.watch_signals();
  if (int error = prepare_out_dir(platform, options); error != 0) {
    write_text(platform, kStdErr,
               "Tessarin-batch: cannot use --out-dir " +
                   text::shown_name(options.out_dir) +
                   ": " + platform.error_text(error) + "\n");
    return kBatchTrouble;
  }

  JobSettings settings;
  settings.out_dir = options.out_dir;
  settings.suffix = options.suffix;
  settings.sync = !options.no_sync;
  settings.verify = options.verify;
  settings.skip_existing = options.skip_existing;
  settings.dry_run = options.dry_run;
  settings.remove_source = options.remove_source;

  bool progress =
      !options.quiet && (options.progress || platform.is_terminal(kStdErr));
  Reporter reporter(platform, options, progress);
  Plan plan = make_plan(platform, options);
  reporter.plan(static_cast<std::int64_t>(plan.sources.size()), plan.bytes);
  for (const WalkSkip& skip : plan.skipped) reporter.skipped(skip);
  for (const WalkProblem& problem : plan.problems) reporter.problem(problem);

  int jobs = options.jobs > 0
                 ? options.jobs
                 : std::min(platform.processor_count(), kMostDefaultJobs);
  jobs = std::max(1, std::min<int>(jobs, static_cast<int>(plan.sources.size())));
  if (options.fail_fast && !plan.problems.empty()) {
    // A problem of the walk is the first failure: nothing is started.
  } else if (jobs == 1) {
    run_here(platform, plan, settings, options.fail_fast, reporter);
  } else {
    run_parallel(platform, plan, settings, options.fail_fast, jobs, reporter);
  }
  int signal = platform.caught_signal();
  reporter.summary(signal);
  if (signal != 0) return 128 + signal;
  if (reporter.output_error() != 0) return kBatchFailed;
  return reporter.totals().any_failure() ? kBatchFailed : kBatchDone;
}

}  // namespace tessarin::batch
