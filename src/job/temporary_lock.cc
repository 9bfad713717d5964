#include "job/temporary_lock.h"

#include <cerrno>

namespace tessarin::batch {

namespace {

// How long a file bearing kNotLockedYetMark is taken to be in the moment
// between its creation and its lock. Wide: on a file system shared between
// machines the file's times come from another machine's clock.
constexpr std::int64_t kJustMadeNanoseconds = 60'000'000'000;

// Clears kNotLockedYetMark from the file open on fd; 0 or the error number.
int clear_mark(Platform& platform, int fd) {
  Platform::FileStat status;
  int error = platform.stat_open(fd, &status);
  if (error != 0 || (status.mode & kNotLockedYetMark) == 0) return error;
  return platform.change_mode(fd, status.mode & ~kNotLockedYetMark);
}

bool same_file(const Platform::FileStat& a, const Platform::FileStat& b) {
  return a.device == b.device && a.inode == b.inode;
}

// True when name in dir_fd is, as a name, the file open on fd.
bool name_leads_to(Platform& platform, int dir_fd, const char* name, int fd,
                   int* error) {
  Platform::FileStat opened;
  Platform::FileStat named;
  *error = platform.stat_open(fd, &opened);
  if (*error != 0) return false;
  *error = platform.stat_at(dir_fd, name, false, &named);
  if (*error == ENOENT) *error = 0;
  return *error == 0 && same_file(opened, named);
}

}  // namespace

int lock_new_temporary(Platform& platform, int dir_fd, const char* name,
                       int fd, bool* locked) {
  *locked = false;
  int error = platform.lock_open_file(fd, true);
  if (error == EAGAIN) {
    // A run removing stale files holds it and will remove it; should it
    // not be able to, the name goes here, while it still is this file.
    if (name_leads_to(platform, dir_fd, name, fd, &error)) {
      platform.unlink_at(dir_fd, name);  // gone already is as good
    }
    return EAGAIN;
  }
  if (error != 0) return clear_mark(platform, fd);  // used unlocked
  if (!name_leads_to(platform, dir_fd, name, fd, &error)) {
    return error != 0 ? error : EAGAIN;
  }
  if ((error = clear_mark(platform, fd)) != 0) return error;
  *locked = true;
  return 0;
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
    ~Closer() { platform.close_fd(fd); }  // read only: nothing to lose
  } closer{platform, fd};
  Platform::FileStat opened;
  if ((error = platform.stat_open(fd, &opened)) != 0) {
    result.error = error;
    return result;
  }
  if (opened.kind != Platform::EntryKind::regular) return result;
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
  if ((opened.mode & kNotLockedYetMark) != 0 &&
      platform.wall_clock_nanoseconds() - opened.changed_ns <
          kJustMadeNanoseconds) {
    return result;  // kept: its run may be about to lock it
  }
  error = platform.unlink_at(dir_fd, name.c_str());
  if (error == 0) {
    result.outcome = StaleOutcome::removed;
  } else if (error != ENOENT) {  // another run removed it first
    result.error = error;
  }
  return result;
}

}  // namespace tessarin::batch
