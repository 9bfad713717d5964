// The run's files from the walk to the workers and back: each group the
// walk hands over is decided (claims, shard), its collisions told at once,
// and the rest converted, on this thread or by -j workers taking them in
// turn, while the walk goes on. A bounded number of files wait between the
// walk and the workers, and each result is told by this thread as it comes
// and dropped: what the run holds does not grow with the tree.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/output_tree.h"
#include "batch/source_list.h"
#include "job/file_job.h"
#include "text/failure.h"

namespace tessarin::batch {

// Files of a group to convert, with the descriptors their jobs are handed.
struct Batch {
  std::vector<Member> members;
  std::vector<Candidate> entries;
  PlaceRef output;        // with --out-dir
  std::size_t taken = 0;  // files taken by the workers, under the lock
};

class Conveyor final : public WalkSink {
 public:
  Conveyor(Platform& platform, const BatchOptions& options,
           job::JobSettings& settings, Reporter& reporter);
  ~Conveyor() override;
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;

  void skipped(WalkSkip skip) override;
  void problem(WalkProblem problem) override;
  // Told at once: the walk runs on this thread.
  void stale_removed(const std::string& path) override {
    reporter_.stale_removed({path});
  }
  void group(Group& group) override;
  bool stopped() override;

  // Once the walk is over: the files still in hand converted and told.
  void finish();
  // What ended the run early for want of resources, if anything.
  const text::Failure& trouble() const { return trouble_; }

  struct Finished {
    job::Source source;
    job::JobResult result;
  };
  // How many directory descriptors each of the walk's chains may hold.
  std::size_t most_held() const;

 private:
  void hand(std::shared_ptr<Batch> batch);
  bool full() const;
  void convert_front();
  void convert_here(const Batch& batch);
  void start_workers(std::size_t wanted);
  void work();
  bool take(std::shared_ptr<Batch>& batch, std::size_t& index);
  void give_back(Finished finished);
  // Tells the results the workers have handed back; waits up to wait_ms
  // for one first.
  void tell_finished(int wait_ms);
  void watch_signal();
  void told(const job::JobResult& result);

  Platform& platform_;
  const BatchOptions& options_;
  job::JobSettings& settings_;
  Reporter& reporter_;
  std::optional<OutputTree> output_tree_;
  text::Failure trouble_;
  int jobs_ = 1;
  bool on_this_thread_ = true;
  bool stop_walk_ = false;
  bool progress_started_ = false;
  std::size_t most_batches_ = 2;

  // This thread's own job, when it converts.
  std::atomic<bool> cancel_{false};
  std::atomic<std::int64_t> done_bytes_{0};
  std::atomic<int> flushing_{0};
  std::unique_ptr<job::FileJob> job_;

  // Shared with the workers, under mutex_.
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a file to take, or the end
  std::condition_variable room_;        // room for a result
  std::condition_variable news_;        // a result, room for files, an end
  std::deque<std::shared_ptr<Batch>> queue_;
  std::size_t turn_ = 0;     // the next group to take a file from
  std::size_t waiting_ = 0;  // files not yet taken
  bool walk_done_ = false;
  bool abandoned_ = false;  // this thread has given up: results are dropped
  std::vector<std::optional<Finished>> ring_;
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  int running_ = 0;
  int without_buffers_ = 0;
  std::atomic<bool> stop_{false};  // start no further file
  std::atomic<int> in_flight_{0};
  std::vector<std::thread> workers_;
  bool threads_short_told_ = false;
  std::int64_t signal_seen_ns_ = 0;
  bool ending_told_ = false;
};

bool is_failure(const job::JobResult& result, const job::JobSettings& settings);

}  // namespace tessarin::batch
