// The byte-stream file layer driven call by call over the fake platform:
// naming, opening at the first transfer, the block buffer's reads and
// writes, the close step, and the failures each of them reports.
#include "files/byte_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/little_endian.h"
#include "console/console.h"
#include "ending/ending.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

// A 4-byte length written as the converter writes one.
void write_int32(byte_file& file, std::int32_t value, const FailureSite& site) {
  unsigned char bytes[4];
  encode_le32(static_cast<std::uint32_t>(value), bytes);
  write_bytes(file, sizeof bytes, bytes, site);
}

using Call = FakePlatform::Call;

FileName field(std::string_view text) {
  FileName name;
  set_name(name, text);
  return name;
}

using Writes = std::vector<std::pair<std::int64_t, std::size_t>>;

// (offset, count) of every write_at call so far.
Writes writes_of(const FakePlatform& fake) {
  Writes writes;
  for (const FakePlatform::Transfer& w : fake.writes) {
    writes.emplace_back(w.offset, w.count);
  }
  return writes;
}

// The number a read with status hands back: 0, or its failure's.
int read_status_of(byte_file& file, std::size_t count, void* dest) {
  std::optional<IoFailure> failure = read_bytes_status(file, count, dest);
  return failure ? read_status(*failure) : 0;
}

// The close step, as the ending runs it; none of it may fail here.
void close_files() {
  for (int unit : {kUnitInput, kUnitOutput}) {
    EXPECT_FALSE(write_out_file(unit).has_value());
    EXPECT_FALSE(close_file(unit).has_value());
  }
}

class ByteFile : public ::testing::Test {
 protected:
  void SetUp() override { start_fake(fake); }

  byte_file& input(std::string bytes) {
    fake.add_file("in.dat", std::move(bytes));
    byte_file* file = open_existing(kUnitInput, field("in.dat"));
    EXPECT_NE(file, nullptr);
    return *file;
  }
  byte_file& output() {
    byte_file* file = create_new(kUnitOutput, field("out.dat"));
    EXPECT_NE(file, nullptr);
    return *file;
  }
  std::string read(byte_file& file, std::size_t count) {
    std::string bytes(count, '\x55');
    read_bytes(file, count, bytes.data(), sites::kReadChunk);
    return bytes;
  }
  int read_status(byte_file& file, std::size_t count) {
    std::string bytes(count + 1, '\0');
    return read_status_of(file, count, bytes.data());
  }

  FakePlatform fake;
};

struct ZeroFillCase {
  std::size_t size;   // of the input
  std::size_t first;  // bytes read before
  std::size_t count;  // bytes then read
};

TEST(ByteFileReads, AReadStartingInsideDeliversZerosPastTheEnd) {
  const ZeroFillCase cases[] = {
      {10, 0, 16}, {10000, 0, 16384}, {8200, 8099, 16384}, {8192, 0, 8193}};
  for (const ZeroFillCase& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    std::string contents = pattern(c.size, static_cast<unsigned>(c.size));
    fake.add_file("in.dat", contents);
    byte_file* file = open_existing(kUnitInput, field("in.dat"));
    ASSERT_NE(file, nullptr);
    std::string skipped(c.first, '\0');
    if (c.first > 0) read_bytes(*file, c.first, skipped.data(), sites::kNone);
    std::string got(c.count, '\x55');
    read_bytes(*file, c.count, got.data(), sites::kReadChunk);
    std::string expected = contents.substr(c.first);
    expected.resize(c.count, '\0');
    EXPECT_TRUE(got == expected) << "size " << c.size;
    EXPECT_EQ(file->position, static_cast<std::int64_t>(c.first + c.count + 1));

    // The next read starts past the end, whatever its length.
    char byte = 0;
    EXPECT_EQ(read_status_of(*file, 1, &byte), 80);
    EXPECT_EQ(read_status_of(*file, 0, &byte), 80);
    EXPECT_EQ(
        ending_status([&] { read_bytes(*file, 0, &byte, sites::kReadRest); }),
        8);
    EXPECT_EQ(fake.stderr_bytes,
              "A direct access READ statement was executed past the end of "
              "file (unit=11, rec=" +
                  std::to_string(c.first + c.count + 1) + ").\r\n" +
                  main_location(94));
    EXPECT_EQ(fake.stdout_bytes, "");
  }
}

// The file layer takes a short read for the end of the file, so the fake
// refuses to make one anywhere else.
TEST(ByteFileReads, TheFakeNeverShortensAReadInsideTheFile) {
  FakePlatform fake;
  EXPECT_THROW(fake.shorten(Call::read_at, 3), std::invalid_argument);
  start_fake(fake);
  fake.add_file("in.dat", "abcdef");
  fake.faults.push_back({Call::read_at, 0, 0, 3});
  byte_file* file = open_existing(kUnitInput, field("in.dat"));
  ASSERT_NE(file, nullptr);
  char bytes[6];
  EXPECT_THROW(read_bytes(*file, 6, bytes, sites::kLeadByte), std::logic_error);
}

TEST_F(ByteFile, ZeroByteReadsInsideSucceedAndAtTheEndFail) {
  byte_file& file = input("abc");
  EXPECT_EQ(read_status(file, 0), 0);
  EXPECT_EQ(read(file, 0), "");
  EXPECT_EQ(read(file, 3), "abc");
  EXPECT_EQ(read_status(file, 0), 80);
  EXPECT_EQ(read_status(file, 0), 80);  // the position stays where it was
  EXPECT_EQ(file.position, 4);
  EXPECT_EQ(fake.stderr_bytes + fake.stdout_bytes, "");
}

struct ReadFailureCase {
  const char* what;
  std::function<void(FakePlatform&)> setup;
  int status;        // from the read with status
  const char* line;  // reported by the read without status
  int exit_status;
};

// The first read of a file, once with status and once without.
TEST(ByteFileReads, FailuresAsStatusAndAsReports) {
  const ReadFailureCase cases[] = {
      {"empty", [](FakePlatform& f) { f.nodes["in.dat"].data.clear(); }, 80,
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=1).",
       8},
      {"read fails", [](FakePlatform& f) { f.fail(Call::read_at, EIO); }, 1,
       "Input/output error (ReadFile, errno=5, unit=11).", 12},
      {"move fails", [](FakePlatform& f) { f.fail(Call::read_at, EINVAL); }, 1,
       "Invalid argument (SetFilePointer, errno=22, unit=11).", 12},
      {"both opens fail",
       [](FakePlatform& f) {
         f.fail(Call::open_path, EACCES);
         f.fail(Call::open_path, EACCES);
       },
       1, "Permission denied (CreateFile, errno=13, unit=11).", 12},
      {"not readable",
       [](FakePlatform& f) { f.nodes["in.dat"].readable = false; }, 22,
       "Permission denied (unit=11).", 12},
      {"directory",
       [](FakePlatform& f) { f.nodes["in.dat"].kind = NodeKind::directory; },
       72, "An I/O statement cannot be executed for a directory (unit=11).", 8},
      {"device",
       [](FakePlatform& f) { f.nodes["in.dat"].kind = NodeKind::other; }, 71,
       "An I/O statement cannot be executed for a special file (unit=11).", 8},
  };
  for (const ReadFailureCase& c : cases) {
    for (bool with_status : {true, false}) {
      FakePlatform fake;
      start_fake(fake);
      fake.add_file("in.dat",
                    "\xFD"
                    "abc");
      c.setup(fake);
      byte_file* file = open_existing(kUnitInput, field("in.dat"));
      ASSERT_NE(file, nullptr) << c.what;
      char byte = 0;
      if (with_status) {
        EXPECT_EQ(read_status_of(*file, 1, &byte), c.status) << c.what;
        EXPECT_EQ(fake.stderr_bytes, "") << c.what;
      } else {
        EXPECT_EQ(ending_status(
                      [&] { read_bytes(*file, 1, &byte, sites::kLeadByte); }),
                  c.exit_status)
            << c.what;
        EXPECT_EQ(fake.stderr_bytes,
                  std::string(c.line) + "\r\n" + main_location(83))
            << c.what;
      }
      EXPECT_EQ(fake.stdout_bytes, "") << c.what;
    }
  }
}

TEST_F(ByteFile, OpensForTransferAsTheFileIsMarked) {
  fake.add_file("ro.dat", "x");
  fake.nodes["ro.dat"].writable = false;
  byte_file* read_only = open_existing(kUnitInput, field("ro.dat"));
  ASSERT_NE(read_only, nullptr);
  EXPECT_TRUE(fake.open_modes.empty());  // naming opens nothing
  EXPECT_EQ(read(*read_only, 1), "x");
  EXPECT_EQ(fake.open_modes, std::vector<OpenMode>{OpenMode::read_only});

  // The output is created exclusively and written through the descriptor
  // of its creation: its first write opens nothing by name.
  byte_file& out = output();
  write_int32(out, 300, sites::kLeadingLength);
  close_files();
  EXPECT_EQ(fake.open_modes,
            (std::vector<OpenMode>{OpenMode::read_only,
                                   OpenMode::create_new_write_only}));
  EXPECT_EQ(fake.nodes["out.dat"].data, hex("2C 01 00 00"));
  EXPECT_TRUE(fake.open_files.empty());
}

TEST_F(ByteFile, AFailedOpenIsTriedOnceMoreForReadingOnly) {
  fake.fail(Call::open_path, EACCES);
  byte_file& file = input("xy");
  EXPECT_EQ(read(file, 2), "xy");
  EXPECT_EQ(fake.open_modes,
            (std::vector<OpenMode>{OpenMode::read_write, OpenMode::read_only}));
}

TEST_F(ByteFile, ABlockReachesTheFileWhenWritingMovesPastIt) {
  byte_file& out = output();
  std::string bytes = pattern(8193);
  write_bytes(out, 8192, bytes.data(), sites::kWriteChunk);
  EXPECT_EQ(writes_of(fake), Writes{});  // a full block stays buffered
  write_bytes(out, 1, bytes.data() + 8192, sites::kWriteRest);
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192}}));
  int fd = fake.writes[0].fd;
  close_files();
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192}, {8192, 1}}));
  EXPECT_EQ(fake.writes[1].fd, fd);
  EXPECT_TRUE(fake.nodes["out.dat"].data == bytes);
}

TEST(ByteFileWrites, OneWriteOutPerBlockAtTheRightMoment) {
  struct Case {
    std::size_t size;
    Writes during;  // while the bytes are written, in one write
    Writes at_close;
  };
  const Case cases[] = {
      {0, {}, {}},
      {1, {}, {{0, 1}}},
      {8192, {}, {{0, 8192}}},
      {8193, {{0, 8192}}, {{0, 8192}, {8192, 1}}},
      {16384, {{0, 8192}}, {{0, 8192}, {8192, 8192}}},
      {20000,
       {{0, 8192}, {8192, 8192}},
       {{0, 8192}, {8192, 8192}, {16384, 3616}}},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    byte_file* out = create_new(kUnitOutput, field("out.dat"));
    ASSERT_NE(out, nullptr);
    std::string bytes = pattern(c.size, 7);
    write_bytes(*out, c.size, bytes.data(), sites::kWriteChunk);
    EXPECT_EQ(writes_of(fake), c.during) << c.size;
    close_files();
    EXPECT_EQ(writes_of(fake), c.at_close) << c.size;
    EXPECT_TRUE(fake.nodes["out.dat"].data == bytes) << c.size;
  }
}

// A 16384-byte chunk after a 4-byte length: the held block fills and the
// next block is wholly the chunk's, so both reach the file in one call; the
// chunk's last 4 bytes stay in the block held.
TEST(ByteFileWrites, ConsecutiveWholeBlocksGoInOneCall) {
  FakePlatform fake;
  start_fake(fake);
  byte_file* out = create_new(kUnitOutput, field("out.dat"));
  ASSERT_NE(out, nullptr);
  std::string chunk = pattern(16384, 3);
  write_int32(*out, 16384, sites::kLeadingLength);
  write_bytes(*out, chunk.size(), chunk.data(), sites::kWriteChunk);
  EXPECT_EQ(fake.calls(Call::write_vector_at), 1);
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192}, {8192, 8192}}));
  // An aligned write of three blocks and a byte: its three whole blocks
  // in one call, the byte held.
  std::string more = pattern(3 * 8192 + 4 + 1, 4);  // from position 16389
  write_bytes(*out, 4, more.data(), sites::kWriteRest);
  write_bytes(*out, more.size() - 4, more.data() + 4, sites::kWriteChunk);
  EXPECT_EQ(fake.calls(Call::write_vector_at), 2);
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192},
                                     {8192, 8192},
                                     {16384, 8192},
                                     {24576, 8192},
                                     {32768, 8192}}));
  close_files();
  EXPECT_TRUE(fake.nodes["out.dat"].data == hex("00 40 00 00") + chunk + more);
}

// A vectored write that fails or comes back short leaves what the same
// blocks written one call each would leave: the same report, the same
// bytes on disk, the same second attempt at a block written in part.
TEST(ByteFileWrites, AShortOrFailedCallIsTakenApartBlockByBlock) {
  const std::string chunk = pattern(16384, 5);
  const std::string written = hex("00 40 00 00") + chunk;  // 16388 bytes
  const std::string io_error =
      "Input/output error (WriteFile, errno=5, unit=12).\r\n" +
      main_location(91);
  struct Case {
    const char* what;
    FakePlatform::Fault fault;  // on the vectored call as a whole
    // The pieces the vectored call wrote (as far as it got), then each
    // write_at, to the end of the run.
    Writes writes;
    std::string err;
    std::size_t on_disk;  // the leading bytes of written on disk
  };
  const Case cases[] = {
      {"fails",
       {Call::write_vector_at, 0, ENOSPC, -1},
       {},
       "No space left on device (WriteFile, errno=28, unit=12).\r\n" +
           main_location(91),
       0},
      {"writes nothing",
       {Call::write_vector_at, 0, 0, 0},
       {{0, 8192}},
       io_error,
       8192},
      {"short in the first block",
       {Call::write_vector_at, 0, 0, 100},
       {{0, 100}, {100, 8092}},
       io_error,
       8192},
      {"short at the block boundary",
       {Call::write_vector_at, 0, 0, 8192},
       {{0, 8192}, {8192, 8192}, {16384, 4}},
       "",
       written.size()},
      {"short in the second block",
       {Call::write_vector_at, 0, 0, 8292},
       {{0, 8192}, {8192, 100}, {8292, 8092}},
       io_error,
       16384},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    byte_file* out = create_new(kUnitOutput, field("out.dat"));
    ASSERT_NE(out, nullptr);
    fake.faults.push_back(c.fault);
    int status = ending_status([&] {
      write_int32(*out, 16384, sites::kLeadingLength);
      write_bytes(*out, chunk.size(), chunk.data(), sites::kWriteChunk);
      finish_run();
    });
    EXPECT_EQ(status, c.err.empty() ? 0 : 12) << c.what;
    EXPECT_EQ(fake.stderr_bytes, c.err) << c.what;
    EXPECT_EQ(writes_of(fake), c.writes) << c.what;
    EXPECT_TRUE(
        same_bytes(fake.nodes["out.dat"].data, written.substr(0, c.on_disk)))
        << c.what;
  }
}

// Reads: a 16384-byte chunk from an unaligned position takes the next
// block whole into the destination and the one after it into the block
// buffer, in one call; a failure of that call is the read's report.
TEST(ByteFileReads, ConsecutiveBlocksComeInOneCall) {
  const std::string contents = pattern(30000, 6);
  for (bool failing : {false, true}) {
    FakePlatform fake;
    start_fake(fake);
    fake.add_file("in.dat", contents);
    byte_file* in = open_existing(kUnitInput, field("in.dat"));
    ASSERT_NE(in, nullptr);
    std::string first(8000, '\0');
    read_bytes(*in, first.size(), first.data(), sites::kLeadByte);
    if (failing) fake.fail(Call::read_vector_at, EIO);
    std::string got(16384, '\x55');
    int status = ending_status(
        [&] { read_bytes(*in, got.size(), got.data(), sites::kReadChunk); });
    EXPECT_EQ(fake.calls(Call::read_vector_at), 1);
    if (failing) {
      EXPECT_EQ(status, 12);
      EXPECT_EQ(fake.stderr_bytes,
                "Input/output error (ReadFile, errno=5, unit=11).\r\n" +
                    main_location(90));
      continue;
    }
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(same_bytes(first + got, contents.substr(0, 24384)));
    // The block held is the third: the next read needs no call.
    EXPECT_EQ(fake.calls(Call::read_at), 3);  // the first block, two pieces
    std::string next(100, '\0');
    read_bytes(*in, next.size(), next.data(), sites::kReadRest);
    EXPECT_EQ(fake.calls(Call::read_at), 3);
    EXPECT_TRUE(same_bytes(next, contents.substr(24384, 100)));
  }
}

TEST_F(ByteFile, AShortWriteIsWrittenOnceMoreAndReportedAnyway) {
  byte_file& out = output();
  fake.shorten(Call::write_at, 100);
  std::string bytes = pattern(8193);
  EXPECT_EQ(ending_status([&] {
              write_bytes(out, bytes.size(), bytes.data(), sites::kWriteChunk);
            }),
            12);
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192}, {100, 8092}}));
  EXPECT_EQ(fake.stderr_bytes,
            "Input/output error (WriteFile, errno=5, unit=12).\r\n" +
                main_location(91));
  // Every byte that reached the file stays; the failed block is not
  // written again at the close step.
  EXPECT_TRUE(fake.nodes["out.dat"].data == bytes.substr(0, 8192));
  EXPECT_TRUE(fake.open_files.empty());
}

TEST_F(ByteFile, AFailedSecondAttemptReportsItsOwnError) {
  byte_file& out = output();
  fake.shorten(Call::write_at, 100);
  fake.fail(Call::write_at, ENOSPC);
  std::string bytes = pattern(8193);
  EXPECT_EQ(ending_status([&] {
              write_bytes(out, bytes.size(), bytes.data(), sites::kWriteChunk);
            }),
            12);
  EXPECT_EQ(writes_of(fake), (Writes{{0, 8192}, {100, 8092}}));
  EXPECT_EQ(fake.stderr_bytes,
            "No space left on device (WriteFile, errno=28, unit=12).\r\n" +
                main_location(91));
  EXPECT_TRUE(fake.nodes["out.dat"].data == bytes.substr(0, 100));
}

TEST(ByteFileWrites, FailuresAtTheFirstWriteAndAtAWriteOut) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> setup;
    const char* line;
  };
  const Case cases[] = {
      {"write fails", [](FakePlatform& f) { f.fail(Call::write_at, ENOSPC); },
       "No space left on device (WriteFile, errno=28, unit=12)."},
      {"move fails", [](FakePlatform& f) { f.fail(Call::write_at, EINVAL); },
       "Invalid argument (SetFilePointer, errno=22, unit=12)."},
      {"name check fails",
       [](FakePlatform& f) { f.fail(Call::link_status, EIO); },
       "Permission denied (unit=12)."},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    byte_file* out = create_new(kUnitOutput, field("out.dat"));
    ASSERT_NE(out, nullptr);
    c.setup(fake);
    std::string bytes = pattern(16384);
    EXPECT_EQ(ending_status([&] {
                write_bytes(*out, bytes.size(), bytes.data(),
                            sites::kWriteChunk);
              }),
              12)
        << c.what;
    EXPECT_EQ(fake.stderr_bytes,
              std::string(c.line) + "\r\n" + main_location(91))
        << c.what;
    EXPECT_EQ(fake.nodes["out.dat"].data, "") << c.what;
  }
}

// The close step visits the input, then the output; a failure there shows
// its message line only, and the closing goes on.
TEST(ByteFileClose, ClosesTheInputThenWritesOutAndClosesTheOutput) {
  struct Case {
    int failing_close;  // 0: none, 1: the input's, 2: the output's
    const char* report;
    int status;
  };
  const Case cases[] = {
      {0, "", 0},
      {1, "Input/output error (CloseHandle, errno=5, unit=11).\r\n", 12},
      {2, "Input/output error (CloseHandle, errno=5, unit=12).\r\n", 12},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    fake.add_file("in.dat", "abc");
    byte_file* in = open_existing(kUnitInput, field("in.dat"));
    byte_file* out = create_new(kUnitOutput, field("out.dat"));
    ASSERT_TRUE(in != nullptr && out != nullptr);
    char bytes[3];
    read_bytes(*in, 3, bytes, sites::kReadRest);
    write_bytes(*out, 3, bytes, sites::kWriteRest);
    if (c.failing_close > 0) {
      fake.fail(Call::close_fd, EIO, c.failing_close - 1);
    }
    std::vector<Call> order;
    fake.before_call = [&](Call call) {
      if (call == Call::close_fd || call == Call::write_at) {
        order.push_back(call);
      }
    };
    EXPECT_EQ(ending_status([] { finish_run(); }), c.status);
    EXPECT_EQ(order, (std::vector<Call>{Call::close_fd, Call::write_at,
                                        Call::close_fd}));
    EXPECT_EQ(fake.stderr_bytes, c.report);
    EXPECT_EQ(fake.nodes["out.dat"].data, "abc");
    EXPECT_TRUE(fake.open_files.empty());
  }
}

TEST_F(ByteFile, ANamedFileNeverOpenedIsLeftAsItIs) {
  fake.add_file("in.dat", "abc");
  ASSERT_NE(open_existing(kUnitInput, field("in.dat")), nullptr);
  output();
  EXPECT_EQ(ending_status([] { exit_run(4); }), 4);
  // The creation's descriptor, closed at the close step.
  EXPECT_EQ(fake.calls(Call::close_fd), 1);
  EXPECT_EQ(fake.writes.size(), 0u);
  EXPECT_EQ(fake.nodes["out.dat"].data, "");
  EXPECT_EQ(fake.nodes["in.dat"].data, "abc");
}

// Whole runs in which something changes the output's name after its
// creation and before its first write (at the first read of the input).
// The run writes only into the file it created, and only while the name
// still leads there; otherwise its first write finds the write permission
// missing and nothing is written anywhere.
TEST(ByteFileOutput, IsWrittenOnlyIntoTheFileItsCreationMade) {
  const std::string data = pattern(100, 5);
  const std::string converted = hex("64 00 00 00") + data + hex("64 00 00 00");
  const std::string denied =
      "Permission denied (unit=12).\r\n" + main_location(88);
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> change;
    int status;
    std::string err;
    std::string created;  // what the created file holds at the end
  };
  const Case cases[] = {
      {"replaced by a link to an existing file",
       [](FakePlatform& f) { f.add_link("out.dat", "victim.dat"); }, 12, denied,
       ""},
      {"replaced by another file",
       [](FakePlatform& f) { f.add_file("out.dat", "theirs"); }, 12, denied,
       ""},
      {"removed", [](FakePlatform& f) { f.nodes.erase("out.dat"); }, 12, denied,
       ""},
      // A restrictive umask: the file is marked read-only, and the
      // descriptor of its creation writes it all the same.
      {"marked read-only",
       [](FakePlatform& f) { f.nodes["out.dat"].writable = false; }, 0,
       "Conversion complete\r\n", converted},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.add_file("in.dat", kova_file({kova_record(data)}));
    fake.add_file("victim.dat", "precious");
    std::uint64_t created_id = 0;
    bool changed = false;
    fake.before_call = [&](Call call) {
      if (call != Call::read_at || changed) return;
      changed = true;
      created_id = fake.nodes["out.dat"].id;
      c.change(fake);
    };
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), c.status) << c.what;
    EXPECT_EQ(fake.stderr_bytes, c.err) << c.what;
    EXPECT_EQ(fake.stdout_bytes, "") << c.what;
    EXPECT_EQ(fake.nodes["victim.dat"].data, "precious") << c.what;
    // Nothing but the input was opened by name after the creation.
    EXPECT_EQ(fake.open_modes,
              (std::vector<OpenMode>{OpenMode::create_new_write_only,
                                     OpenMode::read_write}))
        << c.what;
    EXPECT_TRUE(fake.open_files.empty()) << c.what;
    // Every write went to the created file.
    for (const FakePlatform::Transfer& w : fake.writes) {
      EXPECT_EQ(w.fd, fake.writes[0].fd) << c.what;
    }
    if (c.status == 0) {
      EXPECT_EQ(fake.nodes["out.dat"].id, created_id) << c.what;
      EXPECT_TRUE(fake.nodes["out.dat"].data == c.created) << c.what;
    } else {
      EXPECT_TRUE(fake.writes.empty()) << c.what;
    }
  }
}

struct NameCase {
  std::string field;
  std::string node;  // the file that exists
  bool names_it;     // the field names that file
};

TEST(ByteFileNames, PreparesTheNameFromTheField) {
  const NameCase cases[] = {
      {"data.bin", "data.bin", true},
      {" data.bin", " data.bin", true},  // a leading blank is kept
      {" data.bin", "data.bin", false},
      {"a\tb", "a\tb", true},
      {"a/ b.dat", "a/ b.dat", true},  // a blank after a separator
      {"\\\\host\\share\\b.dat", "\\\\host\\share\\b.dat", true},
      {"/abs/b.dat", "/abs/b.dat", true},
      {"a/\\b", "a/\\b", true},
      {"dir/", "dir/", true},  // trailing blanks of the field follow it
      {"a//b.dat", "a//b.dat", false},
      {"a\\/b.dat", "a\\/b.dat", false},
      {"old dir /x.dat", "old dir /x.dat", false},
      {"old dir \\x.dat", "old dir \\x.dat", false},
      {std::string(63, 'n') + "/", std::string(63, 'n') + "/", false},
      {std::string(63, 'n') + "\\", std::string(63, 'n') + "\\", false},
  };
  for (const NameCase& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    fake.add_file(c.node, "x");
    byte_file* file = open_existing(kUnitInput, field(c.field));
    EXPECT_EQ(file != nullptr, c.names_it) << "[" << c.field << "]";
    if (file != nullptr) {
      EXPECT_EQ(std::string(file->name), c.node);
    }
    bool malformed = !c.names_it && c.node == c.field;
    if (malformed) {
      // Nothing is asked of the system, and nothing is created.
      EXPECT_EQ(fake.calls(Call::stat_path), 0) << "[" << c.field << "]";
      fake.nodes.clear();
      EXPECT_EQ(create_new(kUnitOutput, field(c.field)), nullptr);
      EXPECT_TRUE(fake.nodes.empty()) << "[" << c.field << "]";
    }
  }
}

TEST_F(ByteFile, AFieldOfZeroBytesNamesNothing) {
  FileName zeros{};
  EXPECT_EQ(open_existing(kUnitInput, zeros), nullptr);
  std::size_t before = fake.nodes.size();
  EXPECT_EQ(create_new(kUnitOutput, zeros), nullptr);
  EXPECT_EQ(fake.nodes.size(), before);
  EXPECT_EQ(fake.stdout_bytes, "");  // not blank: no prompt
}

TEST_F(ByteFile, ABlankFieldAsksUntilAUsableNameIsTyped) {
  fake.add_file("in.dat", "x");
  fake.stdin_bytes = "\n   \nold dir /x\ndir/\nin.dat  \nout.dat\n";
  write_console_line({"before"}, sites::kNone);
  byte_file* in = open_existing(kUnitInput, blank_name());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(in->name), "in.dat");
  byte_file* out = create_new(kUnitOutput, blank_name());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out->name), "out.dat");
  EXPECT_TRUE(fake.nodes.count("out.dat"));
  std::string asked_in;
  for (int i = 0; i < 5; ++i) asked_in += "Please enter file name\r\n UNIT 11:";
  // The prompt neither writes the line break owed nor settles it.
  EXPECT_EQ(fake.stdout_bytes,
            "before" + asked_in + "Please enter file name\r\n UNIT 12:");
  close_console();
  EXPECT_EQ(fake.stdout_bytes.substr(fake.stdout_bytes.size() - 2), "\r\n");
}

TEST_F(ByteFile, CreatesTheOutputExclusivelyAndNeverTouchesAnExistingOne) {
  fake.add_file("old.dat", "keep");
  fake.add_directory("dir");
  EXPECT_EQ(create_new(kUnitOutput, field("old.dat")), nullptr);
  EXPECT_EQ(create_new(kUnitOutput, field("dir")), nullptr);
  EXPECT_TRUE(fake.open_modes.empty());

  // A file that appears between the check and the creation is kept too.
  fake.before_call = [&](Call call) {
    if (call == Call::open_path) fake.add_file("late.dat", "late");
  };
  EXPECT_EQ(create_new(kUnitOutput, field("late.dat")), nullptr);
  EXPECT_EQ(fake.open_modes,
            std::vector<OpenMode>{OpenMode::create_new_write_only});
  fake.before_call = nullptr;
  EXPECT_EQ(ending_status([] { finish_run(); }), 0);
  EXPECT_EQ(fake.nodes["old.dat"].data, "keep");
  EXPECT_EQ(fake.nodes["late.dat"].data, "late");
  EXPECT_TRUE(fake.writes.empty());

  fake.fail(Call::open_path, EACCES);
  EXPECT_EQ(create_new(kUnitOutput, field("new.dat")), nullptr);
  EXPECT_EQ(fake.nodes.count("new.dat"), 0u);
}

}  // namespace
}  // namespace tessarin::testing
