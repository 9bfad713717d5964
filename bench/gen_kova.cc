// Writes a seeded KOVA sequential-unformatted source for the benchmark and,
// optionally, the TEMI file its conversion must give, in one pass.
//
//   gen_kova KIND PARAM BYTES SEED SOURCE [EXPECTED]
//
// KIND:
//   fixed  PARAM-byte records, BYTES / PARAM of them, smallest headers
//   small  records of 0 to PARAM bytes, header widths drawn from every
//          width that holds the length (wider than needed too), until the
//          source holds BYTES bytes
//   single one record of PARAM bytes in a 4-byte header (BYTES unused)
//   spread records of 0 to PARAM bytes, smallest headers, until the data
//          holds BYTES bytes
//
// Prints "records data_bytes source_bytes target_bytes" on standard output.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to bound inclusive.
  std::uint32_t upto(std::uint32_t bound) {
    return static_cast<std::uint32_t>(next() % (std::uint64_t{bound} + 1));
  }
};

[[noreturn]] void die(const char* what, const char* path) {
  std::fprintf(stderr, "gen_kova: %s %s: %s\n", what, path,
               std::strerror(errno));
  std::exit(2);
}

// A plain buffered writer; counts what it wrote.
struct Out {
  std::FILE* file = nullptr;
  const char* path = "";
  std::uint64_t written = 0;
  void open(const char* name) {
    path = name;
    file = std::fopen(name, "wb");
    if (file == nullptr) die("cannot create", name);
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
  }
  void put(const void* bytes, std::size_t count) {
    if (file == nullptr) return;
    if (std::fwrite(bytes, 1, count, file) != count) die("cannot write", path);
    written += count;
  }
  void close() {
    if (file != nullptr && std::fclose(file) != 0) die("cannot close", path);
  }
};

int smallest_header(std::uint32_t length) {
  if (length <= 63) return 1;
  if (length <= 16383) return 2;
  if (length <= 4194303) return 3;
  return 4;
}

int trailer_width(std::uint32_t s) {
  if (s <= 62) return 1;
  if (s <= 16382) return 2;
  if (s <= 4194302) return 3;
  return 4;
}

std::uint64_t records = 0;
std::uint64_t data_bytes = 0;
Out source;
Out target;
Random data_random{0};
unsigned char chunk[1 << 16];

void put_le32(Out& out, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value),
                            static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16),
                            static_cast<unsigned char>(value >> 24)};
  out.put(bytes, 4);
}

void put_record(std::uint32_t length, int header_bytes) {
  std::uint32_t n = static_cast<std::uint32_t>(header_bytes - 1);
  std::uint32_t header = length << 2 | n;
  unsigned char bytes[4];
  for (int i = 0; i < header_bytes; ++i) {
    bytes[i] = static_cast<unsigned char>(header >> (8 * i));
  }
  source.put(bytes, static_cast<std::size_t>(header_bytes));
  put_le32(target, length);
  std::uint32_t left = length;
  while (left > 0) {
    std::size_t size = left < sizeof chunk ? left : sizeof chunk;
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t word = data_random.next();
      std::memcpy(chunk + i, &word, 8);
    }
    source.put(chunk, size);
    target.put(chunk, size);
    left -= static_cast<std::uint32_t>(size);
  }
  put_le32(target, length);
  std::uint32_t s = n + length;
  std::uint32_t v = s + 1;
  int w = trailer_width(s);
  // Most significant group first; the last byte carries the width code.
  for (int k = 0; k < w - 1; ++k) {
    int shift = 6 + 8 * (w - 2 - k);
    bytes[k] = static_cast<unsigned char>(v >> shift);
  }
  bytes[w - 1] = static_cast<unsigned char>((v & 63) << 2 | (w - 1));
  source.put(bytes, static_cast<std::size_t>(w));
  ++records;
  data_bytes += length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: gen_kova fixed|small|single|spread PARAM BYTES SEED "
                 "SOURCE [EXPECTED]\n");
    return 2;
  }
  std::string kind = argv[1];
  std::uint32_t param =
      static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
  std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  Random shape{seed * 2 + 1};
  data_random.state = seed * 2;
  source.open(argv[5]);
  if (argc == 7) target.open(argv[6]);
  unsigned char lead = 0xFD;
  source.put(&lead, 1);

  if (kind == "fixed") {
    std::uint64_t count = bytes / param;
    if (count == 0) count = 1;
    for (std::uint64_t i = 0; i < count; ++i) {
      put_record(param, smallest_header(param));
    }
  } else if (kind == "small") {
    while (source.written < bytes) {
      std::uint32_t length = shape.upto(param);
      int least = smallest_header(length);
      int width =
          least +
          static_cast<int>(shape.upto(static_cast<std::uint32_t>(4 - least)));
      put_record(length, width);
    }
  } else if (kind == "single") {
    put_record(param, 4);
  } else if (kind == "spread") {
    while (data_bytes < bytes) {
      std::uint32_t length = shape.upto(param);
      put_record(length, smallest_header(length));
    }
  } else {
    std::fprintf(stderr, "gen_kova: unknown kind %s\n", kind.c_str());
    return 2;
  }
  source.close();
  target.close();
  std::printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", records,
              data_bytes, source.written, records * 8 + data_bytes);
  return 0;
}
