#include "job/file_job.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "codec/record_layout.h"
#include "engine/compare.h"
#include "engine/fault_words.h"
#include "engine/framed_walker.h"
#include "engine/piece_reader.h"
#include "job/job_in_hand.h"
#include "job/output_name.h"
#include "job/temi_writer.h"
#include "job/temporary_lock.h"
#include "job/tree.h"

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

// The source opened from its directory, the walk's descriptor of it or
// reached again from the directory the walk started from, part by part:
// it must be the file that was listed. A source no longer in the
// directory the walk has open is looked for the second way, which tells
// why (a directory on the way changed since it was listed, say).
FileJob::Step FileJob::open_listed(Job& job) {
  const Source& source = job.source;
  JobResult& result = job.result;
  if (result.output == source.path) {
    result.failure = Failure::of(FailureKind::same_file, kSameFile);
    return Step::done;
  }
  int error = -1;
  if (job.handed != nullptr && job.handed->source_dir >= 0) {
    job.source_fd = job.handed->source_dir;
    error = platform_.open_file_at(job.source_fd, source.name.c_str(),
                                   source.follow, &job.input.fd);
  }
  // Gone from the walk's directory: reached again by its path, which
  // tells what changed on the way, if anything did.
  if (error == ENOENT || error == -1) {
    if (!open_source_directory(source, job.source_dir, job.modes, result)) {
      return Step::done;
    }
    job.source_fd = job.source_dir.fd;
    error = platform_.open_file_at(job.source_fd, source.name.c_str(),
                                   source.follow, &job.input.fd);
  }
  if (error == ELOOP && !source.follow) {
    result.failure =
        Failure::of(FailureKind::changed,
                    std::string(kChangedListed) + " (now a symbolic link)");
    return Step::done;
  }
  if (error == ENOENT && converted_elsewhere(job)) return Step::done;
  if (error != 0) {
    result.fail(Failure::of_system("cannot open", error));
    return Step::done;
  }
  // A source to be removed: where the system grants one, a read lease from
  // here to the removal tells of a writer that opens it meanwhile,
  // whatever its times say; without one, the compare before the removal
  // stands alone. (A writer waits for the lease to be let go, so a source
  // that stays is not held so.)
  job.leased =
      settings_.remove_source && platform_.lease_for_reading(job.input.fd) == 0;
  if ((error = platform_.stat_open(job.input.fd, &job.opened)) != 0) {
    result.fail(Failure::of_system("cannot examine the file opened", error));
    return Step::done;
  }
  const NodeStatus& opened = job.opened;
  if (opened.kind != NodeKind::regular || opened.device != source.device ||
      opened.inode != source.inode) {
    result.failure = Failure::of(
        FailureKind::changed,
        opened.kind == NodeKind::regular
            ? std::string(kChangedListed)
            : std::string(kChangedListed) + " (now not a regular file)");
    return Step::done;
  }
  return Step::go_on;
}

// The first byte decides whether the file is a source at all.
FileJob::Step FileJob::read_lead_byte(Job& job) {
  JobResult& result = job.result;
  unsigned char lead = 0;
  int error = 0;
  std::int64_t got = platform_.read_at(job.input.fd, &lead, 1, 0, &error);
  if (got < 0) {
    result.fail(Failure::of_system(kReadFailed, error).at(0));
    return Step::done;
  }
  if (got != 0 && lead == kKovaLeadByte) return Step::go_on;
  if (!job.source.named) {
    result.outcome = Outcome::not_kova;
    return Step::done;
  }
  result.failure = Failure::of(
      FailureKind::not_kova, got == 0 ? "not KOVA: the file is empty"
                                      : "not KOVA: the first byte is " +
                                            engine::hex_byte(lead) + ", not " +
                                            engine::hex_byte(kKovaLeadByte));
  return Step::done;
}

// The output's directory: the source's own, or its place under
// --out-dir, made and entered part by part without following a link.
FileJob::Step FileJob::enter_output_place(Job& job) {
  job.directory = parent_directory(job.result.output);
  job.output_name = settings_.output_name.empty()
                        ? output_file_name(job.source.name, settings_.suffix)
                        : settings_.output_name;
  job.out_fd = job.source_fd;
  if (!settings_.out_dir.empty()) {
    Step entered = job.handed != nullptr && job.handed->output != nullptr
                       ? enter_handed_place(job, *job.handed->output)
                       : enter_mirrored_place(job);
    if (entered == Step::done) return Step::done;
  }
  sweep_output_directory(job);
  return Step::go_on;
}

// The output's place under --out-dir, made and entered here.
FileJob::Step FileJob::enter_mirrored_place(Job& job) {
  bool missing = false;
  if (!open_output_directory(job.source, job.modes, job.mirrored, &missing,
                             job.result)) {
    return Step::done;
  }
  if (missing) {  // a dry run: the directory, so the output, is not there
    job.result.outcome = Outcome::would_convert;
    return Step::done;
  }
  job.out_fd = job.mirrored.fd;
  return Step::go_on;
}

// A walked source's own directory is the walk's to sweep.
void FileJob::sweep_output_directory(Job& job) {
  if (settings_.swept == nullptr ||
      (settings_.out_dir.empty() && !job.source.named)) {
    return;
  }
  NodeStatus directory;
  if (platform_.stat_open(job.out_fd, &directory) != 0 ||
      !settings_.swept->first_visit(directory)) {
    return;
  }
  sweep_directory(platform_, job.out_fd, job.directory, &job.result.swept);
}

// An output already there is the job's end: checked for a complete
// conversion under --skip-existing, a failure otherwise. A dry run ends
// here too.
FileJob::Step FileJob::look_for_output(Job& job) {
  JobResult& result = job.result;
  NodeStatus there;
  int error =
      platform_.stat_at(job.out_fd, job.output_name.c_str(), false, &there);
  if (error == 0) {
    if (there.device == job.opened.device && there.inode == job.opened.inode) {
      result.failure = Failure::of(FailureKind::same_file, kSameFile);
      return Step::done;
    }
    if (settings_.skip_existing) {
      if (!check_existing(job.out_fd, job.output_name, there, job.input.fd,
                          job.opened, result)) {
        return Step::done;
      }
      result.outcome = Outcome::output_exists;
      if (settings_.remove_source && result.verified) remove_source(job, there);
      return Step::done;
    }
    result.outcome = Outcome::output_exists;
    return Step::done;
  }
  if (error != ENOENT) {
    result.fail(
        Failure::of_system("cannot use the output {}", error, {result.output}));
    return Step::done;
  }
  if (settings_.dry_run) {
    result.outcome = Outcome::would_convert;
    return Step::done;
  }
  return Step::go_on;
}

// The temporary file gets the source's read and write bits, less the
// umask, as a copy does: never more than the source allows. A second
// descriptor of the same open, closed only after the file is published or
// removed, keeps a file without a name in being, or a named one's lock,
// so that no other run takes it for the file of a run that has ended. A
// file without a name is told by the output's own path.
FileJob::Step FileJob::make_temporary(Job& job) {
  JobResult& result = job.result;
  TemporaryFile& temporary = job.temporary;
  temporary.directory_fd = job.out_fd;
  NewTemporary made;
  int error = make_temporary_file(platform_, job.out_fd, job.opened.mode & 0666,
                                  token_, &serial_, &made);
  if (error != 0) {
    result.fail(Failure::of_system("cannot create a temporary file in {}",
                                   error, {job.directory}));
    return Step::done;
  }
  job.output.fd = made.fd;
  temporary.name = made.name;
  temporary.path =
      made.name.empty() ? result.output : join_path(job.directory, made.name);
  if ((made.locked || made.name.empty()) &&
      (error = platform_.duplicate_fd(job.output.fd, &job.lock.fd)) != 0) {
    result.fail(Failure::of_system(
        made.locked ? "cannot keep the lock on {}" : "cannot keep open {}",
        error, {temporary.path}));
    return Step::done;
  }
  if ((error = platform_.stat_open(job.output.fd, &job.made)) != 0) {
    result.fail(
        Failure::of_system("cannot examine {}", error, {temporary.path}));
    return Step::done;
  }
  return Step::go_on;
}

// The temporary file flushed to storage (unless told not to) and closed;
// an interruption seen by now ends the job before the output is checked.
FileJob::Step FileJob::close_temporary(Job& job) {
  JobResult& result = job.result;
  const std::string& path = job.temporary.path;
  int error = 0;
  if (settings_.sync && (error = flush_output(job.output.fd)) != 0) {
    result.fail(
        Failure::of_system("cannot flush {} to storage", error, {path}));
    return Step::done;
  }
  if ((error = job.output.close()) != 0) {
    result.fail(Failure::of_system("cannot close {}", error, {path}));
    return Step::done;
  }
  if (cancelled()) {
    result.outcome = Outcome::interrupted;
    return Step::done;
  }
  return Step::go_on;
}

// With --verify the output read back; and what was read is the source as
// it stood only when the source still stands so after the last read.
FileJob::Step FileJob::check_before_publishing(Job& job) {
  JobResult& result = job.result;
  if (settings_.verify &&
      !read_back(job.out_fd, job.temporary.name, job.lock.fd,
                 job.temporary.path, job.made, result)) {
    return Step::done;
  }
  if (!source_unchanged(job.input.fd, job.opened)) {
    result.failure = Failure::of(FailureKind::changed, kChangedConverting);
    result.verified = false;
    return Step::done;
  }
  bool held = true;
  if (job.leased && (platform_.lease_held(job.input.fd, &held) != 0 || !held)) {
    // A writer has opened the source: what was read may not be what it
    // will hold. Nothing is published; once the writer is done, a run
    // again converts it.
    result.failure = Failure::of(FailureKind::changed,
                                 "opened for writing while being converted")
                         .with_error(EBUSY);
    result.verified = false;
    return Step::done;
  }
  return Step::go_on;
}

// The temporary file moved to the output's name, which it never
// replaces.
FileJob::Step FileJob::publish_output(Job& job) {
  JobResult& result = job.result;
  if (publish(job.out_fd, job.temporary.name, job.lock.fd, job.output_name,
              job.temporary.path, result)) {
    job.temporary.keep();
    result.outcome = Outcome::converted;
    return Step::go_on;
  }
  // What this run read back was its own file, which is gone: the output
  // there is verified only when checked below.
  result.verified = false;
  if (result.outcome == Outcome::output_exists && settings_.skip_existing) {
    // Something took the name while this file was converted: under
    // --skip-existing it counts as done only if it is complete too.
    result.outcome = Outcome::failed;
    NodeStatus now;
    int error =
        platform_.stat_at(job.out_fd, job.output_name.c_str(), false, &now);
    if (error != 0) {
      result.fail(Failure::of_system("cannot use the output {}", error,
                                     {result.output}));
    } else if (check_existing(job.out_fd, job.output_name, now, job.input.fd,
                              job.opened, result)) {
      result.outcome = Outcome::output_exists;
      if (settings_.remove_source && result.verified) remove_source(job, now);
    }
  }
  return Step::done;
}

// The output's entry flushed to storage with its directory, and the
// source removed when asked and the output verified.
FileJob::Step FileJob::settle_output(Job& job) {
  JobResult& result = job.result;
  int error = 0;
  if (settings_.sync && (error = platform_.sync_fd(job.out_fd)) != 0) {
    // The output is complete under its name; only its entry may not have
    // reached storage yet.
    result.fail(Failure::of_system(
        "converted, but cannot flush the directory {} to storage", error,
        {job.directory}));
    return Step::done;
  }
  if (settings_.remove_source && result.verified) remove_source(job, job.made);
  return Step::done;
}

bool FileJob::source_unchanged(int fd, const NodeStatus& opened) {
  NodeStatus now;
  return platform_.stat_open(fd, &now) == 0 && unchanged(opened, now);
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

template <class Walker, class DigestOrNone>
bool FileJob::pump(int fd, Walker& walker, JobResult& result,
                   std::int64_t* counted, DigestOrNone* digest) {
  struct Steering {
    FileJob& job;
    JobResult& result;
    std::int64_t* counted;
    DigestOrNone* digest;
    bool go_on() { return job.may_go_on(result); }
    void read(const unsigned char* bytes, std::size_t size) {
      if (digest != nullptr) digest->add(bytes, size);
      if (counted != nullptr) {
        auto got = static_cast<std::int64_t>(size);
        job.done_bytes_ += got;
        *counted += got;
      }
    }
  } steering{*this, result, counted, digest};
  engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                             in_.get(), kPieceBytes);
  engine::StreamEnd end = engine::walk_pieces(reader, walker, steering);
  return walked(end, walker.halted(), result);
}

// Reads the closed temporary file back as TEMI, from the directory it was
// made in (or, without a name, through kept, the descriptor that keeps
// it): it must be the file made, be sound and hold exactly the bytes
// written, by their digest.
bool FileJob::read_back(int dir_fd, const std::string& name, int kept,
                        const std::string& path, const NodeStatus& made,
                        JobResult& result) {
  Descriptor file(platform_);
  int error = 0;
  if (!name.empty()) {
    error = platform_.open_file_at(dir_fd, name.c_str(), false, &file.fd);
    kept = file.fd;
  }
  NodeStatus now;
  if (error == 0) error = platform_.stat_open(kept, &now);
  if (error != 0) {
    result.fail(
        Failure::of_system("cannot open {} to verify it", error, {path}));
    return false;
  }
  if (now.device != made.device || now.inode != made.inode) {
    result.failure =
        Failure::of(FailureKind::not_verified,
                    "verify: {} is no longer the file written", {path});
    return false;
  }
  // The walker checks the framing; the digest is taken of the bytes as
  // read, the same way as when they were written.
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks, kTemiFraming);
  Digest digest;
  if (!pump(kept, walker, result, nullptr, &digest)) {
    if (result.outcome == Outcome::failed) result.failure.prefixed("verify: ");
    return false;
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    result.failure =
        Failure::of(FailureKind::not_verified,
                    "verify: the output written does not read back as TEMI: ")
            .with_fault(walker.fault());
    return false;
  }
  std::int64_t size = walker.offset();
  if (walker.tally().records != result.records || size != result.output_bytes ||
      digest.value() != result.digest) {
    result.failure = Failure::of(
        FailureKind::not_verified,
        "verify: the output read back differs from what was "
        "written (" +
            std::to_string(walker.tally().records) + " records, " +
            std::to_string(size) + " bytes read back; " +
            std::to_string(result.records) + " records, " +
            std::to_string(result.output_bytes) + " bytes written)");
    return false;
  }
  result.verified = true;
  return true;
}

// Without --verify: the output walked as sound TEMI from its start, holding
// records unless its source holds none.
bool FileJob::walk_existing(int fd, const NodeStatus& opened,
                            JobResult& result) {
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks, kTemiFraming);
  if (!pump(fd, walker, result, nullptr, static_cast<Digest*>(nullptr))) {
    if (result.outcome == Outcome::failed) {
      result.failure.prefixed("reading the existing output: ");
    }
    return false;
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    result.failure = Failure::of(FailureKind::not_complete,
                                 std::string(kNotComplete) + "not sound TEMI: ")
                         .with_fault(walker.fault());
    return false;
  }
  // A KOVA file with more than its lead byte holds a record or a fault,
  // so its conversion is never empty.
  if (walker.tally().records == 0 && opened.size > 1) {
    result.failure =
        Failure::of(FailureKind::not_complete,
                    std::string(kNotComplete) + "it holds no records");
    return false;
  }
  result.records = walker.tally().records;
  return true;
}

// Gives the temporary file the output's name unless something has taken
// that name meanwhile: a file without a name is linked to it through kept,
// its descriptor; a named one is renamed, or where the system cannot
// rename without replacing, a second link and the removal of the first do
// the same. Both names are in the directory open on dir_fd.
bool FileJob::publish(int dir_fd, const std::string& temporary, int kept,
                      const std::string& name, const std::string& path,
                      JobResult& result) {
  int error = temporary.empty()
                  ? platform_.link_open_file(kept, dir_fd, name.c_str())
                  : platform_.rename_at_no_replace(dir_fd, temporary.c_str(),
                                                   name.c_str());
  if (!temporary.empty() &&
      (error == EINVAL || error == ENOSYS || error == ENOTSUP)) {
    error = platform_.link_at(dir_fd, temporary.c_str(), name.c_str());
    if (error == 0) {
      // Published; a first name that stays is a second link to the
      // finished output, which no run takes for a source: told all the
      // same.
      int left = platform_.unlink_at(dir_fd, temporary.c_str());
      if (left != 0 && left != ENOENT) left_.note(path, left);
    }
  }
  if (error == 0) return true;
  if (error == EEXIST) {
    result.outcome = Outcome::output_exists;
  } else {
    result.fail(Failure::of_system("cannot give {} the name {}", error,
                                   {path, result.output}));
  }
  return false;
}

}  // namespace tessarin::job
