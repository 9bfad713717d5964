// The real binary's front end: which names a command line or the typed
// answers give (seen in the files it reads and creates), the prompts'
// bytes on a pipe or a file, and the endings at a broken console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/harness.h"
#include "support/process.h"

namespace tessarin::testing {
namespace {

constexpr char kBothPrompts[] =
    "Please enter KOVA input-filename: \r\n"
    "   and the TEMI output-filename: \r\n";
constexpr char kOutputPrompt[] = "Please enter TEMI output-filename: \r\n";
constexpr char kUsage[] =
    "Usage: Tessarin [? | {<KOVA filename> [<TEMI filename>]}]\r\n";
constexpr char kComplete[] = "Conversion complete\r\n";

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct FrontEndCase {
  const char* title;
  std::vector<std::string> arguments;
  std::string typed;
  std::string input_name;         // the source is placed under this name
  std::set<std::string> created;  // what the run adds beside the source
  std::string out;                // standard output, byte for byte
  std::string err;
  int status;
};

TEST(FrontEnd, TakesTheNamesFromTheCommandLineOrThePrompts) {
  const std::string x70(70, 'x'), x64(64, 'x');
  const std::string t128(128, 't'), t64(64, 't');
  const std::string long_first = std::string(120, 'f');
  const FrontEndCase cases[] = {
      {"both names given",
       {"in.dat", "out.dat"},
       "",
       "in.dat",
       {"out.dat"},
       "",
       kComplete,
       0},
      {"input name only: one prompt",
       {"in.dat"},
       "out.dat\n",
       "in.dat",
       {"out.dat"},
       kOutputPrompt,
       kComplete,
       0},
      {"no names: two prompts",
       {},
       "in.dat\nout.dat\n",
       "in.dat",
       {"out.dat"},
       kBothPrompts,
       kComplete,
       0},
      {"two names on the first answer: the rest of its line is gone",
       {},
       "in.dat other.dat\nout.dat\n",
       "in.dat",
       {"out.dat"},
       kBothPrompts,
       kComplete,
       0},
      {"a question mark inside a name",
       {"in.dat", "what?.dat"},
       "",
       "in.dat",
       {},
       "",
       kUsage,
       0},
      {"a question mark alone", {"?"}, "", "in.dat", {}, "", kUsage, 0},
      {"the rest of the line is the output name",
       {"in.dat", "my", "out.dat"},
       "",
       "in.dat",
       {"my out.dat"},
       "",
       kComplete,
       0},
      {"an argument's own quotes stay in the name",
       {"in.dat", "\"my out.dat\""},
       "",
       "in.dat",
       {"\"my out.dat\""},
       "",
       kComplete,
       0},
      {"a tab ending the first token: the output name is blank, no prompt",
       {"in.dat\t"},
       "out.dat\n",
       "in.dat",
       {"out.dat"},
       "Please enter file name\r\n UNIT 12:",
       kComplete,
       0},
      {"a tab between the tokens",
       {"in.dat\tout.dat"},
       "",
       "in.dat",
       {"out.dat"},
       "",
       kComplete,
       0},
      {"only a tab: the input name is blank, the output name is asked for",
       {"\t"},
       "out.dat\nin.dat\n",
       "in.dat",
       {"out.dat"},
       "Please enter TEMI output-filename: Please enter file name\r\n"
       " UNIT 11:\r\n",
       kComplete,
       0},
      {"a first token of 70 characters is cut to 64",
       {x70},
       "out.dat\n",
       x64,
       {"out.dat"},
       kOutputPrompt,
       kComplete,
       0},
      {"a first token ending at position 128 leaves nothing after it",
       {t128},
       "out.dat\n",
       t64,
       {"out.dat"},
       kOutputPrompt,
       kComplete,
       0},
      {"the text is cut at 128: the output name is what is left",
       {long_first, "abcdefghij"},
       "",
       long_first.substr(0, 64),
       {"abcdefg"},
       "",
       kComplete,
       0},
      {"an answer with no value leaves the name empty",
       {},
       ",\nout.dat\n",
       "in.dat",
       {},
       std::string(kBothPrompts) + "Error: input file does not exist\r\n",
       "",
       4},
  };
  for (const FrontEndCase& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedTempDir dir;
    const std::string source = kova_file({kova_record("abc")});
    write_file(dir.file(c.input_name), source);
    ProcessResult result = run_process(
        {.arguments = c.arguments, .directory = dir.path(), .input = c.typed});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::set<std::string> expected = c.created;
    expected.insert(c.input_name);
    EXPECT_EQ(names_in(dir.path()), expected);
    for (const std::string& name : c.created) {
      EXPECT_EQ(read_file(dir.file(name)), temi_record("abc")) << name;
    }
    EXPECT_EQ(read_file(dir.file(c.input_name)), source);
  }
}

// Standard output to a file is written like a pipe: no carriage return
// before the first line, the final line break written at the end, and
// nothing at all from a run that writes no line.
TEST(FrontEnd, StandardOutputToAFile) {
  struct {
    std::vector<std::string> arguments;
    std::string typed;
    std::string out;
  } cases[] = {
      {{}, "in.dat\nout.dat\n", kBothPrompts},
      {{"in.dat", "out.dat"}, "", ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    write_file(dir.file("in.dat"), kova_file({}));
    ProcessResult result = run_process({.arguments = c.arguments,
                                        .directory = dir.path(),
                                        .input = c.typed,
                                        .stdout_path = dir.file("stdout")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, kComplete);
    EXPECT_EQ(read_file(dir.file("stdout")), c.out);
  }
}

// The console itself failing: standard output that takes nothing, standard
// input that cannot be read, and standard handles missing at start.
TEST(FrontEnd, ConsoleFailuresAndMissingHandles) {
  const std::string at72 = main_location(72);
  const std::string at73 = main_location(73);
  const std::string fwrite_failed =
      "An I/O error was detected (C library=fwrite, unit= 6).\r\n";
  auto stdout_full = [] {
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
  };
  auto stdin_directory = [] {
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    dup2(fd, 0);
  };
  auto no_stdout = [] { close(1); };
  struct {
    const char* title;
    std::vector<std::string> arguments;
    bool close_stdin;
    std::function<void()> before_exec;
    std::string out;
    std::string err;
    int status;
    bool output_created;  // out.dat exists afterwards, empty
  } cases[] = {
      {"a prompt to a full device",
       {},
       false,
       stdout_full,
       "",
       fwrite_failed + at72,
       12,
       false},
      {"an error line to a full device",
       {"missing.dat", "out.dat"},
       false,
       stdout_full,
       "",
       fwrite_failed + abort_location(120),
       12,
       false},
      {"standard input that cannot be read",
       {},
       false,
       stdin_directory,
       "Please enter KOVA input-filename: \r\n",
       "An I/O error was detected (C library=fgets, unit= 5).\r\n" + at73,
       12,
       false},
      // A closed descriptor 0 reads as the null device: the input has ended.
      {"standard input closed",
       {},
       true,
       nullptr,
       "Please enter KOVA input-filename: \r\n",
       "An endfile record was detected in a READ statement (unit= 5).\r\n" +
           at73,
       12,
       false},
      // With descriptor 1 closed, a data file opened on it would receive
      // the error line; on the null device it is lost, as it should be.
      {"standard output closed",
       {"in.dat", "out.dat"},
       false,
       no_stdout,
       "",
       "",
       4,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScopedTempDir dir;
    write_file(dir.file("in.dat"), "not KOVA");
    ProcessResult result = run_process({.arguments = c.arguments,
                                        .directory = dir.path(),
                                        .input = "in.dat\nout.dat\n",
                                        .close_stdin = c.close_stdin,
                                        .before_exec = c.before_exec});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir.file("in.dat")), "not KOVA");
    EXPECT_EQ(file_exists(dir.file("out.dat")), c.output_created);
    EXPECT_EQ(read_file(dir.file("out.dat")), "");
  }
}

}  // namespace
}  // namespace tessarin::testing
