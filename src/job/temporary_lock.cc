#include "job/temporary_lock.h"

#include <cerrno>

namespace tessarin::batch {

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

}  // namespace

int lock_new_temporary(Platform& platform, int dir_fd, const char* name, int fd,
                       bool* locked) {
  *locked = false;
  int error = platform.lock_open_file(fd, true);
  if (error == EAGAIN) {
    // A run removing stale files holds it and will remove it; should it
    // not be able to, the name goes here, while it still is this file.
    if (name_leads_to(platform, dir_fd, name, fd, &error)) {
      // Gone already is as good; any other failure leaves the file to the
      // run that holds its lock, and EAGAIN is the answer either way.
      (void)platform.unlink_at(dir_fd, name);
    }
    return EAGAIN;
  }
  if (error != 0) return 0;  // no locks here: used unlocked
  if (!name_leads_to(platform, dir_fd, name, fd, &error)) {
    return error != 0 ? error : EAGAIN;
  }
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
    ~Closer() { (void)platform.close_fd(fd); }  // read only: nothing to lose
  } closer{platform, fd};
  NodeStatus opened;
  if ((error = platform.stat_open(fd, &opened)) != 0) {
    result.error = error;
    return result;
  }
  if (opened.kind != NodeKind::regular) return result;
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

}  // namespace tessarin::batch
