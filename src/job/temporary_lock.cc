#include "job/temporary_lock.h"

#include <cerrno>

#include "job/output_name.h"

namespace tessarin::job {

namespace {

bool same_file(const NodeStatus& a, const NodeStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

// True when name in dir_fd is, as a name, the file open on fd.
bool name_leads_to(Platform& platform, int dir_fd, const char* name, int fd,
                   int* error) {
  NodeStatus opened;
  NodeStatus named;
  *error = platform.stat_open(fd, &opened);
  if (*error != 0) return false;
  *error = platform.stat_at(dir_fd, name, false, &named);
  if (*error == ENOENT) *error = 0;
  return *error == 0 && same_file(opened, named);
}

// The fresh name fresh, locked by its run, renamed to locked without
// replacing anything; where the system cannot rename so, a second link
// and the removal of the first do the same (a fresh name that stays is a
// second link to a locked file, which no sweep takes while its run lives).
int take_locked_name(Platform& platform, int dir_fd, const std::string& fresh,
                     const std::string& locked) {
  int error =
      platform.rename_at_no_replace(dir_fd, fresh.c_str(), locked.c_str());
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  error = platform.link_at(dir_fd, fresh.c_str(), locked.c_str());
  if (error == 0) (void)platform.unlink_at(dir_fd, fresh.c_str());
  return error;
}

// One try at a named temporary file: 0 with made filled in; EEXIST or
// EAGAIN to try again under the next serial; or the error number of a
// call that failed. Nothing made is left when it does not give back 0.
int try_named(Platform& platform, int dir_fd, unsigned mode,
              std::uint64_t token, std::uint64_t serial, NewTemporary* made) {
  std::string fresh = fresh_temporary_name(token, serial);
  int fd = -1;
  int error = platform.create_file_at(dir_fd, fresh.c_str(), mode, &fd);
  if (error != 0) return error;
  struct Undo {
    Platform& platform;
    int dir_fd;
    const std::string& name;
    int fd;
    bool remove = true;  // the name, unless a sweep holds the file
    ~Undo() {
      if (fd < 0) return;
      (void)platform.close_fd(fd);  // nothing written to it yet
      // Left, the empty file keeps its fresh name, which a sweep takes
      // once it is an hour old: a failing removal is not this job's.
      if (remove) (void)platform.unlink_at(dir_fd, name.c_str());
    }
  } undo{platform, dir_fd, fresh, fd};
  error = platform.lock_open_file(fd, true);
  if (error == EAGAIN) {
    // A sweep that took it for an hour old holds it and removes it;
    // should it not be able to, the name goes here, while it still leads
    // to this file.
    undo.remove = name_leads_to(platform, dir_fd, fresh.c_str(), fd, &error);
    return EAGAIN;
  }
  if (error != 0) {
    // No lock to be had: the file stays under its fresh name, which no
    // sweep takes from a live run.
    made->name = fresh;
    made->fd = fd;
    made->locked = false;
    undo.fd = -1;
    return 0;
  }
  if (!name_leads_to(platform, dir_fd, fresh.c_str(), fd, &error)) {
    undo.remove = false;  // not this file's name any more
    return error != 0 ? error : EAGAIN;
  }
  std::string locked = temporary_name(token, serial);
  if ((error = take_locked_name(platform, dir_fd, fresh, locked)) != 0) {
    return error;
  }
  made->name = locked;
  made->fd = fd;
  made->locked = true;
  undo.fd = -1;
  return 0;
}

}  // namespace

int make_temporary_file(Platform& platform, int dir_fd, unsigned mode,
                        std::uint64_t token, std::uint64_t* serial,
                        NewTemporary* made) {
  *made = NewTemporary();
  int error = platform.create_unnamed_at(dir_fd, mode, &made->fd);
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
  made->fd = -1;
  for (int attempt = 0;; ++attempt) {
    error = try_named(platform, dir_fd, mode, token, (*serial)++, made);
    // EEXIST: the name is taken; EAGAIN: the new file was lost to a sweep.
    if ((error != EEXIST && error != EAGAIN) || attempt == 100) return error;
  }
}

StaleResult remove_stale_temporary(Platform& platform, int dir_fd,
                                   const std::string& name) {
  StaleResult result;
  int fd = -1;
  int error = platform.open_file_at(dir_fd, name.c_str(), false, &fd);
  if (error != 0) {
    // A symbolic link or a name gone meanwhile is left without a word.
    if (error != ELOOP && error != ENOENT) result.error = error;
    return result;
  }
  struct Closer {
    Platform& platform;
    int fd;
    ~Closer() { (void)platform.close_fd(fd); }  // read only: nothing to lose
  } closer{platform, fd};
  NodeStatus opened;
  if ((error = platform.stat_open(fd, &opened)) != 0) {
    result.error = error;
    return result;
  }
  if (opened.kind != NodeKind::regular) return result;
  if (temporary_form(name) == TemporaryForm::fresh &&
      platform.realtime_nanoseconds() - opened.modified_ns < kFreshNameNs) {
    result.outcome = StaleOutcome::in_use;  // its run may not hold it yet
    return result;
  }
  error = platform.lock_open_file(fd, false);
  if (error == EAGAIN) {
    result.outcome = StaleOutcome::in_use;
    return result;
  }
  // No lock to be had: whether a run owns it cannot be told, so it stays.
  if (error != 0) return result;
  if (!name_leads_to(platform, dir_fd, name.c_str(), fd, &result.error)) {
    return result;
  }
  error = platform.unlink_at(dir_fd, name.c_str());
  if (error == 0) {
    result.outcome = StaleOutcome::removed;
  } else if (error != ENOENT) {  // another run removed it first
    result.error = error;
  }
  return result;
}

void sweep_directory(Platform& platform, int dir_fd, const std::string& path,
                     std::vector<SweptFile>* swept) {
  std::vector<Platform::DirectoryEntry> entries;
  if (platform.list_directory_at(dir_fd, &entries) != 0) return;
  for (const Platform::DirectoryEntry& entry : entries) {
    if (!is_temporary_name(entry.name)) continue;
    StaleResult stale = remove_stale_temporary(platform, dir_fd, entry.name);
    if (stale.outcome == StaleOutcome::removed || stale.error != 0) {
      swept->push_back({join_path(path, entry.name), stale.error});
    }
  }
}

}  // namespace tessarin::job
