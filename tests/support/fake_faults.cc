/*
 * Keeps the armed faults in a list and gives each call the first one due for it. Arming appends,
 * strike spends skips and takes the fault out, and strikes_next looks without spending anything.
 */
#include "support/fake_faults.h"

#include <stdexcept>

namespace tessarin {

void FakeFaults::fail(Call call, int error, int skip) {
  faults.push_back(Fault{call, skip, error, -1});
}

void FakeFaults::shorten(Call call, std::int64_t count, int skip) {
  if (call == Call::read_at && !short_reads_anywhere) {
    throw std::invalid_argument(kShortReadRule);
  }
  faults.push_back(Fault{call, skip, 0, count});
}

int FakeFaults::calls(Call call) const {
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

const FakeFaults::Fault* FakeFaults::strike(Call call) {
  ++counts_[call];
  if (before_call) before_call(call);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied before the erase, since the caller reads it afterwards; the next fault to strike
    // overwrites this copy.
    struck_ = *it;
    faults.erase(it);
    return &struck_;
  }
  return nullptr;
}

bool FakeFaults::strikes_next(Call call) const {
  for (const Fault& fault : faults) {
    if (fault.call == call && fault.skip == 0) return true;
  }
  return false;
}

}  // namespace tessarin
