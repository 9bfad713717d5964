// Converting one source: the lead byte, the existing output, the
// conversion into a temporary file beside the output, its flush to stable
// storage, the optional read-back, and the move to the output's name that
// never replaces anything. A job that fails or is interrupted removes its
// temporary file before it gives back its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/record_layout.h"
#include "engine/kova_walker.h"
#include "engine/piece_reader.h"
#include "job/output_place.h"
#include "job/source.h"
#include "job/temporary_lock.h"
#include "job/tree.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::job {

template <LengthFraming kFraming>
class FramedWriter;
using TemiWriter = FramedWriter<kTemiFraming>;  // as temi_writer.h has it

// A temporary file of a job that could not be removed: its path for the
// reports and the removal's error (0: none).
struct LeftBehind {
  std::string path;
  int error = 0;
  void note(const std::string& where, int number) noexcept;
};

struct JobSettings {
  std::string out_dir;  // empty: outputs beside their sources
  std::string suffix;
  // When set, every output's own name in out_dir (which must be set too),
  // in place of its source's name with suffix: one file converted to a
  // name of its caller's choosing.
  std::string output_name;
  bool sync = true;
  bool verify = false;
  bool skip_existing = false;
  bool dry_run = false;  // everything but the conversion itself
  // Once an output is published and verified (verify is then set too),
  // or found there complete and verified under skip_existing, and the
  // source found unchanged: remove the source.
  bool remove_source = false;
  // When set, the first job to enter an output directory the walk did not
  // sweep (under out_dir, or a named source's own) sweeps it of the
  // temporary files of runs that have ended (job/temporary_lock.h).
  SweptDirectories* swept = nullptr;
};

enum class Outcome {
  converted,
  would_convert,  // --dry-run
  not_kova,       // found by the walk: skipped
  output_exists,  // skipped under --skip-existing, else a failure
  failed,
  interrupted,
};

struct JobResult {
  Outcome outcome = Outcome::failed;
  std::string output;
  std::int64_t source_bytes = 0;
  std::int64_t output_bytes = 0;
  std::int64_t records = 0;
  bool verified = false;
  std::uint64_t digest = 0;  // --verify: XXH3 of every byte written
  // failed: what went wrong, as a value the program words (after
  // "PATH: "); its system error, 0 when there is none (a fault, not KOVA,
  // a collision), tells whether running again may mend it
  // (batch/retry.h); a faulty source's fault is text::source_fault's.
  text::Failure failure;
  bool source_removed = false;  // remove_source: the source is gone
  // What this job's sweep of its output directory removed, or could not.
  std::vector<SweptFile> swept;
  // remove_source, with the output published or found complete: why the
  // source stays (none when it went), or that it was gone already,
  // removed by another run that converted it.
  text::Failure source_kept;
  bool source_gone = false;

  // The job has failed, as failure says.
  void fail(text::Failure told) {
    outcome = Outcome::failed;
    failure = std::move(told);
  }
};

// One worker's converter, with its fixed buffers: the memory a job takes
// does not depend on file or record sizes.
class FileJob {
 public:
  // The piece size of every read and of the writes of framed data.
  static constexpr std::size_t kPieceBytes = 1 << 20;

  // cancel stops a job between pieces; done_bytes counts source bytes as
  // they are read, for the progress line.
  FileJob(Platform& platform, const JobSettings& settings,
          const std::atomic<bool>& cancel,
          std::atomic<std::int64_t>& done_bytes);
  ~FileJob();
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  // Converts one source; a temporary file that could not be removed fails
  // it, whatever else happened.
  // With handed, the directories come from the walk's descriptors.
  JobResult run(const Source& source, const HandedPlaces* handed = nullptr);

  // Called between pieces on the job's thread, when set: a run on one
  // thread redraws its progress line from here.
  std::function<void()> between_pieces;
  // When set, counts the jobs flushing an output to storage at the
  // moment, for the progress line to tell.
  std::atomic<int>* flushing = nullptr;

 private:
  // What a stage of a job gives back: go on to the next stage, or done,
  // with the job's result saying how it ended.
  enum class Step { go_on, done };
  // One source in hand: its result and what its stages hold open.
  struct Job;

  // One source's job: the stages below, in their order, up to the first
  // that is done (the table in file_job.cc). Each room of the job holds
  // the bodies of its stages and their helpers.
  JobResult run_job(const Source& source, const HandedPlaces* handed);

  // Opening the source (source_open.cc).
  Step open_listed(Job& job);
  Step read_lead_byte(Job& job);
  bool open_source_directory(const Source& source, Descriptor& dir,
                             std::vector<unsigned>& modes, JobResult& result);
  bool source_unchanged(int fd, const NodeStatus& opened);

  // The output's place (output_place.cc).
  Step enter_output_place(Job& job);
  Step enter_handed_place(Job& job, const OutputPlace& place);
  Step enter_mirrored_place(Job& job);
  // The output's directory swept of what ended runs left (once a run):
  // under --out-dir, or a named source's, where the walk did not.
  void sweep_output_directory(Job& job);
  // The output's directory under --out-dir; in a dry run *missing tells
  // that a part of it is not there yet.
  bool open_output_directory(const Source& source,
                             const std::vector<unsigned>& modes,
                             Descriptor& dir, bool* missing, JobResult& result);

  // An existing output (existing_output.cc).
  Step look_for_output(Job& job);
  bool check_existing(int dir_fd, const std::string& name,
                      const NodeStatus& there, int source_fd,
                      const NodeStatus& opened, JobResult& result);
  bool open_existing(int dir_fd, const std::string& name,
                     const NodeStatus& there, Descriptor& file,
                     JobResult& result);
  bool verify_existing(int fd, int source_fd, const NodeStatus& opened,
                       JobResult& result);
  bool walk_existing(int fd, const NodeStatus& opened, JobResult& result);
  // The source gone before its open: converted and removed by another run
  // when its output is there (then true: an output that exists when it is
  // sound TEMI, else a failure that says why not).
  bool converted_elsewhere(Job& job);

  // The conversion (conversion_walk.cc).
  Step convert_source(Job& job);
  bool convert(int fd, engine::KovaWalker<TemiWriter>& walker,
               TemiWriter& writer, JobResult& result, std::int64_t* counted);
  struct ConvertSteering;
  void tell_walk_failure(Job& job, const engine::Fault& fault,
                         const TemiWriter& writer);
  void tell_write_failure(Job& job, const TemiWriter& writer);

  // Publishing (output_publish.cc).
  Step make_temporary(Job& job);
  Step close_temporary(Job& job);
  Step check_before_publishing(Job& job);
  Step publish_output(Job& job);
  Step settle_output(Job& job);
  bool read_back(int dir_fd, const std::string& name, int kept,
                 const std::string& path, const NodeStatus& made,
                 JobResult& result);
  bool publish(int dir_fd, const std::string& temporary, int kept,
               const std::string& name, const std::string& path,
               JobResult& result);

  // Removing the source (source_removal.cc).
  // Removes the source once output (the file published or found there)
  // is on storage and matches it; else result.source_kept says why not.
  void remove_source(Job& job, const NodeStatus& output);
  text::Failure removal_refused(Job& job, const NodeStatus& output);
  text::Failure reached_through_link(Job& job);
  text::Failure output_stored(Job& job, const NodeStatus& output,
                              Descriptor& file);

  // What every room's stages share (file_job.cc; pump in job_in_hand.h).
  bool cancelled() const;
  // Reads fd from its start through walker in pieces; false when a read
  // failed (result holds why), the walk was halted by its sink, or the job
  // was cancelled. With counted, adds up the bytes read for the progress
  // line; with digest, digests them.
  template <class Walker, class Digest>
  bool pump(int fd, Walker& walker, JobResult& result, std::int64_t* counted,
            Digest* digest);
  // Between pieces: redraws, and false (interrupted) once cancelled.
  bool may_go_on(JobResult& result);
  // sync_fd, counted in flushing while it runs.
  int flush_output(int fd);
  // How the engine's loop over a source ended: true when the whole file
  // was walked and the sink did not halt it; else false, with a failed
  // read told in result.
  bool walked(const engine::StreamEnd& end, bool halted, JobResult& result);

  Platform& platform_;
  LeftBehind left_;  // of the source in hand
  const JobSettings& settings_;
  const std::atomic<bool>& cancel_;
  std::atomic<std::int64_t>& done_bytes_;
  Descriptor out_root_;  // --out-dir, opened at the first use
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  std::uint64_t token_;
  std::uint64_t serial_ = 0;
};

}  // namespace tessarin::job
