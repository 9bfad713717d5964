// The real binary at a terminal: standard input, output and error are all
// one pseudo-terminal. Each step waits until the prompt is on the screen
// before anything is typed, so a prompt held back in a buffer fails the
// test instead of passing by luck.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/process.h"
#include "support/pty.h"

namespace tessarin::testing {
namespace {

constexpr char kInputPrompt[] = "Please enter KOVA input-filename: ";
constexpr char kOutputPromptAfter[] = "   and the TEMI output-filename: ";

struct Step {
  std::string prompt;  // what must be on the screen before typing
  std::string typed;
};

struct TerminalCase {
  const char* title;
  std::vector<std::string> arguments;
  bool input_exists;
  std::vector<Step> steps;
  std::string screen;  // everything the terminal shows, echo included
  int status;
};

TEST(Terminal, ShowsEachPromptAndEndsOpenLines) {
  if (!pseudo_terminals_available()) {
    GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
  }
  const std::string at73 = main_location(73);
  const TerminalCase cases[] = {
      // A lone CR before the first prompt; the answer is echoed on the
      // prompt's line, and the owed CR LF leaves an empty line before the
      // next one. Standard error's line first ends the open prompt line.
      {"both prompts, conversion completes",
       {},
       true,
       {{std::string("\r") + kInputPrompt, "in.dat\n"},
        {std::string("\r\n") + kOutputPromptAfter, "out.dat\n"}},
       std::string("\r") + kInputPrompt + "in.dat\n\r\n" + kOutputPromptAfter +
           "out.dat\n\r\nConversion complete\r\n",
       0},
      // The program's own error line on standard output follows an empty
      // line; its line break is written when the run ends.
      {"error line after the prompts",
       {},
       false,
       {{std::string("\r") + kInputPrompt, "in.dat\n"},
        {std::string("\r\n") + kOutputPromptAfter, "out.dat\n"}},
       std::string("\r") + kInputPrompt + "in.dat\n\r\n" + kOutputPromptAfter +
           "out.dat\n\r\nError: input file does not exist\r\n",
       4},
      // End of input (Ctrl-D) at the first prompt: the prompt line is
      // ended before the report.
      {"end of input at the first prompt",
       {},
       true,
       {{std::string("\r") + kInputPrompt, "\x04"}},
       std::string("\r") + kInputPrompt +
           "\r\nAn endfile record was detected in a READ statement "
           "(unit= 5).\r\n" +
           at73,
       12},
      {"one prompt for the output name",
       {"in.dat"},
       true,
       {{"\rPlease enter TEMI output-filename: ", "out.dat\n"}},
       "\rPlease enter TEMI output-filename: out.dat\n\r\n"
       "Conversion complete\r\n",
       0},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedTempDir dir;
    if (c.input_exists)
      write_file(dir.file("in.dat"), kova_file({kova_record("ab")}));
    PtyProcess process(c.arguments, dir.path());
    for (const Step& step : c.steps) {
      ASSERT_TRUE(process.read_until(step.prompt))
          << "shown so far: " << ::testing::PrintToString(process.screen());
      process.type(step.typed);
    }
    EXPECT_EQ(process.wait(), c.status);
    EXPECT_EQ(process.screen(), c.screen);
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir.file("out.dat")), temi_record("ab"));
    }
  }
}

}  // namespace
}  // namespace tessarin::testing
