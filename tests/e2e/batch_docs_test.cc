// Tessarin-batch's manual page describes every option its --help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/process.h"

namespace tessarin::testing {
namespace {

TEST(BatchManual, DescribesEveryOptionTheHelpLists) {
  ProcessResult help = run_process(
      {.program = TESSARIN_BATCH_BINARY, .arguments = {"--help"}});
  ASSERT_EQ(help.status, 0);
  std::string page =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/man/Tessarin-batch.1");
  std::set<std::string> options;
  std::regex option("--[a-z][a-z-]*");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end;
       it != end; ++it) {
    options.insert(it->str());
  }
  EXPECT_GT(options.size(), 15u) << help.out;
  for (const std::string& name : options) {
    // roff writes each "-" of an option as "\-"; the name must not go on
    // into a longer one.
    std::string escaped = std::regex_replace(name, std::regex("-"), "\\\\-");
    EXPECT_TRUE(std::regex_search(page, std::regex(escaped + "(?![a-z]|\\\\-)")))
        << name << " is not described in man/Tessarin-batch.1";
  }
}

}  // namespace
}  // namespace tessarin::testing
