// The directories the walk is in, from the top of a tree down to the one
// it lists, held by descriptor so that each directory is opened once: a
// child is opened from its parent's descriptor, which stays open while
// children of it are still to be visited. At most a bounded number are
// held; past that the shallow half stays and the deeper ones are let go,
// and one wanted again is reopened, name by name, from the deepest one
// still held above it (and must be the directory that was listed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessarin::batch {

// A directory descriptor shared by the walk and the jobs of the files in
// it: closed when the last of them lets it go.
class SharedDirectory {
 public:
  SharedDirectory(Platform& platform, int fd) : platform_(platform), fd_(fd) {}
  // A directory's descriptor: its close has nothing to lose.
  ~SharedDirectory() { (void)platform_.close_fd(fd_); }
  SharedDirectory(const SharedDirectory&) = delete;
  SharedDirectory& operator=(const SharedDirectory&) = delete;
  int fd() const { return fd_; }

 private:
  Platform& platform_;
  int fd_;
};
using DirectoryRef = std::shared_ptr<const SharedDirectory>;

// How many directory descriptors one chain holds at most.
inline constexpr std::size_t kHeldDirectories = 32;

class DirectoryChain {
 public:
  // top is the chain's depth 0, held throughout.
  DirectoryChain(Platform& platform, DirectoryRef top, std::uint64_t device,
                 std::uint64_t inode, bool follow, std::size_t most_held);

  // Why entering or reopening a directory failed: the system's error and
  // the step that met it, or a directory that is not the one listed.
  struct Failure {
    enum class Step { none, open, examine, changed } step = Step::none;
    int error = 0;
    std::size_t depth = 0;  // of the directory that failed
  };

  // Enters name, listed with this identity, as the directory at depth
  // (>= 1), from the one at depth - 1 (reopened when it was let go);
  // everything deeper than depth - 1 is left first. keep_parent tells
  // that the parent has further children still to visit. On success the
  // descriptor and its status; else the failure.
  DirectoryRef enter(std::size_t depth, const std::string& name,
                     std::uint64_t device, std::uint64_t inode,
                     bool keep_parent, NodeStatus* status, Failure* failure);

  // Whether a directory of this identity is on the chain (a loop).
  bool holds_identity(std::uint64_t device, std::uint64_t inode) const;
  std::size_t opens() const { return opens_; }

 private:
  struct Link {
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    DirectoryRef fd;
  };
  DirectoryRef at(std::size_t depth, Failure* failure);
  DirectoryRef open_child(int from, const Link& link, NodeStatus* status,
                          std::size_t depth, Failure* failure);
  void hold(std::size_t depth, DirectoryRef fd);
  void let_go(std::size_t depth);

  Platform& platform_;
  bool follow_;
  std::size_t most_held_;
  std::size_t held_ = 0;
  std::size_t opens_ = 0;
  std::vector<Link> links_;
};

}  // namespace tessarin::batch
