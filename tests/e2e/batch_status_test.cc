// Tessarin-batch's outcome as the real binary tells it: collisions the
// same whatever -j, SIGHUP, a second signal, a memory limit, and the
// README's retry recipes ending with the status they should.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job/output_name.h"
#include "support/batch_files.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/pty.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;

// The signals a run watches, back to their defaults: the test may have
// been started with some ignored, and the run keeps those ignored.
void default_signals() {
  for (int number : {SIGHUP, SIGINT, SIGTERM}) signal(number, SIG_DFL);
}

ProcessResult run_batch(const std::vector<std::string>& arguments,
                        const std::function<void()>& before_exec = {}) {
  return run_process({.program = TESSARIN_BATCH_BINARY,
                      .arguments = arguments,
                      .before_exec = [&] {
                        default_signals();
                        if (before_exec) before_exec();
                      }});
}

TEST(BatchStatus, CollisionsFailBothSourcesAlikeWhateverJobs) {
  ScopedTempDir dir;
  std::string source =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.kova");
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b"));
  for (const char* name : {"a/x.kova", "b/x.kova", "a/run7", "a/run7.kova",
                           "a/alone.kova", "b/other.kova"}) {
    write_file(dir.file(name), source);
  }
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    for (const char* jobs : {"1", "8"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      fs::remove_all(dir.file("out"));
      ProcessResult result =
          run_batch({"-j", jobs, "--out-dir", dir.file("out"), dir.file("a"),
                     dir.file("b")});
      EXPECT_EQ(result.status, 1) << result.err;
      for (const char* name :
           {"a/x.kova", "b/x.kova", "a/run7", "a/run7.kova"}) {
        EXPECT_NE(
            result.err.find(dir.file(name) + ": output name also claimed by "),
            std::string::npos)
            << result.err;
      }
      EXPECT_FALSE(file_exists(dir.file("out/x.temi")));
      EXPECT_FALSE(file_exists(dir.file("out/run7.temi")));
      EXPECT_TRUE(file_exists(dir.file("out/alone.temi")));
      EXPECT_TRUE(file_exists(dir.file("out/other.temi")));
      EXPECT_EQ(result.out.rfind("Tessarin-batch: 2 converted, 0 skipped, 0 "
                                 "exists, 4 failed, ",
                                 0),
                0u)
          << result.out;
      // Told before any file starts: the same on every run.
      if (expected.empty()) expected = result.err;
      EXPECT_EQ(result.err, expected);
    }
  }
  // Beside the sources, with the directory written two ways and a file in
  // it named too: run7 and run7.kova collide, x.kova is one source.
  ProcessResult beside = run_batch(
      {"-j", "8", dir.file("a"), dir.file("a") + "/./", dir.file("a/x.kova")});
  EXPECT_EQ(beside.status, 1) << beside.err;
  EXPECT_TRUE(file_exists(dir.file("a/x.temi")));
  EXPECT_FALSE(file_exists(dir.file("a/run7.temi")));
  EXPECT_EQ(beside.out.rfind("Tessarin-batch: 2 converted, 0 skipped, 0 "
                             "exists, 2 failed, ",
                             0),
            0u)
      << beside.out << beside.err;
}

// A run converting tree/big.kova, one record of the longest length,
// started with standard output and error in out.txt and err.txt; gives
// back its process id once its conversion is in flight.
pid_t start_long_run(const ScopedTempDir& dir) {
  fs::create_directories(dir.file("tree"));
  write_sparse_source(dir.file("tree/big.kova"), 1073741819);
  pid_t pid = fork();
  if (pid == 0) {
    default_signals();
    int out =
        open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execl(TESSARIN_BATCH_BINARY, TESSARIN_BATCH_BINARY,
          dir.file("tree/big.kova").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  (void)wait_in_flight(pid);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(BatchStatus, SighupEndsTheRunRemovingItsTemporaryFile) {
  ScopedTempDir dir;
  pid_t pid = start_long_run(dir);
  ASSERT_FALSE(files_in_flight(pid).empty()) << "nothing in flight in 30 s";
  kill(pid, SIGHUP);
  EXPECT_EQ(wait_status(pid), 128 + SIGHUP);
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
  EXPECT_FALSE(file_exists(dir.file("tree/big.temi")));
  std::string out = read_file(dir.file("out.txt"));
  EXPECT_NE(out.find(", 1 not started, 0 B of sources, "), std::string::npos)
      << out;
  EXPECT_NE(out.find(", interrupted by SIGHUP\n"), std::string::npos) << out;
}

TEST(BatchStatus, OneSignalDeliveredTwiceIsOneRequest) {
  ScopedTempDir dir;
  pid_t pid = start_long_run(dir);
  ASSERT_FALSE(files_in_flight(pid).empty()) << "nothing in flight in 30 s";
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);  // as timeout(1) does, to the command and its group
  EXPECT_EQ(wait_status(pid), 128 + SIGTERM);
  EXPECT_EQ(read_file(dir.file("err.txt")), "");
  EXPECT_NE(read_file(dir.file("out.txt")).find(", interrupted by SIGTERM\n"),
            std::string::npos);
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
}

constexpr char kFarewell[] =
    "\nTessarin-batch: a second signal: ending at once; the files in flight "
    "are not converted (a named temporary file, .Tessarin-batch.*, is left "
    "for a later run to remove)\n";

TEST(BatchStatus, ASecondSignalEndsTheRunAtOnce) {
  ScopedTempDir dir;
  pid_t pid = start_long_run(dir);
  ASSERT_FALSE(files_in_flight(pid).empty()) << "nothing in flight in 30 s";
  // Stopped, the run takes both signals when it goes on, before it can
  // end by the first: the second's handler ends it. (Two threads may take
  // the two at once, so either may count as the first.)
  kill(pid, SIGSTOP);
  int stopped = 0;
  ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  kill(pid, SIGHUP);
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  int status = wait_status(pid);
  EXPECT_TRUE(status == 128 + SIGHUP || status == 128 + SIGTERM) << status;
  EXPECT_EQ(read_file(dir.file("err.txt")), kFarewell);
  EXPECT_EQ(read_file(dir.file("out.txt")), "");  // no summary
  EXPECT_FALSE(file_exists(dir.file("tree/big.temi")));
  // Its file in flight had no name: nothing is left.
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
  fs::remove(dir.file("tree/big.kova"));
  ProcessResult again = run_batch({dir.file("tree")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("Tessarin-batch: 0 converted, 0 skipped", 0), 0u)
      << again.out;
}

TEST(BatchStatus, MemoryOrThreadsThatCannotBeHadNeverEndItUntold) {
#ifdef TESSARIN_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space "
                  "limit";
#endif
  ScopedTempDir dir;
  std::string source =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.kova");
  std::string expected =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.temi");
  // From no room for a second thread to room for some of the eight.
  bool resources_told = false;
  for (rlim_t kib : {8000, 12000, 20000, 40000, 60000}) {
    SCOPED_TRACE(kib);
    fs::remove_all(dir.file("tree"));
    fs::create_directories(dir.file("tree"));
    for (int i = 0; i < 20; ++i) {
      write_file(dir.file("tree/s" + std::to_string(i) + ".kova"), source);
    }
    ProcessResult result = run_batch({"-j", "8", dir.file("tree")}, [kib] {
      rlimit limit{kib * 1024, kib * 1024};
      setrlimit(RLIMIT_AS, &limit);
    });
    ASSERT_EQ(result.signal, 0) << "ended by signal " << result.signal;
    EXPECT_EQ(result.out.rfind("Tessarin-batch: ", 0), 0u) << result.out;
    EXPECT_TRUE(temporary_files_below(dir.file("tree")).empty());
    if (result.status == 2) {
      EXPECT_NE(result.err.find("Tessarin-batch: cannot get the memory"),
                std::string::npos)
          << result.err;
    } else {
      // Done, or files that failed for want of memory (which may pass).
      EXPECT_TRUE(result.status == 0 || result.status == 3) << result.status;
      for (int i = 0; i < 20; ++i) {
        std::string name = dir.file("tree/s" + std::to_string(i));
        if (file_exists(name + ".temi")) {
          EXPECT_EQ(read_file(name + ".temi"), expected);
        } else {
          EXPECT_NE(result.err.find(name + ".kova: out of memory\n"),
                    std::string::npos)
              << result.err;
        }
      }
    }
    resources_told = resources_told ||
                     result.err.find("thread") != std::string::npos ||
                     result.err.find("memory") != std::string::npos;
  }
  EXPECT_TRUE(resources_told) << "no limit tried was tight enough";
}

// The code block of README.md that follows the heading, the nth (from 0)
// after it whose fence line is fence.
std::string readme_block(const std::string& heading, const std::string& fence,
                         int nth) {
  std::istringstream in(
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/README.md"));
  bool under = false, inside = false;
  std::string block;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(heading, 0) == 0) under = true;
    if (!under) continue;
    if (inside) {
      if (line == "```") {
        if (nth-- == 0) return block;
        inside = false;
        block.clear();
      } else {
        block += line + "\n";
      }
    } else if (line == fence) {
      inside = true;
    }
  }
  ADD_FAILURE() << "no block " << fence << " under " << heading;
  return "";
}

std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The README's recipes across hosts (convert-shard under GNU parallel and
// under xargs -P), with ssh a stand-in that runs the command here: host
// h1's first run gets too few descriptors to walk the tree (status 3: run
// again), and a damaged source fails for good (status 1: not run again).
TEST(BatchStatus, TheReadmeRetryRecipesRunAgainOnlyOnStatusThree) {
  std::string parallel = "/usr/bin/parallel";
  ASSERT_TRUE(file_exists(parallel))
      << "GNU parallel is not installed (tools/bootstrap --test installs it)";
  ScopedTempDir dir;
  std::string source =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.kova");
  std::string expected =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/samples/sample.temi");
  std::string tree = dir.file("tree");
  std::vector<std::string> sound;
  for (int i = 0; i < 12; ++i) {
    std::string name = tree + "/d" + std::to_string(i % 3) + "/s" +
                       std::to_string(i) + ".kova";
    fs::create_directories(fs::path(name).parent_path());
    write_file(name, source);
    sound.push_back(name);
  }
  std::string damaged = tree + "/d1/cut.kova";
  write_file(damaged, source.substr(0, 3000));

  write_file(dir.file("convert-shard"),
             readme_block("### Across hosts", "```sh", 0));
  fs::permissions(dir.file("convert-shard"), fs::perms::owner_all);
  std::string lines = readme_block("### Across hosts", "```bash", 0);
  std::size_t gap = lines.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << lines;
  std::map<std::string, std::string> recipes = {
      {"parallel",
       replaced(lines.substr(0, gap + 1), "/shared/archive/run7", tree)},
      {"xargs", replaced(lines.substr(gap + 2), "/shared/archive/run7", tree)}};
  ASSERT_NE(recipes["parallel"].find("parallel "), std::string::npos);
  ASSERT_NE(recipes["xargs"].find("xargs "), std::string::npos);

#ifdef TESSARIN_SANITIZED
  // A sanitizer's runtime cannot start with so few descriptors: there h1's
  // first run is not starved, and every host runs once.
  const bool starve = false;
#else
  const bool starve = true;
#endif
  fs::create_directories(dir.file("bin"));
  write_file(dir.file("bin/ssh"),
             "#!/bin/sh\n"
             "host=$1\n"
             "shift\n"
             "echo \"$host\" >>\"$SSH_LOG\"\n"
             "limit=\n"
             "if [ \"$host\" = h1 ] && [ ! -e \"$MARKS/h1\" ]; then\n"
             "  : >\"$MARKS/h1\"\n"
             "  limit='" +
                 std::string(starve ? "ulimit -n 5;" : "") +
                 "'\n"
                 "fi\n"
                 "exec sh -c \"$limit $*\"\n");
  fs::permissions(dir.file("bin/ssh"), fs::perms::owner_all);
  std::string build = fs::path(TESSARIN_BATCH_BINARY).parent_path();

  struct Case {
    std::string recipe;
    bool with_damage;
    int status;
  } cases[] = {
      {"parallel", true, 1},
      {"xargs", true, 123},
      {"parallel", false, 0},
      {"xargs", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe + (c.with_damage ? " with a damaged source" : ""));
    if (!c.with_damage) fs::remove(damaged);
    for (const std::string& name : sound)
      fs::remove(job::output_path(name, "", "", ".temi"));
    fs::remove_all(dir.file("marks"));
    fs::create_directories(dir.file("marks"));
    fs::create_directories(dir.file("home"));
    fs::remove(dir.file("ssh.log"));
    write_file(dir.file("run.sh"),
               "export PATH='" + dir.file("bin") + ":" + build +
                   ":'\"$PATH\"\n"
                   "export HOME='" +
                   dir.file("home") +
                   "' RETRY_PAUSE=0\n"
                   "export SSH_LOG='" +
                   dir.file("ssh.log") + "' MARKS='" + dir.file("marks") +
                   "'\n" + recipes[c.recipe]);
    auto began = std::chrono::steady_clock::now();
    ProcessResult result = run_process({.program = "/usr/bin/timeout",
                                        .arguments = {"120", "bash", "run.sh"},
                                        .directory = dir.path(),
                                        .before_exec = default_signals});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::chrono::seconds(60));
    // h1 twice (its first run's failures may pass), every other host once.
    std::string log = read_file(dir.file("ssh.log"));
    std::map<std::string, int> calls;
    std::istringstream hosts(log);
    for (std::string host; std::getline(hosts, host);) ++calls[host];
    EXPECT_EQ(calls,
              (std::map<std::string, int>{
                  {"h0", 1}, {"h1", starve ? 2 : 1}, {"h2", 1}, {"h3", 1}}))
        << log;
    for (const std::string& name : sound) {
      EXPECT_TRUE(same_bytes(read_file(job::output_path(name, "", "", ".temi")),
                             expected))
          << name;
    }
    if (c.with_damage) {
      EXPECT_NE(result.err.find(damaged + ": record "), std::string::npos)
          << result.err;
    }
    EXPECT_TRUE(temporary_files_below(tree).empty());
  }
}

// On a terminal, an interrupted run whose calls in flight take more than
// half a second to return says why it has not ended yet. The call here is
// the flush of a 1 GiB output, which takes that long only on a slow
// enough disk (never on tmpfs): the line must be there when the run ended
// well after that, and must not be when it ended at once.
TEST(BatchStatus, ASlowInterruptionIsToldOnATerminal) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "no pseudo-terminals";
  ScopedTempDir dir;
  fs::create_directories(dir.file("tree"));
  write_sparse_source(dir.file("tree/big.kova"), 1073741819);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    default_signals();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(TESSARIN_BATCH_BINARY, TESSARIN_BATCH_BINARY, "-j", "1",
          dir.file("tree").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto read_some = [&](int milliseconds) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) return false;
    screen.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  // Interrupt once every byte is written: the flush is in flight then.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < give_up) {
    read_some(5);
    std::uintmax_t size = 0;
    (void)files_in_flight(pid, &size);
    written = size >= 1073741824u;
  }
  ASSERT_TRUE(written) << "the output was not written within 60 s";
  kill(pid, SIGINT);
  auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) read_some(10);
  auto ending = std::chrono::steady_clock::now() - signalled;
  while (read_some(100)) {
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_TRUE(temporary_files_below(dir.path()).empty());
  bool told = screen.find(
                  "Tessarin-batch: interrupted: removing 1 temporary "
                  "file") != std::string::npos;
  std::cout << "[ note     ] the run ended "
            << std::chrono::duration<double>(ending).count()
            << " s after SIGINT; told: " << told << "\n";
  if (ending > std::chrono::milliseconds(900)) {
    EXPECT_TRUE(told) << screen;
  }
  if (ending < std::chrono::milliseconds(450)) {
    EXPECT_FALSE(told) << screen;
  }
}

}  // namespace
}  // namespace tessarin::testing
