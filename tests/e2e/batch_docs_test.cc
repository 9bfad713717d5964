// Tessarin-batch's manual page describes every option its --help lists,
// and names every JSON status and reason the program writes, word for word
// as a reader sees the rendered page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "job/output_name.h"
#include "support/fake_platform.h"
#include "support/harness.h"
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
  for (char c : option)
    escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  for (std::size_t at = page.find(escaped); at != std::string::npos;
       at = page.find(escaped, at + 1)) {
    std::size_t next = at + escaped.size();
    bool longer =
        next < page.size() && ((page[next] >= 'a' && page[next] <= 'z') ||
                               page.compare(next, 2, "\\-") == 0);
    if (!longer) return true;
  }
  return false;
}

TEST(BatchManual, DescribesEveryOptionTheHelpLists) {
  ProcessResult help =
      run_process({.program = TESSARIN_BATCH_BINARY, .arguments = {"--help"}});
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

// The page as man shows it, without bold or underlining, every run of
// white space one blank (so a phrase broken over two lines still reads).
std::string rendered_words(const std::string& page) {
  ProcessResult result =
      run_process({.program = "/bin/sh",
                   .arguments = {"-c", "groff -man -Tutf8 -P-cbou -rLL=100n '" +
                                           page + "'"}});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string words;
  for (char c : result.out) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += c;
    }
  }
  return words;
}

void add_json_words(const std::string& lines, std::set<std::string>& words) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto object = nlohmann::json::parse(line);
    for (const char* key : {"status", "reason"}) {
      if (object.contains(key)) words.insert(object[key].get<std::string>());
    }
  }
}

// Every "status" and "reason" the report writes, from the report itself:
// each outcome a job can have, with --skip-existing and without, and a
// problem of the walk.
std::set<std::string> json_words() {
  using job::Outcome;
  std::set<std::string> words;
  for (bool skip_existing : {false, true}) {
    FakePlatform fake;
    batch::BatchOptions options;
    options.json = true;
    options.skip_existing = skip_existing;
    batch::Reporter reporter(fake, options, false);
    for (Outcome outcome :
         {Outcome::converted, Outcome::would_convert, Outcome::not_kova,
          Outcome::output_exists, Outcome::failed, Outcome::interrupted}) {
      job::JobResult result;
      result.outcome = outcome;
      result.output = "out";
      reporter.file({"in", "in", 1, false}, result);
    }
    reporter.problem({"gone", text::Failure::of_system("", ENOENT)});
    add_json_words(fake.stdout_bytes, words);
  }
  // The walk's own reasons, from a tree that holds one entry of each kind
  // it passes over: walked without and with -L (a link back to the top is
  // then a directory already walked).
  ScopedTempDir dir;
  write_file(dir.file("sound.kova"), kova_file({kova_record("abc")}));
  write_file(dir.file("text.kova"), "plain text");
  write_file(dir.file("done.temi"), "");
  write_file(dir.file(job::temporary_name(1, 1)), "");
  write_file(dir.file("other.dat"), "");
  EXPECT_EQ(symlink("sound.kova", dir.file("link.kova").c_str()), 0);
  EXPECT_EQ(symlink(".", dir.file("loop").c_str()), 0);
  EXPECT_EQ(mkfifo(dir.file("fifo.kova").c_str(), 0600), 0);
  for (bool follow : {false, true}) {
    std::vector<std::string> arguments = {"--json", "--dry-run", "--match",
                                          "*.kova"};
    if (follow) arguments.push_back("-L");
    arguments.push_back(dir.path());
    ProcessResult run =
        run_process({.program = TESSARIN_BATCH_BINARY, .arguments = arguments});
    add_json_words(run.out, words);
  }
  return words;
}

TEST(BatchManual, NamesEveryJsonStatusAndReasonExactly) {
  if (run_process(
          {.program = "/bin/sh", .arguments = {"-c", "command -v groff"}})
          .status != 0) {
    GTEST_SKIP() << "groff is not installed";
  }
  std::string page = rendered_words(std::string(TESSARIN_SOURCE_DIR) +
                                    "/man/Tessarin-batch.1");
  std::set<std::string> words = json_words();
  for (const char* expected :
       {"converted", "would convert", "skipped", "exists", "failed", "not KOVA",
        "output exists", "not matched by --match",
        "a directory already walked"}) {
    EXPECT_TRUE(words.contains(expected)) << expected;
  }
  for (const std::string& word : words) {
    EXPECT_NE(page.find("\"" + word + "\""), std::string::npos)
        << "\"" << word << "\" is not in the rendered man/Tessarin-batch.1";
  }
}

// Every member of the JSON summary, in every mode that adds one (a shard,
// --remove-source, a dry run, a signal), is named in the page's JSON LINES
// section as a word of its own.
TEST(BatchManual, NamesEveryJsonSummaryMember) {
  std::string page =
      read_file(std::string(TESSARIN_SOURCE_DIR) + "/man/Tessarin-batch.1");
  std::size_t from = page.find(".SH JSON LINES");
  ASSERT_NE(from, std::string::npos);
  std::string section = page.substr(from, page.find(".SH EXIT STATUS") - from);
  std::set<std::string> members;
  for (bool dry_run : {false, true}) {
    FakePlatform fake;
    batch::BatchOptions options;
    options.json = true;
    options.dry_run = dry_run;
    options.remove_source = !dry_run;
    options.shard_index = 1;
    options.shard_count = 4;
    batch::Reporter reporter(fake, options, false);
    reporter.summary(SIGINT);
    nlohmann::json summary = nlohmann::json::parse(fake.stdout_bytes);
    for (auto it = summary.begin(); it != summary.end(); ++it) {
      members.insert(it.key());
    }
  }
  EXPECT_GT(members.size(), 14u);
  // The words set in bold in the section (.B, .BR and .RB lines), where
  // the page names members.
  std::set<std::string> bold;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".B ", 0) != 0 && line.rfind(".BR ", 0) != 0 &&
        line.rfind(".RB ", 0) != 0) {
      continue;
    }
    std::istringstream words(line.substr(line.find(' ') + 1));
    for (std::string word; words >> word;) bold.insert(word);
  }
  for (const std::string& member : members) {
    EXPECT_TRUE(bold.contains(member))
        << member << " is not in the JSON LINES of man/Tessarin-batch.1";
  }
}

}  // namespace
}  // namespace tessarin::testing
