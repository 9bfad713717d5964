// Publishing: the temporary file made beside the output and kept from
// other runs' sweeps, flushed and closed, read back with --verify, the
// source found unchanged, then given the output's name without replacing
// anything, and the name's entry flushed.
#include <cerrno>
#include <string>

#include "engine/framed_walker.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/output_name.h"
#include "job/temi_writer.h"
#include "job/temporary_lock.h"

namespace tessarin::job {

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
  engine::FramedWalker<engine::NullSink> walker(checks,
                                                TemiWriter::kOutputFraming);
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
