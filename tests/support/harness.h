// Test support: running the whole program over the fake platform, and
// building source and target records byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake_platform.h"
#include "support/locations.h"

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

// One KOVA record holding data, with a header of header_bytes bytes (0: the
// smallest that holds the length).
std::string kova_record(const std::string& data, int header_bytes = 0);

// A KOVA header of header_bytes bytes (1 to 4) for length.
std::string kova_header(std::uint32_t length, int header_bytes);

// The trailer a record with n further header bytes and length carries.
std::string kova_trailer(std::uint32_t further, std::uint32_t length);

// The lead byte followed by the records.
std::string kova_file(const std::vector<std::string>& records);

// One TEMI record holding data.
std::string temi_record(const std::string& data);

// Bytes from hexadecimal pairs, blanks ignored: "14 05 00".
std::string hex(const std::string& pairs);

// Compares bytes, naming the sizes and the first difference rather than
// printing both wholes.
::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected);

// Deterministic filler bytes.
std::string pattern(std::size_t size, unsigned seed = 1);

}  // namespace tessarin::testing
