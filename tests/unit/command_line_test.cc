// The command line: the raw line rebuilt from the arguments, the
// 128-character text formed from a raw line, and the names taken from it.
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/harness.h"

namespace tessarin {
namespace {

std::string text_of(const CommandText& text) {
  return std::string(text.data(), text.size());
}

std::string filled(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

std::string name_text(const FileName& name) {
  return std::string(name.data(), name.size());
}

TEST(CommandText, FormedFromTheRawLine) {
  const std::string x130(130, 'x');
  const struct {
    std::string raw;
    std::string text;  // before its blank fill
  } cases[] = {
      {"Tessarin", ""},
      {"Tessarin   ", ""},
      {"Tessarin  a.dat   b c.dat", "a.dat b c.dat"},
      {"Tessarin in.dat out.dat   ", "in.dat out.dat"},
      {"Tessarin a\tb  c", "a\tb c"},
      // A quoted part keeps its quotes and blanks; its closing quote ends
      // the argument, with or without a blank after it.
      {"Tessarin in.dat \"my   out.dat\"", "in.dat \"my   out.dat\""},
      {"Tessarin \"a\"   b", "\"a\" b"},
      {"Tessarin \"a b\"c d", "\"a b\" c"},
      {"Tessarin \"open  quote", "\"open  quote"},
      {"Tessarin \"\" b", "\"\" b"},
      // After the program name a backslash-quote switches nothing when the
      // arguments are counted; when copying, inside quotes it does not end
      // the quoted part.
      {"Tessarin a\\\" b\" c d", "a\\\" b\" c"},
      {"Tessarin \"a\\\" b\"", "\"a\\\" b\""},
      // In the program name a quote always switches, backslash or not.
      {"Tessa\\\"rin a b c", ""},
      {"\"/opt/my tools/Tessarin\" in.dat out.dat", "in.dat out.dat"},
      {"\"/a\\\"b c\" x", "x"},
      {"\"my prog\"a b", "a"},
      {"Tessarin " + x130, x130.substr(0, 128)},
      {"Tessarin " + std::string(127, 'a') + " b", std::string(127, 'a') + " "},
      {"Tessarin \"" + std::string(126, 'q') + "\" b",
       "\"" + std::string(126, 'q') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(text_of(form_command_text(c.raw)), filled(c.text, 128));
  }
}

TEST(CommandText, RawLineRebuiltFromTheArguments) {
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    std::string raw;
    std::string text;
  } cases[] = {
      {"/usr/bin/Tessarin", {}, "/usr/bin/Tessarin", ""},
      {"/usr/bin/Tessarin",
       {"in.dat", "out.dat"},
       "/usr/bin/Tessarin in.dat out.dat",
       "in.dat out.dat"},
      {"/usr/bin/Tessarin",
       {"in.dat", "my out.dat"},
       "/usr/bin/Tessarin in.dat my out.dat",
       "in.dat my out.dat"},
      {"/usr/bin/Tessarin",
       {"in.dat", "\"my out.dat\""},
       "/usr/bin/Tessarin in.dat \"my out.dat\"",
       "in.dat \"my out.dat\""},
      {"/opt/my tools/Tessarin",
       {"in.dat"},
       "\"/opt/my tools/Tessarin\" in.dat",
       "in.dat"},
      {"", {"in.dat", "out.dat"}, "\"\" in.dat out.dat", "in.dat out.dat"},
      {"Tessarin", {"", "in.dat"}, "Tessarin  in.dat", "in.dat"},
      // Nothing in the program name may swallow the arguments.
      {"./Tes\"sarin",
       {"in.dat", "out.dat"},
       "./Tessarin in.dat out.dat",
       "in.dat out.dat"},
      {"/opt/my tools\\",
       {"in.dat", "out.dat"},
       "\"/opt/my tools\" in.dat out.dat",
       "in.dat out.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    std::string raw = raw_command_line(c.program, views.data(), views.size());
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(text_of(form_command_text(raw)), filled(c.text, 128));
  }
}

TEST(CommandText, NamesTakenFromTheText) {
  enum Ask { none, both, output, usage };
  const std::string x70(70, 'x');
  const std::string t128(128, 't');
  const std::string blank64(64, ' ');
  const std::string empty64(64, '\0');
  const struct {
    std::string text;
    Ask ask;
    std::string input;  // the whole 64-character field
    std::string output;
  } cases[] = {
      {"in.dat out.dat", none, filled("in.dat", 64), filled("out.dat", 64)},
      {"in.dat", output, filled("in.dat", 64), blank64},
      {"", both, empty64, empty64},
      {"in.dat what?.dat", usage, empty64, empty64},
      {std::string(127, ' ') + "?", usage, empty64, empty64},
      {"a.dat b c.dat", none, filled("a.dat", 64), filled("b c.dat", 64)},
      {"in.dat \"my out.dat\"", none, filled("in.dat", 64),
       filled("\"my out.dat\"", 64)},
      {"in.dat\tout.dat", none, filled("in.dat", 64), filled("out.dat", 64)},
      {"in.dat out\tdat x", none, filled("in.dat", 64),
       filled("out\tdat x", 64)},
      {"in.dat \t  out.dat", none, filled("in.dat", 64), filled("out.dat", 64)},
      // A tab after the first token counts as something more: the output
      // name is blank and not asked for.
      {"in.dat\t", none, filled("in.dat", 64), blank64},
      {"in.dat \t ", none, filled("in.dat", 64), blank64},
      // Only blanks and tabs: an empty first token.
      {"\t", output, blank64, blank64},
      {" \t in.dat", output, filled("in.dat", 64), blank64},
      {x70, output, x70.substr(0, 64), blank64},
      {t128, output, t128.substr(0, 64), blank64},
      {std::string(127, 'a') + " ", output, std::string(64, 'a'), blank64},
      {"in.dat " + x70, none, filled("in.dat", 64), x70.substr(0, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    CommandText text;
    text.fill(' ');
    std::copy(c.text.begin(), c.text.end(), text.begin());
    NameRequest request = examine_command_text(text);
    EXPECT_EQ(request.usage, c.ask == usage);
    EXPECT_EQ(request.prompt_both, c.ask == both);
    EXPECT_EQ(request.prompt_output, c.ask == output);
    EXPECT_EQ(name_text(request.input), c.input);
    EXPECT_EQ(name_text(request.output), c.output);
  }
}

// Every prompt and every read names its own line when the console fails.
TEST(FrontEndSites, EachPromptAndReadNamesItsLine) {
  const std::string ended =
      "An endfile record was detected in a READ statement (unit= 5).\r\n";
  const std::string fwrite_failed =
      "An I/O error was detected (C library=fwrite, unit= 6).\r\n";
  auto at = [](int line) { return testing::main_location(line); };
  const struct {
    std::vector<std::string> arguments;
    std::string typed;
    int failing_write;  // the standard-output write that fails, 0 for none
    std::string err;
  } cases[] = {
      {{}, "", 0, ended + at(73)},
      {{}, "in.dat\n", 0, ended + at(75)},
      {{"in.dat"}, "", 0, ended + at(69)},
      {{}, "", 1, fwrite_failed + at(72)},
      {{}, "in.dat\n", 2, fwrite_failed + at(74)},
      {{"in.dat"}, "", 1, fwrite_failed + at(68)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    FakePlatform fake;
    fake.stdin_bytes = c.typed;
    if (c.failing_write != 0) {
      fake.fail(FakePlatform::Call::write_stdout, EIO, c.failing_write - 1);
    }
    EXPECT_EQ(testing::run_fake(fake, c.arguments), 12);
    EXPECT_EQ(fake.stderr_bytes, c.err);
  }
}

}  // namespace
}  // namespace tessarin
