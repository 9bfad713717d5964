/*
 * Keeps a file system in memory: paths lead to nodes, descriptors to node ids, and ids to the
 * nodes that have no name. A descriptor finds its node by id, so it survives a rename, and a node
 * about to be replaced or unlinked is first copied into nameless_ for the descriptors open on it.
 * Locks belong to an open, not to a descriptor, so duplicates share them. The fake platform
 * resolves a name with path_at or node_named, opens it with open_node, and moves bytes through
 * node_of and read_node or write_node.
 */
#include "support/fake_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessarin {

std::int64_t FakeFiles::Node::length() const {
  return base > 0 ? size : static_cast<std::int64_t>(data.size());
}

void FakeFiles::add_file(const std::string& path, std::string bytes) {
  Node node;
  node.data = std::move(bytes);
  replace_node(path, std::move(node));
}

void FakeFiles::add_directory(const std::string& path) {
  Node node;
  node.kind = NodeKind::directory;
  node.mode = 0755;
  replace_node(path, std::move(node));
}

void FakeFiles::add_link(const std::string& path, const std::string& target) {
  Node node;
  node.kind = NodeKind::other;
  node.link_to = target;
  replace_node(path, std::move(node));
}

void FakeFiles::replace_node(const std::string& path, Node node) {
  auto it = nodes.find(path);
  // Copies the old node while it is still there; the assignment below destroys it.
  if (it != nodes.end()) keep_for_open_descriptors(it->second);
  node.id = next_id_++;
  nodes[path] = std::move(node);
}

void FakeFiles::keep_for_open_descriptors(const Node& node) {
  for (const auto& [fd, id] : open_ids_) {
    if (id == node.id) nameless_[id] = node;
  }
}

FakeFiles::Node* FakeFiles::node_named(const std::string& path, bool follow) {
  auto it = nodes.find(path);
  if (it == nodes.end()) return nullptr;
  if (follow && !it->second.link_to.empty()) {
    // The second lookup does not follow, so a link to a link gives that second link, and a loop of
    // links ends.
    return node_named(it->second.link_to, false);
  }
  return &it->second;
}

FakeFiles::Node* FakeFiles::node_of(int fd) {
  auto it = open_files.find(fd);
  if (it == open_files.end()) return nullptr;
  std::uint64_t id = open_ids_[fd];
  // Searched by id, since the path in open_files goes stale after a rename; named nodes come
  // before nameless copies.
  for (auto& [path, node] : nodes) {
    if (node.id == id) return &node;
  }
  auto nameless = nameless_.find(id);
  return nameless == nameless_.end() ? nullptr : &nameless->second;
}

NodeKind FakeFiles::kind_of(const Node& node) {
  return node.link_to.empty() ? node.kind : NodeKind::symlink;
}

namespace {

// What a stat of the node gives as its size: a regular file's length, a
// block for anything else.
std::int64_t stat_size(const FakeFiles::Node& node) {
  return node.kind == NodeKind::regular && node.link_to.empty() ? node.length()
                                                                : 4096;
}

}  // namespace

void FakeFiles::describe(const Node& node, NodeStatus* status) {
  status->kind = kind_of(node);
  status->size = stat_size(node);
  status->mode = node.mode;
  status->device = 1;
  status->inode = node.id;
  status->modified_ns = node.modified_ns;
  status->changed_ns = node.changed_ns;
}

std::string FakeFiles::parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int FakeFiles::path_at(int dir_fd, const char* name, std::string* path) {
  std::string directory;
  // An absolute name is used as it stands and dir_fd is not looked at, so a closed one gives no
  // EBADF.
  if (*name == '/' || dir_fd == Platform::kCurrentDirectory) {
    *path = name;
    directory = parent_of(*path);
  } else {
    auto it = open_files.find(dir_fd);
    if (it == open_files.end()) return EBADF;
    directory = it->second;
    // The directory itself is examined through its parent: for "." in /a/b the search check is
    // made on /a.
    if (std::string_view(name) == ".") {
      *path = directory;
      directory = parent_of(directory);
    } else {
      *path =
          directory == "/" ? "/" + std::string(name) : directory + "/" + name;
    }
  }
  auto it = nodes.find(directory);
  // A directory that was never added has no node and passes; only the nearest directory is
  // checked.
  if (it != nodes.end() && !it->second.searchable) return EACCES;
  return 0;
}

int FakeFiles::open_node(const std::string& path, const Node& node, int* fd) {
  *fd = next_fd_++;
  open_files[*fd] = path;
  open_ids_[*fd] = node.id;
  opens_[*fd] = next_open_++;
  return 0;
}

int FakeFiles::open_unnamed(const std::string& directory, Node node, int* fd) {
  node.id = next_id_++;
  std::uint64_t id = node.id;
  nameless_[id] = std::move(node);
  // This path goes into open_files alone, not into nodes, so no lookup by name finds the file.
  return open_node(directory + "/#" + std::to_string(id), nameless_[id], fd);
}

int FakeFiles::name_unnamed(int fd, const std::string& path) {
  auto open = open_ids_.find(fd);
  if (open == open_ids_.end()) return EBADF;
  auto nameless = nameless_.find(open->second);
  if (nameless == nameless_.end()) return EINVAL;
  // A node that lost one of two names while open has a nameless copy but is still named, so it is
  // refused.
  for (const auto& [name, node] : nodes) {
    if (node.id == open->second) return EINVAL;
  }
  // The id goes along, so descriptors already open on the file now find it in nodes.
  nodes[path] = nameless->second;
  nameless_.erase(nameless);
  return 0;
}

void FakeFiles::close_descriptor(int fd) {
  auto open = opens_.find(fd);
  if (open != opens_.end()) {
    std::uint64_t of = open->second;
    std::uint64_t id = open_ids_[fd];
    // Taken out before the scan, so that last tells whether any other descriptor shares this open.
    opens_.erase(open);
    bool last = true;
    for (const auto& [other, other_open] : opens_)
      last = last && other_open != of;
    if (last) {
      locks_[id].erase(of);
      if (locks_[id].empty()) locks_.erase(id);
    }
  }
  open_files.erase(fd);
  open_ids_.erase(fd);
  stream_next_.erase(fd);
}

int FakeFiles::duplicate_descriptor(int fd, int* copy) {
  auto open = opens_.find(fd);
  if (open == opens_.end()) return EBADF;
  *copy = next_fd_++;
  open_files[*copy] = open_files[fd];
  open_ids_[*copy] = open_ids_[fd];
  opens_[*copy] = open->second;
  return 0;
}

int FakeFiles::lock_descriptor(int fd, bool exclusive) {
  auto open = opens_.find(fd);
  if (open == opens_.end()) return EBADF;
  auto& held = locks_[open_ids_[fd]];
  for (const auto& [other, other_exclusive] : held) {
    // An open does not conflict with itself, so locking again switches its own lock between shared
    // and exclusive. Shared locks of different opens agree.
    if (other != open->second && (exclusive || other_exclusive)) return EAGAIN;
  }
  held[open->second] = exclusive;
  return 0;
}

bool FakeFiles::locked(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end()) return false;
  auto held = locks_.find(it->second.id);
  return held != locks_.end() && !held->second.empty();
}

// A file unlinked while open counts as well. The pointers lead into nameless_ and end when
// name_unnamed erases the entry.
std::vector<FakeFiles::Node*> FakeFiles::unnamed_open() {
  std::vector<Node*> found;
  for (auto& [id, node] : nameless_) {
    bool open = false;
    for (const auto& [fd, open_id] : open_ids_) open = open || open_id == id;
    bool named = false;
    for (const auto& [path, other] : nodes) named = named || other.id == id;
    if (open && !named && node.link_to.empty()) found.push_back(&node);
  }
  return found;
}

int FakeFiles::open_count(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end()) return 0;
  int count = 0;
  for (const auto& [fd, id] : open_ids_) count += id == it->second.id;
  return count;
}

std::int64_t FakeFiles::read_node(Node& node, void* dest, std::size_t count,
                                  std::int64_t offset) {
  // An offset at or past the end leaves nothing to read and gives 0, not an error.
  std::int64_t available = std::max<std::int64_t>(0, node.length() - offset);
  std::int64_t size =
      std::min<std::int64_t>(static_cast<std::int64_t>(count), available);
  auto* bytes = static_cast<unsigned char*>(dest);
  for (std::int64_t done = 0; done < size;) {
    std::int64_t at = offset + done;
    if (at < node.base) {
      // With base 100 and length 110, a read of 10 bytes at 95 takes 5 from fill here, then 5 from
      // the start of data.
      std::int64_t run = std::min(size - done, node.base - at);
      if (node.fill) {
        node.fill(at, bytes + done, static_cast<std::size_t>(run));
      } else {
        std::memset(bytes + done, 0, static_cast<std::size_t>(run));
      }
      done += run;
    } else {
      std::size_t from = static_cast<std::size_t>(at - node.base);
      std::size_t run = static_cast<std::size_t>(size - done);
      // Relies on data reaching up to length(): a node with base > 0 needs a size no greater than
      // base plus data.size().
      std::memcpy(bytes + done, node.data.data() + from, run);
      done += static_cast<std::int64_t>(run);
    }
  }
  return size;
}

void FakeFiles::write_node(Node& node, const void* src, std::int64_t size,
                           std::int64_t offset, std::int64_t now_ns) {
  node.modified_ns = node.changed_ns = now_ns;
  const auto* bytes = static_cast<const char*>(src);
  std::int64_t end = offset + size;
  if (node.base > 0) node.size = std::max(node.size, end);
  // Bytes below base are dropped; the rest land in data.
  std::int64_t from = std::max(offset, node.base);
  // With base 100, a write of 20 bytes at 90 drops its first 10 and stores the other 10 at the
  // start of data. A gap between the old end of data and the write is filled with zeros.
  if (end > from) {
    std::size_t at = static_cast<std::size_t>(from - node.base);
    if (node.data.size() < at + static_cast<std::size_t>(end - from)) {
      node.data.resize(at + static_cast<std::size_t>(end - from), '\0');
    }
    std::memcpy(node.data.data() + at, bytes + (from - offset),
                static_cast<std::size_t>(end - from));
  }
}

}  // namespace tessarin
