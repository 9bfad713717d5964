// Opening the source: reached by descriptor from the directory the walk
// has open, or again part by part from the directory the walk started
// from; checked to be the file that was listed; its lead byte read.
#include <cerrno>
#include <string>
#include <vector>

#include "codec/record_layout.h"
#include "engine/fault_words.h"
#include "engine/outcome_keys.h"
#include "job/file_job.h"
#include "job/job_in_hand.h"
#include "job/output_name.h"
#include "job/output_place.h"
#include "job/tree.h"

namespace tessarin::job {

namespace {

// A directory on the source's way that is no longer the one listed.
Failure directory_changed(const std::string& directory) {
  return Failure::of(FailureKind::changed,
                     std::string("the directory {} ") + kChangedListed,
                     {directory});
}

}  // namespace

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
  // Named by the compare's words for a source that is not KOVA.
  std::string not_kova(
      engine::outcome_words(engine::Comparison::Outcome::not_kova));
  result.failure = Failure::of(
      FailureKind::not_kova,
      not_kova + (got == 0 ? ": the file is empty"
                           : ": the first byte is " + engine::hex_byte(lead) +
                                 ", not " + engine::hex_byte(kKovaLeadByte)));
  return Step::done;
}

bool FileJob::source_unchanged(int fd, const NodeStatus& opened) {
  NodeStatus now;
  return platform_.stat_open(fd, &now) == 0 && unchanged(opened, now);
}

bool FileJob::open_source_directory(const Source& source, Descriptor& dir,
                                    std::vector<unsigned>& modes,
                                    JobResult& result) {
  Descriptor root(platform_);
  int error = open_named_directory(platform_, source.root, &root.fd);
  if (error != 0) {
    result.fail(Failure::of_system(kCannotOpenDirectory, error, {source.root}));
    return false;
  }
  NodeStatus node;
  if ((error = platform_.stat_open(root.fd, &node)) != 0) {
    result.fail(Failure::of_system("cannot examine the directory {}", error,
                                   {source.root}));
    return false;
  }
  if (node.device != source.root_device || node.inode != source.root_inode) {
    result.failure = directory_changed(source.root);
    return false;
  }
  if (source.directory.empty()) {
    dir.take(root);
    return true;
  }
  std::size_t reached = 0;
  // The directories' permission bits are wanted only for their mirrors.
  error =
      open_below(platform_, root.fd, source.directory, source.follow, &dir.fd,
                 &reached, settings_.out_dir.empty() ? nullptr : &modes);
  if (error != 0) {
    std::string where =
        join_path(source.root, first_parts(source.directory, reached + 1));
    if (error == ELOOP || error == ENOTDIR) {
      result.failure = directory_changed(where);
    } else {
      result.fail(Failure::of_system(kCannotOpenDirectory, error, {where}));
    }
    return false;
  }
  return true;
}

}  // namespace tessarin::job
