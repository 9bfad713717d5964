// Runs one command for the benchmark and measures it from outside:
//
//   spawn COMMAND [ARGUMENT...]
//
// The command's standard output goes to /dev/null, its standard error is
// passed through. Prints "SECONDS PEAK_KIB STATUS" on standard output: the
// wall time from fork to reaped exit, the command's peak resident memory
// (wait4's ru_maxrss), and its exit status (128 + signal when killed).
//
// Only C library calls, so that the process the command is forked from
// stays small: the kernel counts the resident memory of the forked process
// before exec into the command's peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn COMMAND [ARGUMENT...]\n");
    return 2;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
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
    execv(argv[1], argv + 1);
    std::perror("spawn: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
