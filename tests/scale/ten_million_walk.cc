// Tessarin-batch --dry-run over a synthetic tree of ten million files in
// a thousand directories of ten thousand, made up as the walk asks for
// it, so the tree itself takes no memory. Every allocation of the process
// is counted by the operators below: the peak of what the run holds must
// stay far below one byte a file, since the walk hands over a directory
// at a time and each file's result is told and dropped.
//
// ten_million_walk [DIRECTORIES [FILES_PER_DIRECTORY]] (default 1000 and
// 10000); prints the run's figures.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "codec/record_layout.h"
#include "platform/platform.h"

namespace {

// Bytes held now through operator new, by usable block size. Atomic, so an allocation on another
// thread is counted without a lock.
std::atomic<std::int64_t> live_bytes{0};
// Highest value live_bytes has reached since main last set it; main lowers it to the current level
// just before the run.
std::atomic<std::int64_t> peak_bytes{0};

// Takes a block from malloc and adds it to the live total. A zero size asks for one byte, because
// malloc(0) may return null and that would be taken for exhausted memory. The usable size is
// counted rather than the requested one, since uncounted gets only the pointer and has to subtract
// exactly the same amount.
void* counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // The atomic += gives back the total including this block, so now is a level that was really
  // reached even when other threads allocate meanwhile.
  std::int64_t now = live_bytes +=
      static_cast<std::int64_t>(malloc_usable_size(block));
  std::int64_t peak = peak_bytes.load();
  // A failed exchange reloads peak with the stored value, so the loop tests again. With now 500
  // and peak read as 400, another thread storing 600 makes the exchange fail, peak becomes 600 and
  // the loop ends without lowering it.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

// The usable size must be read before free, after which the block may not be looked at. Null is
// let through uncounted, as delete allows it.
void uncounted(void* block) {
  if (block == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// The plain, array and sized forms are replaced together, so that a block added by counted is
// subtracted by uncounted whichever of them frees it. Mixing in the library's own forms would let
// live_bytes drift.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }

namespace tessarin {
namespace {

// The tree /s: directories d0000... each holding files f00000.kova...,
// every one a KOVA file of 8 bytes. A descriptor is the node it opened.
class SyntheticTree final : public Platform {
 public:
  SyntheticTree(int directories, int files)
      : directories_(directories), files_(files) {}

  // A place in the tree, held by value. The indexes stay -1 where they do not apply: a directory
  // sets only the first, a file sets both.
  struct Node {
    enum class Kind { top, tree, directory, file } kind;
    int directory = -1;
    int file = -1;
  };

  std::vector<std::string> arguments;
  // A ring holding the last 4096 bytes of standard output: byte i of the output lies at i % 4096,
  // and stdout_bytes counts everything written, so main can find the oldest byte kept.
  char stdout_tail[4096] = {};
  std::size_t stdout_bytes = 0;
  // Counts calls of open_directory_at, failed ones included; main holds it against the number of
  // directories.
  std::int64_t opens = 0;

  void prepare_process() override {}
  int argument_count() override { return static_cast<int>(arguments.size()); }
  std::string_view argument(int index) override {
    return arguments[static_cast<std::size_t>(index)];
  }
  int stat_path(const char* path, NodeStatus* status) override {
    if (std::strcmp(path, "/s") != 0) return ENOENT;
    describe({Node::Kind::tree}, status);
    return 0;
  }
  int link_status(const char* path, NodeStatus* status) override {
    return stat_path(path, status);
  }
  int access_path(const char*, Access) override { return ENOSYS; }
  int open_path(const char*, OpenMode, int*) override { return ENOSYS; }
  int stat_fd(int fd, NodeStatus* status) override {
    return stat_open(fd, status);
  }
  // erase returns how many entries it removed, so closing a descriptor that is unknown or already
  // closed gives EBADF.
  int close_fd(int fd) override { return open_.erase(fd) == 1 ? 0 : EBADF; }
  // Every file has the same content, so the node is looked up only to check that the descriptor is
  // open on a file. Reads are by position and leave no state behind.
  std::int64_t read_at(int fd, void* dest, std::size_t count,
                       std::int64_t offset, int* error) override {
    auto it = open_.find(fd);
    if (it == open_.end() || it->second.kind != Node::Kind::file) {
      *error = EBADF;
      return -1;
    }
    // One record of 4 bytes: a lead byte, then filler the dry run never
    // reads past.
    static const unsigned char kFile[8] = {kKovaLeadByte, 4, 1, 2, 3, 4, 4, 0};
    if (offset >= 8) return 0;
    // Cuts the read at the end of the file: 100 bytes asked for at offset 5 give 3. The test above
    // keeps the difference positive.
    std::size_t n = std::min<std::size_t>(count, 8 - offset);
    std::memcpy(dest, kFile + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::int64_t write_at(int, const void*, std::size_t, std::int64_t,
                        int* error) override {
    *error = ENOSYS;
    return -1;
  }
  std::int64_t read_vector_at(int, const ReadPiece*, int, std::int64_t,
                              int* error) override {
    *error = ENOSYS;
    return -1;
  }
  std::int64_t write_vector_at(int, const WritePiece*, int, std::int64_t,
                               int* error) override {
    *error = ENOSYS;
    return -1;
  }
  HandleKind handle_kind(int) override { return HandleKind::file_or_pipe; }
  std::int64_t read_fd(int, void*, std::size_t, int*) override { return 0; }
  // Standard output goes to the ring instead of the screen; other descriptors pass to stderr, so
  // error messages stay visible. The full count is reported each time, so the caller sees no short
  // write.
  std::int64_t write_fd(int fd, const void* src, std::size_t count,
                        int*) override {
    if (fd == kStdOut) {
      for (std::size_t i = 0; i < count; ++i) {
        stdout_tail[stdout_bytes++ % sizeof stdout_tail] =
            static_cast<const char*>(src)[i];
      }
    } else {
      std::fwrite(src, 1, count, stderr);
    }
    return static_cast<std::int64_t>(count);
  }
  bool write_terminal(std::string_view) override { return false; }
  std::string error_text(int error) override { return std::strerror(error); }
  const char* environment(const char*) override { return nullptr; }
  // Taken straight from malloc, so these blocks are not in live_bytes, and release must hand them
  // to free without subtracting them.
  void* allocate(std::size_t size) override { return std::malloc(size); }
  void release(void* block) override { std::free(block); }
  void advise_huge_pages(void*, std::size_t) override {}
  [[noreturn]] void exit_process(int status) override { std::exit(status); }

  // The call is counted before the lookup, so a failed open also weighs on the limit in main.
  int open_directory_at(int dir_fd, const char* name, bool, int* fd) override {
    ++opens;
    Node node;
    if (!find(dir_fd, name, &node)) return ENOENT;
    if (node.kind == Node::Kind::file) return ENOTDIR;
    return give(node, fd);
  }
  // Builds the names of one whole directory at once, so this list grows with the files per
  // directory and not with the whole tree. The names come from the same functions find checks
  // against, so each listed entry can be opened.
  int list_directory_at(int dir_fd,
                        std::vector<DirectoryEntry>* entries) override {
    auto it = open_.find(dir_fd);
    if (it == open_.end()) return EBADF;
    entries->clear();
    const Node& node = it->second;
    if (node.kind == Node::Kind::top) {
      entries->push_back({"s", NodeKind::directory});
    } else if (node.kind == Node::Kind::tree) {
      for (int d = 0; d < directories_; ++d) {
        entries->push_back({directory_name(d), NodeKind::directory});
      }
    } else if (node.kind == Node::Kind::directory) {
      for (int f = 0; f < files_; ++f) {
        entries->push_back({file_name(f), NodeKind::regular});
      }
    } else {
      return ENOTDIR;
    }
    return 0;
  }
  int stat_at(int dir_fd, const char* name, bool, NodeStatus* status) override {
    Node node;
    if (!find(dir_fd, name, &node)) return ENOENT;
    describe(node, status);
    return 0;
  }
  int stat_open(int fd, NodeStatus* status) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return EBADF;
    describe(it->second, status);
    return 0;
  }
  // This and the other calls that would create, rename, link or remove something answer EROFS, so
  // the tree always matches its two counts.
  int make_directory_at(int, const char*, unsigned) override { return EROFS; }
  int open_file_at(int dir_fd, const char* name, bool, int* fd) override {
    Node node;
    if (!find(dir_fd, name, &node)) return ENOENT;
    return give(node, fd);
  }
  int create_file_at(int, const char*, unsigned, int*) override {
    return EROFS;
  }
  int rename_at_no_replace(int, const char*, const char*) override {
    return EROFS;
  }
  int link_at(int, const char*, const char*) override { return EROFS; }
  int rename_at(int, const char*, const char*) override { return EROFS; }
  int create_unnamed_at(int, unsigned, int*) override { return EROFS; }
  int link_open_file(int, int, const char*) override { return EROFS; }
  int unlink_at(int, const char*) override { return EROFS; }
  int sync_fd(int) override { return 0; }
  int watch_signals(std::string_view) override { return 0; }
  int caught_signal() override { return 0; }
  bool is_terminal(int) override { return false; }
  int terminal_columns(int) override { return 0; }
  int processor_count() override { return 1; }
  std::int64_t realtime_nanoseconds() override { return 0; }
  std::int64_t monotonic_nanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t copy_range(int, std::int64_t, int, std::int64_t, std::size_t,
                          int* error) override {
    *error = ENOSYS;
    return -1;
  }
  int wait_readable(int, int) override { return 0; }
  int set_blocking(int) override { return 0; }
  int lock_open_file(int, bool) override { return EINVAL; }
  int duplicate_fd(int, int*) override { return ENOSYS; }
  int lease_for_reading(int) override { return EINVAL; }
  int lease_held(int, bool*) override { return EINVAL; }
  // Only reported to the run; give does not enforce it.
  long descriptor_limit() override { return 1024; }

  std::size_t open_count() const { return open_.size(); }

 private:
  // The padding is a minimum width: 7 gives d0007, 12345 gives d12345.
  static std::string directory_name(int d) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04d", d);
    return name;
  }
  static std::string file_name(int f) {
    char name[24];
    std::snprintf(name, sizeof name, "f%05d.kova", f);
    return name;
  }

  // The node name names in the directory open on dir_fd (or, from the
  // working directory, "/" and "/s").
  bool find(int dir_fd, const char* name, Node* node) const {
    // The working directory is no entry of open_, so its two absolute names are resolved before
    // the map is searched.
    if (dir_fd == kCurrentDirectory) {
      if (std::strcmp(name, "/") == 0)
        *node = {Node::Kind::top};
      else if (std::strcmp(name, "/s") == 0)
        *node = {Node::Kind::tree};
      else
        return false;
      return true;
    }
    auto it = open_.find(dir_fd);
    if (it == open_.end()) return false;
    const Node& at = it->second;
    if (std::strcmp(name, ".") == 0) {
      *node = at;
      return true;
    }
    int number = 0;
    switch (at.kind) {
      case Node::Kind::top:
        if (std::strcmp(name, "s") != 0) return false;
        *node = {Node::Kind::tree};
        return true;
      case Node::Kind::tree:
        // The parsed number is formatted again and compared, because sscanf alone accepts other
        // spellings: d7 parses as 7 but is refused, as the entry is named d0007.
        if (std::sscanf(name, "d%d", &number) != 1 || number >= directories_ ||
            name != directory_name(number)) {
          return false;
        }
        *node = {Node::Kind::directory, number};
        return true;
      case Node::Kind::directory:
        // sscanf returns 1 once the number is read, even if the suffix differs, so only the
        // comparison refuses f00007.txt.
        if (std::sscanf(name, "f%d.kova", &number) != 1 || number >= files_ ||
            name != file_name(number)) {
          return false;
        }
        *node = {Node::Kind::file, at.directory, number};
        return true;
      default:
        return false;
    }
  }
  // Fills in the status from the node alone. Inode numbers must differ between nodes and stay the
  // same for one node, whether it is reached by name or by descriptor.
  void describe(const Node& node, NodeStatus* status) const {
    *status = NodeStatus{};
    status->device = 1;
    switch (node.kind) {
      case Node::Kind::top:
        status->kind = NodeKind::directory;
        status->inode = 1;
        break;
      case Node::Kind::tree:
        status->kind = NodeKind::directory;
        status->inode = 2;
        break;
      case Node::Kind::directory:
        status->kind = NodeKind::directory;
        status->inode = 3 + static_cast<std::uint64_t>(node.directory);
        break;
      case Node::Kind::file:
        status->kind = NodeKind::regular;
        status->size = 8;
        // Files are numbered after the last directory. With 1000 directories of 10000 files,
        // directories end at 1002, the first file is 1003, and file 5 of directory 2 is 3 + 1000 +
        // 20000 + 5 = 21008. The casts keep the product out of int.
        status->inode = 3 + static_cast<std::uint64_t>(directories_) +
                        static_cast<std::uint64_t>(node.directory) *
                            static_cast<std::uint64_t>(files_) +
                        static_cast<std::uint64_t>(node.file);
        break;
    }
    status->mode = status->kind == NodeKind::directory ? 0755 : 0644;
  }
  // Numbers are never reused, so a descriptor used after its close is not found instead of
  // reaching another node.
  int give(const Node& node, int* fd) {
    *fd = next_fd_++;
    open_[*fd] = node;
    return 0;
  }

  int directories_;
  int files_;
  int next_fd_ = 3;
  // The open descriptors and their nodes. It has no lock; main runs the batch with -j 1.
  std::map<int, Node> open_;
};

}  // namespace
}  // namespace tessarin

// Runs the batch over the tree in this process, prints the figures, then makes every check before
// returning, so one run can tell several failures. The exit status is 1 if any check failed.
int main(int argc, char** argv) {
  int directories = argc > 1 ? std::atoi(argv[1]) : 1000;
  int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  // Widened before multiplying, so larger arguments do not overflow int.
  std::int64_t total = static_cast<std::int64_t>(directories) * files;
  tessarin::SyntheticTree tree(directories, files);
  tree.arguments = {"Tessarin-batch", "--dry-run", "--quiet", "-j", "1", "/s"};
  // Read once the tree and its arguments exist, so their memory is left out of the run's peak.
  std::int64_t before = live_bytes.load();
  peak_bytes = before;
  auto start = std::chrono::steady_clock::now();
  int status = tessarin::batch::run_batch(tree);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // Taken before the tail is built, whose own allocations would otherwise count.
  std::int64_t peak = peak_bytes.load() - before;
  // The last bytes written, in order, from the summary line's start.
  std::string tail;
  std::size_t kept = std::min(tree.stdout_bytes, sizeof tree.stdout_tail);
  // Unrolls the ring from its oldest byte. After 5000 bytes, kept is 4096 and i runs from 904 to
  // 4999; after 300, it runs from 0.
  for (std::size_t i = tree.stdout_bytes - kept; i < tree.stdout_bytes; ++i) {
    tail += tree.stdout_tail[i % sizeof tree.stdout_tail];
  }
  // The last match is taken, so earlier lines with the same prefix are dropped. Without a match
  // the tail is empty and the check for the planned count fails.
  std::size_t summary = tail.rfind("Tessarin-batch: ");
  tail = summary == std::string::npos ? "" : tail.substr(summary);
  std::printf(
      "%lld files in %d directories: %.1f s, peak of the run's allocations "
      "%.2f MiB (%.2f bytes a file), %lld directory opens, status %d\n%s",
      static_cast<long long>(total), directories, seconds,
      static_cast<double>(peak) / (1 << 20),
      static_cast<double>(peak) / static_cast<double>(total),
      static_cast<long long>(tree.opens), status, tail.c_str());
  bool ok = true;
  std::string planned = std::to_string(total) + " to convert";
  if (status != 0 || tail.find(planned) == std::string::npos) {
    std::printf("FAILED: the summary should say %s, with status 0\n",
                planned.c_str());
    ok = false;
  }
  // A fixed limit of 67108864 bytes, whatever tree size the arguments ask for.
  if (peak > std::int64_t{64} << 20) {
    std::printf("FAILED: the peak is over 64 MiB\n");
    ok = false;
  }
  // Each directory opened once by the walk, the named one and its parent
  // once more by name.
  if (tree.opens > directories + 4) {
    std::printf("FAILED: more directory opens than directories\n");
    ok = false;
  }
  // Each descriptor handed out by give must have been closed by the time the run returns.
  if (tree.open_count() != 0) {
    std::printf("FAILED: %zu descriptors left open\n", tree.open_count());
    ok = false;
  }
  return ok ? 0 : 1;
}
