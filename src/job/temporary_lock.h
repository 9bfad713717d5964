// Temporary files and the runs that own them. A run holds a lock on each
// of its temporary files, through its own open of the file, from just
// after creating it until the file has its final name or is removed; the
// system drops the lock whenever the run ends, a SIGKILL or a lost node
// included. A temporary file that no open holds a lock on is therefore
// one left by a run that has ended, and may be removed; one that is locked
// belongs to a live run, wherever that runs, and is never touched.
#pragma once

#include <string>

#include "platform/platform.h"

namespace tessarin::batch {

// Takes the owner's lock on the temporary file just created as name in
// the directory open on dir_fd, open for writing on fd, then checks that
// the name still leads to that file: a run removing stale files may have
// taken the file between its creation and this lock. Gives back 0 with
// *locked true when the lock is held; 0 with *locked false when the file
// system cannot lock (the file is used unlocked, and no run can remove it
// as stale either); EAGAIN when the file was lost to such a run, after
// removing the name where it still leads to the file (the caller closes fd
// and makes another); or the error number of a call that failed.
int lock_new_temporary(Platform& platform, int dir_fd, const char* name, int fd,
                       bool* locked);

enum class StaleOutcome {
  removed,  // no run held it: removed
  in_use,   // a live run holds it
  kept,     // not removed: not a regular file, no lock to be had, gone or
            // replaced meanwhile, or a call failed (error says which)
};

struct StaleResult {
  StaleOutcome outcome = StaleOutcome::kept;
  int error = 0;  // kept: the error number of the call that failed, or 0
};

// Removes the temporary file name in the directory open on dir_fd when
// no live run holds it: opened without following a link and without
// blocking, it must be a regular file; a shared lock must be had on it,
// which conflicts with an owner's; and the name must still lead to the
// file locked. Only then is the name removed, from that same directory.
StaleResult remove_stale_temporary(Platform& platform, int dir_fd,
                                   const std::string& name);

}  // namespace tessarin::batch
