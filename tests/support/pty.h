// Test support: the real Tessarin binary on a pseudo-terminal, so that its
// standard input, output and error are all one terminal, as at a console.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessarin::testing {

// False where no pseudo-terminal can be opened (a container without
// devpts); terminal tests skip there and say so.
bool pseudo_terminals_available();

// A child process whose three standard handles are the slave side of a
// fresh pseudo-terminal. The terminal echoes what is typed and edits lines
// as usual, but passes the program's output bytes through unchanged (no LF
// to CR LF translation), so the bytes read back are exactly the program's
// writes interleaved with the terminal's echo.
class PtyProcess {
 public:
  // Starts the built binary with the given arguments after argv[0] in
  // directory.
  PtyProcess(const std::vector<std::string>& arguments,
             const std::string& directory);
  // Starts program instead, on a terminal of columns columns (and 24 rows).
  PtyProcess(const std::string& program,
             const std::vector<std::string>& arguments,
             const std::string& directory, int columns);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads the terminal until everything shown so far ends with text.
  // False when the terminal closes or nothing more arrives for 10 seconds.
  bool read_until(const std::string& text);

  // Types bytes at the keyboard.
  void type(const std::string& bytes);

  // Reads everything up to the child's end and returns its exit status;
  // -1 when a signal ended it or it had to be killed for going silent
  // without ending.
  int wait();

  // Every byte shown on the terminal so far.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what arrives within 10 seconds; false at the end or timeout.
  bool read_some();

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;  // the child's side of the terminal has closed
  std::string screen_;
};

}  // namespace tessarin::testing
