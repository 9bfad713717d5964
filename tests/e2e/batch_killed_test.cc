// Tessarin-batch after a run killed with SIGKILL, on a file system that
// makes files without a name and, by a seccomp filter, on one that does
// not, with locks and without.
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
#include "support/refusals.h"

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

// Tessarin-batch started in the background on args, its output thrown
// away, with what the file system may not grant refused.
pid_t start_batch(const std::vector<std::string>& args, Refusals refusals) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    refuse_from_now_on(refusals);
    std::vector<char*> argv = {const_cast<char*>(TESSARIN_BATCH_BINARY)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TESSARIN_BATCH_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

ProcessResult run_refused(const std::vector<std::string>& args,
                          Refusals refusals) {
  return run_process(
      {.program = TESSARIN_BATCH_BINARY,
       .arguments = args,
       .before_exec = [refusals] { refuse_from_now_on(refusals); }});
}

// A run killed in the middle of a conversion: where files can be made
// without a name it leaves nothing at all; where they cannot, its
// temporary file stays while the run lives (a stopped run is a live one,
// as on a node whose daemon died), and the first run after it has ended
// removes it and says so, by its path.
TEST(BatchKilled, AKilledRunLeavesNothingOrWhatTheNextRunRemoves) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary files" : "files without a name");
    Refusals refusals{.unnamed_files = named};
    ScopedTempDir dir;
    fs::create_directory(dir.file("deep"));
    write_sparse_source(dir.file("deep/big.kova"), 1073741819);
    std::string small = kova_file({kova_record(pattern(5000, 3))});
    write_file(dir.file("small.kova"), small);

    pid_t pid = start_batch({"--match", "big.kova", dir.path()}, refusals);
    std::vector<std::string> held = wait_in_flight(pid);
    ASSERT_EQ(held.size(), 1u) << "no conversion in flight within 30 s";
    std::vector<std::string> left;
    if (named) left = held;
    EXPECT_EQ(temporary_files_below(dir.path()), left);
    EXPECT_EQ(locked_elsewhere(held[0]), named);

    // Stopped, the run still lives and holds its file: another run keeps it.
    kill(pid, SIGSTOP);
    ProcessResult kept =
        run_refused({"--json", "--match", "small.kova", dir.path()}, refusals);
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
        << "SIGKILL leaves a named one behind, and nothing else";
    if (named) {
      EXPECT_FALSE(locked_elsewhere(left[0]));
    }
    EXPECT_FALSE(file_exists(dir.file("deep/big.temi")));

    // The run after it removes it, by its directory, and says so; a second
    // one finds nothing more.
    fs::remove(dir.file("deep/big.kova"));
    for (int removed : {named ? 1 : 0, 0}) {
      ProcessResult next =
          run_refused({"--json", "--skip-existing", dir.path()}, refusals);
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(summary_of(next.out).value("stale_removed", -1), removed)
          << next.out;
      EXPECT_EQ(
          next.out.find("{\"type\":\"stale\",\"path\":\"" +
                        (named ? left[0] : std::string("/")) +
                        "\",\"status\":\"removed\"}\n") != std::string::npos,
          removed == 1)
          << next.out;
      EXPECT_TRUE(temporary_files_below(dir.path()).empty());
    }
  }
}

// Where no lock can be had (ENOLCK), a run keeps its temporary file under
// its fresh name, which a second run passes over: the first one goes on
// and publishes its output.
TEST(BatchKilled, WithoutLocksARunsFileIsNeverTakenFromIt) {
  Refusals refusals{.unnamed_files = true, .locks = true};
  ScopedTempDir dir;
  write_sparse_source(dir.file("big.kova"), 256 << 20);
  std::string small = kova_file({kova_record(pattern(5000, 3))});
  write_file(dir.file("small.kova"), small);
  pid_t pid = start_batch({"--match", "big.kova", dir.path()}, refusals);
  std::vector<std::string> held = wait_in_flight(pid);
  ASSERT_EQ(held.size(), 1u) << "no conversion in flight within 30 s";
  EXPECT_EQ(job::temporary_form(fs::path(held[0]).filename().string()),
            job::TemporaryForm::fresh);
  kill(pid, SIGSTOP);
  ProcessResult second =
      run_refused({"--json", "--match", "small.kova", dir.path()}, refusals);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(summary_of(second.out).value("stale_removed", -1), 0) << second.out;
  EXPECT_TRUE(file_exists(held[0]));
  kill(pid, SIGCONT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(file_exists(dir.file("big.temi")));
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
}

// SIGKILL at each step of one file's life, delivered by strace as the run
// enters the Nth call of a kind: the first write, the system's copy of a
// long record's data, the file's flush, its naming (a link by descriptor,
// or a rename: the first to its locked name, the second to the output's),
// the directory's flush after it, the summary's write. Whatever the step,
// the output is there whole or not at all, and the next run converts what
// is missing and leaves nothing; a fresh name, left by a run killed before
// it was renamed, stays until it is an hour old, and then goes too.
TEST(BatchKilled, ARunKilledAtEachStepLeavesNothingTheNextRunDoesNotTake) {
  struct Step {
    const char* call;
    int when;
  };
  const std::string source =
      std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.kova";
  const std::string expected =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.temi");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary files" : "files without a name");
    Refusals refusals{.unnamed_files = named};
    std::vector<Step> steps = {{"pwrite64", 1},
                               {"copy_file_range", 1},
                               {"fsync", 1},
                               {"fsync", 2},
                               {"write", 1}};
    if (named) {
      steps.push_back({"renameat2", 1});
      steps.push_back({"renameat2", 2});
    } else {
      steps.push_back({"linkat", 1});
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.call) + " #" + std::to_string(step.when));
      ScopedTempDir dir;
      fs::copy_file(source, dir.file("sample.kova"));
      std::string inject = std::string("inject=") + step.call +
                           ":signal=KILL:when=" + std::to_string(step.when);
      ProcessResult killed = run_process(
          {.program = "/usr/bin/strace",
           .arguments = {"-f", "-qq", "-o", "/dev/null", "-e",
                         std::string("trace=") + step.call, "-e", inject,
                         TESSARIN_BATCH_BINARY, "-j", "1", dir.path()},
           .before_exec = [refusals] { refuse_from_now_on(refusals); }});
      EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
      if (file_exists(dir.file("sample.temi"))) {
        EXPECT_TRUE(same_bytes(read_file(dir.file("sample.temi")), expected));
      }
      std::vector<std::string> left = temporary_files_below(dir.path());
      EXPECT_LE(left.size(), named ? 1u : 0u);

      ProcessResult next = run_refused(
          {"--json", "--skip-existing", "-j", "1", dir.path()}, refusals);
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_TRUE(same_bytes(read_file(dir.file("sample.temi")), expected));
      std::vector<std::string> after = temporary_files_below(dir.path());
      bool fresh_left =
          named && step.call == std::string("renameat2") && step.when == 1;
      EXPECT_EQ(after.size(), fresh_left ? 1u : 0u);
      EXPECT_EQ(summary_of(next.out).value("stale_removed", -1),
                named && !left.empty() && !fresh_left ? 1 : 0)
          << next.out;
      if (fresh_left && after.size() == 1) {
        EXPECT_EQ(job::temporary_form(fs::path(after[0]).filename().string()),
                  job::TemporaryForm::fresh);
        fs::last_write_time(
            after[0], fs::last_write_time(after[0]) - std::chrono::hours(2));
        ProcessResult later =
            run_refused({"--json", "--skip-existing", dir.path()}, refusals);
        EXPECT_EQ(summary_of(later.out).value("stale_removed", -1), 1)
            << later.out;
        EXPECT_TRUE(temporary_files_below(dir.path()).empty());
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
