// The sources of a run: the files named on the command line and the files
// found by walking the directories named there, each with its path below
// the SOURCE it came from (which places its output under --out-dir and
// chooses its shard).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/source.h"
#include "platform/platform.h"

namespace tessarin::batch {

// A named SOURCE that is no file or directory, or a directory that cannot
// be read: a failure of the run, told with the path.
struct WalkProblem {
  std::string path;
  std::string text;
  int system_error = 0;  // the error number behind it, or 0
};

// An entry the walk met and did not take, and why: told with -v and in
// the JSON Lines, never a failure.
struct WalkSkip {
  std::string path;
  std::string reason;
};

struct WalkRules {
  std::vector<std::string> matches;  // --match globs; empty takes every file
  bool follow_links = false;
  std::string suffix;  // files whose names end in it are outputs
  // Remove the temporary files of runs that have ended that the walk
  // meets (job/temporary_lock.h); false in a dry run.
  bool remove_stale = false;
};

struct SourceList {
  std::vector<Source> sources;
  std::vector<WalkProblem> problems;
  std::vector<WalkSkip> skipped;
  std::int64_t stale_removed = 0;  // temporary files of ended runs removed
};

// Gathers the sources in command-line order, each directory's entries in
// byte order of their names, walking each named directory by descriptor
// from the one opened by its name. Every entry met is a source, a skip
// with its reason (a file whose name ends in the suffix, any run's
// temporary file, a file --match leaves out, anything but a regular file
// or a directory, a symbolic link unless follow_links, and then each
// directory only once), or a problem with its system error (a directory
// that cannot be opened or listed, an entry that cannot be examined).
// With remove_stale, a temporary file no live run holds is removed and
// counted instead.
SourceList gather_sources(Platform& platform,
                          const std::vector<std::string>& named,
                          const WalkRules& rules);

// True when a source of this relative path belongs to part index of count:
// a stable hash of the path's bytes, the same on every machine and run.
bool in_shard(const std::string& relative, int index, int count);

}  // namespace tessarin::batch
