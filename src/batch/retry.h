// Whether running again may mend a failure: decided by the system error
// number behind it alone. Shortages (space, quota, descriptors, memory),
// device and network trouble and interrupted calls may pass; a source's
// own faults (no error number), refusals and every other error do not.
#pragma once

#include <cerrno>

namespace tessarin::batch {

inline bool may_pass(int system_error) {
  switch (system_error) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EBUSY:
    case ETXTBSY:
    case ENOLCK:
    case ESTALE:
    case ENOBUFS:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace tessarin::batch
