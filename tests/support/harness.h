// Test support: running the whole program over the fake platform, and
// building source and target records byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/locations.h"
#include "support/records.h"

namespace tessarin::testing {

// Runs the program with the given arguments after the program name and
// returns its exit status. The fake's argv[0] stays as it is.
int run_fake(FakePlatform& fake, const std::vector<std::string>& arguments);

// Makes fake the platform and starts the state of a run afresh, as the
// program does at start, so that one layer can be driven call by call.
void start_fake(FakePlatform& fake);

// Runs body and returns the exit status the run ended with, or -1 when
// body came back without ending it.
int ending_status(const std::function<void()>& body);

// Bytes from hexadecimal pairs, blanks ignored: "14 05 00".
std::string hex(const std::string& pairs);

// Compares bytes, naming the sizes and the first difference rather than
// printing both wholes.
::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected);

}  // namespace tessarin::testing
