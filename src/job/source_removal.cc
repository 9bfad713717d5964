// The source removed once its output is on storage and matches it: the
// output and its directory flushed whatever --no-sync says, the source
// read again from the file system and compared with the output, and the
// source's name found still leading to the file converted. Whatever keeps
// the source is told beside the outcome, which stays what the conversion
// was: the output is published either way.
#include <cerrno>
#include <string>

#include "engine/compare.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/temi_writer.h"
#include "job/tree.h"

namespace tessarin::job {

namespace {

// Why a removal was not made: a call that failed, or what was found.
Failure with_error(std::string what, int error,
                   std::vector<std::string> names = {}) {
  return Failure::of_system(std::move(what), error, std::move(names));
}
Failure found(std::string what, std::vector<std::string> names = {}) {
  return Failure::of(FailureKind::changed, std::move(what), std::move(names));
}

}  // namespace

void FileJob::remove_source(Job& job, const NodeStatus& output) {
  JobResult& result = job.result;
  Failure kept = removal_refused(job, output);
  if (kept.failed()) {
    result.source_kept = std::move(kept);
    return;
  }
  const Source& source = job.source;
  int error = platform_.unlink_at(job.source_fd, source.name.c_str());
  if (error == ENOENT) {
    // Another run has removed it since the look above, as this one would.
    result.source_gone = true;
    return;
  }
  if (error != 0) {
    // A read-only tree, a directory the run may not write in: the output
    // stands, the source stays.
    result.source_kept = with_error("cannot remove it", error);
    return;
  }
  result.source_removed = true;
  if (settings_.sync && (error = platform_.sync_fd(job.source_fd)) != 0) {
    result.fail(Failure::of_system(
        "the source was removed, but its directory cannot be flushed to "
        "storage",
        error));
  }
}

// Every check before a removal, in the order that makes each one stand:
// the way to the source, the output on storage, the source's bytes as the
// file system holds them now against the output's, the read lease, and
// last the name. Gives back why the source stays, or none to remove it; a
// name already gone sets source_gone.
Failure FileJob::removal_refused(Job& job, const NodeStatus& output) {
  if (Failure way = reached_through_link(job); way.failed()) return way;
  Descriptor file(platform_);
  if (Failure stored = output_stored(job, output, file); stored.failed()) {
    return stored;
  }
  engine::Comparison comparison = engine::compare_inputs(
      platform_, {job.input.fd, engine::ReadMode::positioned},
      {file.fd, engine::ReadMode::positioned},
      {in_.get(), out_.get(), kPieceBytes}, TemiWriter::kOutputFraming);
  if (comparison.outcome == engine::Comparison::Outcome::read_error) {
    return with_error(
        comparison.side == engine::Side::source
            ? "cannot read it again to compare it with its output"
            : "cannot read the output again to compare it with its source",
        comparison.error);
  }
  if (comparison.outcome != engine::Comparison::Outcome::match) {
    return found("it no longer matches its output (changed after it was read)");
  }
  if (job.leased) {
    bool held = false;
    if (platform_.lease_held(job.input.fd, &held) != 0 || !held) {
      return found("it was opened for writing while being converted");
    }
  }
  NodeStatus named;
  int error =
      platform_.stat_at(job.source_fd, job.source.name.c_str(), false, &named);
  if (error == ENOENT) {
    job.result.source_gone = true;
    return {};
  }
  if (error != 0) return with_error("cannot examine it", error);
  if (named.kind == NodeKind::symlink) {
    // A source named through a link: the link is not the file converted,
    // and the file it leads to is not removed through it.
    return Failure::of(FailureKind::through_link,
                       "its name is a symbolic link");
  }
  if (named.device != job.opened.device || named.inode != job.opened.inode) {
    return found("its name no longer leads to the file converted");
  }
  // The window left: between the look above and the removal, someone
  // allowed to write in this directory can put another file under the
  // name, and that file goes instead; the system removes by name only.
  return {};
}

// With -L, a source whose directory was reached through a followed link
// lies outside the tree as the user named it: converted, never removed.
Failure FileJob::reached_through_link(Job& job) {
  const Source& source = job.source;
  if (!source.follow || source.named || source.directory.empty()) return {};
  Failure outside = Failure::of(FailureKind::through_link,
                                "it was reached through a symbolic link");
  Descriptor root(platform_);
  Descriptor plain(platform_);
  std::size_t reached = 0;
  NodeStatus there;
  NodeStatus held;
  if (open_named_directory(platform_, source.root, &root.fd) != 0 ||
      open_below(platform_, root.fd, source.directory, false, &plain.fd,
                 &reached, nullptr) != 0 ||
      platform_.stat_open(plain.fd, &there) != 0 ||
      platform_.stat_open(job.source_fd, &held) != 0 ||
      there.device != held.device || there.inode != held.inode) {
    return outside;
  }
  return {};
}

// The output opened into file, still the file published or found, and
// flushed to storage with its directory: its data and its name are there
// before the source goes, whatever --no-sync says.
Failure FileJob::output_stored(Job& job, const NodeStatus& output,
                               Descriptor& file) {
  int error = platform_.open_file_at(job.out_fd, job.output_name.c_str(), false,
                                     &file.fd);
  NodeStatus now;
  if (error == 0) error = platform_.stat_open(file.fd, &now);
  if (error != 0) {
    return with_error("cannot open the output again", error);
  }
  if (now.device != output.device || now.inode != output.inode) {
    return found("the output {} was replaced", {job.result.output});
  }
  if ((error = flush_output(file.fd)) != 0) {
    return with_error("cannot flush the output to storage", error);
  }
  if ((error = platform_.sync_fd(job.out_fd)) != 0) {
    return with_error("cannot flush the directory {} to storage", error,
                      {job.directory});
  }
  return {};
}

}  // namespace tessarin::job
