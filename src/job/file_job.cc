// The job as a table of stages, each a short function over the job in
// hand that gives back go on or done; the stages' bodies are in the job's
// rooms by concern (file_job.h names them), and what they all share is
// here: the run with its temporary file left behind told, cancelling,
// flushing, and how a walk of a file ended.
#include "job/file_job.h"

#include <string>
#include <utility>

#include "job/job_in_hand.h"
#include "job/output_name.h"
#include "job/temi_writer.h"

namespace tessarin::job {

FileJob::FileJob(Platform& platform, const JobSettings& settings,
                 const std::atomic<bool>& cancel,
                 std::atomic<std::int64_t>& done_bytes)
    : platform_(platform),
      settings_(settings),
      cancel_(cancel),
      done_bytes_(done_bytes),
      out_root_(platform),
      in_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
      out_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
      token_(static_cast<std::uint64_t>(platform.monotonic_nanoseconds()) ^
             reinterpret_cast<std::uintptr_t>(this)) {}

FileJob::~FileJob() = default;

bool FileJob::cancelled() const {
  return cancel_.load(std::memory_order_relaxed) ||
         platform_.caught_signal() != 0;
}

void LeftBehind::note(const std::string& where, int number) noexcept {
  if (error != 0) return;
  error = number;
  try {
    path = where;
  } catch (...) {
    // No memory for the name: the error alone is told.
  }
}

JobResult FileJob::run(const Source& source, const HandedPlaces* handed) {
  left_ = LeftBehind();
  JobResult result = run_job(source, handed);
  if (left_.error == 0) return result;
  // A temporary file that could not be removed fails its file, told after
  // whatever ended it, with the removal's system error.
  Failure left = Failure::of(FailureKind::left_behind,
                             "the temporary file {} is left", {left_.path})
                     .with_error(left_.error);
  switch (result.outcome) {
    case Outcome::failed:
      left.before.push_back(std::move(result.failure));
      break;
    case Outcome::converted:
      left.prefixed("converted, but ");
      break;
    case Outcome::output_exists:
      left.prefixed("the output exists, and ");
      break;
    case Outcome::interrupted:
      left.prefixed("interrupted, and ");
      break;
    default:
      break;
  }
  result.fail(std::move(left));
  return result;
}

JobResult FileJob::run_job(const Source& source, const HandedPlaces* handed) {
  Job job(platform_, left_, source, done_bytes_);
  job.handed = handed;
  job.result.source_bytes = source.size;
  job.result.output = settings_.output_name.empty()
                          ? output_path(source.path, source.relative,
                                        settings_.out_dir, settings_.suffix)
                          : join_path(settings_.out_dir, settings_.output_name);
  using Stage = Step (FileJob::*)(Job&);
  static constexpr Stage kStages[] = {
      &FileJob::open_listed,     // the source, as it was listed
      &FileJob::read_lead_byte,  // KOVA or not
      &FileJob::enter_output_place,
      &FileJob::look_for_output,  // an output there already, a dry run
      &FileJob::make_temporary,
      &FileJob::convert_source,
      &FileJob::close_temporary,
      &FileJob::check_before_publishing,  // --verify, the source unchanged
      &FileJob::publish_output,
      &FileJob::settle_output,  // the entry synced, --remove-source
  };
  for (Stage stage : kStages) {
    if ((this->*stage)(job) == Step::done) break;
  }
  return std::move(job.result);
}

int FileJob::flush_output(int fd) {
  if (flushing != nullptr) ++*flushing;
  // A run on one thread redraws here, before the flush may block.
  if (between_pieces) between_pieces();
  int error = platform_.sync_fd(fd);
  if (flushing != nullptr) --*flushing;
  return error;
}

bool FileJob::may_go_on(JobResult& result) {
  if (between_pieces) between_pieces();
  if (!cancelled()) return true;
  result.outcome = Outcome::interrupted;
  return false;
}

bool FileJob::walked(const engine::StreamEnd& end, bool halted,
                     JobResult& result) {
  if (end.left) return false;
  if (end.error != 0) {
    result.failure = Failure::of_system(kReadFailed, end.error).at(end.offset);
    return false;
  }
  return !halted;
}

}  // namespace tessarin::job
