// Test support for Tessarin-inspect: a whole run over the fake platform.
#pragma once

#include <string>
#include <vector>

#include "inspect/inspect_run.h"
#include "support/fake_platform.h"

namespace tessarin::testing {

struct InspectOutcome {
  int status;
  std::string out;
  std::string err;
};

// Runs Tessarin-inspect with args after the program name over fake.
inline InspectOutcome inspect_fake(FakePlatform& fake,
                                   const std::vector<std::string>& args) {
  fake.arguments = {"/usr/bin/Tessarin-inspect"};
  fake.arguments.insert(fake.arguments.end(), args.begin(), args.end());
  int status = inspect::run_inspect(fake);
  return {status, fake.stdout_bytes, fake.stderr_bytes};
}

inline std::string with_byte(std::string bytes, std::size_t at, int value) {
  bytes[at] = static_cast<char>(value);
  return bytes;
}

}  // namespace tessarin::testing
