// The README, the manual pages and the program agree: the README's set-up
// commands name what the repo ships, both documents quote the program's own
// usage line, the pages render without a warning, and an install puts the
// program and every page where a user looks for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace tessarin::testing {
namespace {

namespace fs = std::filesystem;

std::string source_path(const std::string& relative) {
  return std::string(TESSARIN_SOURCE_DIR) + "/" + relative;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The path of a program found along PATH, or "" when there is none.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Every manual page of the repo.
std::vector<std::string> manual_pages() {
  std::vector<std::string> pages;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(source_path("man"))) {
    if (entry.path().extension() == ".1") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// The lines of the README's first code block, which must come before its
// first section.
std::vector<std::string> readme_commands() {
  std::vector<std::string> lines =
      lines_of(read_file(source_path("README.md")));
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind("```", 0) == 0) {
      if (inside) return block;
      inside = true;
      continue;
    }
    if (inside) {
      block.push_back(line);
    } else if (line.rfind("## ", 0) == 0) {
      break;
    }
  }
  ADD_FAILURE() << "README.md does not begin with a closed code block";
  return {};
}

// The usage line as the program itself prints it, without its line break.
std::string program_usage() {
  ProcessResult result = run_process({.arguments = {"?"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  const std::string ending = "\r\n";
  if (result.err.size() < ending.size() ||
      result.err.compare(result.err.size() - ending.size(), ending.size(),
                         ending) != 0) {
    ADD_FAILURE() << "usage output does not end with CR LF: " << result.err;
    return result.err;
  }
  return result.err.substr(0, result.err.size() - ending.size());
}

// The data lengths of a TEMI file, or an empty list when it does not parse.
std::vector<std::uint32_t> temi_lengths(const std::string& bytes) {
  auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  std::vector<std::uint32_t> lengths;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return {};
    std::uint32_t length = word(at);
    if (bytes.size() - at - 8 < length || word(at + 4 + length) != length) {
      return {};
    }
    lengths.push_back(length);
    at += 8 + length;
  }
  return lengths;
}

// The lines of the Markdown code block that begins with `first_line`.
std::string markdown_block(const std::string& path,
                           const std::string& first_line) {
  std::vector<std::string> lines = lines_of(read_file(path));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0 || lines[i + 1] != first_line) continue;
    std::string block;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (lines[k].rfind("```", 0) == 0) return block;
      block += lines[k] + "\n";
    }
  }
  ADD_FAILURE() << path << " has no code block beginning with " << first_line;
  return "";
}

// The text that a manual page's example (.EX to .EE) beginning with the line
// `first_line` (no escapes in it) prints: its roff escapes turned into their
// characters.
std::string manual_example(const std::string& path,
                           const std::string& first_line) {
  auto unescape = [&](const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\') {
        text += line[i];
      } else if (line.compare(i, 2, "\\-") == 0) {
        text += '-', i += 1;
      } else if (line.compare(i, 2, "\\e") == 0) {
        text += '\\', i += 1;
      } else if (line.compare(i, 2, "\\&") == 0) {
        i += 1;
      } else if (line.compare(i, 4, "\\(aq") == 0) {
        text += '\'', i += 3;
      } else if (line.compare(i, 4, "\\(dq") == 0) {
        text += '"', i += 3;
      } else {
        ADD_FAILURE() << path << ": unknown escape in example line: " << line;
        return text;
      }
    }
    return text;
  };
  std::vector<std::string> lines = lines_of(read_file(path));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".EX" || lines[i + 1] != first_line) continue;
    std::string example;
    for (std::size_t k = i + 1; k < lines.size() && lines[k] != ".EE"; ++k) {
      example += unescape(lines[k]) + "\n";
    }
    return example;
  }
  ADD_FAILURE() << path << " has no example beginning with " << first_line;
  return "";
}

// The files of a directory, by name, with their contents.
std::map<std::string, std::string> directory_files(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    files[entry.path().filename()] = read_file(entry.path());
  }
  return files;
}

TEST(Readme, BeginsWithTheTwoSetUpCommandsForWhatTheRepoShips) {
  std::vector<std::string> commands = readme_commands();
  ASSERT_EQ(commands.size(), 2u);

  // The second runs the whole suite, as CI does.
  EXPECT_EQ(commands[1], "tools/test-all");
  EXPECT_EQ(access(source_path("tools/test-all").c_str(), X_OK), 0);
  EXPECT_NE(read_file(source_path(".ci/run")).find("tools/test-all"),
            std::string::npos);

  // The first builds into the directory it then runs the program from, and
  // converts a sample that is in the repo.
  std::vector<std::string> words = words_of(commands[0]);
  auto build_flag = std::find(words.begin(), words.end(), "-B");
  ASSERT_TRUE(build_flag != words.end() && build_flag + 1 != words.end())
      << commands[0];
  std::string program = "./" + *(build_flag + 1) + "/" +
                        fs::path(TESSARIN_BINARY).filename().string();
  auto run = std::find(words.begin(), words.end(), program);
  ASSERT_TRUE(run != words.end() && run + 1 != words.end())
      << program << " is not run by: " << commands[0];
  std::string sample = *(run + 1);
  ASSERT_TRUE(fs::is_regular_file(source_path(sample))) << sample;

  // The sample converts, and holds the records the README describes.
  ScopedTempDir dir;
  ProcessResult result =
      run_process({.arguments = {sample, dir.file("sample.temi")},
                   .directory = TESSARIN_SOURCE_DIR});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Conversion complete\r\n");
  EXPECT_EQ(temi_lengths(read_file(dir.file("sample.temi"))),
            (std::vector<std::uint32_t>{0, 5, 100, 20000, 24}));
}

TEST(Docs, QuoteTheProgramsOwnUsageLine) {
  std::string usage = program_usage();
  ASSERT_EQ(usage.rfind("Usage: Tessarin ", 0), 0u) << usage;

  std::vector<std::string> readme =
      lines_of(read_file(source_path("README.md")));
  EXPECT_NE(std::find(readme.begin(), readme.end(), usage), readme.end())
      << "README.md lacks the line: " << usage;

  // The usage line needs no roff escapes, so the page's source holds it as
  // printed; rendered, it must come out as one line of its own.
  std::string page = source_path("man/Tessarin.1");
  EXPECT_NE(read_file(page).find(usage), std::string::npos);
  std::string groff = find_program("groff");
  if (groff.empty()) return;
  ProcessResult rendered =
      run_process({.program = groff,
                   .arguments = {"-t", "-man", "-Tascii", "-P-c", "-P-b",
                                 "-P-u", "-rLL=200n", page}});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  bool found = false;
  for (const std::string& line : lines_of(rendered.out)) {
    std::size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.substr(start) == usage) found = true;
  }
  EXPECT_TRUE(found) << "the rendered manual lacks the line: " << usage;
}

TEST(Samples, TemiSampleIsTheExactConversionOfTheKovaSample) {
  ScopedTempDir dir;
  ProcessResult result =
      run_process({.arguments = {source_path("samples/sample.kova"),
                                 dir.file("sample.temi")}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(dir.file("sample.temi")) ==
              read_file(source_path("samples/sample.temi")))
      << "samples/sample.temi is not what the program makes of "
         "samples/sample.kova: convert it again";
}

// The conversion loops that the README and the manual publish, run as a user
// would: in a UTF-8 locale (where the shell's ${#x} counts characters, not
// the bytes the program cuts names at), under bash and under sh.
class PublishedLoop : public ::testing::TestWithParam<std::string> {
 protected:
  std::string script() const {
    const std::string first_line = "#!/bin/sh";
    if (GetParam() == "README.md") {
      return markdown_block(source_path("README.md"), first_line);
    }
    return manual_example(source_path("man/Tessarin.1"), first_line);
  }

  std::vector<std::string> shells() const {
    std::vector<std::string> found;
    for (const char* name : {"bash", "sh"}) {
      std::string shell = find_program(name);
      if (!shell.empty()) found.push_back(shell);
    }
    return found;
  }

  // Runs the loop in `directory`, with the built program first on PATH.
  ProcessResult run_loop(const std::string& shell,
                         const std::string& directory) const {
    ScopedTempDir script_dir;
    std::string script_path = script_dir.file("convert-all");
    write_file(script_path, script());
    std::string path = fs::path(TESSARIN_BINARY).parent_path().string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "");
    return run_process({.program = shell,
                        .arguments = {script_path},
                        .directory = directory,
                        .before_exec = [path] {
                          setenv("PATH", path.c_str(), 1);
                          setenv("LC_ALL", "C.UTF-8", 1);
                        }});
  }

  const std::string sample = read_file(source_path("samples/sample.kova"));
  const std::string converted = read_file(source_path("samples/sample.temi"));
};

TEST_P(PublishedLoop,
       ConvertsOnlyNamesTheCommandLineCarriesAndSaysWhatItSkips) {
  ASSERT_NE(script(), "");
  // 63 bytes each: the longest pair of equal length that fits the 128-byte
  // command line.
  const std::string longest = std::string(58, 'x') + ".kova";
  // 64 bytes in 63 characters: counted in characters it seems to fit, and
  // the program would write the output under a name cut by one byte.
  const std::string wide = "\xc3\xa9" + std::string(57, 'z') + ".kova";
  // Each of these reaches the program as something else: a '?' brings the
  // usage line with status 0; "run 7.kova" converts a file "run" into
  // "7.kova run 7.temi"; the quotes make 'q"uote.kova q"' one word and the
  // output a file named q"; a tab ends the input name.
  const std::vector<std::string> skipped = {"what?.kova", "run 7.kova",
                                            "q\"uote.kova", "tab\t.kova", wide};

  for (const std::string& shell : shells()) {
    SCOPED_TRACE(shell);
    ScopedTempDir dir;
    std::map<std::string, std::string> files = {
        {"plain.kova", sample}, {longest, sample},
        {"run", sample},        {"done.kova", sample},
        {"done.temi", "kept"},  {"bad.kova", "not KOVA"}};
    for (const std::string& name : skipped) files[name] = sample;
    for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);

    ProcessResult result = run_loop(shell, dir.path());
    EXPECT_EQ(result.status, 1) << result.err;
    for (const std::string& name : skipped) {
      EXPECT_NE(result.err.find("skip: " + name + ": "), std::string::npos)
          << name << " not reported as skipped in:\n"
          << result.err;
    }
    EXPECT_NE(result.err.find("skip: done.kova: done.temi exists"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("FAILED (4): bad.kova;"), std::string::npos)
        << result.err;

    // Exactly the convertible files are converted; the rejected source
    // leaves its empty output; nothing else appears and nothing is changed.
    std::map<std::string, std::string> expected = files;
    expected["plain.temi"] = converted;
    expected[longest.substr(0, longest.size() - 5) + ".temi"] = converted;
    expected["bad.temi"] = "";
    std::map<std::string, std::string> found = directory_files(dir.path());
    found.erase("convert.log");
    for (const auto& [name, bytes] : found) {
      EXPECT_TRUE(expected.count(name) == 1 && expected[name] == bytes)
          << "unexpected or changed: " << name;
    }
    for (const auto& [name, bytes] : expected) {
      EXPECT_TRUE(found.count(name) == 1) << "missing: " << name;
    }
  }
}

TEST_P(PublishedLoop, SucceedsOnADirectoryOfPlainNamesAndOnAnEmptyOne) {
  ASSERT_NE(script(), "");
  for (const std::string& shell : shells()) {
    SCOPED_TRACE(shell);
    ScopedTempDir empty;
    ProcessResult nothing = run_loop(shell, empty.path());
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    std::map<std::string, std::string> left = directory_files(empty.path());
    left.erase("convert.log");
    EXPECT_TRUE(left.empty()) << left.begin()->first;

    ScopedTempDir plain;
    write_file(plain.file("flow.kova"), sample);
    ProcessResult result = run_loop(shell, plain.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(read_file(plain.file("flow.temi")) == converted);
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, PublishedLoop,
                         ::testing::Values("README.md", "man/Tessarin.1"),
                         [](const auto& param_info) {
                           return param_info.param == "README.md" ? "Readme"
                                                                  : "Manual";
                         });

TEST(Manual, EveryPageRendersWithoutWarnings) {
  std::string groff = find_program("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  std::vector<std::string> pages = manual_pages();
  ASSERT_FALSE(pages.empty());
  // Plain, with tables, and with tables on an 80-column terminal as man
  // lays them out (where a table too wide for the line is reported).
  const std::vector<std::vector<std::string>> option_sets = {
      {"-ww", "-man", "-z"},
      {"-t", "-ww", "-man", "-z"},
      {"-t", "-ww", "-man", "-Tutf8", "-rcR=1", "-rLL=78n", "-rLT=78n", "-z"},
  };
  for (const std::string& page : pages) {
    for (const std::vector<std::string>& options : option_sets) {
      std::vector<std::string> arguments = options;
      arguments.push_back(page);
      std::string command = "groff";
      for (const std::string& argument : arguments) command += " " + argument;
      SCOPED_TRACE(command);
      ProcessResult result =
          run_process({.program = groff, .arguments = arguments});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(Install, PutsTheProgramInBinAndEveryPageInManOne) {
  std::string cmake = find_program("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
  ScopedTempDir prefix;
  ProcessResult result = run_process(
      {.program = cmake,
       .arguments = {"--install", fs::path(TESSARIN_BINARY).parent_path(),
                     "--prefix", prefix.path()}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::string program = prefix.file("bin/Tessarin");
  EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
  for (const std::string& page : manual_pages()) {
    std::string installed =
        prefix.file("share/man/man1/" + fs::path(page).filename().string());
    SCOPED_TRACE(installed);
    ASSERT_TRUE(file_exists(installed));
    EXPECT_EQ(read_file(installed), read_file(page));
  }
}

}  // namespace
}  // namespace tessarin::testing
