// What a run tells: one line (or JSON object) per file as it is done, the
// status line while it runs, and the summary at the end. Used by one
// thread only. Standard output carries the per-file lines, the summary and
// the JSON Lines; standard error the failures and the progress line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_options.h"
#include "batch/source_list.h"
#include "job/file_job.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::batch {

struct Totals {
  std::int64_t converted = 0;
  std::int64_t would_convert = 0;
  std::int64_t verified = 0;
  std::int64_t skipped =
      0;  // not KOVA, or the output there with --skip-existing
  std::int64_t exists = 0;  // the output there: a failure
  std::int64_t failed = 0;
  // Of the failures (exists included), those that running again will not
  // mend: a faulty or refused source, a collision, an existing output.
  std::int64_t lasting = 0;
  std::int64_t bytes = 0;    // source bytes of the files converted
  std::int64_t removed = 0;  // --remove-source: sources removed
  std::int64_t kept = 0;     // --remove-source: converted, yet the source kept
  std::int64_t stale_removed = 0;  // temporary files of ended runs removed
  bool any_failure() const { return exists > 0 || failed > 0; }
};

class Reporter {
 public:
  Reporter(Platform& platform, const BatchOptions& options, bool progress);

  // Everything the run is to go through, for the progress line.
  void plan(std::int64_t files, std::int64_t bytes);
  // More of it, as the walk finds it.
  void plan_more(std::int64_t files, std::int64_t bytes) {
    planned_files_ += files;
    planned_bytes_ += bytes;
  }
  // A file's result, after what the sweep of its output directory did.
  void file(const job::Source& source, const job::JobResult& result);
  void problem(const WalkProblem& problem);
  // An entry the walk passed over, with its reason: told with -v and in
  // JSON, counted nowhere (an output beside its source is one on every
  // resumed run).
  void skipped(const WalkSkip& skip);
  // The temporary files of runs that have ended a sweep removed: each
  // counted, and told with -v and in JSON.
  void stale_removed(const std::vector<std::string>& paths);
  // A line of the run's own on standard error, after "Tessarin-batch: ".
  void note(const std::string& text);
  // Fewer threads than the jobs asked for could be started (started of
  // wanted), why told by the system's error: the run goes on with those,
  // or on its own thread when none could be.
  void threads_short(std::size_t started, int wanted, const text::Failure& why);
  // Redraws the status line when due (at most ten times a second), or now,
  // or when the jobs start or stop flushing. The line is cut to fit the
  // terminal as wide as it is at that moment, so that it never wraps.
  void progress(std::int64_t bytes_done, bool now = false);
  // The count of jobs flushing outputs to storage, read at each redraw.
  void watch_flushing(const std::atomic<int>* flushing) {
    flushing_ = flushing;
  }
  // The summary line or object; signal is the one that ended the run, or
  // 0. Files of the plan not told by then count as not started.
  void summary(int signal);

  const Totals& totals() const { return totals_; }
  // The first failed write to standard output, or 0.
  int output_error() const { return output_error_; }

 private:
  // A file's result: counted in the totals (false, and not counted, when
  // it was interrupted), then told as a JSON object or as text.
  bool count(const job::JobResult& result);
  void file_json(const job::Source& source, const job::JobResult& result);
  void file_text(const job::Source& source, const job::JobResult& result);
  void out(const std::string& text);
  void err(const std::string& text);
  void clear_progress();
  void json_line(const std::string& text);
  // The progress line's words for the time still to go.
  std::string time_left(std::int64_t bytes_done, double rate,
                        bool syncing) const;
  // The widest progress line that fits the terminal's width.
  std::string progress_line(std::int64_t bytes_done, double rate,
                            const std::string& left);
  void summary_json(const std::string& shard, std::int64_t not_started,
                    double seconds, int signal);
  void summary_text(const std::string& shard, std::int64_t not_started,
                    double seconds, int signal);
  // The text summary's counts, each with its comma after it.
  std::string summary_counts(std::int64_t not_started) const;

  Platform& platform_;
  const BatchOptions& options_;
  bool show_progress_;
  bool progress_shown_ = false;
  std::int64_t started_ns_;
  std::int64_t last_drawn_ns_ = 0;
  const std::atomic<int>* flushing_ = nullptr;
  bool drawn_syncing_ = false;
  std::int64_t planned_files_ = 0;
  std::int64_t planned_bytes_ = 0;
  std::int64_t files_done_ = 0;
  Totals totals_;
  int output_error_ = 0;
};

}  // namespace tessarin::batch
