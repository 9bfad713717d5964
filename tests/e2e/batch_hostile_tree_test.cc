// Tessarin-batch on real trees as an attacker or a careless user leaves
// them: links planted in or swapped into the output tree during a run,
// paths longer than the system takes in one call, private sources, stray
// files under output names, and sources removed once converted. Each case
// checks the status, what is on disk inside and outside the trees, and
// the report.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/output_name.h"
#include "support/batch_files.h"
#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

ProcessResult run_batch(const std::vector<std::string>& arguments) {
  return run_process({.program = TESSARIN_BATCH_BINARY,
                      .arguments = arguments,
                      .before_exec = [] { umask(022); }});
}

// Every path below root, found by descriptor so that depth does not
// matter; relative to root.
void list_below(int dir_fd, const std::string& prefix,
                std::vector<std::string>& found) {
  int own = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  DIR* dir = fdopendir(own);
  ASSERT_NE(dir, nullptr);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    found.push_back(prefix + name);
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      int child = openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(child, 0);
      list_below(child, prefix + name + "/", found);
      close(child);
    }
  }
  closedir(dir);
}

std::vector<std::string> everything_below(const std::string& root) {
  std::vector<std::string> found;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  list_below(fd, "", found);
  close(fd);
  return found;
}

std::vector<std::string> temporary_files(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& path : everything_below(root)) {
    if (job::is_temporary_name(path.substr(path.rfind('/') + 1))) {
      found.push_back(path);
    }
  }
  return found;
}

// Removes everything below dir_fd, by descriptor (a path too long for the
// system is no obstacle).
void remove_below(int dir_fd) {
  int own = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        remove_below(child);
        close(child);
      }
      unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

const std::string kSource =
    kova_file({kova_record(pattern(5000, 3)), kova_record("abc")});
const std::string kTarget = temi_record(pattern(5000, 3)) + temi_record("abc");

class BatchHostileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    src = root + "/src";
    out = root + "/out";
    victim = root + "/victim";
    fs::create_directories(src + "/sub");
    fs::create_directories(out);
    fs::create_directories(victim);
    write_file(src + "/top.kova", kSource);
    write_file(src + "/sub/x.kova", kSource);
  }
  void TearDown() override {
    // Deep trees defeat a removal by path: remove by descriptor first.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      remove_below(fd);
      close(fd);
    }
  }

  ScopedTempDir dir;
  std::string root, src, out, victim;
};

// A directory link planted inside --out-dir is never followed: the files
// below it fail with the reason, nothing reaches the directory it points
// to, and the rest of the tree is converted.
TEST_F(BatchHostileTree, APlantedLinkInTheOutputTreeIsNeverFollowed) {
  fs::create_directory_symlink("../victim", out + "/sub");
  ProcessResult result = run_batch({"--out-dir", out, src});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Tessarin-batch: " + src +
                            "/sub/x.kova: cannot use the directory " + out +
                            "/sub: not a directory (a symbolic link is never "
                            "followed in the output tree)\n");
  EXPECT_EQ(read_file(out + "/top.temi"), kTarget);
  EXPECT_TRUE(everything_below(victim).empty());
  EXPECT_TRUE(fs::is_symlink(out + "/sub"));
  EXPECT_TRUE(temporary_files(root).empty());
}

// A process swapping a directory of the output tree for a link to another
// directory, and back, all through a -j 8 run: whatever it catches,
// nothing is written, made or left in that other directory, no temporary
// file is left anywhere, and every file is either converted or failed with
// its reason.
TEST_F(BatchHostileTree, ALinkSwappedInDuringARunIsNeverFollowed) {
  constexpr int kDirectories = 30;
  constexpr int kFiles = 10;
  fs::remove(src + "/top.kova");
  fs::remove_all(src + "/sub");
  for (int d = 0; d < kDirectories; ++d) {
    std::string below = src + "/sub/d" + std::to_string(d);
    fs::create_directories(below);
    for (int f = 0; f < kFiles; ++f) {
      write_file(below + "/f" + std::to_string(f) + ".kova", kSource);
    }
  }
  std::atomic<bool> stop{false};
  ProcessResult result;
  std::thread batch([&] {
    // Flushing each file to storage keeps the run going long enough for
    // the swaps to meet it.
    result = run_batch({"-j", "8", "--json", "--out-dir", out, src});
    stop = true;
  });
  std::string sub = out + "/sub";
  std::string real = out + "/sub.real";
  int swaps = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    rename(sub.c_str(), real.c_str());
    if (symlink("../victim", sub.c_str()) == 0) ++swaps;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    struct stat st;
    if (lstat(sub.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unlink(sub.c_str());
    rename(real.c_str(), sub.c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  batch.join();
  EXPECT_GT(swaps, 0);
  EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
  EXPECT_TRUE(everything_below(victim).empty());
  EXPECT_TRUE(temporary_files(root).empty());
  std::vector<Json> objects = json_lines(result.out);
  ASSERT_FALSE(objects.empty());
  const Json& summary = objects.back();
  EXPECT_EQ(summary["converted"].get<int>() + summary["failed"].get<int>(),
            kDirectories * kFiles);
  std::istringstream errors(result.err);
  for (std::string line; std::getline(errors, line);) {
    bool known =
        line.find(": cannot use the directory " + sub +
                  ": not a "
                  "directory") != std::string::npos ||
        line.find(": cannot open the directory " + sub) != std::string::npos ||
        line.find(": cannot create the directory " + sub) != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
}

// Beside the sources, a source directory swapped for a link to another
// directory, and back, during a run: nothing is made or left in that other
// directory, whose own KOVA file stays unconverted.
TEST_F(BatchHostileTree, ASourceDirectorySwappedDuringARunIsNeverEntered) {
  fs::remove(src + "/top.kova");
  fs::remove_all(src + "/sub");
  for (int d = 0; d < 20; ++d) {
    std::string below = src + "/sub/d" + std::to_string(d);
    fs::create_directories(below);
    for (int f = 0; f < 10; ++f) {
      write_file(below + "/f" + std::to_string(f) + ".kova", kSource);
    }
  }
  write_file(victim + "/mine.kova", kSource);
  std::atomic<bool> stop{false};
  ProcessResult result;
  std::thread batch([&] {
    result = run_batch({"-j", "8", "--json", src});
    stop = true;
  });
  std::string sub = src + "/sub";
  std::string real = src + "/sub.real";
  int swaps = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The swaps begin once the conversions have, so that they meet the
  // jobs rather than the walk: at the first output or temporary file.
  auto converting = [&] {
    for (const std::string& path : everything_below(sub)) {
      std::string name = path.substr(path.rfind('/') + 1);
      if (job::is_temporary_name(name) || name.ends_with(".temi")) return true;
    }
    return false;
  };
  while (!stop && !converting() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    if (rename(sub.c_str(), real.c_str()) == 0 &&
        symlink("../victim", sub.c_str()) == 0) {
      ++swaps;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    struct stat st;
    if (lstat(sub.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unlink(sub.c_str());
    rename(real.c_str(), sub.c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  batch.join();
  EXPECT_GT(swaps, 0);
  EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
  EXPECT_EQ(everything_below(victim), std::vector<std::string>{"mine.kova"});
  EXPECT_TRUE(temporary_files(root).empty());
  // A swap the walk meets passes the directory over as a link, with its
  // reason; every file it listed is converted or failed.
  std::vector<Json> objects = json_lines(result.out);
  ASSERT_FALSE(objects.empty());
  int listed = 0;
  for (const Json& object : objects) {
    if (object["type"] != "file") continue;
    if (object["status"] == "skipped") {
      EXPECT_EQ(object["reason"], "a symbolic link (-L follows links)");
    } else {
      EXPECT_TRUE(object["status"] == "converted" ||
                  object["status"] == "failed")
          << object.dump();
      ++listed;
    }
  }
  EXPECT_EQ(objects.back()["converted"].get<int>() +
                objects.back()["failed"].get<int>(),
            listed);
}

// Paths longer than the system takes in one call (4095 bytes) are walked
// and written part by part, beside the sources and under --out-dir alike.
TEST_F(BatchHostileTree, PathsOverFourThousandTwoHundredBytesWork) {
  int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string part(200, 'p');
  std::string below;
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    below += "/" + part;
  }
  ASSERT_GT(src.size() + below.size(), 4200u);
  int file =
      openat(fd, "deep.kova", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, kSource.data(), kSource.size()),
            static_cast<ssize_t>(kSource.size()));
  close(file);
  close(fd);

  // The bytes of the file at root + below + "/" + name, read by descriptor.
  auto read_deep = [&](const std::string& top, const std::string& name) {
    int at = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 22 && at >= 0; ++i) {
      int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(at);
      at = next;
    }
    if (at < 0) return std::string("(no directory)");
    int in = openat(at, name.c_str(), O_RDONLY | O_CLOEXEC);
    close(at);
    if (in < 0) return std::string("(no file)");
    std::string bytes(1 << 16, '\0');
    ssize_t got = read(in, bytes.data(), bytes.size());
    close(in);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
  };

  ProcessResult beside = run_batch({"-v", src});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_NE(beside.out.find("converted: " + src + below + "/deep.kova -> " +
                            src + below + "/deep.temi"),
            std::string::npos);
  EXPECT_EQ(read_deep(src, "deep.temi"), kTarget);

  ProcessResult mirrored = run_batch({"--verify", "--out-dir", out, src});
  EXPECT_EQ(mirrored.status, 0) << mirrored.err;
  EXPECT_EQ(read_deep(out, "deep.temi"), kTarget);

  // An --out-dir that long is made part by part too.
  std::string far = root + "/far";
  ProcessResult deep_out =
      run_batch({"--out-dir", far + below, src + "/top.kova"});
  EXPECT_EQ(deep_out.status, 0) << deep_out.err;
  EXPECT_EQ(read_deep(far, "top.temi"), kTarget);
  EXPECT_TRUE(temporary_files(root).empty());
}

// As an unprivileged user (root reads through permission bits): a
// directory that can be listed but not searched fails each entry in it,
// one that cannot be read fails itself, and the status says so.
TEST_F(BatchHostileTree, UnsearchableAndUnreadableDirectoriesAreFailures) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  fs::create_directories(src + "/locked");
  fs::create_directories(src + "/sealed");
  write_file(src + "/locked/x.kova", kSource);
  write_file(src + "/sealed/y.kova", kSource);
  fs::remove_all(src + "/sub");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  chmod(root.c_str(), 0755);
  chmod((src + "/locked").c_str(), 0444);
  chmod((src + "/sealed").c_str(), 0311);
  const ReachableProgram batch(TESSARIN_BATCH_BINARY);
  ProcessResult result =
      run_process({.program = "/usr/bin/setpriv",
                   .arguments = {"--reuid=65534", "--regid=65534",
                                 "--clear-groups", batch.path(), src}});
  chmod((src + "/locked").c_str(), 0755);
  chmod((src + "/sealed").c_str(), 0755);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Tessarin-batch: " + src +
                            "/locked/x.kova: cannot examine: "
                            "Permission denied\n"
                            "Tessarin-batch: " +
                            src +
                            "/sealed: cannot open the directory: "
                            "Permission denied\n");
  EXPECT_NE(result.out.find("1 converted, 0 skipped, 0 exists, 2 failed"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(read_file(src + "/top.temi"), kTarget);
}

// Descriptors do not grow with depth: a tree 150 directories deep, a
// source at every level, converts under a limit of 32 open descriptors.
TEST_F(BatchHostileTree, DeepTreesNeedFewDescriptors) {
  int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 150; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
    int file = openat(fd, "f.kova", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, kSource.data(), kSource.size()),
              static_cast<ssize_t>(kSource.size()));
    close(file);
  }
  close(fd);
  ProcessResult result = run_process(
      {.program = TESSARIN_BATCH_BINARY,
       .arguments = {"-j", "2", "--no-sync", "--json", "--out-dir", out, src},
       .before_exec = [] {
         struct rlimit limit = {32, 32};
         setrlimit(RLIMIT_NOFILE, &limit);
       }});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Json> objects = json_lines(result.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["converted"], 152);  // and top.kova, sub/x.kova
}

// Outputs are never more open than their sources: a 0600 source gives a
// 0600 output and a 0700 directory a 0700 mirror, beside and under
// --out-dir, with the umask (022) taken as well.
TEST_F(BatchHostileTree, PrivateSourcesGivePrivateOutputs) {
  fs::create_directories(src + "/private");
  write_file(src + "/private/p.kova", kSource);
  chmod((src + "/private/p.kova").c_str(), 0600);
  chmod((src + "/private").c_str(), 0700);
  chmod((src + "/top.kova").c_str(), 0666);
  chmod((src + "/sub").c_str(), 0755);
  auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ProcessResult mirrored = run_batch({"--out-dir", out, src});
  EXPECT_EQ(mirrored.status, 0) << mirrored.err;
  EXPECT_EQ(mode(out + "/private"), 0700u);
  EXPECT_EQ(mode(out + "/private/p.temi"), 0600u);
  EXPECT_EQ(mode(out + "/top.temi"), 0644u);  // 0666 less the umask
  EXPECT_EQ(mode(out + "/sub"), 0755u);
  ProcessResult beside = run_batch({src + "/private/p.kova"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(mode(src + "/private/p.temi"), 0600u);
  EXPECT_EQ(read_file(src + "/private/p.temi"), kTarget);
}

// With --skip-existing, what lies under an output's name counts as done
// only when it is a complete conversion (and, with --verify, its source's);
// anything else fails, is told, and is left exactly as it was.
TEST_F(BatchHostileTree, SkipExistingOverWhatIsNoCompleteConversion) {
  std::string output = src + "/top.temi";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<bool()> untouched;
    const char* reason;         // nullptr: counted done
    const char* verify_reason;  // with --verify, when it differs
  } cases[] = {
      {"a complete conversion", [&] { write_file(output, kTarget); },
       [&] { return read_file(output) == kTarget; }, nullptr, nullptr},
      {"a partial output",
       [&] { write_file(output, kTarget.substr(0, kTarget.size() / 2)); },
       [&] {
         return read_file(output) == kTarget.substr(0, kTarget.size() / 2);
       },
       "not sound TEMI: record 1 at offset 0: file ends inside the data",
       "it ends inside a record's data at offset 2509"},
      {"an empty file", [&] { write_file(output, ""); },
       [&] { return fs::file_size(output) == 0; }, "it holds no records",
       "it ends after 0 of its source's records"},
      {"a directory", [&] { fs::create_directory(output); },
       [&] { return fs::is_directory(output) && fs::is_empty(output); },
       "a directory", nullptr},
      {"a dangling link",
       [&] { fs::create_symlink(root + "/nowhere", output); },
       [&] {
         return fs::is_symlink(output) &&
                fs::read_symlink(output) == root + "/nowhere" &&
                !fs::exists(root + "/nowhere");
       },
       "a symbolic link", nullptr},
  };
  for (const Case& c : cases) {
    for (bool verify : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (verify ? ", --verify" : ""));
      fs::remove_all(output);
      fs::remove(src + "/sub/x.temi");
      c.plant();
      std::vector<std::string> arguments = {"--skip-existing", src};
      if (verify) arguments.insert(arguments.begin(), "--verify");
      ProcessResult result = run_batch(arguments);
      if (c.reason == nullptr) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind(verify ? "Tessarin-batch: 1 converted (2 "
                                            "verified), 1 skipped, 0 exists, "
                                            "0 failed"
                                          : "Tessarin-batch: 1 converted, 1 "
                                            "skipped, 0 exists, 0 failed",
                                   0),
                  0u)
            << result.out;
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("Tessarin-batch: " + src +
                                       "/top.kova: exists but is not a "
                                       "complete conversion: " +
                                       (verify && c.verify_reason != nullptr
                                            ? c.verify_reason
                                            : c.reason),
                                   0),
                  0u)
            << result.err;
        EXPECT_NE(result.out.find("1 converted"), std::string::npos);
      }
      EXPECT_TRUE(c.untouched());
      EXPECT_EQ(read_file(src + "/sub/x.temi"), kTarget);
      EXPECT_TRUE(temporary_files(root).empty());
    }
  }
}

// --remove-source frees the space of a sound source once its output is
// published and verified; a faulty one keeps its source and gets no output.
TEST_F(BatchHostileTree, RemoveSourceRemovesSoundSourcesOnly) {
  std::string faulty = src + "/sub/cut.kova";
  write_file(faulty, kSource.substr(0, 100));
  ProcessResult result = run_batch({"--remove-source", "--json", src});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(src + "/top.kova"));
  EXPECT_FALSE(fs::exists(src + "/sub/x.kova"));
  EXPECT_EQ(read_file(src + "/top.temi"), kTarget);
  EXPECT_EQ(read_file(src + "/sub/x.temi"), kTarget);
  EXPECT_EQ(read_file(faulty), kSource.substr(0, 100));
  EXPECT_FALSE(fs::exists(src + "/sub/cut.temi"));
  std::vector<Json> objects = json_lines(result.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["removed"], 2);
  EXPECT_EQ(objects.back()["verified"], 2);
  EXPECT_EQ(objects.back()["failed"], 1);
  for (const Json& object : objects) {
    if (object["type"] != "file") continue;
    EXPECT_EQ(object["source_removed"], object["status"] == "converted")
        << object.dump();
  }
  EXPECT_TRUE(temporary_files(root).empty());

  // A source named through a symbolic link is converted, and neither the
  // link nor the file it leads to is removed: told, with the conversion
  // counted done.
  write_file(root + "/kept.kova", kSource);
  fs::create_symlink(root + "/kept.kova", src + "/link.kova");
  ProcessResult linked = run_batch({"--remove-source", src + "/link.kova"});
  EXPECT_EQ(linked.status, 0);
  EXPECT_EQ(linked.err, "Tessarin-batch: " + src +
                            "/link.kova: converted; source kept: its "
                            "name is a symbolic link\n");
  EXPECT_TRUE(fs::is_symlink(src + "/link.kova"));
  EXPECT_EQ(read_file(root + "/kept.kova"), kSource);
  EXPECT_EQ(read_file(src + "/link.temi"), kTarget);
}

// A FIFO in the tree is passed over with its reason and never opened, so
// the run cannot block on it; one named on the command line is refused.
TEST_F(BatchHostileTree, AFifoIsNeverOpened) {
  ASSERT_EQ(mkfifo((src + "/sub/pipe.kova").c_str(), 0644), 0);
  ProcessResult walked = run_batch({"-v", src});
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_NE(walked.out.find("skipped: " + src +
                            "/sub/pipe.kova: not a "
                            "regular file\n"),
            std::string::npos)
      << walked.out;
  ProcessResult named = run_batch({src + "/sub/pipe.kova"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "Tessarin-batch: " + src +
                           "/sub/pipe.kova: not a regular file or a "
                           "directory\n");
}

}  // namespace
}  // namespace tessarin::testing
