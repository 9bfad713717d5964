// The Python module's writer has no Python in it: its records framed in
// every layout and framing, and its file given its name only once
// complete, over the fake platform, whatever call fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/writer.h"
#include "support/fake_platform.h"

namespace tessarin::testing {
namespace {

using engine::Layout;
using python::Failed;
using python::RecordWriter;

constexpr char kName[] = "/t/out.temi";

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Writes records to kName, closes, and gives back the error number of the
// failure met (0: none).
int write_file(FakePlatform& fake, bool overwrite,
               const std::vector<std::string>& records,
               Layout layout = Layout::temi,
               LengthFraming framing = kTemiFraming,
               std::int64_t max_subrecord = python::kMaxSubrecord) {
  try {
    RecordWriter writer(python::file_target(fake, kName, overwrite), layout,
                        framing, max_subrecord);
    for (const std::string& record : records) {
      std::span<const unsigned char> piece(
          reinterpret_cast<const unsigned char*>(record.data()), record.size());
      writer.write_record({&piece, 1});
    }
    writer.close();
  } catch (const Failed& failed) {
    return failed.failure.system_error;
  }
  return 0;
}

// The names in /t, and whether any file without a name is still held.
std::vector<std::string> names_in_t(FakePlatform& fake) {
  std::vector<std::string> names;
  for (const auto& [path, node] : fake.nodes) {
    if (path.rfind("/t/", 0) == 0) names.push_back(path);
  }
  EXPECT_TRUE(fake.unnamed_open().empty());
  return names;
}

TEST(ModuleWriter, FramesEveryLayoutAsReadersExpect) {
  struct Case {
    Layout layout;
    LengthFraming framing;
    std::int64_t max_subrecord;
    std::string expected;
  };
  const Case cases[] = {
      {Layout::temi,
       {4, ByteOrder::big},
       python::kMaxSubrecord,
       bytes_of({0, 0, 0, 3}) + "abc" + bytes_of({0, 0, 0, 3})},
      {Layout::temi,
       {8, ByteOrder::little},
       python::kMaxSubrecord,
       bytes_of({3, 0, 0, 0, 0, 0, 0, 0}) + "abc" +
           bytes_of({3, 0, 0, 0, 0, 0, 0, 0})},
      // Parts of 2: -2 "ab" 2, then 1 "c" -1.
      {Layout::temi, kTemiFraming, 2,
       bytes_of({0xFE, 0xFF, 0xFF, 0xFF}) + "ab" + bytes_of({2, 0, 0, 0}) +
           bytes_of({1, 0, 0, 0}) + "c" + bytes_of({0xFF, 0xFF, 0xFF, 0xFF})},
      // The lead byte, a 1-byte header (3 << 2), a 1-byte trailer (4 << 2).
      {Layout::kova, kTemiFraming, python::kMaxSubrecord,
       bytes_of({0xFD, 0x0C}) + "abc" + bytes_of({0x10})},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.add_directory("/t");
    ASSERT_EQ(
        write_file(fake, false, {"abc"}, c.layout, c.framing, c.max_subrecord),
        0);
    EXPECT_EQ(fake.nodes.at(kName).data, c.expected);
    EXPECT_EQ(names_in_t(fake), std::vector<std::string>{kName});
  }
}

TEST(ModuleWriter, AFailureAnywhereLeavesTheOldStateAndNoDebris) {
  struct Case {
    FakeCall call;
    int error;
  };
  const Case cases[] = {
      {FakeCall::create_unnamed_at, EIO}, {FakeCall::create_file_at, EIO},
      {FakeCall::write_at, ENOSPC},       {FakeCall::sync_fd, EIO},
      {FakeCall::link_open_file, EIO},    {FakeCall::rename_at_no_replace, EIO},
      {FakeCall::rename_at, EIO},
  };
  // A record past the writer's buffer, so that writes happen before close.
  const std::vector<std::string> records = {"new", std::string(3 << 20, 'x')};
  for (bool unnamed : {true, false}) {
    for (bool overwrite : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "unnamed " << unnamed << ", overwrite " << overwrite
                     << ", call " << static_cast<int>(c.call));
        FakePlatform fake;
        fake.add_directory("/t");
        if (overwrite) fake.add_file(kName, "old");
        fake.unnamed_files_work = unnamed;
        fake.fail(c.call, c.error);
        int error = write_file(fake, overwrite, records);
        std::vector<std::string> left = names_in_t(fake);
        if (error == 0) {
          // Only when the call is not on this path (its fault is still
          // unspent): the new file is whole.
          EXPECT_FALSE(fake.faults.empty());
          EXPECT_EQ(left, std::vector<std::string>{kName});
          EXPECT_EQ(fake.nodes.at(kName).length(), 2 * 8 + 3 + (3 << 20));
          continue;
        }
        EXPECT_EQ(error, c.error);
        if (overwrite) {
          EXPECT_EQ(left, std::vector<std::string>{kName});
          EXPECT_EQ(fake.nodes.at(kName).data, "old");
        } else {
          EXPECT_TRUE(left.empty());
        }
      }
    }
  }
}

TEST(ModuleWriter, NeverReplacesAFileThatCameMeanwhile) {
  for (bool unnamed : {true, false}) {
    for (bool rename_works : {true, false}) {
      FakePlatform fake;
      fake.add_directory("/t");
      fake.unnamed_files_work = unnamed;
      fake.rename_no_replace_works = rename_works;
      fake.before_call = [&](FakeCall call) {
        if (call == FakeCall::sync_fd && fake.nodes.count(kName) == 0) {
          fake.add_file(kName, "theirs");
        }
      };
      EXPECT_EQ(write_file(fake, false, {"mine"}), EEXIST);
      fake.before_call = nullptr;
      EXPECT_EQ(names_in_t(fake), std::vector<std::string>{kName});
      EXPECT_EQ(fake.nodes.at(kName).data, "theirs");
    }
  }
  // Taken before the writer starts: refused before anything is made.
  FakePlatform fake;
  fake.add_directory("/t");
  fake.add_file(kName, "theirs");
  EXPECT_EQ(write_file(fake, false, {"mine"}), EEXIST);
  EXPECT_EQ(fake.calls(FakeCall::create_unnamed_at) +
                fake.calls(FakeCall::create_file_at),
            0);
}

}  // namespace
}  // namespace tessarin::testing
