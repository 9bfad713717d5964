// The platform realised over POSIX for the real program.
#pragma once

#include "platform/platform.h"

namespace tessarin {

// Carries out the platform's operations as system calls. A method with an int status gives 0 or
// the error number and hands its result through an out pointer; transfers give a byte count, or -1
// with the number in *error. The object holds only the program's arguments, while the signal that
// watch_signals has noted belongs to the whole process, so caught_signal answers alike on every
// instance.
class PosixPlatform final : public Platform {
 public:
  PosixPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {}

  void prepare_process() override;
  int argument_count() override;
  std::string_view argument(int index) override;
  int stat_path(const char* path, NodeStatus* status) override;
  int link_status(const char* path, NodeStatus* status) override;
  int access_path(const char* path, Access access) override;
  int open_path(const char* path, OpenMode mode, int* fd) override;
  int stat_fd(int fd, NodeStatus* status) override;
  int close_fd(int fd) override;
  // Loops until count bytes are in, so a smaller result means the file ended there; write_at makes
  // a single write, and its caller has to go on after a short one.
  std::int64_t read_at(int fd, void* dest, std::size_t count,
                       std::int64_t offset, int* error) override;
  std::int64_t write_at(int fd, const void* src, std::size_t count,
                        std::int64_t offset, int* error) override;
  // count must not exceed kMaxTransferPieces, the size of the local vector. A short read resumes
  // inside a piece: 120 bytes into pieces of 100 and 50 leave 30 to read, at offset + 120.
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
  void advise_huge_pages(void* block, std::size_t size) override;
  [[noreturn]] void exit_process(int status) override;

  // Bulk conversion.
  int open_directory_at(int dir_fd, const char* name, bool follow,
                        int* fd) override;
  int list_directory_at(int dir_fd,
                        std::vector<DirectoryEntry>* entries) override;
  int stat_at(int dir_fd, const char* name, bool follow,
              NodeStatus* status) override;
  int stat_open(int fd, NodeStatus* status) override;
  int make_directory_at(int dir_fd, const char* name, unsigned mode) override;
  // O_NONBLOCK keeps the open of a fifo from waiting for a writer; a regular file is then switched
  // back, anything else stays non-blocking until set_blocking.
  int open_file_at(int dir_fd, const char* name, bool follow, int* fd) override;
  int create_file_at(int dir_fd, const char* name, unsigned mode,
                     int* fd) override;
  int rename_at_no_replace(int dir_fd, const char* from,
                           const char* to) override;
  int link_at(int dir_fd, const char* from, const char* to) override;
  int create_unnamed_at(int dir_fd, unsigned mode, int* fd) override;
  int link_open_file(int fd, int dir_fd, const char* name) override;
  int rename_at(int dir_fd, const char* from, const char* to) override;
  int unlink_at(int dir_fd, const char* name) override;
  int lock_open_file(int fd, bool exclusive) override;
  int duplicate_fd(int fd, int* copy) override;
  int lease_for_reading(int fd) override;
  int lease_held(int fd, bool* held) override;
  long descriptor_limit() override;
  int sync_fd(int fd) override;
  // Keeps the view, not the text: farewell's bytes must outlive the handlers. A signal already
  // ignored at the call stays ignored.
  int watch_signals(std::string_view farewell) override;
  int caught_signal() override;
  bool is_terminal(int fd) override;
  int terminal_columns(int fd) override;
  int processor_count() override;
  std::int64_t monotonic_nanoseconds() override;
  std::int64_t realtime_nanoseconds() override;
  std::int64_t copy_range(int from_fd, std::int64_t from_offset, int to_fd,
                          std::int64_t to_offset, std::size_t count,
                          int* error) override;
  // Returns EINTR instead of retrying, so that a caller can look at caught_signal before it waits
  // again.
  int wait_readable(int fd, int timeout_ms) override;
  int set_blocking(int fd) override;

 private:
  int argc_;
  char** argv_;
};

}  // namespace tessarin
