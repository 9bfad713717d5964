/*
 * Stands in for the operating system, with files, descriptors, locks, streams, a clock and process
 * exit kept in memory. Names map to nodes; a descriptor maps to the name it was opened under, to a
 * node id and to an open number, so contents can outlive a removed name and duplicated descriptors
 * share one lock. A call that can be made to fail asks strike first, which counts it and may hand
 * back a queued fault. open_files, open_ids_ and opens_ gain an entry together when a descriptor
 * is made and lose it together in close_fd.
 */
#include "platform/fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessarin {

namespace {

// The platform's promise for read_at, which the fake keeps too.
constexpr char kShortReadRule[] =
    "read_at comes back short only where the file ends";

}  // namespace

FakePlatform::FakePlatform() {
  // The literal is split because E is a hex digit: in one piece the escape would take it in as
  // part of the number.
  add_file(arguments[0],
           "\x7f"
           "ELF");
}

// A run that ends without the close step leaves its blocks behind.
FakePlatform::~FakePlatform() {
  for (void* block : allocated_) std::free(block);
}

// With a base, data holds only the bytes from base on and size is the whole length: base 100 with
// 20 bytes in data needs size 120. Without one, data is the whole file.
std::int64_t FakePlatform::Node::length() const {
  return base > 0 ? size : static_cast<std::int64_t>(data.size());
}

void FakePlatform::add_file(const std::string& path, std::string bytes) {
  Node node;
  node.data = std::move(bytes);
  replace_node(path, std::move(node));
}

void FakePlatform::add_directory(const std::string& path) {
  Node node;
  node.kind = NodeKind::directory;
  node.mode = 0755;
  replace_node(path, std::move(node));
}

void FakePlatform::add_link(const std::string& path,
                            const std::string& target) {
  Node node;
  node.kind = NodeKind::other;
  node.link_to = target;
  replace_node(path, std::move(node));
}

// The new node gets a fresh id, so a descriptor opened on the earlier node does not see the
// contents now found under the name.
void FakePlatform::replace_node(const std::string& path, Node node) {
  auto it = nodes.find(path);
  if (it != nodes.end()) {
    for (const auto& [fd, id] : open_ids_) {
      if (id == it->second.id) nameless_[id] = std::move(it->second);
    }
  }
  node.id = next_id_++;
  nodes[path] = std::move(node);
}

// Follows one link at most: the target is looked up with follow off, so a link to a link gives the
// second link itself, and links in a circle cannot loop. A missing target gives null.
FakePlatform::Node* FakePlatform::node_named(const std::string& path,
                                             bool follow) {
  auto it = nodes.find(path);
  if (it == nodes.end()) return nullptr;
  if (follow && !it->second.link_to.empty()) {
    return node_named(it->second.link_to, false);
  }
  return &it->second;
}

// Goes by id and not by name, so a descriptor still finds its node after a rename. Nodes that have
// a name are searched first, then those kept in nameless_ after losing theirs.
FakePlatform::Node* FakePlatform::node_of(int fd) {
  auto it = open_files.find(fd);
  if (it == open_files.end()) return nullptr;
  std::uint64_t id = open_ids_[fd];
  for (auto& [path, node] : nodes) {
    if (node.id == id) return &node;
  }
  auto nameless = nameless_.find(id);
  return nameless == nameless_.end() ? nullptr : &nameless->second;
}

void FakePlatform::describe(const Node& node, NodeStatus* status) const {
  status->kind = node.kind;
  status->size = node.kind == NodeKind::regular ? node.length() : 4096;
  status->device = 1;
  status->inode = node.id;
}

// A count of -1 marks a fault that fails the call with error; shorten stores the count to be moved
// instead. The calls tell the two apart by the sign.
void FakePlatform::fail(Call call, int error, int skip) {
  faults.push_back(Fault{call, skip, error, -1});
}

void FakePlatform::shorten(Call call, std::int64_t count, int skip) {
  if (call == Call::read_at && !short_reads_anywhere) {
    throw std::invalid_argument(kShortReadRule);
  }
  faults.push_back(Fault{call, skip, 0, count});
}

int FakePlatform::calls(Call call) const {
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

// Faults for the same call count down side by side until one is due. Two queued with skip 1 both
// drop to 0 on the first call, then the first strikes on the second call and the other on the
// third. before_call runs ahead of the search, so a fault it queues can strike this very call.
const FakePlatform::Fault* FakePlatform::strike(Call call) {
  ++counts_[call];
  if (before_call) before_call(call);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // The fault is copied out before it is erased. The pointer returned is to struck_, so its
    // contents last only until another fault strikes.
    struck_ = *it;
    faults.erase(it);
    return &struck_;
  }
  return nullptr;
}

int FakePlatform::argument_count() {
  return static_cast<int>(arguments.size());
}

std::string_view FakePlatform::argument(int index) {
  return index < argument_count() ? std::string_view(arguments[index]) : "";
}

int FakePlatform::stat_path(const char* path, NodeStatus* status) {
  if (const Fault* fault = strike(Call::stat_path)) return fault->error;
  const Node* node = node_named(path);
  if (node == nullptr) return ENOENT;
  describe(*node, status);
  return 0;
}

int FakePlatform::link_status(const char* path, NodeStatus* status) {
  if (const Fault* fault = strike(Call::link_status)) return fault->error;
  // The link itself is described, not its target, so a link to nowhere is still found.
  const Node* node = node_named(path, false);
  if (node == nullptr) return ENOENT;
  describe(*node, status);
  return 0;
}

int FakePlatform::access_path(const char* path, Access access) {
  // Read and write checks count as separate calls, so a fault can be aimed at one of them.
  if (const Fault* fault = strike(
          access == Access::read ? Call::access_read : Call::access_write)) {
    return fault->error;
  }
  const Node* node = node_named(path);
  if (node == nullptr) return ENOENT;
  bool allowed = access == Access::read ? node->readable : node->writable;
  return allowed ? 0 : EACCES;
}

int FakePlatform::open_path(const char* path, OpenMode mode, int* fd) {
  // Recorded before the fault is drawn, so failed attempts show up in open_modes too.
  open_modes.push_back(mode);
  if (const Fault* fault = strike(Call::open_path)) return fault->error;
  if (*path == '\0') return ENOENT;
  // An exclusive creation fails on any name that exists, a link included.
  if (mode == OpenMode::create_new_write_only && nodes.count(path) != 0) {
    return EEXIST;
  }
  std::string name = path;
  auto it = nodes.find(name);
  // The name is swapped for the link's target before the lookup, so opening a link to nowhere for
  // writing creates the target and leaves the link as it was.
  if (it != nodes.end() && !it->second.link_to.empty()) {
    name = it->second.link_to;
  }
  Node* node = node_named(name, false);
  if (node != nullptr && node->kind == NodeKind::directory) return EISDIR;
  if (node == nullptr && mode == OpenMode::read_only_existing) return ENOENT;
  if (node == nullptr) {
    replace_node(name, Node{});
    node = &nodes[name];
  }
  *fd = next_fd_++;
  open_files[*fd] = name;
  open_ids_[*fd] = node->id;
  // The open number tells two opens of one file apart; locks are held by this number, not by the
  // descriptor.
  opens_[*fd] = next_open_++;
  return 0;
}

int FakePlatform::stat_fd(int fd, NodeStatus* status) {
  if (const Fault* fault = strike(Call::stat_fd)) return fault->error;
  const Node* node = node_of(fd);
  if (node == nullptr) return EBADF;
  describe(*node, status);
  return 0;
}

// The descriptor is gone even when a fault makes the close report an error, so a caller must not
// close it a second time.
int FakePlatform::close_fd(int fd) {
  const Fault* fault = strike(Call::close_fd);
  auto open = opens_.find(fd);
  if (open != opens_.end()) {
    std::uint64_t of = open->second;
    std::uint64_t id = open_ids_[fd];
    opens_.erase(open);
    // A lock goes only with the last descriptor of its open. If 5 and its duplicate 6 share an
    // open, closing 5 keeps the lock and closing 6 drops it.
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
  return fault != nullptr ? fault->error : 0;
}

// Serves bytes below base from fill, or as zeros, and the rest from data. With base 100, size 120
// and 20 bytes in data, 50 bytes asked for at 90 are cut to 30: 10 from fill, then 20 from data.
// data must reach up to size, as the copy does not check it. An offset past the end gives 0.
std::int64_t FakePlatform::read_node(Node& node, void* dest, std::size_t count,
                                     std::int64_t offset) {
  std::int64_t available = std::max<std::int64_t>(0, node.length() - offset);
  std::int64_t size =
      std::min<std::int64_t>(static_cast<std::int64_t>(count), available);
  auto* bytes = static_cast<unsigned char*>(dest);
  for (std::int64_t done = 0; done < size;) {
    std::int64_t at = offset + done;
    if (at < node.base) {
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
      std::memcpy(bytes + done, node.data.data() + from, run);
      done += static_cast<std::int64_t>(run);
    }
  }
  return size;
}

// Grows the file as needed, and a gap before offset reads as zeros. With base 100, 30 bytes
// written at 90 set size to at least 120, skip the first 10 bytes and put the other 20 at the
// start of data. The clock is read here but not moved on.
void FakePlatform::write_node(Node& node, const void* src, std::int64_t size,
                              std::int64_t offset) {
  node.modified_ns = node.changed_ns = clock_ns;
  const auto* bytes = static_cast<const char*>(src);
  std::int64_t end = offset + size;
  if (node.base > 0) node.size = std::max(node.size, end);
  // Bytes below base are dropped; the rest land in data.
  std::int64_t from = std::max(offset, node.base);
  if (end > from) {
    std::size_t at = static_cast<std::size_t>(from - node.base);
    if (node.data.size() < at + static_cast<std::size_t>(end - from)) {
      node.data.resize(at + static_cast<std::size_t>(end - from), '\0');
    }
    std::memcpy(node.data.data() + at, bytes + (from - offset),
                static_cast<std::size_t>(end - from));
  }
}

// Looks ahead without counting a call or using up a fault; skip 0 means the next strike for this
// call will hit.
bool FakePlatform::strikes_next(Call call) const {
  for (const Fault& fault : faults) {
    if (fault.call == call && fault.skip == 0) return true;
  }
  return false;
}

std::int64_t FakePlatform::read_at(int fd, void* dest, std::size_t count,
                                   std::int64_t offset, int* error) {
  const Fault* fault = strike(Call::read_at);
  if (fault != nullptr && fault->count >= 0 && !short_reads_anywhere) {
    throw std::logic_error(kShortReadRule);
  }
  if (fault != nullptr && fault->count < 0) {
    *error = fault->error;
    return -1;
  }
  Node* node = node_of(fd);
  if (node == nullptr) {
    *error = EBADF;
    return -1;
  }
  std::int64_t size = read_node(*node, dest, count, offset);
  // A read that touches the unreadable part fails as a whole, since a short count would mean the
  // end of the file. With unreadable_from 100, 10 bytes at 90 succeed and 20 bytes at 90 give EIO.
  if (unreadable_from >= 0 && offset + size > unreadable_from) {
    *error = EIO;
    return -1;
  }
  return fault != nullptr ? std::min(size, fault->count) : size;
}

std::int64_t FakePlatform::write_at(int fd, const void* src, std::size_t count,
                                    std::int64_t offset, int* error) {
  // The transfer is noted with the count asked for, before any fault or limit, so writes lists
  // attempts and not bytes stored.
  writes.push_back(Transfer{fd, offset, count});
  const Fault* fault = strike(Call::write_at);
  if (fault != nullptr && fault->count < 0) {
    *error = fault->error;
    return -1;
  }
  Node* node = node_of(fd);
  if (node == nullptr) {
    *error = EBADF;
    return -1;
  }
  std::int64_t size = static_cast<std::int64_t>(count);
  if (fault != nullptr) size = std::min(size, fault->count);
  // A write that starts below the limit is cut there, and only one starting at or past it fails.
  // With full_from 100, 20 bytes at 90 store 10, and the next write at 100 gives ENOSPC.
  if (full_from >= 0 && size > 0) {
    if (offset >= full_from) {
      *error = ENOSPC;
      return -1;
    }
    size = std::min(size, full_from - offset);
  }
  write_node(*node, src, size, offset);
  return size;
}

namespace {

// Moves pieces one at a time through move (the fake's own read_at or
// write_at at the offset from the call's start), no further than limit
// bytes in all, until one comes back short or fails, or stop(i) ends the
// call before piece i. A failed piece fails the call unless pieces before
// it moved and short_after_failure asks for the count moved instead.
template <typename Piece, typename Move, typename Stop>
std::int64_t move_pieces(const Piece* pieces, int count, std::int64_t limit,
                         bool short_after_failure, Move move, Stop stop,
                         int* error) {
  std::int64_t done = 0;
  for (int i = 0; i < count && done < limit && !stop(i); ++i) {
    // The limit may cut a piece: with limit 15 and two pieces of 10, the second is asked for 5,
    // and the total is 15.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(pieces[i].count), limit - done));
    int piece_error = 0;
    std::int64_t moved = move(pieces[i], wanted, done, &piece_error);
    if (moved < 0) {
      if (short_after_failure && done > 0) break;
      *error = piece_error;
      return -1;
    }
    done += moved;
    if (static_cast<std::size_t>(moved) < pieces[i].count) break;
  }
  return done;
}

}  // namespace

// Pieces go through read_at, so they are counted there and can meet its faults as well. A piece
// that fails makes the whole call fail, even after earlier ones were read.
std::int64_t FakePlatform::read_vector_at(int fd, const ReadPiece* pieces,
                                          int count, std::int64_t offset,
                                          int* error) {
  const Fault* whole = strike(Call::read_vector_at);
  if (whole != nullptr && whole->count >= 0 && !short_reads_anywhere) {
    throw std::logic_error(kShortReadRule);
  }
  if (whole != nullptr && whole->count < 0) {
    *error = whole->error;
    return -1;
  }
  // The limit is taken from the fault before the pieces move, because a fault striking inside
  // read_at overwrites struck_, which whole points to.
  return move_pieces(
      pieces, count, whole != nullptr ? whole->count : INT64_MAX, false,
      [&](const ReadPiece& piece, std::size_t wanted, std::int64_t at,
          int* piece_error) {
        return read_at(fd, piece.dest, wanted, offset + at, piece_error);
      },
      [](int) { return false; }, error);
}

// Returns the bytes stored when a later piece fails, so the caller meets the error on its next
// write. A write_at fault due after the first piece is not used up here: with two pieces of 10 and
// a fault of skip 1, this returns 10 and the fault strikes the next write_at.
std::int64_t FakePlatform::write_vector_at(int fd, const WritePiece* pieces,
                                           int count, std::int64_t offset,
                                           int* error) {
  const Fault* whole = strike(Call::write_vector_at);
  if (whole != nullptr && whole->count < 0) {
    *error = whole->error;
    return -1;
  }
  return move_pieces(
      pieces, count, whole != nullptr ? whole->count : INT64_MAX, true,
      [&](const WritePiece& piece, std::size_t wanted, std::int64_t at,
          int* piece_error) {
        return write_at(fd, piece.src, wanted, offset + at, piece_error);
      },
      [&](int i) { return i > 0 && strikes_next(Call::write_at); }, error);
}

HandleKind FakePlatform::handle_kind(int fd) { return kinds[fd]; }

std::int64_t FakePlatform::read_fd(int fd, void* dest, std::size_t count,
                                   int* error) {
  if (const Fault* fault = strike(Call::read_fd)) {
    *error = fault->error;
    return -1;
  }
  // A descriptor open on a node (a FIFO) reads its bytes in order; any
  // other reads standard input.
  const std::string* bytes = &stdin_bytes;
  std::size_t* next = &stdin_next_;
  if (Node* node = node_of(fd)) {
    bytes = &node->data;
    next = &stream_next_[fd];
  }
  // stdin_chunk caps one read, so callers have to loop: 10 bytes with a chunk of 4 arrive as 4, 4,
  // 2 and then 0 for the end.
  std::size_t size = std::min({count, stdin_chunk, bytes->size() - *next});
  std::memcpy(dest, bytes->data() + *next, size);
  *next += size;
  return static_cast<std::int64_t>(size);
}

std::int64_t FakePlatform::write_fd(int fd, const void* src, std::size_t count,
                                    int* error) {
  const Fault* fault =
      strike(fd == kStdErr ? Call::write_stderr : Call::write_stdout);
  if (fault != nullptr && fault->count < 0) {
    *error = fault->error;
    return -1;
  }
  // A shortened write records only the part it reports as written, so a caller that sends the rest
  // again leaves no doubled bytes.
  std::size_t size = count;
  if (fault != nullptr)
    size = std::min(size, static_cast<std::size_t>(fault->count));
  (fd == kStdErr ? stderr_bytes : stdout_bytes)
      .append(static_cast<const char*>(src), size);
  return static_cast<std::int64_t>(size);
}

bool FakePlatform::write_terminal(std::string_view text) {
  // strike stands first so that the attempt is counted even when there is no terminal.
  if (strike(Call::write_terminal) != nullptr || !has_terminal) return false;
  terminal_bytes.append(text);
  return true;
}

std::string FakePlatform::error_text(int error) { return std::strerror(error); }

const char* FakePlatform::environment(const char* name) {
  auto it = environment_values.find(name);
  return it == environment_values.end() ? nullptr : it->second.c_str();
}

// Blocks are remembered until release, so the destructor can free those a run left behind.
void* FakePlatform::allocate(std::size_t size) {
  if (strike(Call::allocate) != nullptr) return nullptr;
  void* block = std::malloc(size);
  allocated_.push_back(block);
  return block;
}

void FakePlatform::release(void* block) {
  // The block leaves the list before it is freed; otherwise the destructor would free it again.
  allocated_.erase(std::remove(allocated_.begin(), allocated_.end(), block),
                   allocated_.end());
  std::free(block);
}

// Throws in place of ending the process, so control does not return to the caller, as with a real
// exit, but destructors on the way out do run.
void FakePlatform::exit_process(int status) { throw Exit{status}; }

}  // namespace tessarin

// Bulk conversion.

namespace tessarin {

int FakePlatform::identify_path(const char* path, bool /*follow*/,
                                NodeIdentity* identity) {
  if (const Fault* fault = strike(Call::identify_path)) return fault->error;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  const Node& node = it->second;
  identity->kind = node.kind == NodeKind::regular     ? EntryKind::regular
                   : node.kind == NodeKind::directory ? EntryKind::directory
                                                      : EntryKind::other;
  identity->size = node.kind == NodeKind::regular ? node.length() : 4096;
  identity->device = 1;
  // The inode here is a hash of the name, not the node id, so it cannot be compared with the inode
  // the status calls give.
  identity->inode = std::hash<std::string>{}(it->first);
  return 0;
}

int FakePlatform::sync_fd(int fd) {
  if (const Fault* fault = strike(Call::sync_fd)) return fault->error;
  auto it = open_files.find(fd);
  if (it == open_files.end()) return EBADF;
  // The name noted is the one the descriptor was opened under, with a link already resolved; a
  // later rename does not change it.
  synced.push_back(it->second);
  return 0;
}

// Time moves only when it is asked for: two readings in a row differ by exactly clock_step_ns.
// File times are taken from the same clock.
std::int64_t FakePlatform::monotonic_nanoseconds() {
  clock_ns += clock_step_ns;
  return clock_ns;
}

std::int64_t FakePlatform::copy_range(int from_fd, std::int64_t from_offset,
                                      int to_fd, std::int64_t to_offset,
                                      std::size_t count, int* error) {
  const Fault* fault = strike(Call::copy_range);
  if (fault != nullptr && fault->count < 0) {
    *error = fault->error;
    return -1;
  }
  if (!copy_range_works) {
    *error = EXDEV;
    return -1;
  }
  auto from = open_files.find(from_fd);
  auto to = open_files.find(to_fd);
  if (from == open_files.end() || to == open_files.end()) {
    *error = EBADF;
    return -1;
  }
  const std::string& source = nodes[from->second].data;
  std::string& target = nodes[to->second].data;
  std::int64_t size = std::min<std::int64_t>(
      static_cast<std::int64_t>(count),
      std::max<std::int64_t>(
          0, static_cast<std::int64_t>(source.size()) - from_offset));
  if (fault != nullptr) size = std::min(size, fault->count);
  // Nothing left to copy is reported as 0 before the limits below are looked at, so the end of the
  // source is no error even on a full target.
  if (size <= 0) return 0;
  // Unlike read_at, a copy may come back short at the unreadable part: with unreadable_from 100,
  // 20 bytes from 90 copy 10, and the next call from 100 gives EIO. The full target below works
  // the same way.
  if (unreadable_from >= 0 && from_offset + size > unreadable_from) {
    if (from_offset >= unreadable_from) {
      *error = EIO;
      return -1;
    }
    size = unreadable_from - from_offset;
  }
  if (full_from >= 0) {
    if (to_offset >= full_from) {
      *error = ENOSPC;
      return -1;
    }
    size = std::min(size, full_from - to_offset);
  }
  auto end = static_cast<std::size_t>(to_offset + size);
  if (target.size() < end) target.resize(end, '\0');
  std::memcpy(target.data() + to_offset, source.data() + from_offset,
              static_cast<std::size_t>(size));
  return size;
}

}  // namespace tessarin

// Trees by descriptor.

namespace tessarin {

namespace {

Platform::EntryKind kind_of(const FakePlatform::Node& node) {
  // Links are stored with kind other, so they have to be picked out before the switch.
  if (!node.link_to.empty()) return Platform::EntryKind::symlink;
  switch (node.kind) {
    case NodeKind::regular:
      return Platform::EntryKind::regular;
    case NodeKind::directory:
      return Platform::EntryKind::directory;
    default:
      return Platform::EntryKind::other;
  }
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".".
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void FakePlatform::describe(const Node& node, FileStat* status) const {
  status->kind = kind_of(node);
  status->size = node.kind == NodeKind::regular && node.link_to.empty()
                     ? node.length()
                     : 4096;
  status->mode = node.mode;
  status->device = 1;
  status->inode = node.id;
  status->modified_ns = node.modified_ns;
  status->changed_ns = node.changed_ns;
}

// Turns a directory descriptor and a name into a key of nodes: a descriptor open on "out" and the
// name "x" give "out/x". An absolute name, or one relative to the current directory, is used as it
// stands.
int FakePlatform::path_at(int dir_fd, const char* name, std::string* path) {
  std::string directory;
  if (*name == '/' || dir_fd == kCurrentDirectory) {
    *path = name;
    directory = parent_of(*path);
  } else {
    auto it = open_files.find(dir_fd);
    if (it == open_files.end()) return EBADF;
    directory = it->second;
    if (std::string_view(name) == ".") {
      *path = directory;
      directory = parent_of(directory);
    } else {
      *path =
          directory == "/" ? "/" + std::string(name) : directory + "/" + name;
    }
  }
  // Only the directory right above is checked for search permission, and one that was not added to
  // nodes passes, so files can be set up without their directories.
  auto it = nodes.find(directory);
  if (it != nodes.end() && !it->second.searchable) return EACCES;
  return 0;
}

int FakePlatform::open_node(const std::string& path, const Node& node,
                            int* fd) {
  *fd = next_fd_++;
  open_files[*fd] = path;
  open_ids_[*fd] = node.id;
  opens_[*fd] = next_open_++;
  return 0;
}

int FakePlatform::open_directory_at(int dir_fd, const char* name, bool follow,
                                    int* fd) {
  if (const Fault* fault = strike(Call::open_directory_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  // The root and the working directory are there without being added.
  if ((path == "/" || path == ".") && nodes.count(path) == 0) {
    add_directory(path);
  }
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  // Without follow a link is refused even if it leads to a directory. With follow one step is
  // taken, so a link to another link ends in ENOTDIR.
  if (!it->second.link_to.empty()) {
    if (!follow) return ELOOP;
    path = it->second.link_to;
    it = nodes.find(path);
    if (it == nodes.end()) return ENOENT;
  }
  if (it->second.kind != NodeKind::directory) return ENOTDIR;
  if (!it->second.readable) return EACCES;
  return open_node(path, it->second, fd);
}

int FakePlatform::list_directory_at(int dir_fd,
                                    std::vector<DirectoryEntry>* entries) {
  if (const Fault* fault = strike(Call::list_directory_at)) return fault->error;
  auto open = open_files.find(dir_fd);
  if (open == open_files.end()) return EBADF;
  const Node* directory = node_of(dir_fd);
  if (directory == nullptr) return ENOENT;
  if (directory->kind != NodeKind::directory) return ENOTDIR;
  entries->clear();
  std::string prefix = open->second == "/" ? "/" : open->second + "/";
  // The names are sorted, so all that begin with the prefix lie together and the walk can stop at
  // the first that does not.
  for (auto at = nodes.lower_bound(prefix);
       at != nodes.end() && at->first.compare(0, prefix.size(), prefix) == 0;
       ++at) {
    std::string name = at->first.substr(prefix.size());
    // Deeper names share the prefix and are dropped here: from "out/a", "out/a/b" and "out/c" only
    // a and c are listed. The empty name is the root itself.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    entries->push_back(DirectoryEntry{name, kind_of(at->second)});
  }
  return 0;
}

int FakePlatform::stat_at(int dir_fd, const char* name, bool follow,
                          FileStat* status) {
  if (const Fault* fault = strike(Call::stat_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  const Node* node = node_named(path, follow);
  if (node == nullptr) return ENOENT;
  describe(*node, status);
  return 0;
}

int FakePlatform::stat_open(int fd, FileStat* status) {
  if (const Fault* fault = strike(Call::stat_open)) return fault->error;
  // Found by id, so an open file can still be described once its name is removed.
  const Node* node = node_of(fd);
  if (node == nullptr) return EBADF;
  describe(*node, status);
  return 0;
}

int FakePlatform::make_directory_at(int dir_fd, const char* name,
                                    unsigned mode) {
  if (const Fault* fault = strike(Call::make_directory_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  if (nodes.count(path) != 0) return EEXIST;
  add_directory(path);
  // add_directory sets a fixed mode, replaced here by the one asked for less the umask: 0777 with
  // umask 022 gives 0755.
  nodes[path].mode = mode & ~umask_bits;
  return 0;
}

int FakePlatform::open_file_at(int dir_fd, const char* name, bool follow,
                               int* fd) {
  if (const Fault* fault = strike(Call::open_file_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  if (!it->second.link_to.empty()) {
    if (!follow) return ELOOP;
    path = it->second.link_to;
    it = nodes.find(path);
    if (it == nodes.end()) return ENOENT;
  }
  if (!it->second.readable) return EACCES;
  return open_node(path, it->second, fd);
}

int FakePlatform::create_file_at(int dir_fd, const char* name, unsigned mode,
                                 int* fd) {
  open_modes.push_back(OpenMode::create_new_write_only);
  if (const Fault* fault = strike(Call::create_file_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  // Any node under the name counts, a link included, so nothing is created through a link.
  if (nodes.count(path) != 0) return EEXIST;
  auto parent = nodes.find(parent_of(path));
  if (parent != nodes.end() && parent->second.kind != NodeKind::directory) {
    return ENOTDIR;
  }
  Node node;
  node.mode = mode & ~umask_bits;
  replace_node(path, std::move(node));
  return open_node(path, nodes[path], fd);
}

int FakePlatform::rename_at_no_replace(int dir_fd, const char* from,
                                       const char* to) {
  if (const Fault* fault = strike(Call::rename_at_no_replace)) {
    return fault->error;
  }
  // Refused before the names are looked at, so a caller that gets EINVAL can take another way with
  // nothing moved.
  if (!rename_no_replace_works) return EINVAL;
  std::string from_path;
  std::string to_path;
  if (int error = path_at(dir_fd, from, &from_path)) return error;
  if (int error = path_at(dir_fd, to, &to_path)) return error;
  auto it = nodes.find(from_path);
  if (it == nodes.end()) return ENOENT;
  if (nodes.count(to_path) != 0) return EEXIST;
  // The id moves along with the node, so descriptors open on it still reach it under the new name.
  Node node = std::move(it->second);
  nodes.erase(it);
  nodes[to_path] = std::move(node);
  return 0;
}

int FakePlatform::link_at(int dir_fd, const char* from, const char* to) {
  if (const Fault* fault = strike(Call::link_at)) return fault->error;
  std::string from_path;
  std::string to_path;
  if (int error = path_at(dir_fd, from, &from_path)) return error;
  if (int error = path_at(dir_fd, to, &to_path)) return error;
  auto it = nodes.find(from_path);
  if (it == nodes.end()) return ENOENT;
  if (nodes.count(to_path) != 0) return EEXIST;
  // The copy keeps the id, so both names report the same inode.
  Node copy = it->second;
  nodes[to_path] = std::move(copy);
  return 0;
}

// Does not wait: a conflict gives EAGAIN at once. Locks are kept by node id, then by open number,
// so separate opens of one file compete while duplicates of one open do not.
int FakePlatform::lock_open_file(int fd, bool exclusive) {
  if (const Fault* fault = strike(Call::lock_open_file)) return fault->error;
  auto open = opens_.find(fd);
  if (open == opens_.end()) return EBADF;
  if (!locks_work) return EINVAL;
  auto& held = locks_[open_ids_[fd]];
  for (const auto& [other, other_exclusive] : held) {
    // Two shared locks get along; a clash needs another open and at least one exclusive side. An
    // open's own lock is passed over, so it can change its kind when no other open holds one.
    if (other != open->second && (exclusive || other_exclusive)) return EAGAIN;
  }
  held[open->second] = exclusive;
  return 0;
}

int FakePlatform::duplicate_fd(int fd, int* copy) {
  if (const Fault* fault = strike(Call::duplicate_fd)) return fault->error;
  auto open = opens_.find(fd);
  if (open == opens_.end()) return EBADF;
  *copy = next_fd_++;
  open_files[*copy] = open_files[fd];
  open_ids_[*copy] = open_ids_[fd];
  // The copy takes over the open number, so it holds the same lock and keeps it after the first
  // descriptor is closed.
  opens_[*copy] = open->second;
  return 0;
}

bool FakePlatform::locked(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end()) return false;
  auto held = locks_.find(it->second.id);
  return held != locks_.end() && !held->second.empty();
}

int FakePlatform::open_count(const std::string& path) const {
  auto it = nodes.find(path);
  if (it == nodes.end()) return 0;
  int count = 0;
  // Descriptors are counted by node id, duplicates one by one; those open on an earlier node of
  // this name are left out.
  for (const auto& [fd, id] : open_ids_) count += id == it->second.id;
  return count;
}

int FakePlatform::unlink_at(int dir_fd, const char* name) {
  if (const Fault* fault = strike(Call::unlink_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  if (it->second.kind == NodeKind::directory) return EISDIR;
  // A node still open is kept under its id before the name goes, so its descriptors can read and
  // write on.
  for (const auto& [fd, id] : open_ids_) {
    if (id == it->second.id) nameless_[id] = it->second;
  }
  nodes.erase(it);
  return 0;
}

}  // namespace tessarin
