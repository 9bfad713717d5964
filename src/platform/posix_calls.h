// What the POSIX platform's files share: a call made again while a signal
// interrupts it, and a node described as every stat call gives it. For
// posix_platform.cc and posix_tree.cc only.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace tessarin::posix {

// Makes a system call again for as long as a signal interrupts it (it
// fails with EINTR): every blocking call here, since the signal handlers
// are installed without SA_RESTART. Gives back the call's last result,
// with errno as that call left it.
template <class Call>
auto retry_interrupted(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

inline NodeKind node_kind(mode_t mode) {
  if (S_ISREG(mode)) return NodeKind::regular;
  if (S_ISDIR(mode)) return NodeKind::directory;
  if (S_ISFIFO(mode)) return NodeKind::fifo;
  if (S_ISLNK(mode)) return NodeKind::symlink;
  return NodeKind::other;
}

inline std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

// A node as every stat call gives it.
inline void describe(const struct stat& st, NodeStatus* status) {
  status->kind = node_kind(st.st_mode);
  status->size = st.st_size;
  status->mode = st.st_mode & 07777;
  status->device = static_cast<std::uint64_t>(st.st_dev);
  status->inode = static_cast<std::uint64_t>(st.st_ino);
  status->modified_ns = nanoseconds(st.st_mtim);
  status->changed_ns = nanoseconds(st.st_ctim);
}

// One way to stat: call is stat, lstat, fstat or fstatat into the buffer
// it is handed, and what it found is described.
// Gives back 0, or the error number with *status untouched.
template <class Call>
int stat_with(Call call, NodeStatus* status) {
  struct stat st;
  if (call(&st) != 0) return errno;
  describe(st, status);
  return 0;
}

}  // namespace tessarin::posix
