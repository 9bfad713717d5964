// Test support: running the real Tessarin binary as a child process and
// capturing exactly what it writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessarin::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;  // standard output, when captured
  std::string err;  // standard error, when captured
};

struct ProcessOptions {
  std::string program;                 // default: the built binary
  std::vector<std::string> arguments;  // after argv[0]
  std::string argv0;                   // default: program
  std::string directory;               // working directory, default: current
  std::string input;                   // bytes on standard input (a pipe)
  bool close_stdin = false;            // start with descriptor 0 closed
  std::string stdout_path;             // when set: standard output opened here
  std::string stderr_path;             // when set: standard error opened here
  bool new_session = false;            // no controlling terminal
  // Runs in the child just before exec (limits, signal dispositions).
  std::function<void()> before_exec;
};

// Runs the program to its end. Standard output and standard error go to
// pipes unless a path is given for them.
ProcessResult run_process(const ProcessOptions& options);

// A fresh directory under /tmp, removed with everything in it on
// destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A copy of a program in a scratch directory of its own under /tmp, both
// open to every user: a run as another user must not depend on that user
// reaching the build tree, which may lie under a home of mode 0700. The
// copy goes with the object.
class ReachableProgram {
 public:
  explicit ReachableProgram(const std::string& program);
  const std::string& path() const { return path_; }

 private:
  ScopedTempDir dir_;
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

}  // namespace tessarin::testing
