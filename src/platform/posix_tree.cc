// The POSIX platform's trees by descriptor: directories opened, listed
// and made below a held descriptor, files opened, made, named and removed
// there, the locks and leases of an open file, and the flush to storage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix_calls.h"
#include "platform/posix_platform.h"

namespace tessarin {

using posix::describe;
using posix::node_kind;
using posix::retry_interrupted;
using posix::stat_with;

int PosixPlatform::open_directory_at(int dir_fd, const char* name, bool follow,
                                     int* fd) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int opened = retry_interrupted([&] { return openat(dir_fd, name, flags); });
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int PosixPlatform::list_directory_at(int dir_fd,
                                     std::vector<DirectoryEntry>* entries) {
  // fdopendir takes the descriptor over: it gets a duplicate, which shares
  // the directory's read position with dir_fd and so starts from the top.
  // A duplicate, not a new open of ".", so that a directory that may be
  // read but not searched is still listed (each entry then fails alone).
  int own = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    int error = errno;
    (void)close(own);  // a duplicate never read: nothing to lose
    return error;
  }
  rewinddir(dir);
  entries->clear();
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry found;
    found.name = name;
    switch (entry->d_type) {
      case DT_REG:
        found.kind = NodeKind::regular;
        break;
      case DT_DIR:
        found.kind = NodeKind::directory;
        break;
      case DT_FIFO:
        found.kind = NodeKind::fifo;
        break;
      case DT_LNK:
        found.kind = NodeKind::symlink;
        break;
      default:
        found.kind = NodeKind::other;
        break;
    }
    entries->push_back(std::move(found));
  }
  int error = errno;
  (void)closedir(dir);  // a directory read only: nothing to lose on close
  return error;
}

int PosixPlatform::stat_at(int dir_fd, const char* name, bool follow,
                           NodeStatus* status) {
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  return stat_with(
      [&](struct stat* st) { return fstatat(dir_fd, name, st, flags); },
      status);
}

int PosixPlatform::stat_open(int fd, NodeStatus* status) {
  return stat_with([&](struct stat* st) { return fstat(fd, st); }, status);
}

int PosixPlatform::make_directory_at(int dir_fd, const char* name,
                                     unsigned mode) {
  return mkdirat(dir_fd, name, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int PosixPlatform::open_file_at(int dir_fd, const char* name, bool follow,
                                int* fd) {
  int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int opened = retry_interrupted([&] { return openat(dir_fd, name, flags); });
  if (opened < 0) return errno;
  struct stat st;
  if (fstat(opened, &st) == 0 && S_ISREG(st.st_mode)) {
    // Of the flags F_SETFL changes, only O_NONBLOCK was given: 0 clears it.
    if (fcntl(opened, F_SETFL, 0) == -1) {
      int error = errno;
      (void)close(opened);  // opened for reading only: nothing to lose
      return error;
    }
  }
  *fd = opened;
  return 0;
}

int PosixPlatform::create_file_at(int dir_fd, const char* name, unsigned mode,
                                  int* fd) {
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int opened = retry_interrupted(
      [&] { return openat(dir_fd, name, flags, static_cast<mode_t>(mode)); });
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int PosixPlatform::rename_at_no_replace(int dir_fd, const char* from,
                                        const char* to) {
  return renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int PosixPlatform::link_at(int dir_fd, const char* from, const char* to) {
  return linkat(dir_fd, from, dir_fd, to, 0) == 0 ? 0 : errno;
}

int PosixPlatform::create_unnamed_at(int dir_fd, unsigned mode, int* fd) {
  int flags = O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC;
  int opened = retry_interrupted(
      [&] { return openat(dir_fd, ".", flags, static_cast<mode_t>(mode)); });
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int PosixPlatform::link_open_file(int fd, int dir_fd, const char* name) {
  if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
  // A process without the capability to link by descriptor is told
  // ENOENT; the descriptor's entry in /proc serves it instead.
  if (errno != ENOENT && errno != EPERM) return errno;
  char own[32];
  snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, own, dir_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                     : errno;
}

int PosixPlatform::rename_at(int dir_fd, const char* from, const char* to) {
  return renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

int PosixPlatform::unlink_at(int dir_fd, const char* name) {
  return unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
}

int PosixPlatform::lock_open_file(int fd, bool exclusive) {
  struct flock lock = {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file, and
                             // whatever it grows to
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  // The system says a conflict with either of these.
  return errno == EACCES ? EAGAIN : errno;
}

long PosixPlatform::descriptor_limit() {
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return -1;
  }
  return static_cast<long>(limit.rlim_cur);
}

int PosixPlatform::duplicate_fd(int fd, int* copy) {
  int made = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (made < 0) return errno;
  *copy = made;
  return 0;
}

int PosixPlatform::lease_for_reading(int fd) {
  // SIGURG, ignored unless a handler is set, in place of SIGIO, which
  // would end the process: the break is seen by asking, not by a signal.
  if (fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
}

int PosixPlatform::lease_held(int fd, bool* held) {
  // While a break is pending, and after the system ended the lease, the
  // answer is no longer F_RDLCK.
  int type = fcntl(fd, F_GETLEASE);
  if (type < 0) return errno;
  *held = type == F_RDLCK;
  return 0;
}

int PosixPlatform::sync_fd(int fd) {
  return retry_interrupted([&] { return fsync(fd); }) == 0 ? 0 : errno;
}

}  // namespace tessarin
