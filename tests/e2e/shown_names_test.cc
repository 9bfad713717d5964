// Hostile file names through every text line of the companions: no raw
// control byte or invalid UTF-8 reaches the terminal, no name begins a
// line of its own, and each name as printed, read back by the shell,
// names the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/harness.h"
#include "support/process.h"
#include "support/shown_text.h"

namespace tessarin::testing {
namespace {

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ShownNames, EveryInspectLine) {
  ScopedTempDir dir;
  const std::string faulty =
      kova_file({kova_record("abcde"), kova_record("xyz")}).substr(0, 10);
  for (const std::string& name : hostile_names()) {
    SCOPED_TRACE(text::shown_name(name));
    write_file(dir.file(name), faulty);
    const std::string shown = text::shown_name(name);
    // A name in the $'...' form is the name to the shell; any other is
    // shown as it is.
    if (shown != name) {
      EXPECT_EQ(read_back(shown, dir.path()), name);
      EXPECT_EQ(run_process({.program = "/bin/bash",
                             .arguments = {"-c", "test -f " + shown},
                             .directory = dir.path()})
                    .status,
                0);
    }
    const std::string gone = text::shown_name(name + ".gone");
    struct {
      std::vector<std::string> arguments;
      std::size_t out_lines, err_lines;
      std::string starts;  // how the first line begins
    } runs[] = {
        {{"--", name}, 1, 0, shown + ": KOVA, 1 record"},
        {{"--records", "--", name}, 2, 0, shown + ": record 1 at offset 1"},
        {{"--compare", "--", name, name}, 1, 0, shown + " -> " + shown + ": "},
        {{"--", name + ".gone"},
         0,
         1,
         "Tessarin-inspect: " + gone + ": cannot open"},
    };
    for (const auto& run : runs) {
      ProcessResult result = run_process({.program = TESSARIN_INSPECT_BINARY,
                                          .arguments = run.arguments,
                                          .directory = dir.path()});
      expect_inert(result.out);
      expect_inert(result.err);
      EXPECT_EQ(lines(result.out), run.out_lines) << result.out;
      EXPECT_EQ(lines(result.err), run.err_lines) << result.err;
      EXPECT_TRUE(
          (run.out_lines > 0 ? result.out : result.err).starts_with(run.starts))
          << result.out << result.err;
    }
    // The hint's command, run by the shell, cuts the named file.
    ProcessResult plain = run_process({.program = TESSARIN_INSPECT_BINARY,
                                       .arguments = {"--", name},
                                       .directory = dir.path()});
    std::size_t at = plain.out.find("head -c ");
    ASSERT_NE(at, std::string::npos) << plain.out;
    std::string command =
        plain.out.substr(at, plain.out.find(" converts cleanly") - at);
    ProcessResult cut = run_process({.program = "/bin/bash",
                                     .arguments = {"-c", command},
                                     .directory = dir.path()});
    EXPECT_EQ(cut.status, 0) << command << cut.err;
    EXPECT_EQ(read_file(dir.file("prefix.kova")), faulty.substr(0, 8));
  }
}

// Each line of text, without its line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ShownNames, EveryBatchLine) {
  ScopedTempDir dir;
  const std::string sound = kova_file({kova_record("abcde")});
  std::size_t count = hostile_names().size();
  for (const std::string& name : hostile_names()) {
    write_file(dir.file(name), sound);
    write_file(dir.file("bad " + name), sound.substr(0, 5));
    write_file(dir.file("txt " + name), "plain text");
  }
  auto batch = [&](std::vector<std::string> arguments) {
    arguments.push_back(dir.path());
    ProcessResult result =
        run_process({.program = TESSARIN_BATCH_BINARY, .arguments = arguments});
    expect_inert(result.out);
    expect_inert(result.err);
    return result;
  };
  // A name shown in the $'...' form is the file's name to the shell.
  auto expect_names_file = [&](const std::string& shown) {
    if (!shown.starts_with("$'")) return;
    EXPECT_EQ(run_process({.program = "/bin/bash",
                           .arguments = {"-c", "test -f " + shown}})
                  .status,
              0)
        << shown;
  };

  ProcessResult dry = batch({"--dry-run"});
  // "would convert" for the sound and the faulty (the lead byte is right).
  EXPECT_EQ(split_lines(dry.out).size(), 2 * count + 1) << dry.out;
  ProcessResult first = batch({"-v", "--no-sync"});
  std::vector<std::string> out = split_lines(first.out);
  std::vector<std::string> err = split_lines(first.err);
  EXPECT_EQ(out.size(), 2 * count + 1) << first.out;  // + the summary
  EXPECT_EQ(err.size(), count) << first.err;          // the faulty ones
  for (const std::string& name : hostile_names()) {
    SCOPED_TRACE(text::shown_name(name));
    std::string source = text::shown_name(dir.file(name));
    auto converted = std::find_if(out.begin(), out.end(), [&](auto& line) {
      return line.starts_with("converted: " + source + " -> ");
    });
    ASSERT_NE(converted, out.end()) << first.out;
    expect_names_file(source);
    std::string output =
        converted->substr(std::string("converted: " + source + " -> ").size());
    output = output.substr(0, output.rfind(" ("));
    expect_names_file(output);
    EXPECT_NE(
        std::find(out.begin(), out.end(),
                  "skipped: " + text::shown_name(dir.file("txt " + name)) +
                      ": not KOVA"),
        out.end());
    EXPECT_NE(std::find_if(err.begin(), err.end(),
                           [&](auto& line) {
                             return line.starts_with(
                                 "Tessarin-batch: " +
                                 text::shown_name(dir.file("bad " + name)) +
                                 ": record 1 at offset 1: ");
                           }),
              err.end());
  }
  // Again: every sound source's output exists now.
  ProcessResult again = batch({"--no-sync"});
  EXPECT_EQ(split_lines(again.err).size(), 2 * count) << again.err;
  for (const std::string& name : hostile_names()) {
    std::string source = text::shown_name(dir.file(name));
    EXPECT_NE(again.err.find("Tessarin-batch: " + source + ": the output "),
              std::string::npos)
        << again.err;
  }
}

}  // namespace
}  // namespace tessarin::testing
