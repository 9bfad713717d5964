/*
 * Plays the operating system for tests: calls are answered from in-memory nodes, buffers and a
 * clock instead of the kernel. A typical call first asks strike whether an armed fault hits it,
 * then resolves its name or descriptor and acts on the node. Most calls return 0 or an error
 * number; transfers return a byte count, or -1 with *error set. The vector calls are built on
 * read_at and write_at, so the faults and records of those apply piece by piece.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessarin {

FakePlatform::FakePlatform() {
  // The program's own file exists from the start. The literal is in two parts because \x would
  // take the E as another hex digit.
  add_file(arguments[0],
           "\x7f"
           "ELF");
}

// A run that ends without the close step leaves its blocks behind.
FakePlatform::~FakePlatform() {
  for (void* block : allocated_) std::free(block);
}

// Shared by stat_path and link_status: call picks the fault to meet, follow whether a link or its
// target is described. A link whose target is missing gives ENOENT only when followed.
int FakePlatform::stat_named(Call call, const char* path, bool follow,
                             NodeStatus* status) {
  if (const Fault* fault = strike(call)) return fault->error;
  const Node* node = node_named(path, follow);
  if (node == nullptr) return ENOENT;
  describe(*node, status);
  return 0;
}

int FakePlatform::argument_count() {
  return static_cast<int>(arguments.size());
}

std::string_view FakePlatform::argument(int index) {
  return index < argument_count() ? std::string_view(arguments[index]) : "";
}

int FakePlatform::stat_path(const char* path, NodeStatus* status) {
  return stat_named(Call::stat_path, path, true, status);
}

int FakePlatform::link_status(const char* path, NodeStatus* status) {
  return stat_named(Call::link_status, path, false, status);
}

int FakePlatform::access_path(const char* path, Access access) {
  if (const Fault* fault = strike(
          access == Access::read ? Call::access_read : Call::access_write)) {
    return fault->error;
  }
  const Node* node = node_named(path, true);
  if (node == nullptr) return ENOENT;
  bool allowed = access == Access::read ? node->readable : node->writable;
  return allowed ? 0 : EACCES;
}

int FakePlatform::open_path(const char* path, OpenMode mode, int* fd) {
  // Recorded before the fault is asked for, so failed attempts show up in open_modes too.
  open_modes.push_back(mode);
  if (const Fault* fault = strike(Call::open_path)) return fault->error;
  if (*path == '\0') return ENOENT;
  // An exclusive creation fails on any name that exists, a link included.
  if (mode == OpenMode::create_new_write_only && nodes.count(path) != 0) {
    return EEXIST;
  }
  std::string name = path;
  auto it = nodes.find(name);
  // A link whose target is missing passes here, and a creating mode then makes the file at the
  // target's path.
  if (it != nodes.end() && !it->second.link_to.empty()) {
    name = it->second.link_to;
  }
  Node* node = node_named(name, false);
  if (node != nullptr && node->kind == NodeKind::directory) return EISDIR;
  if (node == nullptr && mode == OpenMode::read_only_existing) return ENOENT;
  if (node == nullptr) {
    replace_node(name, Node{});
    // replace_node gave the id to the stored node, so that one is looked up for open_node.
    node = &nodes[name];
  }
  return open_node(name, *node, fd);
}

int FakePlatform::stat_fd(int fd, NodeStatus* status) {
  if (const Fault* fault = strike(Call::stat_fd)) return fault->error;
  const Node* node = node_of(fd);
  if (node == nullptr) return EBADF;
  describe(*node, status);
  return 0;
}

int FakePlatform::close_fd(int fd) {
  const Fault* fault = strike(Call::close_fd);
  // The descriptor goes even when a fault strikes, and so do the locks if it was the last of its
  // open; only the result tells of the error.
  close_descriptor(fd);
  return fault != nullptr ? fault->error : 0;
}

std::int64_t FakePlatform::read_at(int fd, void* dest, std::size_t count,
                                   std::int64_t offset, int* error) {
  const Fault* fault = strike(Call::read_at);
  // A short count armed for read_at is a mistake in the test unless it asked for such reads, so it
  // throws instead of returning a result.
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
  // One byte past the mark fails the whole read: in a longer file with unreadable_from 4096, 96
  // bytes at 4000 succeed and 97 give EIO.
  if (unreadable_from >= 0 && offset + size > unreadable_from) {
    *error = EIO;
    return -1;
  }
  return fault != nullptr ? std::min(size, fault->count) : size;
}

std::int64_t FakePlatform::write_at(int fd, const void* src, std::size_t count,
                                    std::int64_t offset, int* error) {
  // Records the count asked for, before any fault, so a failed or short write appears here at full
  // length.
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
  // With full_from 10, a write of 5 bytes at 8 moves 2, and the next one at 10 gives ENOSPC. A
  // write of no bytes passes anywhere.
  if (full_from >= 0 && size > 0) {
    if (offset >= full_from) {
      *error = ENOSPC;
      return -1;
    }
    size = std::min(size, full_from - offset);
  }
  write_node(*node, src, size, offset, clock_ns);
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
  // With pieces of 4 and 6 bytes and a limit of 7, the first moves 4, the second is asked for 3,
  // and 7 is returned.
  for (int i = 0; i < count && done < limit && !stop(i); ++i) {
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
    // Compared with the piece's full length, not with wanted, so a piece cut by the limit ends the
    // call as well.
    if (static_cast<std::size_t>(moved) < pieces[i].count) break;
  }
  return done;
}

}  // namespace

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
  // Each piece goes through read_at and meets its faults and the unreadable_from mark. A failed
  // piece fails the whole call, even after others were read.
  return move_pieces(
      pieces, count, whole != nullptr ? whole->count : INT64_MAX, false,
      [&](const ReadPiece& piece, std::size_t wanted, std::int64_t at,
          int* piece_error) {
        return read_at(fd, piece.dest, wanted, offset + at, piece_error);
      },
      [](int) { return false; }, error);
}

std::int64_t FakePlatform::write_vector_at(int fd, const WritePiece* pieces,
                                           int count, std::int64_t offset,
                                           int* error) {
  const Fault* whole = strike(Call::write_vector_at);
  if (whole != nullptr && whole->count < 0) {
    *error = whole->error;
    return -1;
  }
  // A write_at fault due for a later piece ends the call before that piece and stays armed, so a
  // following call can meet it on its first piece and report it. A full file is met inside
  // write_at instead; pieces moved before it turn the failure into a short count.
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
  // Descriptors are numbered from 3 up, so 0 finds no node and reads stdin_bytes.
  if (Node* node = node_of(fd)) {
    bytes = &node->data;
    next = &stream_next_[fd];
  }
  // stdin_chunk caps reads from a node as well. At the end the size is 0, which is how the caller
  // learns the stream is over. *next must stay within bytes, or the unsigned difference wraps.
  std::size_t size = std::min({count, stdin_chunk, bytes->size() - *next});
  std::memcpy(dest, bytes->data() + *next, size);
  *next += size;
  return static_cast<std::int64_t>(size);
}

std::int64_t FakePlatform::write_fd(int fd, const void* src, std::size_t count,
                                    int* error) {
  // Every descriptor but kStdErr is treated as standard output, for the fault as for the buffer.
  const Fault* fault =
      strike(fd == kStdErr ? Call::write_stderr : Call::write_stdout);
  if (fault != nullptr && fault->count < 0) {
    *error = fault->error;
    return -1;
  }
  std::size_t size = count;
  if (fault != nullptr)
    size = std::min(size, static_cast<std::size_t>(fault->count));
  (fd == kStdErr ? stderr_bytes : stdout_bytes)
      .append(static_cast<const char*>(src), size);
  return static_cast<std::int64_t>(size);
}

bool FakePlatform::write_terminal(std::string_view text) {
  // strike comes first, so the call is counted and an armed fault used up even with no terminal.
  if (strike(Call::write_terminal) != nullptr || !has_terminal) return false;
  terminal_bytes.append(text);
  return true;
}

std::string FakePlatform::error_text(int error) { return std::strerror(error); }

const char* FakePlatform::environment(const char* name) {
  auto it = environment_values.find(name);
  // A variable set to an empty text gives a pointer to that text; nullptr means it is not set.
  return it == environment_values.end() ? nullptr : it->second.c_str();
}

void* FakePlatform::allocate(std::size_t size) {
  if (strike(Call::allocate) != nullptr) return nullptr;
  void* block = std::malloc(size);
  allocated_.push_back(block);
  return block;
}

void FakePlatform::release(void* block) {
  // Leaves the list before it is freed, so that the destructor does not free it a second time.
  allocated_.erase(std::remove(allocated_.begin(), allocated_.end(), block),
                   allocated_.end());
  std::free(block);
}

// Throws so that control does not return to the caller, as with a real exit, while the test can
// catch Exit and go on.
void FakePlatform::exit_process(int status) { throw Exit{status}; }

// Bulk conversion.

int FakePlatform::sync_fd(int fd) {
  if (const Fault* fault = strike(Call::sync_fd)) return fault->error;
  auto it = open_files.find(fd);
  if (it == open_files.end()) return EBADF;
  // Records the name the descriptor was opened by, which a later rename does not change.
  synced.push_back(it->second);
  return 0;
}

std::int64_t FakePlatform::monotonic_nanoseconds() {
  // Steps first, then answers: with clock_ns 100 and a step of 5 the first call gives 105. Writes
  // and new files take their times from the same clock.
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
  Node* from = node_of(from_fd);
  Node* to = node_of(to_fd);
  if (from == nullptr || to == nullptr) {
    *error = EBADF;
    return -1;
  }
  const std::string& source = from->data;
  std::string& target = to->data;
  std::int64_t size = std::min<std::int64_t>(
      static_cast<std::int64_t>(count),
      std::max<std::int64_t>(
          0, static_cast<std::int64_t>(source.size()) - from_offset));
  if (fault != nullptr) size = std::min(size, fault->count);
  // The end of the source gives 0 and no error, before the marks below are looked at.
  if (size <= 0) return 0;
  // Unlike read_at, a copy that starts before the mark moves what lies before it. 100 bytes from
  // offset 0 with unreadable_from 60 become 60; with to_offset 10 and full_from 50 they then
  // become 40.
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
  // Both pointers are taken after the resize, which may have moved the bytes.
  std::memcpy(target.data() + to_offset, source.data() + from_offset,
              static_cast<std::size_t>(size));
  return size;
}

// Trees by descriptor.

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
  if (!it->second.link_to.empty()) {
    if (!follow) return ELOOP;
    // The descriptor is opened under the target's path, so names looked up in it are joined to
    // that path. A target that is itself a link made by add_link has kind other and gives ENOTDIR
    // below.
    path = it->second.link_to;
    it = nodes.find(path);
    if (it == nodes.end()) return ENOENT;
  }
  if (it->second.kind != NodeKind::directory) return ENOTDIR;
  // Only readable matters here: a directory that is not searchable still opens and lists, and
  // path_at refuses the names in it.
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
  // The map is sorted, so paths with the prefix stand together. For /a the prefix is /a/: the scan
  // lists /a/b, passes over /a/b/c because of its slash, and stops before /ab. In the root, the
  // empty name left of / itself is passed over.
  for (auto at = nodes.lower_bound(prefix);
       at != nodes.end() && at->first.compare(0, prefix.size(), prefix) == 0;
       ++at) {
    std::string name = at->first.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    entries->push_back(DirectoryEntry{name, kind_of(at->second)});
  }
  return 0;
}

int FakePlatform::stat_at(int dir_fd, const char* name, bool follow,
                          NodeStatus* status) {
  if (const Fault* fault = strike(Call::stat_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  const Node* node = node_named(path, follow);
  if (node == nullptr) return ENOENT;
  describe(*node, status);
  return 0;
}

int FakePlatform::stat_open(int fd, NodeStatus* status) {
  // Does what stat_fd does, but under a fault kind of its own.
  if (const Fault* fault = strike(Call::stat_open)) return fault->error;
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
  // Replaces the 0755 from add_directory: a mode of 0770 with umask_bits 022 becomes 0750.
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
  // The kind is not looked at, so a directory opens here as well.
  if (!it->second.readable) return EACCES;
  return open_node(path, it->second, fd);
}

int FakePlatform::create_file_at(int dir_fd, const char* name, unsigned mode,
                                 int* fd) {
  open_modes.push_back(OpenMode::create_new_write_only);
  if (const Fault* fault = strike(Call::create_file_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  if (nodes.count(path) != 0) return EEXIST;
  // A parent that was never added is let through; one that exists as something else fails.
  auto parent = nodes.find(parent_of(path));
  if (parent != nodes.end() && parent->second.kind != NodeKind::directory) {
    return ENOTDIR;
  }
  Node node;
  node.mode = mode & ~umask_bits;
  node.modified_ns = node.changed_ns = clock_ns;
  replace_node(path, std::move(node));
  // The id was given to the stored node, not to the local one, so the stored node is opened.
  return open_node(path, nodes[path], fd);
}

int FakePlatform::rename_at_no_replace(int dir_fd, const char* from,
                                       const char* to) {
  if (const Fault* fault = strike(Call::rename_at_no_replace)) {
    return fault->error;
  }
  if (!rename_no_replace_works) return EINVAL;
  return move_node(dir_fd, from, to, false);
}

int FakePlatform::rename_at(int dir_fd, const char* from, const char* to) {
  if (const Fault* fault = strike(Call::rename_at)) return fault->error;
  return move_node(dir_fd, from, to, true);
}

int FakePlatform::move_node(int dir_fd, const char* from, const char* to,
                            bool replace) {
  std::string from_path;
  std::string to_path;
  if (int error = path_at(dir_fd, from, &from_path)) return error;
  if (int error = path_at(dir_fd, to, &to_path)) return error;
  auto it = nodes.find(from_path);
  if (it == nodes.end()) return ENOENT;
  if (!replace && nodes.count(to_path) != 0) return EEXIST;
  // The node keeps its id, so descriptors, locks and leases on it follow to the new name. It is
  // taken out before its entry is erased, so with replace a rename to the same name puts it back.
  // A link is moved itself, not its target.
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
  // The copy has the same id, so both names stat as one inode. A link is copied as a link, not as
  // its target.
  Node copy = it->second;
  nodes[to_path] = std::move(copy);
  return 0;
}

int FakePlatform::create_unnamed_at(int dir_fd, unsigned mode, int* fd) {
  if (const Fault* fault = strike(Call::create_unnamed_at)) {
    return fault->error;
  }
  auto open = open_files.find(dir_fd);
  if (open == open_files.end()) return EBADF;
  const Node* directory = node_of(dir_fd);
  if (directory == nullptr) return ENOENT;
  if (directory->kind != NodeKind::directory) return ENOTDIR;
  // Asked after the descriptor checks, so a bad dir_fd gives its own error even where unnamed
  // files do not work.
  if (!unnamed_files_work) return EOPNOTSUPP;
  Node node;
  node.mode = mode & ~umask_bits;
  node.modified_ns = node.changed_ns = clock_ns;
  return open_unnamed(open->second, std::move(node), fd);
}

int FakePlatform::link_open_file(int fd, int dir_fd, const char* name) {
  if (const Fault* fault = strike(Call::link_open_file)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  // Needed here because name_unnamed puts the node under path without asking whether the name is
  // taken.
  if (nodes.count(path) != 0) return EEXIST;
  return name_unnamed(fd, path);
}

int FakePlatform::unlink_at(int dir_fd, const char* name) {
  if (const Fault* fault = strike(Call::unlink_at)) return fault->error;
  std::string path;
  if (int error = path_at(dir_fd, name, &path)) return error;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  if (it->second.kind == NodeKind::directory) return EISDIR;
  // Must come before the erase, so that open descriptors go on with the nameless copy. A link is
  // removed itself and its target stays.
  keep_for_open_descriptors(it->second);
  nodes.erase(it);
  return 0;
}

int FakePlatform::lock_open_file(int fd, bool exclusive) {
  if (const Fault* fault = strike(Call::lock_open_file)) return fault->error;
  // A descriptor that is not open fails before a file system that cannot
  // lock is asked.
  if (open_files.count(fd) == 0) return EBADF;
  if (!locks_work) return lock_failure;
  return lock_descriptor(fd, exclusive);
}

int FakePlatform::duplicate_fd(int fd, int* copy) {
  if (const Fault* fault = strike(Call::duplicate_fd)) return fault->error;
  return duplicate_descriptor(fd, copy);
}

int FakePlatform::lease_for_reading(int fd) {
  if (const Fault* fault = strike(Call::lease_for_reading)) {
    return fault->error;
  }
  Node* node = node_of(fd);
  if (node == nullptr) return EBADF;
  if (!leases_work) return EINVAL;
  // Leasing the same descriptor again replaces the entry, so a broken lease is held once more.
  leases_[fd] = {node->id, true};
  return 0;
}

int FakePlatform::lease_held(int fd, bool* held) {
  if (const Fault* fault = strike(Call::lease_held)) return fault->error;
  auto it = leases_.find(fd);
  // close_fd leaves the entry in leases_, so node_of has to tell whether fd is still open.
  if (it == leases_.end() || node_of(fd) == nullptr) return EBADF;
  *held = it->second.second;
  return 0;
}

// Makes no descriptor; it marks the leases on the node as broken. They are matched by id, so a
// lease taken through another name breaks too, and stays broken until lease_for_reading is called
// again. A missing path changes nothing.
void FakePlatform::open_for_writing(const std::string& path) {
  const Node* node = node_named(path, true);
  if (node == nullptr) return;
  for (auto& [fd, lease] : leases_) {
    if (lease.first == node->id) lease.second = false;
  }
}

}  // namespace tessarin
