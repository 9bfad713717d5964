/*
 * Keeps the path from a tree's top to the current directory as a stack of links, where index
 * equals depth. enter() cuts the stack back to the parent, gets the parent's descriptor from at()
 * and opens the child by name relative to it. A link outlives its descriptor, so at() can reopen a
 * dropped one from its name and stored identity. Depth 0 never gives up its descriptor, which is
 * what ends the upward search in at().
 */
#include "batch/dir_chain.h"

#include <utility>

namespace tessarin::batch {

DirectoryChain::DirectoryChain(Platform& platform, DirectoryRef top,
                               std::uint64_t device, std::uint64_t inode,
                               bool follow, std::size_t most_held)
    : platform_(platform),
      follow_(follow),
      most_held_(most_held < 2 ? 2 : most_held) {
  links_.push_back({"", device, inode, nullptr});
  hold(0, std::move(top));
}

bool DirectoryChain::holds_identity(std::uint64_t device,
                                    std::uint64_t inode) const {
  // Links whose descriptor was let go still count, since the identity is stored apart from it.
  for (const Link& link : links_) {
    if (link.device == device && link.inode == inode) return true;
  }
  return false;
}

// With a limit of 32 and depths 0 to 31 held, holding depth 32 makes 33: the search starts at 16
// and drops that one. Depth 33 then drops 17.
void DirectoryChain::hold(std::size_t depth, DirectoryRef fd) {
  if (links_[depth].fd == nullptr) ++held_;
  links_[depth].fd = std::move(fd);
  if (held_ <= most_held_) return;
  // Too many held: the shallowest one past the half that is always kept
  // is let go (never the one just taken).
  for (std::size_t i = most_held_ / 2; i < depth; ++i) {
    if (links_[i].fd != nullptr && i != 0) {
      let_go(i);
      return;
    }
  }
}

void DirectoryChain::let_go(std::size_t depth) {
  if (links_[depth].fd == nullptr) return;
  // Only the chain's reference goes; the descriptor stays open while a caller still has one.
  links_[depth].fd.reset();
  --held_;
}

DirectoryRef DirectoryChain::open_child(int from, const Link& link,
                                        NodeStatus* status, std::size_t depth,
                                        Failure* failure) {
  int fd = -1;
  ++opens_;
  int error =
      platform_.open_directory_at(from, link.name.c_str(), follow_, &fd);
  if (error != 0) {
    *failure = {Failure::Step::open, error, depth};
    return nullptr;
  }
  // Owned before the checks below, so that their failing returns close the descriptor.
  auto shared = std::make_shared<const SharedDirectory>(platform_, fd);
  error = platform_.stat_open(fd, status);
  if (error != 0) {
    *failure = {Failure::Step::examine, error, depth};
    return nullptr;
  }
  // The name may by now lead to another directory; the error is 0 because no system call failed.
  if (status->device != link.device || status->inode != link.inode) {
    *failure = {Failure::Step::changed, 0, depth};
    return nullptr;
  }
  return shared;
}

// The directory at depth, held or reopened from the deepest one held
// above it; the ones reopened on the way are held as room allows.
DirectoryRef DirectoryChain::at(std::size_t depth, Failure* failure) {
  if (links_[depth].fd != nullptr) return links_[depth].fd;
  std::size_t from = depth;
  while (links_[from].fd == nullptr) --from;  // depth 0 is always held
  DirectoryRef here = links_[from].fd;
  for (std::size_t i = from + 1; i <= depth; ++i) {
    NodeStatus status;
    DirectoryRef next = open_child(here->fd(), links_[i], &status, i, failure);
    if (next == nullptr) return nullptr;
    here = std::move(next);
    if (i == depth || held_ < most_held_) hold(i, here);
  }
  return here;
}

DirectoryRef DirectoryChain::enter(std::size_t depth, const std::string& name,
                                   std::uint64_t device, std::uint64_t inode,
                                   bool keep_parent, NodeStatus* status,
                                   Failure* failure) {
  // Leaves exactly depth links, so the one pushed below lands at index depth.
  while (links_.size() > depth) {
    let_go(links_.size() - 1);
    links_.pop_back();
  }
  DirectoryRef parent = at(depth - 1, failure);
  if (parent == nullptr) return nullptr;
  links_.push_back({name, device, inode, nullptr});
  DirectoryRef child =
      open_child(parent->fd(), links_[depth], status, depth, failure);
  if (child == nullptr) {
    // The failed link was never held, so held_ needs no change.
    links_.pop_back();
    return nullptr;
  }
  hold(depth, child);
  // A parent with no child left to visit is not needed again.
  if (!keep_parent && depth - 1 != 0) let_go(depth - 1);
  return child;
}

}  // namespace tessarin::batch
