// Tessarin-batch's manual page describes every option its --help lists.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/process.h"

namespace tessarin::testing {
namespace {

bool option_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Every "--name" in text.
std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> found;
  for (std::size_t at = text.find("--"); at != std::string::npos;
       at = text.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && option_char(text[end])) ++end;
    if (end > at + 2 && (at == 0 || !option_char(text[at - 1]))) {
      found.insert(text.substr(at, end - at));
    }
  }
  return found;
}

// True when roff source holds the option written as roff writes it (each
// "-" as "\-"), not as the start of a longer one.
bool mentions(const std::string& page, const std::string& option) {
  std::string escaped;
  for (char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  for (std::size_t at = page.find(escaped); at != std::string::npos;
       at = page.find(escaped, at + 1)) {
    std::size_t next = at + escaped.size();
    bool longer = next < page.size() &&
                  ((page[next] >= 'a' && page[next] <= 'z') ||
                   page.compare(next, 2, "\\-") == 0);
    if (!longer) return true;
  }
  return false;
}

TEST(BatchManual, DescribesEveryOptionTheHelpLists) {
  ProcessResult help = run_process(
      {.program = TESSARIN_BATCH_BINARY, .arguments = {"--help"}});
  ASSERT_EQ(help.status, 0);
  std::string page =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/man/Tessarin-batch.1");
  std::set<std::string> options = long_options(help.out);
  EXPECT_GT(options.size(), 15u) << help.out;
  for (const std::string& option : options) {
    EXPECT_TRUE(mentions(page, option))
        << option << " is not described in man/Tessarin-batch.1";
  }
}

}  // namespace
}  // namespace tessarin::testing
