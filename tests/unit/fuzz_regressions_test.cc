// The fuzz targets' checks, in the normal suite: every input kept under
// fuzz/corpus/<target>/ (the seeds, and each input a fuzzer once tripped
// on, saved there under a name that says what it showed) is replayed
// through the program and compared with the target's plain model, so a
// fault the fuzzers found stays found without clang or libFuzzer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_models.h"
#include "support/models.h"

namespace tessarin::fuzz {
namespace {

// Each test takes one target's inputs from corpus(), which pairs a file's name with its bytes in
// whatever order the directory yields them. Three tests run the program and the model on the same
// input and compare the results; the other three call a check that must return an empty string, so
// any text it returns fails the test and is printed. The EXPECT macros let the loop go on, so one
// bad input does not hide the next.
std::vector<std::pair<std::string, std::string>> corpus(const char* target) {
  std::string dir = std::string(TESSARIN_SOURCE_DIR) + "/fuzz/corpus/" + target;
  std::vector<std::pair<std::string, std::string>> inputs;
  DIR* listing = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, which the ASSERT_FALSE in each test
  // turns into a failure; without it the loop would run zero times and the test would pass having
  // checked nothing.
  if (listing == nullptr) return inputs;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream file(dir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    // For an empty file this inserts nothing and sets failbit on bytes, but str() still returns an
    // empty string, so the empty input is replayed too.
    bytes << file.rdbuf();
    inputs.emplace_back(name, bytes.str());
  }
  closedir(listing);
  return inputs;
}

TEST(FuzzRegressions, ConversionMatchesTheModel) {
  auto inputs = corpus("conversion");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, source] : inputs) {
    SCOPED_TRACE(name);
    Outcome expected = expected_conversion(source);
    Outcome actual = run_conversion_over_fake(source);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.stdout_bytes, expected.stdout_bytes);
    EXPECT_EQ(actual.stderr_bytes, expected.stderr_bytes);
    EXPECT_TRUE(actual.out_exists);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes rather than both whole
    // outputs.
    EXPECT_TRUE(actual.out == expected.out)
        << "output of " << actual.out.size() << " bytes, model "
        << expected.out.size();
  }
}

TEST(FuzzRegressions, FaultedConversionKeepsEveryRule) {
  auto inputs = corpus("conversion_faults");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, input] : inputs) {
    EXPECT_EQ(faulted::faulted_conversion_breaks(input), "") << name;
  }
}

TEST(FuzzRegressions, TypedNamesMatchTheModel) {
  auto inputs = corpus("console_name");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, typed] : inputs) {
    SCOPED_TRACE(name);
    TypedNames expected = expected_typed_names(typed);
    TypedNames actual = read_typed_names(typed);
    EXPECT_EQ(actual.outcome.status, expected.outcome.status);
    EXPECT_EQ(actual.outcome.stderr_bytes, expected.outcome.stderr_bytes);
    EXPECT_EQ(actual.first, expected.first);
    EXPECT_EQ(actual.second, expected.second);
  }
}

TEST(FuzzRegressions, CommandLineNamesMatchTheModel) {
  auto inputs = corpus("command_line");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, raw] : inputs) {
    SCOPED_TRACE(name);
    CommandText text = form_command_text(raw);
    CommandText plain;
    // The text is compared with plain only when the model returns true for raw; the request check
    // below runs for every input.
    if (plain_text_expected(raw, &plain)) {
      EXPECT_EQ(std::string(text.begin(), text.end()),
                std::string(plain.begin(), plain.end()));
    }
    // Both sides read the same formed text, so a difference here lies in how it is examined, not
    // in how it was formed.
    EXPECT_TRUE(
        same_request(examine_command_text(text), expected_request(text)));
  }
}

TEST(FuzzRegressions, WalkedConversionMatchesTheModel) {
  auto inputs = corpus("walked_conversion");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, input] : inputs) {
    EXPECT_EQ(walked_conversion_breaks(input), "") << name;
  }
}

TEST(FuzzRegressions, ComparisonMatchesTheModel) {
  auto inputs = corpus("comparison");
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, input] : inputs) {
    EXPECT_EQ(comparison_breaks(input), "") << name;
  }
}

}  // namespace
}  // namespace tessarin::fuzz
