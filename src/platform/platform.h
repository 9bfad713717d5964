// The operating system as this program sees it: every call to the system
// goes through one Platform object, so that tests can put a fake behind the
// same interface and make any single call fail.
//
// Calls that can fail return 0 or a positive error number (errno values);
// calls that transfer bytes return the count, or -1 with the error number in
// *error. Nothing here prints, retries or ends the process except
// exit_process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin {

// fifo: a FIFO or a pipe; symlink: a symbolic link, seen only where a
// final link is not followed; other: devices, sockets and the like.
enum class NodeKind { regular, directory, fifo, symlink, other };

// A node as every stat call sees it: kind, size, permission bits (07777),
// identity, and the data's modification and the node's change times in
// nanoseconds since the epoch.
struct NodeStatus {
  NodeKind kind = NodeKind::other;
  std::int64_t size = 0;
  unsigned mode = 0;
  // Together they tell one file from another, whatever names lead to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

// How a standard handle behaves: a character device counts as a console;
// disk files, pipes and anything else are written and read alike.
enum class HandleKind { console, file_or_pipe };

enum class OpenMode {
  create_new_write_only,  // exclusive creation, permission bits 0664
  read_write,             // existing file; created when it has vanished
  read_only,              // existing file; created when it has vanished
  read_only_existing,     // existing file only; never created
};

enum class Access { read, write };

// One piece of memory of a vectored transfer.
struct ReadPiece {
  void* dest;
  std::size_t count;
};
struct WritePiece {
  const void* src;
  std::size_t count;
};

// The most pieces one vectored transfer takes.
inline constexpr int kMaxTransferPieces = 16;

inline constexpr int kStdIn = 0;
inline constexpr int kStdOut = 1;
inline constexpr int kStdErr = 2;

class Platform {
 public:
  virtual ~Platform() = default;

  // Process set-up: opens /dev/null on any of descriptors 0, 1, 2 that is
  // closed, and makes a write to a pipe without a reader, or past the
  // file-size limit, fail instead of killing the process.
  virtual void prepare_process() = 0;

  // The program's arguments, argv[0] first, exactly as handed over.
  virtual int argument_count() = 0;
  virtual std::string_view argument(int index) = 0;

  // File system, by name. The companions stat by name only paths as the
  // user named them, never inside a tree being walked (stat_at serves).
  virtual int stat_path(const char* path, NodeStatus* status) = 0;
  // As stat_path, but a symbolic link as the last part of the path is
  // described itself, not followed.
  virtual int link_status(const char* path, NodeStatus* status) = 0;
  virtual int access_path(const char* path, Access access) = 0;
  virtual int open_path(const char* path, OpenMode mode, int* fd) = 0;
  virtual int stat_fd(int fd, NodeStatus* status) = 0;
  virtual int close_fd(int fd) = 0;

  // Positioned transfers on a data file. read_at reads all count bytes,
  // or fewer only where the file ends before them: the file layer takes a
  // short read for the end of the file, never for a failure. write_at may
  // write fewer bytes than asked, which is no error by itself.
  virtual std::int64_t read_at(int fd, void* dest, std::size_t count,
                               std::int64_t offset, int* error) = 0;
  virtual std::int64_t write_at(int fd, const void* src, std::size_t count,
                                std::int64_t offset, int* error) = 0;
  // The same for up to kMaxTransferPieces pieces of memory and one run of
  // the file from offset on, in one call: read_vector_at fills the pieces
  // in order and, as read_at, comes back short only where the file ends;
  // write_vector_at writes them in order and may come back short anywhere.
  virtual std::int64_t read_vector_at(int fd, const ReadPiece* pieces,
                                      int count, std::int64_t offset,
                                      int* error) = 0;
  virtual std::int64_t write_vector_at(int fd, const WritePiece* pieces,
                                       int count, std::int64_t offset,
                                       int* error) = 0;

  // Standard handles and the terminal. read_fd returns 0 at end of input.
  virtual HandleKind handle_kind(int fd) = 0;
  virtual std::int64_t read_fd(int fd, void* dest, std::size_t count,
                               int* error) = 0;
  virtual std::int64_t write_fd(int fd, const void* src, std::size_t count,
                                int* error) = 0;
  // Writes straight to the controlling terminal; false when there is none
  // or it cannot take the bytes.
  virtual bool write_terminal(std::string_view text) = 0;

  // The C library's English description of an error number.
  virtual std::string error_text(int error) = 0;
  virtual const char* environment(const char* name) = 0;

  // Working memory for block buffers; nullptr when none can be had.
  virtual void* allocate(std::size_t size) = 0;
  virtual void release(void* block) = 0;
  // Asks that the pages of a large block of memory be backed by huge pages
  // where the system can (madvise MADV_HUGEPAGE), so that filling it takes
  // fewer page faults; a hint, which may be ignored.
  virtual void advise_huge_pages(void* block, std::size_t size) = 0;

  [[noreturn]] virtual void exit_process(int status) = 0;

  // Bulk conversion (Tessarin-batch): walking trees, publishing finished
  // files under their names, stable storage, signals and the clock. These
  // may be called from several threads at once on the POSIX platform.

  struct DirectoryEntry {
    std::string name;
    NodeKind kind = NodeKind::other;
  };
  // Trees walked and written by descriptor: dir_fd is a directory's
  // descriptor, or kCurrentDirectory, and name one entry in it (a path is
  // taken only by open_directory_at, for the parts a user named). Nothing
  // here resolves a name again after it was opened, and no open blocks.
  static constexpr int kCurrentDirectory = -100;  // AT_FDCWD
  // openat(O_DIRECTORY|O_CLOEXEC), with O_NOFOLLOW unless follow: a
  // symbolic link as the last part fails (ELOOP or ENOTDIR).
  virtual int open_directory_at(int dir_fd, const char* name, bool follow,
                                int* fd) = 0;
  // The names in the directory open on dir_fd, without "." and "..", in no
  // set order; dir_fd stays open and is not moved.
  virtual int list_directory_at(int dir_fd,
                                std::vector<DirectoryEntry>* entries) = 0;
  // fstatat, without following a final symbolic link unless follow.
  virtual int stat_at(int dir_fd, const char* name, bool follow,
                      NodeStatus* status) = 0;
  // fstat of an open descriptor.
  virtual int stat_open(int fd, NodeStatus* status) = 0;
  // mkdirat with permission bits mode (less the umask); EEXIST when a node
  // of that name is there, a symbolic link included.
  virtual int make_directory_at(int dir_fd, const char* name,
                                unsigned mode) = 0;
  // Opens a file for reading: non-blocking (a FIFO or a device opens at
  // once), without becoming a controlling terminal, O_NOFOLLOW unless
  // follow; a regular file then reads blocking as usual.
  virtual int open_file_at(int dir_fd, const char* name, bool follow,
                           int* fd) = 0;
  // Exclusive creation for writing (O_CREAT|O_EXCL|O_NOFOLLOW), with
  // permission bits mode less the umask; EEXIST on any node there.
  virtual int create_file_at(int dir_fd, const char* name, unsigned mode,
                             int* fd) = 0;
  // renameat2(RENAME_NOREPLACE) inside one directory; EINVAL, ENOSYS or
  // ENOTSUP where the system cannot, and link_at and unlink_at serve.
  virtual int rename_at_no_replace(int dir_fd, const char* from,
                                   const char* to) = 0;
  virtual int link_at(int dir_fd, const char* from, const char* to) = 0;
  // A file without a name in the directory open on dir_fd (O_TMPFILE),
  // open for reading and writing, with permission bits mode less the
  // umask: it vanishes with its last descriptor unless link_open_file
  // gives it one. EOPNOTSUPP, EISDIR or EINVAL where the file system or
  // the system cannot make one.
  virtual int create_unnamed_at(int dir_fd, unsigned mode, int* fd) = 0;
  // Gives the file open on fd, one create_unnamed_at made, the name name
  // in the directory open on dir_fd (linkat by descriptor); it never
  // replaces: EEXIST when the name is taken.
  virtual int link_open_file(int fd, int dir_fd, const char* name) = 0;
  // renameat inside one directory, replacing a file named to, at once.
  virtual int rename_at(int dir_fd, const char* from, const char* to) = 0;
  // unlinkat of a name that is no directory.
  virtual int unlink_at(int dir_fd, const char* name) = 0;

  // Flush a file, or the entries of a directory, to stable storage; fd
  // may be a directory's descriptor.
  virtual int sync_fd(int fd) = 0;
  // From now on SIGINT, SIGTERM and SIGHUP only note their arrival, for
  // caught_signal to tell (0 while none has come; the first one stays);
  // one that the process was started with ignored (nohup) stays ignored.
  // A second of them (not the first one again within half a second, which
  // is one request delivered twice) ends the process at once with 128 +
  // the first's number, after writing farewell (kept by the caller for the
  // whole run) to standard error. SIGXFSZ is ignored, so a write past the
  // file-size limit fails with EFBIG. Gives back 0, or the error number of the
  // first sigaction that failed.
  virtual int watch_signals(std::string_view farewell) = 0;
  virtual int caught_signal() = 0;
  // isatty: a terminal, not merely a character device.
  virtual bool is_terminal(int fd) = 0;
  // The width in columns of the terminal fd is (TIOCGWINSZ), asked anew at
  // each call since a window can be resized; 0 when fd is no terminal or
  // does not tell.
  virtual int terminal_columns(int fd) = 0;
  // The processors this process may run on.
  virtual int processor_count() = 0;
  // A clock that only moves forward, in nanoseconds.
  virtual std::int64_t monotonic_nanoseconds() = 0;
  // The time of day in nanoseconds since the epoch, the clock file times
  // are told by.
  virtual std::int64_t realtime_nanoseconds() = 0;
  // Copies up to count bytes from from_fd at from_offset to to_fd at
  // to_offset inside the system (copy_file_range), without passing them
  // through this process. Gives back the count copied, 0 at the end of the
  // source, or -1 with the error number; EXDEV, EINVAL, ENOSYS or
  // EOPNOTSUPP when the files or the system cannot do it.
  virtual std::int64_t copy_range(int from_fd, std::int64_t from_offset,
                                  int to_fd, std::int64_t to_offset,
                                  std::size_t count, int* error) = 0;
  // Waits until a read on fd (a FIFO or pipe opened without blocking,
  // as open_file_at opens one) can give bytes, or the end once a writer
  // has come and gone, for at most timeout_ms milliseconds (-1: no
  // limit); 0, ETIMEDOUT once the time has passed, EINTR when a signal
  // came first (not retried: the caller may have a signal to act on), or
  // the error number.
  virtual int wait_readable(int fd, int timeout_ms) = 0;
  // From now on reads on fd wait for bytes (O_NONBLOCK cleared): for a
  // FIFO that open_file_at opened, once wait_readable has seen its writer
  // come, so that each read then waits as a reader of a FIFO opened
  // blocking does. 0 or the error number.
  virtual int set_blocking(int fd) = 0;

  // A lock on the whole file open on fd, held by that open of the file
  // (fcntl F_OFD_SETLK): every descriptor of it, duplicates included, and
  // no other open, even in the same process. exclusive needs fd open for
  // writing and conflicts with every other lock; a shared one needs it
  // open for reading and conflicts only with an exclusive one. Never
  // waits: EAGAIN when a conflicting lock is held; another error number
  // (EINVAL, ENOLCK) where the file system cannot lock. Released when the
  // last descriptor of that open is closed, whatever ends the process.
  virtual int lock_open_file(int fd, bool exclusive) = 0;
  // A second descriptor of the same open (fcntl F_DUPFD_CLOEXEC): it keeps
  // the open and its lock once fd is closed.
  virtual int duplicate_fd(int fd, int* copy) = 0;

  // A read lease on the file open for reading on fd (fcntl F_SETLEASE
  // F_RDLCK), held by that open until it is closed: an open of the file
  // for writing, or its truncation, by anyone breaks it, and the system
  // holds the writer's open back until the lease is let go (with the open)
  // or a time the system sets has passed. The break's signal is one whose
  // default is to be ignored. 0, or the error number where none is
  // granted (EAGAIN: open for writing already; EACCES: neither the owner
  // nor allowed to lease; EINVAL: a file system without leases).
  virtual int lease_for_reading(int fd) = 0;
  // *held: the lease taken on fd is still whole, no writer has come.
  virtual int lease_held(int fd, bool* held) = 0;
  // The descriptors this process may have open at once (the soft limit of
  // RLIMIT_NOFILE); -1 when there is no limit.
  virtual long descriptor_limit() = 0;
};

// Ends the process through platform with status.
[[noreturn]] void end_process(Platform& platform, int status);

// Writes all of text to fd through platform, continuing after short
// counts. Returns 0 or the error number of the failed write.
int write_all(Platform& platform, int fd, std::string_view text);

// Writes all count bytes to fd from offset on through platform's write_at,
// continuing after short counts. Returns 0, or the error number of the
// write that failed (EIO for one that wrote nothing); *written is the
// count written before it, or count.
int write_all_at(Platform& platform, int fd, const void* bytes,
                 std::size_t count, std::int64_t offset, std::int64_t* written);

}  // namespace tessarin
