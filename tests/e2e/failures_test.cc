// The real binary on real files when the system fails under it: a full
// disk, a reader that has gone, a closed standard input, files that change
// while the program waits, and the exit status of every way a run ends.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

std::string at_line(int line) { return main_location(line); }

// ---------------------------------------------------------------------------
// Every ending and its exit status.

struct EndingCase {
  const char* what;
  std::vector<std::string> arguments;
  std::optional<std::string> source;  // in.dat, when there is one
  std::function<void(const ScopedTempDir&)> prepare;
  bool close_stdin = false;
  int status = 0;
  std::string out;
  std::string err;
  std::optional<std::string> output;  // out.dat afterwards; none: absent
};

std::vector<EndingCase> ending_cases() {
  const std::string first = pattern(300, 1);
  const std::string second = pattern(20000, 2);
  std::string bad_trailer = kova_record(pattern(40, 3));
  bad_trailer.back() = static_cast<char>(bad_trailer.back() + 4);
  const std::string two_records =
      kova_file({kova_record(first), kova_record(second)});
  const std::string cut_in_header =
      kova_file({kova_record(first)}) + kova_header(70000, 3).substr(0, 2);
  return {
      {.what = "completion",
       .arguments = {"in.dat", "out.dat"},
       .source = two_records,
       .status = 0,
       .err = "Conversion complete\r\n",
       .output = temi_record(first) + temi_record(second)},
      {.what = "usage",
       .arguments = {"in.dat", "what?.dat"},
       .source = two_records,
       .status = 0,
       .err = "Usage: Tessarin [? | {<KOVA filename> [<TEMI filename>]}]\r\n"},
      {.what = "missing input",
       .arguments = {"none.dat", "out.dat"},
       .status = 4,
       .out = "Error: input file does not exist\r\n"},
      {.what = "existing output",
       .arguments = {"in.dat", "out.dat"},
       .source = two_records,
       .prepare =
           [](const ScopedTempDir& dir) {
             write_file(dir.file("out.dat"), "keep");
           },
       .status = 4,
       .out = "Error: output file already exists\r\n",
       .output = "keep"},
      {.what = "wrong lead byte",
       .arguments = {"in.dat", "out.dat"},
       .source = "\xFE" + two_records.substr(1),
       .status = 4,
       .out = "Error: 'in.dat' is not KOVA sequential-unformatted\r\n",
       .output = ""},
      {.what = "trailer mismatch",
       .arguments = {"in.dat", "out.dat"},
       .source =
           kova_file({kova_record(first), kova_record(second), bad_trailer}),
       .status = 4,
       .out = "Error: cannot confirm trailing record on input file\r\n",
       .output = temi_record(first) + temi_record(second) +
                 temi_record(pattern(40, 3))},
      {.what = "empty input",
       .arguments = {"in.dat", "out.dat"},
       .source = "",
       .status = 8,
       .err = "A direct access READ statement was executed past the end of "
              "file (unit=11, rec=1).\r\n" +
              at_line(83),
       .output = ""},
      {.what = "input is a directory",
       .arguments = {"in.dat", "out.dat"},
       .prepare =
           [](const ScopedTempDir& dir) {
             std::filesystem::create_directory(dir.file("in.dat"));
           },
       .status = 8,
       .err = "An I/O statement cannot be executed for a directory "
              "(unit=11).\r\n" +
              at_line(83),
       .output = ""},
      {.what = "input ends inside a header",
       .arguments = {"in.dat", "out.dat"},
       .source = cut_in_header,
       .status = 8,
       .err = "A direct access READ statement was executed past the end of "
              "file (unit=11, rec=" +
              std::to_string(cut_in_header.size() + 1) + ").\r\n" +
              get_rl_location(174),
       .output = temi_record(first)},
      {.what = "standard input closed, an answer needed",
       .arguments = {},
       .source = two_records,
       .close_stdin = true,
       .status = 12,
       .out = "Please enter KOVA input-filename: \r\n",
       .err = "An endfile record was detected in a READ statement "
              "(unit= 5).\r\n" +
              at_line(73)},
  };
}

TEST(EndToEndEndings, EachEndingHasItsTextAndExitStatus) {
  for (const EndingCase& c : ending_cases()) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    if (c.source) write_file(dir.file("in.dat"), *c.source);
    if (c.prepare) c.prepare(dir);
    ProcessResult result = run_process({.arguments = c.arguments,
                                        .directory = dir.path(),
                                        .close_stdin = c.close_stdin});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (c.output) {
      EXPECT_TRUE(same_bytes(read_file(dir.file("out.dat")), *c.output));
    } else {
      EXPECT_FALSE(file_exists(dir.file("out.dat")));
    }
  }
}

// ---------------------------------------------------------------------------
// The disk filling up: a file-size limit turns the write that crosses it
// into a real EFBIG (a short write first when the limit lies inside the
// block). The limit is set as a shell sets it, with SIGXFSZ at its default:
// the program itself keeps that signal from killing it, so the write fails
// and is reported, in the middle of the run and in the close step alike.

// Three records laid out so that an 8192-byte block of the output goes out
// during each kind of write: the output is 40964 bytes; block 1 goes out
// with record 2's leading length (line 88), blocks 2 and 3 with its full
// chunk (91), block 4 with its rest (95), block 5 with record 3's trailing
// length (96), and the last 4 bytes at the close step.
std::vector<std::string> block_records() {
  return {pattern(8184, 4), pattern(26384, 5), pattern(6372, 6)};
}

TEST(EndToEndDiskFull,
     ReportsTheWriteDuringWhichTheBlockFailedAndKeepsTheRest) {
  std::string source;
  std::string expected;
  {
    std::vector<std::string> records;
    for (const std::string& data : block_records()) {
      records.push_back(kova_record(data));
      expected += temi_record(data);
    }
    source = kova_file(records);
  }
  ASSERT_EQ(expected.size(), 40964u);

  struct Case {
    rlim_t limit;
    int line;  // 0: the last block fails at the close step
  };
  const Case cases[] = {
      {0, 88},     {4000, 88},  {8192, 91},  {20000, 91}, {24576, 95},
      {30000, 95}, {32768, 96}, {40000, 96}, {40960, 0},  {40962, 0},
  };
  const std::string message =
      "File too large (WriteFile, errno=27, unit=12).\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE("file-size limit " + std::to_string(c.limit));
    ScopedTempDir dir;
    write_file(dir.file("in.dat"), source);
    rlim_t limit = c.limit;
    ProcessResult result = run_process({.arguments = {"in.dat", "out.dat"},
                                        .directory = dir.path(),
                                        .before_exec = [limit] {
                                          signal(SIGXFSZ, SIG_DFL);
                                          rlimit size{limit, limit};
                                          setrlimit(RLIMIT_FSIZE, &size);
                                        }});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.out, "");
    if (c.line == 0) {
      // The conversion was complete; writing its last block was not.
      EXPECT_EQ(result.err, "Conversion complete\r\n" + message);
    } else {
      EXPECT_EQ(result.err, message + at_line(c.line));
    }
    EXPECT_TRUE(same_bytes(read_file(dir.file("out.dat")),
                           expected.substr(0, c.limit)));
  }
}

// ---------------------------------------------------------------------------
// The output is written through the descriptor its exclusive creation
// returned.

// Drops to an unprivileged user when running as root, for a run in which
// permission bits count.
void become_unprivileged() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
    _exit(126);
  }
}

// With umask 222 the new file's bits say read-only; the run still writes
// it through the descriptor of its creation.
TEST(EndToEndOutput, ARestrictiveUmaskStillGivesTheWholeConversion) {
  ScopedTempDir dir;
  // A scratch folder the unprivileged user may write in.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string data = pattern(20000, 14);
  write_file(dir.file("in.kova"), kova_file({kova_record(data)}));
  const ReachableProgram program(TESSARIN_BINARY);
  ProcessResult result = run_process({.program = program.path(),
                                      .arguments = {"in.kova", "um.temi"},
                                      .directory = dir.path(),
                                      .before_exec = [] {
                                        umask(0222);
                                        become_unprivileged();
                                      }});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  EXPECT_TRUE(same_bytes(read_file(dir.file("um.temi")), temi_record(data)));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("um.temi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);  // it was the unprivileged user's run
  }
}

// The output's name replaced by a link to an existing file after the
// creation and before the first write. The window is held open by a lease
// on the input: the program's first open of the input (its lead-byte read,
// after the creation) waits until the lease is given up, and by then the
// test has swapped the name. The run then finds the name leading elsewhere,
// writes nothing, and the other file keeps its bytes.
TEST(EndToEndOutput, ANameSwappedBeforeTheFirstWriteDoesNotRedirectTheRun) {
  ScopedTempDir dir;
  write_file(dir.file("in.kova"), kova_file({kova_record(pattern(300, 15))}));
  write_file(dir.file("victim"), "precious");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGIO, &ignore, &previous);  // the lease break notice
  int lease = open(dir.file("in.kova").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  if (fcntl(lease, F_SETLEASE, F_WRLCK) != 0) {
    int error = errno;
    close(lease);
    sigaction(SIGIO, &previous, nullptr);
    GTEST_SKIP() << "no file leases here: " << std::strerror(error);
  }
  ProcessResult result;
  std::thread child([&] {
    result = run_process({.arguments = {"in.kova", "out.temi"},
                          .directory = dir.path(),
                          .before_exec = [] { signal(SIGIO, SIG_DFL); }});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool created = false;
  while (!(created = file_exists(dir.file("out.temi"))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool swapped = created && unlink(dir.file("out.temi").c_str()) == 0 &&
                 symlink("victim", dir.file("out.temi").c_str()) == 0;
  fcntl(lease, F_SETLEASE, F_UNLCK);
  close(lease);
  child.join();
  sigaction(SIGIO, &previous, nullptr);
  ASSERT_TRUE(created) << "the output was never created";
  ASSERT_TRUE(swapped);
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Permission denied (unit=12).\r\n" + at_line(88));
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
}

// ---------------------------------------------------------------------------
// Standard error that cannot take the completion or usage line, and no
// terminal to show it on: status 16, and the output is still complete.

TEST(EndToEndEmergency, CompletionThatCannotBeShownEndsWith16AndAFullOutput) {
  ScopedTempDir dir;
  std::string data = pattern(50000, 7);
  write_file(dir.file("in.dat"), kova_file({kova_record(data)}));
  ProcessResult result = run_process({.arguments = {"in.dat", "out.dat"},
                                      .directory = dir.path(),
                                      .stderr_path = "/dev/full",
                                      .new_session = true});
  EXPECT_EQ(result.status, 16);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(same_bytes(read_file(dir.file("out.dat")), temi_record(data)));
}

TEST(EndToEndEmergency, UsageThatCannotBeShownEndsWith16) {
  ScopedTempDir dir;
  ProcessResult result = run_process({.arguments = {"?"},
                                      .directory = dir.path(),
                                      .stderr_path = "/dev/full",
                                      .new_session = true});
  EXPECT_EQ(result.status, 16);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// Standard output whose reader has gone: the write fails, is reported, and
// the records already converted stay in the output.

TEST(EndToEndBrokenPipe, AnErrorLineToAGoneReaderIsAFailedWrite) {
  ScopedTempDir dir;
  const std::string first = pattern(30000, 8);
  const std::string second = pattern(100, 9);
  std::string rejected = kova_record(pattern(5, 10));
  rejected.back() = static_cast<char>(rejected.back() + 4);
  write_file(dir.file("in.dat"),
             kova_file({kova_record(first), kova_record(second), rejected}));
  // Standard output becomes a pipe that nobody will ever read.
  ProcessResult result = run_process({.arguments = {"in.dat", "out.dat"},
                                      .directory = dir.path(),
                                      .before_exec = [] {
                                        int ends[2];
                                        if (pipe(ends) != 0) _exit(126);
                                        dup2(ends[1], 1);
                                        close(ends[0]);
                                        close(ends[1]);
                                      }});
  EXPECT_EQ(result.signal, 0) << "killed by the closed pipe";
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.err,
            "An I/O error was detected (C library=fwrite, unit= 6).\r\n" +
                at_line(128));
  EXPECT_TRUE(same_bytes(
      read_file(dir.file("out.dat")),
      temi_record(first) + temi_record(second) + temi_record(pattern(5, 10))));
}

// ---------------------------------------------------------------------------
// A child the test talks to: it reads standard output up to a prompt,
// changes the file system, then answers.

class Dialogue {
 public:
  // With stall_stderr, standard error is a pipe already full, so the
  // program's first standard-error line waits until finish() reads it.
  Dialogue(const std::vector<std::string>& arguments,
           const std::string& directory, bool stall_stderr = false) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], outp[2], errp[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0 ||
        pipe2(errp, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    if (stall_stderr) filler_ = fill(errp[1]);
    std::string program = TESSARIN_BINARY;
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(outp[1], 1);
      dup2(errp[1], 2);
      signal(SIGPIPE, SIG_DFL);
      if (chdir(directory.c_str()) != 0) _exit(127);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(outp[1]);
    close(errp[1]);
    in_ = in[1];
    out_ = outp[0];
    err_ = errp[0];
  }

  ~Dialogue() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads standard output until what has come ends with text; false when
  // it ends or ten seconds pass first.
  bool read_until(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown.ends_with(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  void type(const std::string& line) {
    if (write(in_, line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("typing");
    }
  }

  // Closes standard input, reads both outputs to their ends and waits.
  ProcessResult finish() {
    close(in_);
    in_ = -1;
    ProcessResult result;
    std::string err;
    for (;;) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int open = (out_ >= 0) + (err_ >= 0);
      if (open == 0) break;
      if (poll(p, 2, 10000) <= 0) {
        kill(pid_, SIGKILL);  // stuck: end it rather than hang the suite
        break;
      }
      for (pollfd& one : p) {
        if (one.fd < 0 || one.revents == 0) continue;
        char buffer[65536];
        ssize_t got = read(one.fd, buffer, sizeof buffer);
        bool is_out = one.fd == out_;
        if (got <= 0) {
          close(one.fd);
          (is_out ? out_ : err_) = -1;
          continue;
        }
        (is_out ? shown : err).append(buffer, static_cast<std::size_t>(got));
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = shown;
    result.err = err.substr(std::min(filler_, err.size()));
    return result;
  }

  // Standard output as read so far.
  std::string shown;

 private:
  // Fills the pipe until it takes no more; returns how many bytes that was.
  static std::size_t fill(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    for (std::size_t chunk : {4096, 1}) {
      std::string bytes(chunk, '#');
      while (write(fd, bytes.data(), chunk) == static_cast<ssize_t>(chunk)) {
        filled += chunk;
      }
    }
    fcntl(fd, F_SETFL, flags);
    return filled;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::size_t filler_ = 0;
};

// A tab after the input name leaves the output name blank, so the file
// layer asks for it: the input has been named, and nothing has read it yet.
const std::vector<std::string> kAskForOutput = {"in.dat", "\t"};
const std::string kOutputPrompt = "Please enter file name\r\n UNIT 12:";

TEST(EndToEndChangingFiles, InputRemovedAfterItsNamingFailsAtItsFirstRead) {
  ScopedTempDir dir;
  write_file(dir.file("in.dat"), kova_file({kova_record(pattern(100, 11))}));
  Dialogue run(kAskForOutput, dir.path());
  ASSERT_TRUE(run.read_until(kOutputPrompt)) << run.shown;
  std::filesystem::remove(dir.file("in.dat"));
  run.type("out.dat\n");
  ProcessResult result = run.finish();
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.out, kOutputPrompt);
  // The open for transfer finds no file to read: the permission recorded
  // for reading is missing.
  EXPECT_EQ(result.err, "Permission denied (unit=11).\r\n" + at_line(83));
  EXPECT_EQ(read_file(dir.file("out.dat")), "");
}

TEST(EndToEndChangingFiles, InputReplacedByADirectoryFailsAtItsFirstRead) {
  ScopedTempDir dir;
  write_file(dir.file("in.dat"), kova_file({kova_record(pattern(100, 12))}));
  Dialogue run(kAskForOutput, dir.path());
  ASSERT_TRUE(run.read_until(kOutputPrompt)) << run.shown;
  std::filesystem::remove(dir.file("in.dat"));
  std::filesystem::create_directory(dir.file("in.dat"));
  run.type("out.dat\n");
  ProcessResult result = run.finish();
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.out, kOutputPrompt);
  EXPECT_EQ(result.err, "Is a directory (CreateFile, errno=21, unit=11).\r\n" +
                            at_line(83));
  EXPECT_EQ(read_file(dir.file("out.dat")), "");
}

// The output's directory removed while the run still holds the output's
// last block: the open file outlives its name, the last block reaches it,
// and the run reports the completion it made. Nothing that the program can
// see went wrong.
TEST(EndToEndChangingFiles, OutputDirectoryRemovedDuringTheRun) {
  ScopedTempDir dir;
  const std::string data = pattern(20000, 13);
  write_file(dir.file("in.dat"), kova_file({kova_record(data)}));
  std::filesystem::create_directory(dir.file("sub"));
  std::string out_path = dir.file("sub/out.dat");

  // Standard error is full, so "Conversion complete" waits before the close
  // step; by then blocks 1 and 2 of the output (16384 bytes) are on disk.
  Dialogue run({"in.dat", "sub/out.dat"}, dir.path(), true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st {};
  while (stat(out_path.c_str(), &st) != 0 || st.st_size < 16384) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(st.st_size, 16384);
  int kept = open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  std::filesystem::remove_all(dir.file("sub"));

  ProcessResult result = run.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  EXPECT_FALSE(file_exists(dir.file("sub")));
  // The file, now without a name, holds the whole converted record.
  std::string held(temi_record(data).size() + 1, '\0');
  ssize_t got = pread(kept, held.data(), held.size(), 0);
  close(kept);
  ASSERT_GE(got, 0);
  held.resize(static_cast<std::size_t>(got));
  EXPECT_TRUE(same_bytes(held, temi_record(data)));
}

}  // namespace
}  // namespace tessarin::testing
