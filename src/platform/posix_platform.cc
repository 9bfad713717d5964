#include "platform/posix_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix_calls.h"

namespace tessarin {

using posix::describe;
using posix::nanoseconds;
using posix::retry_interrupted;
using posix::stat_with;

namespace {

// The monotonic clock, async-signal-safe. clock_gettime fails only for a
// clock the system lacks or a place it cannot write, and this clock is
// always there.
std::int64_t monotonic_clock_ns() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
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
