// Temporary files and the runs that own them. Where the output's file
// system can, a temporary file has no name at all until it is complete:
// nothing is left of it when its run ends, however it ends, and nothing
// needs sweeping. Elsewhere (NFS, some others) it is named, and a run
// holds a lock on it, through its own open of the file, from just after
// creating it until the file has its final name or is removed; the system
// drops the lock whenever the run ends, a SIGKILL or a lost node included.
// It is made under a fresh name, which sweeps pass over until it is an
// hour old, and takes its sweepable name only once its lock is held: a
// sweep never meets a live run's file between its creation and its lock.
// A sweepable temporary file that no open holds a lock on is therefore one
// left by a run that has ended, and may be removed; one that is locked
// belongs to a live run, wherever that runs, and is never touched.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tessarin::job {

// A fresh name older than this is no live run's: its run would have
// renamed it within moments.
inline constexpr std::int64_t kFreshNameNs = 3600LL * 1000000000;

// A job's temporary file as made: its name in its directory (empty when
// it has none), its descriptor (open for reading and writing when it has
// no name, for writing when it has one), and whether its run holds its
// lock (a named file on a file system that has locks).
struct NewTemporary {
  std::string name;
  int fd = -1;
  bool locked = false;
};

// Makes a temporary file with permission bits mode in the directory open
// on dir_fd: without a name where the file system can make one; else
// created under a fresh name (token and *serial, which counts on),
// locked, checked to be still under that name, and only then renamed to
// its sweepable name. Where no lock can be had (EINVAL, ENOLCK) the file
// keeps its fresh name, which no sweep takes from a live run, and is used
// unlocked. A file lost to a sweep meanwhile is given up for another.
// Gives back 0, or the error number of a call that failed, having removed
// what it made.
int make_temporary_file(Platform& platform, int dir_fd, unsigned mode,
                        std::uint64_t token, std::uint64_t* serial,
                        NewTemporary* made);

enum class StaleOutcome {
  removed,  // no run held it: removed
  in_use,   // a live run holds it, or its fresh name is not an hour old
  kept,     // not removed: not a regular file, no lock to be had, gone or
            // replaced meanwhile, or a call failed (error says which)
};

struct StaleResult {
  StaleOutcome outcome = StaleOutcome::kept;
  int error = 0;  // kept: the error number of the call that failed, or 0
};

// Removes the temporary file name (of either form) in the directory open
// on dir_fd when no live run holds it: opened without following a link
// and without blocking, it must be a regular file, and under its fresh
// name an hour old by its modification time; a shared lock must be had on
// it, which conflicts with an owner's; and the name must still lead to the
// file locked. Only then is the name removed, from that same directory.
StaleResult remove_stale_temporary(Platform& platform, int dir_fd,
                                   const std::string& name);

// A temporary file a sweep took, or one it could not remove though no
// run held it (error: why).
struct SweptFile {
  std::string path;
  int error = 0;
};

// Sweeps the directory open on dir_fd, shown as path: every entry of a
// temporary file's exact form goes through remove_stale_temporary, and
// each one removed, or kept by a failed call, is added to swept. A
// directory that cannot be listed is left as it is: its jobs meet the
// cause themselves.
void sweep_directory(Platform& platform, int dir_fd, const std::string& path,
                     std::vector<SweptFile>* swept);

// The directories a run has swept, by identity, shared by its jobs so that
// each output directory is swept once, by the first job to enter it.
class SweptDirectories {
 public:
  // True the first time for a directory, false after.
  bool first_visit(const NodeStatus& directory) {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_.insert({directory.device, directory.inode}).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

}  // namespace tessarin::job
