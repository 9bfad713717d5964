/*
 * Runs a program as a child with its standard streams on pipes or files, and provides the scratch
 * directories and file helpers that go with such runs. A run forks, wires descriptors 0 to 2 in
 * the child and execs, while the parent feeds input and drains output through one poll loop before
 * it reaps the child. Setup failures in the parent throw, whereas a child that cannot change
 * directory or exec exits with 127.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessarin::testing {

namespace {

// Reads errno, so it must directly follow the call it checks.
void must(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  std::string program =
      options.program.empty() ? TESSARIN_BINARY : options.program;
  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.argv0.empty() ? program : options.argv0);
  argv_strings.insert(argv_strings.end(), options.arguments.begin(),
                      options.arguments.end());
  // These pointers refer into argv_strings, which must not change or go away before execv.
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec drops the child's spare pipe ends at execv; the copies dup2 makes on 0, 1 and 2
  // do not inherit the flag and stay open.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  must(pipe2(in_pipe, O_CLOEXEC) == 0, "pipe");
  must(pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
  must(pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");

  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    if (options.new_session) setsid();
    if (options.close_stdin) {
      close(0);
    } else {
      dup2(in_pipe[0], 0);
    }
    if (!options.stdout_path.empty()) {
      int fd =
          open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    if (!options.stderr_path.empty()) {
      int fd =
          open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
    } else {
      dup2(err_pipe[1], 2);
    }
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
      _exit(127);
    // An ignored signal stays ignored across exec, and an earlier run leaves SIGPIPE ignored in
    // the parent.
    signal(SIGPIPE, SIG_DFL);
    if (options.before_exec) options.before_exec();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end of an output pipe, read would never report end of file and
  // the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed standard input and drain both outputs together, so that neither
  // side can block the other.
  ProcessResult result;
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  // A child that ends without reading its input then makes write fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Ends once both outputs reach end of file, even if input is left unsent. An output redirected
  // to a file reaches it as soon as the child execs.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      must(false, "poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t put = write(in_fd, options.input.data() + fed,
                            options.input.size() - fed);
        if (put > 0) fed += static_cast<std::size_t>(put);
        if (put < 0 || fed == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        continue;
      }
      (fds[i].fd == out_fd ? result.out : result.err)
          .append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives status 3 and signal 0; death by SIGKILL leaves status at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ScopedTempDir::ScopedTempDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/tessarin-test-XXXXXX";
  must(mkdtemp(pattern) != nullptr, "mkdtemp");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // With an error_code, remove_all reports file system errors there instead of throwing from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Relies on dir_ being declared before path_, since path_ is built from it.
ReachableProgram::ReachableProgram(const std::string& program)
    : path_(dir_.file(std::filesystem::path(program).filename().string())) {
  // mkdtemp creates the directory with mode 0700, which would shut other users out.
  must(chmod(dir_.path().c_str(), 0755) == 0, "chmod");
  std::filesystem::copy_file(program, path_);
  must(chmod(path_.c_str(), 0755) == 0, "chmod");
}

// A file that cannot be opened yields an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  must(static_cast<bool>(out), "write_file");
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace tessarin::testing
