// Runs commands for the benchmark and measures them from outside:
//
//   spawn COMMAND [ARGUMENT...] [::: COMMAND [ARGUMENT...]]...
//
// Each command separated by ":::" is started at once, all of them together,
// so that several runs can be timed as one job. Their standard output goes
// to /dev/null, their standard error is passed through. Prints
// "SECONDS PEAK_KIB CPU_SECONDS STATUS" on standard output: the wall time
// from the first fork to the last reaped exit, the largest peak resident
// memory of any one command (wait4's ru_maxrss), the user and system time of
// all of them, and the first nonzero exit status (128 + signal when killed),
// or 0.
//
// Only C library calls, so that the process the commands are forked from
// stays small: the kernel counts the resident memory of the forked process
// before exec into the command's peak.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kMostCommands = 64;

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) +
         static_cast<double>(value.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: spawn COMMAND [ARGUMENT...] [::: COMMAND "
                 "[ARGUMENT...]]...\n");
    return 2;
  }
  // Splits the arguments in place: each ":::" becomes the end of one
  // command's argument vector.
  char** starts[kMostCommands];
  int commands = 0;
  starts[commands++] = argv + 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], ":::") != 0) continue;
    argv[i] = nullptr;
    if (commands == kMostCommands || i + 1 == argc) {
      std::fprintf(stderr, "spawn: empty command or too many commands\n");
      return 2;
    }
    starts[commands++] = argv + i + 1;
  }

  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int k = 0; k < commands; ++k) {
    pid_t child = fork();
    if (child < 0) {
      std::perror("spawn: fork");
      return 2;
    }
    if (child == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execv(starts[k][0], starts[k]);
      std::perror("spawn: exec");
      _exit(127);
    }
  }
  long peak = 0;
  double cpu = 0;
  int code = 0;
  for (int reaped = 0; reaped < commands;) {
    int status = 0;
    rusage usage{};
    if (wait4(-1, &status, 0, &usage) < 0) {
      if (errno == EINTR) continue;
      std::perror("spawn: wait4");
      return 2;
    }
    ++reaped;
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
    cpu += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    int one = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) code = one;
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  std::printf("%.6f %ld %.6f %d\n", seconds, peak, cpu, code);
  return 0;
}
