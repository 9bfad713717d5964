/*
 * Runs a program on a pseudo-terminal and plays the person at the keyboard. The child gets the
 * slave side, and whatever it shows is read from master_ and appended to screen_, which is never
 * trimmed. read_until and wait both pull bytes through read_some, whose closed_ flag tells the
 * terminal's end from a timeout.
 */
#include "support/pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessarin::testing {

namespace {

// Limits each wait for new bytes, not the total: output arriving every 9 seconds never times out.
constexpr int kPatienceMs = 10000;

}  // namespace

bool pseudo_terminals_available() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

PtyProcess::PtyProcess(const std::vector<std::string>& arguments,
                       const std::string& directory)
    : PtyProcess(TESSARIN_BINARY, arguments, directory, 0) {}

PtyProcess::PtyProcess(const std::string& program,
                       const std::vector<std::string>& arguments,
                       const std::string& directory, int columns) {
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  // With columns at 0 no window size is passed, so the 24 rows are not set either.
  pid_ = forkpty(&master_, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (pid_ < 0) {
    throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    termios settings;
    if (tcgetattr(0, &settings) == 0) {
      // Done before execv, so the program's first byte already passes untranslated.
      settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(0, TCSANOW, &settings);
    }
    signal(SIGPIPE, SIG_DFL);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyProcess::read_some() {
  pollfd fd = {master_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&fd, 1, kPatienceMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t got;
  do {
    got = read(master_, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  // Once the slave side is closed by the child's end, the master reports
  // EIO rather than a count of zero.
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  screen_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool PtyProcess::read_until(const std::string& text) {
  // Only the very end of screen_ counts: waiting for "> " does not stop at "> x". Text already
  // there returns true without reading, so a prompt awaited again right after type can match the
  // old one.
  while (!screen_.ends_with(text)) {
    if (!read_some()) return false;
  }
  return true;
}

void PtyProcess::type(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::runtime_error("typing on the terminal failed");
    done += static_cast<std::size_t>(put);
  }
}

int PtyProcess::wait() {
  while (read_some()) {
  }
  // Silence ended the loop while the terminal was still open, so the child is killed or waitpid
  // could block forever.
  if (!closed_) kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // Keeps the destructor from signalling a process id that has been reaped and may be reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessarin::testing
