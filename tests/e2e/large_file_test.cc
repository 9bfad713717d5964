// A real source over 2 GiB: sizes, positions and block starts past 2^31
// on real files. The source is sparse (two records of the largest length
// that verifies, mostly holes), so only the output takes real disk space;
// the test runs when the disk has room for it and says why otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

constexpr std::int64_t k2GiB = std::int64_t{1} << 31;
// The largest length a record with a 4-byte header can have and verify.
constexpr std::int64_t kBigLength = 1073741819;
// A big record in the source (4-byte header and trailer) and in the output.
constexpr std::int64_t kBigSource = 4 + kBigLength + 4;
constexpr std::int64_t kBigTarget = 4 + kBigLength + 4;
// The second record's trailer lies past 2^31 in the source, and its
// trailing length in the output; its data crosses 2^31 in the output
// inside its closing mark, and the small records after it lie wholly past
// 2^31 in both files.
static_assert(1 + kBigSource + 4 + kBigLength >= k2GiB);
static_assert(kBigTarget + 4 + kBigLength >= k2GiB);
// The marks written at each end of a big record's data.
constexpr std::int64_t kMark = 4096;
static_assert(2 * kBigTarget - 4 - kMark < k2GiB);

class SparseFile {
 public:
  explicit SparseFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
  ~SparseFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool put(std::int64_t offset, const std::string& bytes) {
    return pwrite(fd_, bytes.data(), bytes.size(), offset) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool resize(std::int64_t size) { return ftruncate(fd_, size) == 0; }

 private:
  int fd_;
};

// Reads count bytes at offset of the file at path.
std::string read_at(const std::string& path, std::int64_t offset,
                    std::size_t count) {
  std::string bytes(count, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  ssize_t got = pread(fd, bytes.data(), count, offset);
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

std::string le32(std::int64_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

TEST(EndToEndLargeFile, ConvertsASparseSourceOver2GiB) {
  // Two big records, their data holes but for marks at each end, then two
  // small records that lie wholly past 2^31.
  const std::string tail_small = pattern(100, 21);
  const std::string tail_chunked = pattern(20000, 22);
  const std::string small_records =
      kova_record(tail_small) + kova_record(tail_chunked);
  const std::string big_header = kova_header(kBigLength, 4);
  const std::string big_trailer = kova_trailer(3, kBigLength);
  const std::int64_t source_size =
      1 + 2 * kBigSource + static_cast<std::int64_t>(small_records.size());
  const std::string small_target =
      temi_record(tail_small) + temi_record(tail_chunked);
  const std::int64_t output_size =
      2 * kBigTarget + static_cast<std::int64_t>(small_target.size());

  ScopedTempDir dir;
  struct statvfs disk;
  ASSERT_EQ(statvfs(dir.path().c_str(), &disk), 0);
  const std::int64_t room = static_cast<std::int64_t>(disk.f_bavail) *
                            static_cast<std::int64_t>(disk.f_frsize);
  const std::int64_t wanted = output_size + (std::int64_t{256} << 20);
  if (room < wanted) {
    GTEST_SKIP() << "needs " << wanted << " free bytes under " << dir.path()
                 << " for the converted output; the disk has " << room;
  }

  const std::string source_path = dir.file("big.kova");
  const std::string output_path = dir.file("big.temi");
  std::vector<std::string> head_marks, tail_marks;
  {
    SparseFile source(source_path);
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(source.resize(source_size));
    ASSERT_TRUE(source.put(0, "\xFD"));
    for (int r = 0; r < 2; ++r) {
      std::int64_t at = 1 + r * kBigSource;
      head_marks.push_back(pattern(kMark, 30 + r));
      tail_marks.push_back(pattern(kMark, 40 + r));
      ASSERT_TRUE(source.put(at, big_header));
      ASSERT_TRUE(source.put(at + 4, head_marks[r]));
      ASSERT_TRUE(source.put(at + 4 + kBigLength - kMark, tail_marks[r]));
      ASSERT_TRUE(source.put(at + 4 + kBigLength, big_trailer));
    }
    ASSERT_TRUE(source.put(1 + 2 * kBigSource, small_records));
  }

  ProcessResult result = run_process(
      {.arguments = {"big.kova", "big.temi"}, .directory = dir.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  EXPECT_EQ(result.out, "");

  struct stat st;
  ASSERT_EQ(stat(output_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, output_size);
  const std::string length = le32(kBigLength);
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE("big record " + std::to_string(r + 1));
    std::int64_t at = r * kBigTarget;
    EXPECT_TRUE(same_bytes(read_at(output_path, at, 4), length));
    EXPECT_TRUE(same_bytes(read_at(output_path, at + 4, kMark), head_marks[r]));
    EXPECT_TRUE(same_bytes(read_at(output_path, at + 4 + kMark, kMark),
                           std::string(kMark, '\0')));
    EXPECT_TRUE(
        same_bytes(read_at(output_path, at + 4 + kBigLength - kMark, kMark),
                   tail_marks[r]));
    EXPECT_TRUE(
        same_bytes(read_at(output_path, at + 4 + kBigLength, 4), length));
  }
  EXPECT_TRUE(
      same_bytes(read_at(output_path, 2 * kBigTarget, small_target.size() + 1),
                 small_target));
}

}  // namespace
}  // namespace tessarin::testing
