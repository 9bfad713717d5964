// Directories held by descriptor and walked one name at a time, so that
// no path is resolved by the system again once its parts were opened, a
// symbolic link is met only where it is asked for, and paths of any length
// work. At most two directory descriptors are open at a time while a path
// is walked: each part is opened from the one before, which is then closed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tessarin::job {

// A descriptor closed when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(Platform& platform) : platform_(platform) {}
  // Left to the end of its scope, a descriptor is one whose close has
  // nothing to lose (a directory's, a file's read only, the second one
  // that keeps a lock) or whose job has failed already; the output, whose
  // close matters, is closed and the result looked at before.
  ~Descriptor() { (void)close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Takes over other's descriptor, closing its own first.
  void take(Descriptor& other) {
    (void)close();  // a directory's, walked past: nothing to lose
    fd = other.fd;
    other.fd = -1;
  }
  int close() {
    if (fd < 0) return 0;
    int error = platform_.close_fd(fd);
    fd = -1;
    return error;
  }
  int fd = -1;

 private:
  Platform& platform_;
};

// The parts of a relative path below a directory: "a/b/c" -> a, b, c;
// empty parts and "." are left out.
std::vector<std::string_view> path_parts(std::string_view below);

// Opens the directory a user named (links on the way followed, as the
// system does), in one call when the path is short enough for the system,
// else part by part. 0 or the error number.
int open_named_directory(Platform& platform, const std::string& path, int* fd);

// Opens the directory below, relative to from_fd, part by part, following
// a symbolic link only when follow; *fd is set only on success. With
// modes, each part's permission bits, as it was opened, are appended.
// On failure *reached counts the parts opened before the one that failed.
int open_below(Platform& platform, int from_fd, std::string_view below,
               bool follow, int* fd, std::size_t* reached,
               std::vector<unsigned>* modes = nullptr);

// The first count parts of below, joined by slashes.
std::string first_parts(std::string_view below, std::size_t count);

}  // namespace tessarin::job
