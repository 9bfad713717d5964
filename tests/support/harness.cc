/*
 * Runs the program inside the test process and turns the FakePlatform::Exit thrown by exit_process
 * into a plain status; the byte helpers build test data and explain mismatches.
 */
#include "support/harness.h"

#include <stdexcept>

#include "main/run.h"

namespace tessarin::testing {

int run_fake(FakePlatform& fake, const std::vector<std::string>& arguments) {
  // Keeps only argv[0], so arguments from an earlier run on the same fake do not pile up.
  fake.arguments.resize(1);
  fake.arguments.insert(fake.arguments.end(), arguments.begin(),
                        arguments.end());
  try {
    run_program(fake);
  } catch (const FakePlatform::Exit& exit) {
    return exit.status;
  }
}

void start_fake(FakePlatform& fake) { start_run(fake); }

int ending_status(const std::function<void()>& body) {
  try {
    body();
  } catch (const FakePlatform::Exit& exit) {
    return exit.status;
  }
  return -1;
}

std::string hex(const std::string& pairs) {
  std::string bytes;
  std::string digits;
  for (char c : pairs) {
    if (c == ' ') continue;
    digits.push_back(c);
    // Digits carry over blanks, so "1 4" gives the same byte as "14", 0x14.
    if (digits.size() == 2) {
      bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) throw std::invalid_argument("odd hex digits");
  return bytes;
}

::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  // Stops at the shorter end: "ab" against "abc" reports offset 2.
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; the first difference is at offset " << at;
}

}  // namespace tessarin::testing
