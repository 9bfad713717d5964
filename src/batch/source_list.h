// The sources of a run: the files named on the command line and the files
// found by walking the directories named there, each with its path below
// the SOURCE it came from (which places its output under --out-dir and
// chooses its shard). The walk streams: it hands over one directory's
// files at a time, together with the files of every other SOURCE whose
// outputs go to the same directory, and holds nothing of what it handed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/dir_chain.h"
#include "job/source.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::batch {

// A named SOURCE that is no file or directory, or a directory that cannot
// be read: a failure of the run, told with the path.
struct WalkProblem {
  std::string path;
  text::Failure failure;
};

// An entry the walk met and did not take, and why: told with -v and in
// the JSON Lines, never a failure of the run.
struct WalkSkip {
  std::string path;
  std::string reason;
  // A temporary file of an ended run that could not be removed: why not
  // (left_behind), told after the reason.
  text::Failure kept;
};

// The reason a run's temporary file is passed over.
inline constexpr char kSkipTemporary[] = "a temporary file of a run";

// Why such a file was kept though its run has ended: the system's error
// removing it, as the walk and a job's sweep both meet it.
text::Failure cannot_remove(int error);

struct WalkRules {
  std::vector<std::string> matches;  // --match globs; empty takes every file
  bool follow_links = false;
  std::string suffix;  // files whose names end in it are outputs
  // Remove the temporary files of runs that have ended that the walk
  // meets (job/temporary_lock.h); false in a dry run.
  bool remove_stale = false;
  // Outputs under one --out-dir: the SOURCE directories are walked side
  // by side, so that each output directory's claimants come together.
  bool one_output_tree = false;
  std::size_t most_held = kHeldDirectories;  // descriptors a chain holds
};

// One directory of the group, as one SOURCE reaches it: that SOURCE (its
// name and the directory it was when named), the path below it and as
// told, and its descriptor (none for a named file's own directory).
struct Member {
  std::string root;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::string below;
  std::string dir;
  std::uint64_t device = 0;  // the directory's own identity
  std::uint64_t inode = 0;
  DirectoryRef fd;
  std::size_t order = 0;  // its SOURCE's place on the command line
  bool follow = false;    // links followed on the way (-L)
};

// A file to convert as the walk found it, or a named file (source set).
struct Candidate {
  std::size_t member = 0;
  std::string name;
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::size_t order = 0;  // its SOURCE's place on the command line
  bool named = false;
  std::shared_ptr<const job::Source> source;  // a named file, as named
};

// The files whose outputs share one directory: without --out-dir the
// files of one directory (those the command line names in it too), with
// it the files at one path below every SOURCE. parts is that path below
// the SOURCEs, modes the permission bits of the source directories along
// it (for their mirrors).
struct Group {
  std::vector<Member> members;
  std::vector<Candidate> candidates;
  const std::vector<std::string>* parts = nullptr;
  const std::vector<unsigned>* modes = nullptr;
};

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  virtual void skipped(WalkSkip skip) = 0;
  virtual void problem(WalkProblem problem) = 0;
  // A temporary file of an ended run the walk removed, by its path.
  virtual void stale_removed(const std::string& path) = 0;
  virtual void group(Group& group) = 0;
  // True when the walk is to go no further (a signal, --fail-fast).
  virtual bool stopped() = 0;
};

// Walks the named sources in command-line order, each directory's entries
// in byte order of their names, by descriptor from the one opened by its
// name. Every entry met is a candidate, a skip with its reason (a file
// whose name ends in the suffix, any run's temporary file, a file --match
// leaves out, anything but a regular file or a directory, a symbolic link
// unless follow_links, and then each directory only once), or a problem
// with its system error (a directory that cannot be opened or listed, an
// entry that cannot be examined). With remove_stale, a temporary file no
// live run holds is removed and counted instead. Named files come with
// the directory that holds them when the walk lists it, else at the end.
void walk_sources(Platform& platform, const std::vector<std::string>& named,
                  const WalkRules& rules, WalkSink& sink);

// True when a source of this relative path belongs to part index of count:
// a stable hash of the path's bytes, the same on every machine and run.
bool in_shard(const std::string& relative, int index, int count);

}  // namespace tessarin::batch
