// The fault injection of the fake platform: faults armed for one kind of
// call, consumed as they strike (a failure with an error number, or a
// transfer that comes back short), faults by place in the files, and the
// things a system may be unable to do. It knows nothing of the files; the
// fake platform asks it before each call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace tessarin {

// The platform calls a fault can be armed for.
enum class FakeCall {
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
  create_unnamed_at,
  link_open_file,
  rename_at,
  unlink_at,
  lock_open_file,
  duplicate_fd,
  lease_for_reading,
  lease_held,
};

class FakeFaults {
 public:
  using Call = FakeCall;

  struct Fault {
    Call call;
    int skip = 0;   // calls of this kind that still succeed first
    int error = 0;  // the error number, when the call fails
    // When >= 0: the call moves this many bytes. Not for read_at, which
    // comes back short only at the end of the file.
    std::int64_t count = -1;
  };

  // The platform's promise for read_at, which the fake keeps too.
  static constexpr char kShortReadRule[] =
      "read_at comes back short only where the file ends";

  // Faults, consumed as they strike.
  std::vector<Fault> faults;
  // read_at comes back short only at the end of the file, as the platform
  // promises, unless a test of a reader that does not rely on that asks
  // for short reads anywhere.
  bool short_reads_anywhere = false;
  void fail(Call call, int error, int skip = 0);
  void shorten(Call call, std::int64_t count, int skip = 0);
  // How many calls of this kind were made, struck or not.
  int calls(Call call) const;
  // Called before each platform call, with its kind; tests may change the
  // file system there.
  std::function<void(Call)> before_call;

  // Faults by place, as storage shows them, whatever the calls: a read
  // that reaches unreadable_from in a file fails with EIO, and a copy from
  // there moves the bytes before it first; a write or copy that reaches
  // full_from in the file written stops there, and fails with ENOSPC
  // from there on. -1: none.
  std::int64_t unreadable_from = -1;
  std::int64_t full_from = -1;

  // What the system or the file system cannot do.
  bool locks_work = true;  // false: lock_failure, as on a file system without
  int lock_failure = EINVAL;     // ENOLCK: as where the lock service is away
  bool copy_range_works = true;  // false: EXDEV, as across file systems
  bool rename_no_replace_works = true;  // false: EINVAL, as on old kernels
  // false: no file without a name (EOPNOTSUPP), as on NFS.
  bool unnamed_files_work = true;

 protected:
  // Counts the call, runs before_call, and returns the fault that strikes
  // it, if any.
  const Fault* strike(Call call);
  // True when the next call of this kind would be struck by a fault.
  bool strikes_next(Call call) const;

 private:
  Fault struck_{};
  std::map<Call, int> counts_;
};

}  // namespace tessarin
