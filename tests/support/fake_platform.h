// An in-memory platform for tests: the file model of fake_files.h, standard
// handles backed by strings, and the fault injection of fake_faults.h,
// which can make any single call fail or come back short. Each call asks
// the faults first, then acts on the files. exit_process throws
// FakePlatform::Exit, so a whole run can be driven inside a test and its
// ending observed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fake_faults.h"
#include "support/fake_files.h"

namespace tessarin {

class FakePlatform final : public Platform,
                           public FakeFiles,
                           public FakeFaults {
 public:
  struct Exit {
    int status;
  };

  // The program's own executable is there, so reports carry location lines.
  FakePlatform();
  ~FakePlatform() override;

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

  // Every open_path and write_at call, in order, failed ones included.
  std::vector<OpenMode> open_modes;
  struct Transfer {
    int fd;
    std::int64_t offset;
    std::size_t count;
  };
  std::vector<Transfer> writes;

  // Bulk conversion.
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
  // clock_ns, as file times are set from it, without moving it.
  std::int64_t realtime_nanoseconds() override { return clock_ns; }
  // Between files of plain data (base 0); a fault with a count copies that
  // many bytes at most.
  std::int64_t copy_range(int from_fd, std::int64_t from_offset, int to_fd,
                          std::int64_t to_offset, std::size_t count,
                          int* error) override;
  // Nothing to wait for: the fake's streams hold all their bytes at once.
  int wait_readable(int, int) override { return 0; }
  // Reads of a FIFO node never wait here: the mode is only counted.
  int set_blocking(int fd) override {
    blocking_set.push_back(fd);
    return 0;
  }
  std::vector<int> blocking_set;
  // Memory is the process's own: nothing to advise.
  void advise_huge_pages(void*, std::size_t) override {}

  // Trees by descriptor.
  int open_directory_at(int dir_fd, const char* name, bool follow,
                        int* fd) override;
  int list_directory_at(int dir_fd,
                        std::vector<DirectoryEntry>* entries) override;
  int stat_at(int dir_fd, const char* name, bool follow,
              NodeStatus* status) override;
  int stat_open(int fd, NodeStatus* status) override;
  int make_directory_at(int dir_fd, const char* name, unsigned mode) override;
  int open_file_at(int dir_fd, const char* name, bool follow, int* fd) override;
  int create_file_at(int dir_fd, const char* name, unsigned mode,
                     int* fd) override;
  int rename_at_no_replace(int dir_fd, const char* from,
                           const char* to) override;
  int rename_at(int dir_fd, const char* from, const char* to) override;
  int link_at(int dir_fd, const char* from, const char* to) override;
  // EOPNOTSUPP unless unnamed_files_work.
  int create_unnamed_at(int dir_fd, unsigned mode, int* fd) override;
  int link_open_file(int fd, int dir_fd, const char* name) override;
  int unlink_at(int dir_fd, const char* name) override;

  // Locks, held by an open of a file: each open_path, open_file_at and
  // create_file_at is an open of its own, shared by its duplicates.
  int lock_open_file(int fd, bool exclusive) override;
  int duplicate_fd(int fd, int* copy) override;
  // What descriptor_limit gives back; -1: no limit.
  long descriptors = -1;
  long descriptor_limit() override { return descriptors; }

  // Read leases, by descriptor: granted unless leases_work is false, and
  // broken by open_for_writing of the file they are on.
  int lease_for_reading(int fd) override;
  int lease_held(int fd, bool* held) override;
  // A writer's open of the file at path, as another process would make
  // it: every lease on that file is broken.
  void open_for_writing(const std::string& path);
  bool leases_work = true;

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
  // Each lease's file and whether it is whole, by descriptor.
  std::map<int, std::pair<std::uint64_t, bool>> leases_;
  // A call by name to the node it leads to, or ENOENT.
  int stat_named(Call call, const char* path, bool follow, NodeStatus* status);
  // Both renames: the node at from moved to to, replacing a node there
  // only when replace says so (else EEXIST).
  int move_node(int dir_fd, const char* from, const char* to, bool replace);
  std::vector<void*> allocated_;
  std::size_t stdin_next_ = 0;
};

}  // namespace tessarin
