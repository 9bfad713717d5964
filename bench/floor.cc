// The benchmark's reference floors: what writing a conversion's bytes
// costs on this machine when no conversion is done at all.
//
//   floor write EXPECTED OUT
//       writes EXPECTED's bytes to the new file OUT from memory: the file
//       is mapped and its pages brought in before the first write, so
//       only the writes themselves are left (on a RAM-backed file system
//       the mapped pages are the file's own, nothing is read).
//   floor copy SOURCE EXPECTED OUT
//       reads SOURCE through a buffer in large pieces, as a converter has
//       to, and writes EXPECTED's bytes to OUT from memory in pieces of
//       the same size, one read then one write, until both are done.
//
// Neither flushes OUT to storage. Exit status 0, or 2 on any failure.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

[[noreturn]] void die(const char* what, const char* path) {
  std::fprintf(stderr, "floor: %s %s: %s\n", what, path, std::strerror(errno));
  std::exit(2);
}

struct Mapped {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

Mapped map_whole(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) die("cannot open", path);
  struct stat info {};
  if (fstat(fd, &info) != 0) die("cannot stat", path);
  Mapped mapped;
  mapped.size = static_cast<std::size_t>(info.st_size);
  if (mapped.size > 0) {
    void* at = mmap(nullptr, mapped.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                    fd, 0);
    if (at == MAP_FAILED) die("cannot map", path);
    mapped.bytes = static_cast<const unsigned char*>(at);
  }
  close(fd);
  return mapped;
}

int create(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create", path);
  return fd;
}

void write_all(int fd, const unsigned char* bytes, std::size_t count,
               const char* path) {
  while (count > 0) {
    ssize_t put = write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) die("cannot write", path);
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
}

// Reads up to count bytes; 0 at the end.
std::size_t read_some(int fd, unsigned char* into, std::size_t count,
                      const char* path) {
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, into + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read", path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  bool write_mode = argc == 4 && std::strcmp(argv[1], "write") == 0;
  bool copy_mode = argc == 5 && std::strcmp(argv[1], "copy") == 0;
  if (!write_mode && !copy_mode) {
    std::fprintf(stderr,
                 "usage: floor write EXPECTED OUT\n"
                 "       floor copy SOURCE EXPECTED OUT\n");
    return 2;
  }
  const char* expected_path = argv[argc - 2];
  const char* out_path = argv[argc - 1];
  Mapped expected = map_whole(expected_path);
  int out = create(out_path);
  if (write_mode) {
    for (std::size_t at = 0; at < expected.size; at += kPieceBytes) {
      std::size_t count =
          expected.size - at < kPieceBytes ? expected.size - at : kPieceBytes;
      write_all(out, expected.bytes + at, count, out_path);
    }
  } else {
    const char* source_path = argv[2];
    int source = open(source_path, O_RDONLY);
    if (source < 0) die("cannot open", source_path);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPieceBytes]);
    std::size_t at = 0;
    bool reading = true;
    while (reading || at < expected.size) {
      if (reading) {
        reading = read_some(source, buffer.get(), kPieceBytes, source_path) ==
                  kPieceBytes;
      }
      std::size_t count =
          expected.size - at < kPieceBytes ? expected.size - at : kPieceBytes;
      write_all(out, expected.bytes + at, count, out_path);
      at += count;
    }
    close(source);
  }
  if (close(out) != 0) die("cannot close", out_path);
  return 0;
}
