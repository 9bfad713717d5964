// An output found under its name already: a complete conversion or not,
// by a walk of its framing or, with --verify, the engine's compare with
// its source.
#include <string>

#include "engine/compare.h"
#include "engine/framed_walker.h"
#include "engine/outcome_keys.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/temi_writer.h"

namespace tessarin::job {

namespace {

// Why a comparison of a source with its output is no match, in short.
std::string mismatch_text(const engine::Comparison& c) {
  using Outcome = engine::Comparison::Outcome;
  bool in_source = c.side == engine::Side::source;
  switch (c.outcome) {
    case Outcome::match:
      return "";
    case Outcome::not_kova:
      return engine::said_of("the source", c.outcome);
    case Outcome::length:
      return "record " + std::to_string(c.record) + " differs in length";
    case Outcome::data:
      if (c.output_byte < 0) {
        return "it ends inside a record's data at offset " +
               std::to_string(c.output_byte_offset);
      }
      if (c.source_byte < 0) {
        return "its source ends inside a record's data at offset " +
               std::to_string(c.source_byte_offset);
      }
      return "its data differs from its source's at offset " +
             std::to_string(c.output_byte_offset);
    case Outcome::record_count:
      return in_source ? "it holds more records than its source"
                       : "it ends after " + std::to_string(c.tally.records) +
                             " of its source's records";
    case Outcome::fault:  // the output's: its fault follows
      return "not sound TEMI: ";
    case Outcome::read_error:
      return "";
  }
  return "";
}

// Anything but a regular file there is never a complete conversion.
bool existing_is_regular(const NodeStatus& there, JobResult& result) {
  if (there.kind == NodeKind::regular) return true;
  result.failure = Failure::of(
      FailureKind::not_complete,
      std::string(kNotComplete) +
          (there.kind == NodeKind::symlink     ? "a symbolic link"
           : there.kind == NodeKind::directory ? "a directory"
                                               : "not a regular file"));
  return false;
}

}  // namespace

bool comparison_matched(const engine::Comparison& comparison,
                        JobResult& result) {
  if (comparison.outcome == engine::Comparison::Outcome::read_error) {
    result.fail(
        Failure::of_system(comparison.side == engine::Side::source
                               ? kReadFailed
                               : "cannot read the existing output at offset "
                                 "{offset}",
                           comparison.error)
            .at(comparison.read_offset));
    return false;
  }
  if (comparison.outcome == engine::Comparison::Outcome::fault &&
      comparison.side == engine::Side::source) {
    // The source's own fault: told as a conversion would tell it.
    result.failure = Failure::of_source_fault(comparison.fault);
    return false;
  }
  if (comparison.outcome != engine::Comparison::Outcome::match) {
    result.failure = Failure::of(FailureKind::not_complete,
                                 kNotComplete + mismatch_text(comparison));
    if (comparison.outcome == engine::Comparison::Outcome::fault) {
      result.failure.with_fault(comparison.fault);
    }
    return false;
  }
  return true;
}

// An output already there counts as done only when it is a regular file
// that walks as sound TEMI and, with --verify, matches its source record
// for record; then it is left as it is, as is anything else there, which
// fails the file.
bool FileJob::check_existing(int dir_fd, const std::string& name,
                             const NodeStatus& there, int source_fd,
                             const NodeStatus& opened, JobResult& result) {
  result.output_bytes = there.size;
  if (!existing_is_regular(there, result)) return false;
  Descriptor file(platform_);
  if (!open_existing(dir_fd, name, there, file, result)) return false;
  if (settings_.verify) {
    return verify_existing(file.fd, source_fd, opened, result);
  }
  return walk_existing(file.fd, opened, result);
}

// The output opened into file, still the regular file looked at as there.
bool FileJob::open_existing(int dir_fd, const std::string& name,
                            const NodeStatus& there, Descriptor& file,
                            JobResult& result) {
  int error = platform_.open_file_at(dir_fd, name.c_str(), false, &file.fd);
  NodeStatus now;
  if (error == 0) error = platform_.stat_open(file.fd, &now);
  if (error != 0) {
    result.fail(Failure::of_system("cannot open the existing output", error));
    return false;
  }
  if (now.device != there.device || now.inode != there.inode ||
      now.kind != NodeKind::regular) {
    result.failure = Failure::of(
        FailureKind::not_complete,
        std::string(kNotComplete) + "it changed while being checked");
    return false;
  }
  return true;
}

// --verify: the output compared with its source record for record by the
// engine, and the source found unchanged after.
bool FileJob::verify_existing(int fd, int source_fd, const NodeStatus& opened,
                              JobResult& result) {
  engine::Comparison comparison = engine::compare_inputs(
      platform_, {source_fd, engine::ReadMode::positioned},
      {fd, engine::ReadMode::positioned}, {in_.get(), out_.get(), kPieceBytes},
      TemiWriter::kOutputFraming);
  if (!comparison_matched(comparison, result)) return false;
  if (!source_unchanged(source_fd, opened)) {
    result.failure = Failure::of(FailureKind::changed, kChangedConverting);
    return false;
  }
  result.records = comparison.tally.records;
  result.verified = true;
  return true;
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

// Without --verify: the output walked as sound TEMI from its start, holding
// records unless its source holds none.
bool FileJob::walk_existing(int fd, const NodeStatus& opened,
                            JobResult& result) {
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks,
                                                TemiWriter::kOutputFraming);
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

// Under --remove-source a source listed and gone by its open is most
// likely another run's, converted and removed by it: done when its output
// is there, which the other run published only complete and removed the
// source only once it matched.
bool FileJob::converted_elsewhere(Job& job) {
  if (!settings_.remove_source || enter_output_place(job) == Step::done) {
    return false;
  }
  NodeStatus there;
  if (platform_.stat_at(job.out_fd, job.output_name.c_str(), false, &there) !=
          0 ||
      there.kind != NodeKind::regular) {
    return false;
  }
  // Only a complete conversion counts as done: with its source gone it is
  // walked as sound TEMI, with nothing to compare it with.
  JobResult& result = job.result;
  result.source_gone = true;
  result.output_bytes = there.size;
  Descriptor file(platform_);
  NodeStatus no_source;
  if (open_existing(job.out_fd, job.output_name, there, file, result) &&
      walk_existing(file.fd, no_source, result)) {
    result.outcome = Outcome::output_exists;
  }
  return true;
}

}  // namespace tessarin::job
