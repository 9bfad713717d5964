// Test support: what a file system may not grant, refused to a child
// process of the tests by a seccomp filter installed just before it execs
// the program: files without a name (an openat with O_TMPFILE fails with
// EOPNOTSUPP, as on NFS) and locks (fcntl's F_OFD_SETLK fails with
// ENOLCK, as where the lock service is away).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace tessarin::testing {

struct Refusals {
  bool unnamed_files = false;
  bool locks = false;
};

// Installs the filter in the calling process and everything it execs;
// ends the process with 126 when the system refuses it.
inline void refuse_from_now_on(Refusals refusals) {
  constexpr unsigned kNumber = offsetof(struct seccomp_data, nr);
  constexpr unsigned kArch = offsetof(struct seccomp_data, arch);
  // The low 32 bits of an argument, on a little-endian machine.
  auto argument = [](unsigned index) {
    return static_cast<unsigned>(offsetof(struct seccomp_data, args) +
                                 8 * index);
  };
  auto refuse = [](int error) {
    return static_cast<unsigned>(SECCOMP_RET_ERRNO |
                                 (error & SECCOMP_RET_DATA));
  };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  auto add = [&](std::vector<sock_filter> part) {
    program.insert(program.end(), part.begin(), part.end());
  };
  if (refusals.unnamed_files) {
    // openat(dir, name, flags): flags holding O_TMPFILE's own bit.
    add({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
         BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE & ~O_DIRECTORY),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
         BPF_STMT(BPF_RET | BPF_K, refuse(EOPNOTSUPP))});
  }
  if (refusals.locks) {
    add({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 0, 1),
         BPF_STMT(BPF_RET | BPF_K, refuse(ENOLCK))});
  }
  add({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)});
  sock_fprog filter{static_cast<unsigned short>(program.size()),
                    program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    _exit(126);
  }
}

}  // namespace tessarin::testing
