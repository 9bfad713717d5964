// Tessarin-batch after a run killed with SIGKILL: the killed run's
// temporary file stays while that run lives (a stopped run is a live one,
// as on a node whose daemon died), and the first run to walk the tree
// after the killed one has ended removes it and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Whether some other open of the file holds a lock that a shared one
// would conflict with, as the system tells (F_OFD_GETLK).
bool locked_elsewhere(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  bool locked = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// The JSON summary of a run's standard output.
Json summary_of(const std::string& out) {
  std::string last;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) last = out.substr(at, end - at);
    at = end + 1;
  }
  Json summary = Json::parse(last, nullptr, false);
  EXPECT_EQ(summary.value("type", ""), "summary") << out;
  return summary;
}

TEST(BatchKilled, TheNextRunRemovesWhatAKilledRunLeftAndNothingALiveOneHolds) {
  ScopedTempDir dir;
  fs::create_directory(dir.file("deep"));
  write_sparse_source(dir.file("deep/big.kova"), 1073741819);
  std::string small = kova_file({kova_record(pattern(5000, 3))});
  write_file(dir.file("small.kova"), small);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(TESSARIN_BATCH_BINARY, TESSARIN_BATCH_BINARY, "--match", "big.kova",
          dir.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The run's temporary file, once the run holds it locked.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> left;
  while (std::chrono::steady_clock::now() < give_up) {
    left = temporary_files_below(dir.path());
    if (left.size() == 1 && locked_elsewhere(left[0])) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(left.size(), 1u) << "no temporary file appeared within 30 s";
  ASSERT_TRUE(locked_elsewhere(left[0]));

  // Stopped, the run still lives and holds its file: another run keeps it.
  kill(pid, SIGSTOP);
  ProcessResult kept = run_process(
      {.program = TESSARIN_BATCH_BINARY,
       .arguments = {"--json", "--match", "small.kova", dir.path()}});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(summary_of(kept.out).value("stale_removed", -1), 0) << kept.out;
  EXPECT_EQ(temporary_files_below(dir.path()), left);
  EXPECT_TRUE(same_bytes(read_file(dir.file("small.temi")),
                         temi_record(pattern(5000, 3))));

  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(temporary_files_below(dir.path()), left)
      << "SIGKILL leaves it behind";
  EXPECT_FALSE(locked_elsewhere(left[0]));
  EXPECT_FALSE(file_exists(dir.file("deep/big.temi")));

  // The run after it removes it, by its directory, and says so; a second
  // one finds nothing more.
  fs::remove(dir.file("deep/big.kova"));
  for (int removed : {1, 0}) {
    ProcessResult next =
        run_process({.program = TESSARIN_BATCH_BINARY,
                     .arguments = {"--json", "--skip-existing", dir.path()}});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(summary_of(next.out).value("stale_removed", -1), removed)
        << next.out;
    EXPECT_TRUE(temporary_files_below(dir.path()).empty());
  }
  ProcessResult plain = run_process(
      {.program = TESSARIN_BATCH_BINARY, .arguments = {dir.path()}});
  EXPECT_EQ(plain.out.find("temporary file"), std::string::npos) << plain.out;
}

}  // namespace
}  // namespace tessarin::testing
