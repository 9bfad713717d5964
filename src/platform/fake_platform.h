// An in-memory platform for tests: a file system of named nodes, standard
// handles backed by strings, and faults that make any single call fail or
// come back short. exit_process throws FakePlatform::Exit, so a whole run
// can be driven inside a test and its ending observed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessarin {

class FakePlatform final : public Platform {
 public:
  enum class Call {
    stat_path,
    link_status,
    access_read,
    access_write,
    open_path,
    stat_fd,
    close_fd,
    read_at,
    write_at,
    read_vector_at,
    write_vector_at,
    read_fd,
    write_stdout,
    write_stderr,
    write_terminal,
    allocate,
    // Bulk conversion.
    identify_path,
    sync_fd,
    copy_range,
    // Trees by descriptor.
    open_directory_at,
    list_directory_at,
    stat_at,
    stat_open,
    make_directory_at,
    open_file_at,
    create_file_at,
    rename_at_no_replace,
    link_at,
    unlink_at,
    lock_open_file,
    duplicate_fd,
  };

  // A file, a directory or a symbolic link. A large file keeps only its
  // bytes from base on: below base, reads come from fill (zeros when unset)
  // and writes are counted but dropped.
  struct Node {
    NodeKind kind = NodeKind::regular;
    // Tells this node from every other; stat calls give it as the inode.
    std::uint64_t id = 0;
    // When set, the node is a symbolic link to this path: calls by name
    // other than link_status act on that path instead.
    std::string link_to;
    std::string data;  // the bytes at [base, base + data.size())
    std::int64_t base = 0;
    std::int64_t size = 0;  // for nodes with base > 0; else data.size()
    std::function<void(std::int64_t offset, unsigned char* dest,
                       std::size_t count)>
        fill;
    bool readable = true;
    bool writable = true;
    // A directory that can be listed (readable) but not searched: nothing
    // inside it can be examined, opened, made or removed (EACCES).
    bool searchable = true;
    unsigned mode = 0644;  // permission bits; add_directory gives 0755
    // Times as stat_at gives them; writes through a descriptor move both.
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t length() const;
  };

  struct Exit {
    int status;
  };

  // The program's own executable is there, so reports carry location lines.
  FakePlatform();
  ~FakePlatform() override;

  struct Fault {
    Call call;
    int skip = 0;   // calls of this kind that still succeed first
    int error = 0;  // the error number, when the call fails
    // When >= 0: the call moves this many bytes. Not for read_at, which
    // comes back short only at the end of the file.
    std::int64_t count = -1;
  };

  // Files.
  std::map<std::string, Node> nodes;
  void add_file(const std::string& path, std::string bytes);
  void add_directory(const std::string& path);
  void add_link(const std::string& path, const std::string& target);
  // Puts node under path in place of what was there. A file replaced while
  // a descriptor is open on it lives on, nameless, for that descriptor.
  void replace_node(const std::string& path, Node node);
  // Called before each platform call, with its kind and the path or
  // descriptor it is about; tests may change the file system there.
  std::function<void(Call)> before_call;

  // Standard handles.
  std::string stdin_bytes;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::string terminal_bytes;
  bool has_terminal = true;
  HandleKind kinds[3] = {HandleKind::file_or_pipe, HandleKind::file_or_pipe,
                         HandleKind::file_or_pipe};
  // The most one read_fd hands back, from standard input or a FIFO node.
  std::size_t stdin_chunk = 4096;

  // The command line, argv[0] first, and the environment.
  std::vector<std::string> arguments = {"/usr/bin/Tessarin"};
  std::map<std::string, std::string> environment_values;

  // Faults, consumed as they strike.
  std::vector<Fault> faults;
  // read_at comes back short only at the end of the file, as the platform
  // promises, unless a test of a reader that does not rely on that asks
  // for short reads anywhere.
  bool short_reads_anywhere = false;
  void fail(Call call, int error, int skip = 0);
  void shorten(Call call, std::int64_t count, int skip = 0);
  int calls(Call call) const;

  // The platform interface.
  void prepare_process() override {}
  int argument_count() override;
  std::string_view argument(int index) override;
  int stat_path(const char* path, NodeStatus* status) override;
  int link_status(const char* path, NodeStatus* status) override;
  int access_path(const char* path, Access access) override;
  int open_path(const char* path, OpenMode mode, int* fd) override;
  int stat_fd(int fd, NodeStatus* status) override;
  int close_fd(int fd) override;
  std::int64_t read_at(int fd, void* dest, std::size_t count,
                       std::int64_t offset, int* error) override;
  std::int64_t write_at(int fd, const void* src, std::size_t count,
                        std::int64_t offset, int* error) override;
  // Each piece of a vectored transfer counts as one read_at or write_at for
  // the faults and in writes, so a fault strikes the same block whether the
  // blocks move one call each or several in one. A read fault on any piece
  // fails the whole call. A write fault due on a piece after the first
  // ends the call short before that piece, as a real partial write does,
  // and stays armed for the write that follows. Faults armed for the
  // vectored calls themselves act on the call as a whole.
  std::int64_t read_vector_at(int fd, const ReadPiece* pieces, int count,
                              std::int64_t offset, int* error) override;
  std::int64_t write_vector_at(int fd, const WritePiece* pieces, int count,
                               std::int64_t offset, int* error) override;
  HandleKind handle_kind(int fd) override;
  std::int64_t read_fd(int fd, void* dest, std::size_t count,
                       int* error) override;
  std::int64_t write_fd(int fd, const void* src, std::size_t count,
                        int* error) override;
  bool write_terminal(std::string_view text) override;
  std::string error_text(int error) override;
  const char* environment(const char* name) override;
  void* allocate(std::size_t size) override;
  void release(void* block) override;
  [[noreturn]] void exit_process(int status) override;

  // Descriptors open on data files, by number, with the name each was
  // opened by.
  std::map<int, std::string> open_files;
  // Every open_path and write_at call, in order, failed ones included.
  std::vector<OpenMode> open_modes;
  struct Transfer {
    int fd;
    std::int64_t offset;
    std::size_t count;
  };
  std::vector<Transfer> writes;

  // Bulk conversion.
  int identify_path(const char* path, bool follow,
                    NodeIdentity* identity) override;
  int sync_fd(int fd) override;
  int watch_signals(std::string_view farewell) override {
    watching_signals = true;
    signal_farewell = farewell;
    return watch_signals_error;
  }
  int caught_signal() override { return watching_signals ? signal_number : 0; }
  bool is_terminal(int fd) override { return terminals[fd]; }
  int terminal_columns(int fd) override {
    ++columns_asked;
    return terminals[fd] ? columns : 0;
  }
  int processor_count() override { return processors; }
  std::int64_t monotonic_nanoseconds() override;
  // Between files of plain data (base 0); a fault with a count copies that
  // many bytes at most.
  std::int64_t copy_range(int from_fd, std::int64_t from_offset, int to_fd,
                          std::int64_t to_offset, std::size_t count,
                          int* error) override;
  // Nothing to wait for: the fake's streams hold all their bytes at once.
  int wait_readable(int) override { return 0; }

  // Trees by descriptor. A directory descriptor stands for the path it was
  // opened by; a name in it is that path joined with the name.
  int open_directory_at(int dir_fd, const char* name, bool follow,
                        int* fd) override;
  int list_directory_at(int dir_fd,
                        std::vector<DirectoryEntry>* entries) override;
  int stat_at(int dir_fd, const char* name, bool follow,
              FileStat* status) override;
  int stat_open(int fd, FileStat* status) override;
  int make_directory_at(int dir_fd, const char* name, unsigned mode) override;
  int open_file_at(int dir_fd, const char* name, bool follow, int* fd) override;
  int create_file_at(int dir_fd, const char* name, unsigned mode,
                     int* fd) override;
  int rename_at_no_replace(int dir_fd, const char* from,
                           const char* to) override;
  int link_at(int dir_fd, const char* from, const char* to) override;
  int unlink_at(int dir_fd, const char* name) override;
  unsigned umask_bits = 022;  // taken from the modes of new nodes

  // Locks, held by an open of a file: each open_path, open_file_at and
  // create_file_at is an open of its own, shared by its duplicates.
  int lock_open_file(int fd, bool exclusive) override;
  int duplicate_fd(int fd, int* copy) override;
  bool locks_work = true;  // false: EINVAL, as on a file system without
  // Whether any open holds a lock on the file at path, and how many
  // descriptors are open on it.
  bool locked(const std::string& path) const;
  int open_count(const std::string& path) const;

  bool copy_range_works = true;  // false: EXDEV, as across file systems
  // Faults by place, as storage shows them, whatever the calls: a read
  // that reaches unreadable_from in a file fails with EIO, and a copy from
  // there moves the bytes before it first; a write or copy that reaches
  // full_from in the file written stops there, and fails with ENOSPC
  // from there on. -1: none.
  std::int64_t unreadable_from = -1;
  std::int64_t full_from = -1;
  bool rename_no_replace_works = true;  // false: EINVAL, as on old kernels
  bool watching_signals = false;
  int signal_number = 0;        // the signal that has "arrived"; tests set it
  int watch_signals_error = 0;  // what watch_signals gives back
  std::string signal_farewell;  // what watch_signals was handed
  bool terminals[3] = {false, false, false};
  int columns = 80;  // of a terminal among them; tests may change it
  int columns_asked = 0;
  int processors = 4;
  std::int64_t clock_ns = 0;
  std::int64_t clock_step_ns = 1000000;  // each reading advances the clock
  std::vector<std::string> synced;       // paths of synced files and folders

 private:
  // Counts the call, runs before_call, and returns the fault that strikes
  // it, if any.
  const Fault* strike(Call call);
  // True when the next call of this kind would be struck by a fault.
  bool strikes_next(Call call) const;
  // The transfers on a node, without faults.
  std::int64_t read_node(Node& node, void* dest, std::size_t count,
                         std::int64_t offset);
  void write_node(Node& node, const void* src, std::int64_t size,
                  std::int64_t offset);
  // The node a name leads to, through one symbolic link unless link_status
  // asks for the name itself; nullptr when there is none.
  Node* node_named(const std::string& path, bool follow = true);
  // The node a descriptor is open on, named or not; nullptr when fd is
  // not open.
  Node* node_of(int fd);
  void describe(const Node& node, NodeStatus* status) const;
  void describe(const Node& node, FileStat* status) const;
  // The path a name in the directory open on dir_fd stands for, after
  // checking that directory may be searched: 0, EBADF or EACCES.
  int path_at(int dir_fd, const char* name, std::string* path);
  int open_node(const std::string& path, const Node& node, int* fd);
  Fault struck_;
  std::map<int, std::uint64_t> open_ids_;
  // The open each descriptor belongs to, and the locks each open holds,
  // by node: true for an exclusive one.
  std::map<int, std::uint64_t> opens_;
  std::uint64_t next_open_ = 1;
  std::map<std::uint64_t, std::map<std::uint64_t, bool>> locks_;
  std::map<std::uint64_t, Node> nameless_;
  std::uint64_t next_id_ = 1;
  std::map<Call, int> counts_;
  std::vector<void*> allocated_;
  std::size_t stdin_next_ = 0;
  std::map<int, std::size_t> stream_next_;  // read_fd position per FIFO fd
  int next_fd_ = 3;
};

}  // namespace tessarin
