#include "platform/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessarin {

namespace {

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

NodeKind node_kind(mode_t mode) {
  if (S_ISREG(mode)) return NodeKind::regular;
  if (S_ISDIR(mode)) return NodeKind::directory;
  if (S_ISFIFO(mode)) return NodeKind::fifo;
  if (S_ISLNK(mode)) return NodeKind::symlink;
  return NodeKind::other;
}

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

// The monotonic clock, async-signal-safe. clock_gettime fails only for a
// clock the system lacks or a place it cannot write, and this clock is
// always there.
std::int64_t monotonic_clock_ns() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

// A node as every stat call gives it.
void describe(const struct stat& st, NodeStatus* status) {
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

}  // namespace

void PosixPlatform::prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() hands out the lowest free descriptor, which is this one.
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // Read from or written to never: a failing close loses nothing.
      if (opened != fd && opened >= 0) (void)close(opened);
    }
  }
  // A write to a pipe whose reader has gone fails with EPIPE, and a write
  // past the file-size limit with EFBIG; either is then reported like any
  // failed write, with everything written before it kept. signal fails only
  // for a signal that cannot be caught or ignored, which these two are not.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

int PosixPlatform::argument_count() { return argc_; }

std::string_view PosixPlatform::argument(int index) {
  return index < argc_ && argv_[index] != nullptr ? argv_[index] : "";
}

int PosixPlatform::stat_path(const char* path, NodeStatus* status) {
  return stat_with([&](struct stat* st) { return stat(path, st); }, status);
}

int PosixPlatform::link_status(const char* path, NodeStatus* status) {
  return stat_with([&](struct stat* st) { return lstat(path, st); }, status);
}

int PosixPlatform::access_path(const char* path, Access access) {
  return ::access(path, access == Access::read ? R_OK : W_OK) == 0 ? 0 : errno;
}

int PosixPlatform::open_path(const char* path, OpenMode mode, int* fd) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::create_new_write_only:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::read_write:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::read_only:
      flags |= O_RDONLY | O_CREAT;
      break;
    case OpenMode::read_only_existing:
      flags |= O_RDONLY;
      break;
  }
  int opened = retry_interrupted([&] { return open(path, flags, 0664); });
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

int PosixPlatform::stat_fd(int fd, NodeStatus* status) {
  return stat_with([&](struct stat* st) { return fstat(fd, st); }, status);
}

int PosixPlatform::close_fd(int fd) { return close(fd) == 0 ? 0 : errno; }

std::int64_t PosixPlatform::read_at(int fd, void* dest, std::size_t count,
                                    std::int64_t offset, int* error) {
  // A positioned read may come back short without reaching the end of the
  // file (a signal, a network file system); keep reading until it gives
  // nothing more.
  auto* bytes = static_cast<char*>(dest);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = retry_interrupted([&] {
      return pread(fd, bytes + done, count - done,
                   offset + static_cast<std::int64_t>(done));
    });
    if (got < 0) {
      *error = errno;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t PosixPlatform::write_at(int fd, const void* src, std::size_t count,
                                     std::int64_t offset, int* error) {
  ssize_t put =
      retry_interrupted([&] { return pwrite(fd, src, count, offset); });
  if (put < 0) {
    *error = errno;
    return -1;
  }
  return put;
}

std::int64_t PosixPlatform::read_vector_at(int fd, const ReadPiece* pieces,
                                           int count, std::int64_t offset,
                                           int* error) {
  iovec vector[kMaxTransferPieces];
  for (int i = 0; i < count; ++i) {
    vector[i] = iovec{pieces[i].dest, pieces[i].count};
  }
  // As read_at: keep reading past a short count until the pieces are full
  // or the file gives nothing more.
  int first = 0;
  std::int64_t done = 0;
  while (first < count) {
    ssize_t got = retry_interrupted([&] {
      return preadv(fd, vector + first, count - first, offset + done);
    });
    if (got < 0) {
      *error = errno;
      return -1;
    }
    if (got == 0) break;
    done += got;
    auto left = static_cast<std::size_t>(got);
    while (first < count && left >= vector[first].iov_len) {
      left -= vector[first].iov_len;
      ++first;
    }
    if (first < count) {
      auto* base = static_cast<char*>(vector[first].iov_base);
      vector[first].iov_base = base + left;
      vector[first].iov_len -= left;
    }
  }
  return done;
}

std::int64_t PosixPlatform::write_vector_at(int fd, const WritePiece* pieces,
                                            int count, std::int64_t offset,
                                            int* error) {
  iovec vector[kMaxTransferPieces];
  for (int i = 0; i < count; ++i) {
    vector[i] = iovec{const_cast<void*>(pieces[i].src), pieces[i].count};
  }
  ssize_t put =
      retry_interrupted([&] { return pwritev(fd, vector, count, offset); });
  if (put < 0) {
    *error = errno;
    return -1;
  }
  return put;
}

HandleKind PosixPlatform::handle_kind(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return HandleKind::console;
  return HandleKind::file_or_pipe;
}

std::int64_t PosixPlatform::read_fd(int fd, void* dest, std::size_t count,
                                    int* error) {
  ssize_t got = retry_interrupted([&] { return read(fd, dest, count); });
  if (got < 0) *error = errno;
  return got;
}

std::int64_t PosixPlatform::write_fd(int fd, const void* src, std::size_t count,
                                     int* error) {
  ssize_t put = retry_interrupted([&] { return write(fd, src, count); });
  if (put < 0) *error = errno;
  return put;
}

bool PosixPlatform::write_terminal(std::string_view text) {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    ssize_t put =
        retry_interrupted([&] { return write(fd, text.data(), text.size()); });
    if (put <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  // A terminal holds back nothing that write took: a failing close loses
  // nothing.
  (void)close(fd);
  return ok;
}

std::string PosixPlatform::error_text(int error) { return strerror(error); }

const char* PosixPlatform::environment(const char* name) {
  return getenv(name);
}

void* PosixPlatform::allocate(std::size_t size) { return malloc(size); }

void PosixPlatform::release(void* block) { free(block); }

void PosixPlatform::advise_huge_pages(void* block, std::size_t size) {
  // From the first whole page on: madvise takes page-aligned ranges.
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (start + page - 1) / page * page;
  if (first >= start + size) return;
  // A hint: where the system cannot, the block works as it is.
  (void)madvise(reinterpret_cast<void*>(first), start + size - first,
                MADV_HUGEPAGE);
}

void PosixPlatform::exit_process(int status) { _exit(status); }

}  // namespace tessarin

// Bulk conversion.

namespace tessarin {

namespace {

// The first of SIGINT, SIGTERM or SIGHUP to arrive. Written by the
// handler and read by every thread: a lock-free atomic, which a signal
// handler may use.
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// When it came, on the monotonic clock: the same signal again within half
// a second is the same request delivered twice (timeout(1) signals the
// command and then its process group), not a second one.
std::atomic<std::int64_t> first_signal_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
constexpr std::int64_t kRepeatNs = 500000000;
std::string_view signal_farewell;

extern "C" void note_signal(int number) {
  int first = 0;
  if (first_signal.compare_exchange_strong(first, number)) {
    first_signal_ns.store(monotonic_clock_ns());
    return;
  }
  if (number == first &&
      monotonic_clock_ns() - first_signal_ns.load() < kRepeatNs) {
    return;
  }
  // A second signal: the user will not wait for the calls in flight.
  // Only async-signal-safe calls from here; a farewell that cannot be
  // written changes nothing, the process ends either way.
  if (!signal_farewell.empty()) {
    ssize_t ignored =
        write(STDERR_FILENO, signal_farewell.data(), signal_farewell.size());
    (void)ignored;
  }
  _exit(128 + first);
}

}  // namespace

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

int PosixPlatform::watch_signals(std::string_view farewell) {
  signal_farewell = farewell;
  struct sigaction action = {};
  action.sa_handler = note_signal;
  // The handler runs with the other two blocked, so that the first signal
  // is stored before a second one is looked at.
  // sigemptyset and sigaddset fail only for a signal that does not exist.
  (void)sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP})
    (void)sigaddset(&action.sa_mask, number);
  // No SA_RESTART: a blocking call comes back with EINTR, and the callers
  // that retry on EINTR look at caught_signal between pieces anyway.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) != 0) return errno;
    if (before.sa_handler == SIG_IGN) continue;
    if (sigaction(number, &action, nullptr) != 0) return errno;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  (void)sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) return errno;
  return 0;
}

int PosixPlatform::caught_signal() { return first_signal.load(); }

bool PosixPlatform::is_terminal(int fd) { return isatty(fd) == 1; }

int PosixPlatform::terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int PosixPlatform::processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::int64_t PosixPlatform::monotonic_nanoseconds() {
  return monotonic_clock_ns();
}

std::int64_t PosixPlatform::realtime_nanoseconds() {
  struct timespec now;
  (void)clock_gettime(CLOCK_REALTIME, &now);  // as monotonic_clock_ns
  return nanoseconds(now);
}

std::int64_t PosixPlatform::copy_range(int from_fd, std::int64_t from_offset,
                                       int to_fd, std::int64_t to_offset,
                                       std::size_t count, int* error) {
  off_t from = from_offset;
  off_t to = to_offset;
  ssize_t copied = retry_interrupted(
      [&] { return copy_file_range(from_fd, &from, to_fd, &to, count, 0); });
  if (copied < 0) *error = errno;
  return copied;
}

int PosixPlatform::wait_readable(int fd, int timeout_ms) {
  pollfd wanted{fd, POLLIN, 0};
  int ready = poll(&wanted, 1, timeout_ms);
  if (ready < 0) return errno;
  return ready == 0 ? ETIMEDOUT : 0;
}

int PosixPlatform::set_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
    return errno;
  return 0;
}

}  // namespace tessarin
