// Tessarin-batch's progress line on a pseudo-terminal 40 and 200 columns
// wide: no line it draws is ever as wide as the terminal, so none wraps,
// and each is erased before the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/process.h"
#include "support/pty.h"

namespace tessarin::testing {
namespace {

TEST(BatchProgressTerminal, NoLineIsEverWiderThanTheTerminal) {
  if (!pseudo_terminals_available()) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  ScopedTempDir dir;
  // Enough work for several refreshes at ten a second: many files, some
  // of them holding records copied by the system.
  const std::string big = kova_file({kova_record(pattern(3 << 20))});
  const std::string small = kova_file({kova_record(pattern(5000))});
  for (int i = 0; i < 40; ++i) {
    write_file(dir.file("f" + std::to_string(i) + ".kova"),
               i % 4 == 0 ? big : small);
  }
  for (int columns : {40, 200}) {
    SCOPED_TRACE(columns);
    ScopedTempDir out;
    PtyProcess batch(TESSARIN_BATCH_BINARY,
                     {"-j", "2", "--out-dir", out.path(), dir.path()},
                     dir.path(), columns);
    EXPECT_EQ(batch.wait(), 0) << batch.screen();
    const std::string& screen = batch.screen();
    // Every line the progress writer drew: from a carriage return to the
    // erase after it.
    int drawn = 0;
    for (std::size_t at = screen.find('\r'); at != std::string::npos;
         at = screen.find('\r', at + 1)) {
      std::size_t end = screen.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos) << "a line left without its erase";
      std::string line = screen.substr(at + 1, end - at - 1);
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
      if (!line.empty()) ++drawn;
    }
    EXPECT_GE(drawn, 1) << screen;
    // The summary follows an erased line: nothing of the status is left.
    EXPECT_NE(screen.find("\r\x1b[KTessarin-batch: 40 converted"),
              std::string::npos)
        << screen;
  }
}

}  // namespace
}  // namespace tessarin::testing
