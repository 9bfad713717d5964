// Tessarin-batch --remove-source on a real ext4 file system, mounted from
// a loop image in a mount namespace of the test's own (so that no mount
// outlives the test, however it ends): a file system shut down after
// --no-sync runs, a writer on 128-byte inodes (whole-second times) during
// the conversion, two names of one file, two runs at once, a read-only
// tree. And, anywhere, -j under a low descriptor limit and a followed
// directory link. The file system's tests are root only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/batch_files.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/records.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ext4's shutdown call and its two ways: the journal flushed first, or not.
constexpr unsigned long kShutDown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kLogFlush = 1;
constexpr std::uint32_t kNoLogFlush = 2;
// Freezing a file system: every change waits until it is thawed.
constexpr unsigned long kFreeze = _IOWR('X', 119, int);
constexpr unsigned long kThaw = _IOWR('X', 120, int);

ProcessResult run_batch(const std::vector<std::string>& arguments) {
  return run_process({.program = TESSARIN_BATCH_BINARY,
                      .arguments = arguments,
                      .before_exec = [] { umask(022); }});
}

int run_command(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Why the loop file system cannot be had here, or "".
std::string loop_unavailable() {
  if (geteuid() != 0) return "mounting a loop image needs root";
  if (access("/dev/loop-control", F_OK) != 0) return "no loop device";
  if (run_command("command -v mkfs.ext4") != 0) return "no mkfs.ext4";
  return "";
}

// An ext4 file system in an image under a fresh directory, mounted at
// root() in this process's own mount namespace.
class LoopExt4 {
 public:
  LoopExt4(int megabytes, const std::string& mkfs_options)
      : image_(dir_.file("image")), root_(dir_.file("mnt")) {
    // Mounts made from here on are this process's alone and end with it.
    EXPECT_EQ(unshare(CLONE_NEWNS), 0);
    EXPECT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fs::create_directory(root_);
    { std::ofstream create(image_); }
    fs::resize_file(image_, static_cast<std::uintmax_t>(megabytes) << 20);
    EXPECT_EQ(run_command("mkfs.ext4 -q -F " + mkfs_options + " " + image_), 0);
    mount_it("");
  }
  ~LoopExt4() {
    if (frozen_) thaw();
    if (mounted_) (void)umount2(root_.c_str(), MNT_DETACH);
  }
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;

  const std::string& root() const { return root_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

  void mount_it(const std::string& options) {
    ASSERT_EQ(run_command("mount -o loop,noatime" + options + " " + image_ +
                          " " + root_),
              0);
    mounted_ = true;
  }
  void unmount() {
    ASSERT_EQ(umount2(root_.c_str(), 0), 0) << std::strerror(errno);
    mounted_ = false;
  }
  // The file system stops at once, as at a crash: what is not on storage
  // is lost. Then it is mounted again (the journal replayed).
  void crash_and_remount(std::uint32_t how) {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, kShutDown, &how), 0) << std::strerror(errno);
    close(fd);
    unmount();
    mount_it("");
  }
  void freeze() {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int unused = 0;
    ASSERT_EQ(ioctl(fd, kFreeze, &unused), 0) << std::strerror(errno);
    close(fd);
    frozen_ = true;
  }
  void thaw() {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int unused = 0;
    EXPECT_EQ(ioctl(fd, kThaw, &unused), 0) << std::strerror(errno);
    close(fd);
    frozen_ = false;
  }

 private:
  ScopedTempDir dir_;
  std::string image_;
  std::string root_;
  bool mounted_ = false;
  bool frozen_ = false;
};

class BatchRemovalOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = loop_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Source i and its conversion: size bytes of data in records of many
  // lengths, data of its own.
  static std::vector<std::string> data(int i, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0, n = 0; at < size; ++n) {
      std::size_t length =
          std::min<std::size_t>(size - at, 100 + (977 * n) % 9000);
      pieces.push_back(pattern(length, static_cast<unsigned>(i * 131 + n)));
      at += length;
    }
    return pieces;
  }
  static std::string source(int i, std::size_t size = 40000) {
    std::vector<std::string> made;
    for (const std::string& piece : data(i, size)) {
      made.push_back(kova_record(piece));
    }
    return kova_file(made);
  }
  static std::string target(int i, std::size_t size = 40000) {
    std::string bytes;
    for (const std::string& piece : data(i, size)) bytes += temi_record(piece);
    return bytes;
  }
  static void write_sources(const std::string& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      write_file(dir + "/s" + std::to_string(i) + ".kova", source(i));
    }
    sync();
  }
  static std::vector<Json> failures(const std::string& out) {
    std::vector<Json> failed;
    for (const Json& object : json_lines(out)) {
      if (object["type"] == "file" && object["status"] == "failed") {
        failed.push_back(object);
      }
    }
    return failed;
  }
};

// After --no-sync runs that remove sources, the file system stops: no
// source is gone whose output is not complete.
TEST_F(BatchRemovalOnExt4, NoSourceIsGoneWhoseOutputIsNotCompleteAfterACrash) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> runs;
    std::uint32_t how;
  } cases[] = {
      {"a converting run, then one that removes the sources it finds done",
       {{"--no-sync"}, {"--no-sync", "--skip-existing", "--remove-source"}},
       kLogFlush},
      {"one run that converts and removes",
       {{"--no-sync", "--remove-source"}},
       kLogFlush},
      {"one run, the journal not flushed at the stop",
       {{"--no-sync", "--remove-source"}},
       kNoLogFlush},
  };
  constexpr int kSources = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopExt4 disk(64, "");
    std::string tree = disk.file("tree");
    write_sources(tree, kSources);
    for (std::vector<std::string> arguments : c.runs) {
      arguments.push_back(tree);
      ProcessResult result = run_batch(arguments);
      ASSERT_EQ(result.status, 0) << result.err;
    }
    disk.crash_and_remount(c.how);
    int gone = 0;
    for (int i = 0; i < kSources; ++i) {
      std::string name = tree + "/s" + std::to_string(i);
      if (file_exists(name + ".kova")) continue;
      ++gone;
      EXPECT_TRUE(same_bytes(read_file(name + ".temi"), target(i))) << name;
    }
    // With the journal flushed, every removal made it to storage: each
    // output had to be there first.
    if (c.how == kLogFlush) {
      EXPECT_EQ(gone, kSources);
    }
  }
}

// The file as /proc/locks names it: the device's major and minor numbers
// in hex, then the inode's number. The device is part of the key: the
// other tests' loop-mounted file systems, made alike and run at the same
// time, hold leases on files with the same inode numbers.
std::string lock_key(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  char device[32];
  std::snprintf(device, sizeof device, " %02x:%02x:", major(st.st_dev),
                minor(st.st_dev));
  return device + std::to_string(st.st_ino) + " ";
}

// Waits until /proc/locks holds a lease line on the file with word in it;
// false when none comes within a minute (the run went another way).
bool wait_for_lease(const std::string& key, const std::string& word) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("LEASE") != std::string::npos &&
          line.find(word) != std::string::npos &&
          line.find(key) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no " << word << " lease on the source in /proc/locks";
  return false;
}

// A source rewritten in place, same size, by a writer that opens it while
// it is converted, on inodes whose times have whole seconds: times tell
// nothing, and the source must be kept and told. The file system is
// frozen so that the run waits, its source open and leased, at its first
// change; the writer opens then, and the run goes on.
TEST_F(BatchRemovalOnExt4, ASourceRewrittenDuringItsConversionIsKeptAndTold) {
  LoopExt4 disk(64, "-I 128");
  std::string tree = disk.file("tree");
  fs::create_directories(tree);
  std::string path = tree + "/s.kova";
  write_file(path, source(1, 4 << 20));
  std::string rewrite = source(2, 4 << 20);
  ASSERT_EQ(rewrite.size(), source(1, 4 << 20).size());
  sync();
  std::string key = lock_key(path);

  disk.freeze();
  ProcessResult result;
  std::thread run([&] {
    result = run_batch({"--remove-source", "--json", tree});
  });
  bool leased = wait_for_lease(key, "ACTIVE");
  std::thread writer([&] {
    if (!leased) return;
    // Held back by the run's lease until the run lets the source go.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, rewrite.data(), rewrite.size(), 0),
              static_cast<ssize_t>(rewrite.size()));
    close(fd);
  });
  if (leased) (void)wait_for_lease(key, "BREAKING");
  disk.thaw();
  run.join();
  writer.join();

  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.err, "Tessarin-batch: " + path +
                            ": opened for writing while being converted\n");
  std::vector<Json> failed = failures(result.out);
  ASSERT_EQ(failed.size(), 1u) << result.out;
  EXPECT_EQ(failed[0]["retry"], true);
  EXPECT_TRUE(same_bytes(read_file(path), rewrite));
  EXPECT_FALSE(file_exists(tree + "/s.temi"));
  EXPECT_TRUE(temporary_files_below(tree).empty());
}

// Two names of each file in one tree, converted on two threads: removing
// one name changes the file's change time, which fails neither; both
// names convert and both go.
TEST_F(BatchRemovalOnExt4, TwoNamesOfOneFileBothConvertAndBothGo) {
  LoopExt4 disk(64, "");
  std::string tree = disk.file("tree");
  constexpr int kFiles = 20;
  write_sources(tree, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = tree + "/s" + std::to_string(i);
    fs::create_hard_link(name + ".kova", name + "-again.kova");
  }
  ProcessResult result =
      run_batch({"--remove-source", "-j", "2", "--json", tree});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(failures(result.out).empty()) << result.out;
  EXPECT_EQ(json_lines(result.out).back()["removed"], 2 * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = tree + "/s" + std::to_string(i);
    EXPECT_FALSE(file_exists(name + ".kova"));
    EXPECT_FALSE(file_exists(name + "-again.kova"));
    EXPECT_TRUE(same_bytes(read_file(name + ".temi"), target(i)));
    EXPECT_TRUE(same_bytes(read_file(name + "-again.temi"), target(i)));
  }
}

// Two runs at once over one tree, each converting and removing what it
// can: both end with the status one run would have, and every source is
// converted and gone.
TEST_F(BatchRemovalOnExt4, TwoRunsAtOnceEndAsOneRunWould) {
  LoopExt4 disk(128, "");
  std::string tree = disk.file("tree");
  constexpr int kSources = 300;
  write_sources(tree, kSources);
  std::vector<std::string> arguments = {
      "--skip-existing", "--remove-source", "-j", "4", "--json", tree};
  ProcessResult first;
  ProcessResult second;
  std::thread one([&] { first = run_batch(arguments); });
  std::thread two([&] { second = run_batch(arguments); });
  one.join();
  two.join();
  for (const ProcessResult* result : {&first, &second}) {
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_TRUE(failures(result->out).empty()) << result->out;
  }
  for (int i = 0; i < kSources; ++i) {
    std::string name = tree + "/s" + std::to_string(i);
    EXPECT_FALSE(file_exists(name + ".kova")) << name;
    EXPECT_TRUE(same_bytes(read_file(name + ".temi"), target(i))) << name;
  }
  EXPECT_TRUE(temporary_files_below(tree).empty());
}

// Sources on a file system mounted read-only, outputs elsewhere: each is
// converted, its source kept and told, and the run is done.
TEST_F(BatchRemovalOnExt4, AReadOnlyTreeIsConvertedWithItsSourcesKept) {
  LoopExt4 disk(64, "");
  std::string tree = disk.file("tree");
  write_sources(tree, 2);
  disk.unmount();
  disk.mount_it(",ro");
  ScopedTempDir out;
  ProcessResult result =
      run_batch({"--remove-source", "--json", "--out-dir", out.path(), tree});
  EXPECT_EQ(result.status, 0) << result.err;
  for (int i = 0; i < 2; ++i) {
    std::string name = "/s" + std::to_string(i);
    EXPECT_TRUE(file_exists(tree + name + ".kova"));
    EXPECT_TRUE(same_bytes(read_file(out.path() + name + ".temi"), target(i)));
    EXPECT_NE(result.err.find(tree + name +
                              ".kova: converted; source kept: cannot remove "
                              "it: Read-only file system\n"),
              std::string::npos)
        << result.err;
  }
  Json summary = json_lines(result.out).back();
  EXPECT_EQ(summary["converted"], 2);
  EXPECT_EQ(summary["kept"], 2);
  EXPECT_EQ(summary["failed"], 0);
}

// -j 8 under a limit of 24 open files: cut, said once, and no file fails
// for want of a descriptor.
TEST(BatchDescriptorLimit, ALowLimitFailsNoFile) {
  ScopedTempDir dir;
  constexpr int kSources = 50;
  for (int i = 0; i < kSources; ++i) {
    write_file(
        dir.file("s" + std::to_string(i) + ".kova"),
        kova_file({kova_record(pattern(5000, static_cast<unsigned>(i)))}));
  }
  ProcessResult result = run_process(
      {.program = TESSARIN_BATCH_BINARY,
       .arguments = {"-j", "8", "--remove-source", "--json", dir.path()},
       .before_exec = [] {
         struct rlimit limit = {24, 24};
         (void)setrlimit(RLIMIT_NOFILE, &limit);
       }});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "Tessarin-batch: the limit of 24 open files allows 1 job at once, "
            "not 8: converting 1 at a time\n");
  Json summary = json_lines(result.out).back();
  EXPECT_EQ(summary["converted"], kSources);
  EXPECT_EQ(summary["removed"], kSources);
}

// With -L, a source in a directory reached through a followed link lies
// outside the tree as named: converted, never removed, and told; the
// source inside goes.
TEST(BatchFollowedLink, ASourceThroughAFollowedDirectoryLinkIsNeverRemoved) {
  ScopedTempDir dir;
  std::string tree = dir.file("tree");
  fs::create_directories(tree);
  fs::create_directories(dir.file("outside"));
  std::string bytes = kova_file({kova_record(pattern(700, 5))});
  write_file(tree + "/in.kova", bytes);
  write_file(dir.file("outside/far.kova"), bytes);
  fs::create_directory_symlink(dir.file("outside"), tree + "/link");
  ProcessResult result = run_batch({"-L", "--remove-source", tree});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "Tessarin-batch: " + tree +
                            "/link/far.kova: converted; source kept: it was "
                            "reached through a symbolic link\n");
  EXPECT_FALSE(file_exists(tree + "/in.kova"));
  EXPECT_EQ(read_file(dir.file("outside/far.kova")), bytes);
  EXPECT_TRUE(same_bytes(read_file(dir.file("outside/far.temi")),
                         temi_record(pattern(700, 5))));
}

}  // namespace
}  // namespace tessarin::testing
