// One Python object used by one thread at a time: the reader and the
// writer let go of the interpreter's lock while they read or write, so a
// second thread could call them meanwhile; such a call raises
// RuntimeError (busy_text) instead.
#pragma once

#include <atomic>
#include <stdexcept>

namespace tessarin::python {

// Marks an object in use for one call.
class InUse {
 public:
  InUse(std::atomic<bool>& flag, const char* busy_text) : flag_(flag) {
    if (flag_.exchange(true)) throw std::runtime_error(busy_text);
  }
  ~InUse() { flag_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace tessarin::python
