// Console lines and typed answers over the fake platform: the names typed
// answers give, the composed lines, where each line break goes, and how a
// failing console ends the run.
#include "console/console.h"

#include <gtest/gtest.h>

#include <functional>

#include "console/std_streams.h"
#include "ending/ending.h"
#include "platform/global_platform.h"
#include "support/fake_platform.h"
#include "support/harness.h"

namespace tessarin {
namespace {

// A fresh fake with the console and the ending started on it; the ending
// has no data files to close.
struct Console {
  Console() {
    set_platform(fake);
    reset_std_streams();
    reset_console();
    start_ending({write_error_line, {close_console}});
  }
  FakePlatform fake;
};

using testing::ending_status;

std::string text_of(const FileName& name) {
  return std::string(name.data(), name.size());
}

std::string padded(const std::string& value) {
  return value + std::string(kNameLength - value.size(), ' ');
}

TEST(Console, TypedAnswersGiveTheseNames) {
  const std::string seventy = std::string(64, 'n') + "TAILXX";
  const struct {
    std::string typed;
    std::string name;  // "previous" where the answer gives no value
  } cases[] = {
      {"in.dat out.dat\n", "in.dat"},
      {" \t  in.dat\n", "in.dat"},
      {"\n   \n\t\n\nin.dat\n", "in.dat"},
      {"my file.dat\n", "my"},
      {"'my file.dat'\n", "my file.dat"},
      {"'it''s.dat'\n", "it's.dat"},
      {"\"say \"\"hi\"\"\"\n", "say \"hi\""},
      {"'a\"b, c/d\te'\n", "a\"b, c/d\te"},
      {"'ab\ncd'\n", "abcd"},
      {"'ab\n\n'\n", "ab"},
      {"'x'tail more\n", "x"},
      {"''\n", ""},
      {"a,b\n", "a"},
      {"a/b\n", "a"},
      {"a\tb\n", "a"},
      {",\n", "previous"},
      {"/\n", "previous"},
      {"  ,x\n", "previous"},
      {"3*x.dat\n", "x.dat"},
      {"3*\n", "previous"},
      {"3* x.dat\n", "previous"},
      {"3*,x.dat\n", "previous"},
      {"3*/x.dat\n", "previous"},
      {"3*'a b'\n", "a b"},
      {"*x.dat\n", "*x.dat"},
      {"x*3\n", "x*3"},
      {"12a*b\n", "12a*b"},
      {seventy + "\n", seventy.substr(0, 64)},
      {"'" + seventy + " '\n", seventy.substr(0, 64)},
      {"\r\n\rin\r.dat\r\n", "in.dat"},
      {"in.dat\x1A"
       "ignored\n",
       "in.dat"},
      {"in.dat", "in.dat"},
      {"   in.dat", "in.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    Console console;
    FakePlatform& fake = console.fake;
    fake.stdin_bytes = c.typed;
    FileName name;
    set_name(name, "previous");
    EXPECT_EQ(
        ending_status([&] { read_console_name(name, sites::kReadInputName); }),
        -1);
    EXPECT_EQ(text_of(name), padded(c.name));
    // Lines passed over bring no new prompt.
    EXPECT_EQ(fake.stdout_bytes, "");
  }
}

TEST(Console, EachReadStartsOnAFreshLine) {
  Console console;
  FakePlatform& fake = console.fake;
  fake.stdin_bytes = "in.dat out.dat\n'a\nb' c\nnext.dat\n";
  FileName first, second, third;
  read_console_name(first, sites::kReadInputName);
  read_console_name(second, sites::kReadOutputNameAfter);
  read_console_name(third, sites::kReadOutputNameAfter);
  EXPECT_EQ(text_of(first), padded("in.dat"));
  EXPECT_EQ(text_of(second), padded("ab"));
  EXPECT_EQ(text_of(third), padded("next.dat"));
}

TEST(Console, FailedReadsEndTheRunAtTheCallersSite) {
  const std::string ended =
      "An endfile record was detected in a READ statement (unit= 5).\r\n";
  const std::string zero =
      "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST "
      "input data (unit= 5).\r\n";
  const std::string at69 = testing::main_location(69);
  const std::string at73 = testing::main_location(73);
  const struct {
    std::string typed;
    FailureSite site;
    std::string err;
    int status;
  } cases[] = {
      {"", sites::kReadInputName, ended + at73, 12},
      {"", sites::kReadOutputNameAlone, ended + at69, 12},
      {"\n  \t\n", sites::kReadInputName, ended + at73, 12},
      {"\x1Ain.dat\n", sites::kReadInputName, ended + at73, 12},
      {"'open quote\nstill open\n", sites::kReadInputName, ended + at73, 12},
      {"0*x\n", sites::kReadInputName, zero + "0*x\r\n" + at73, 8},
      {"\n  00*x more\n", sites::kReadOutputNameAlone,
       zero + "  00*x more\r\n" + at69, 8},
      {"0*\n", sites::kReadInputName, zero + "0*\r\n" + at73, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    Console console;
    FakePlatform& fake = console.fake;
    fake.stdin_bytes = c.typed;
    FileName name = empty_name();
    EXPECT_EQ(ending_status([&] { read_console_name(name, c.site); }),
              c.status);
    EXPECT_EQ(fake.stderr_bytes, c.err);
    EXPECT_EQ(fake.stdout_bytes, "");
  }
}

// Writes one line of the given items, with no failure site.
template <typename... Items>
void line_of(Items... items) {
  write_console_line({ConsoleItem(items)...}, sites::kNone);
}

TEST(Console, ComposesLinesFromTextAndIntegerItems) {
  const std::string status_text =
      "An I/O error was detected." + std::string(230, ' ');
  const struct {
    std::function<void()> write;
    std::string line;
  } cases[] = {
      {[] { line_of("Please enter KOVA input-filename: "); },
       "Please enter KOVA input-filename: "},
      {[] { line_of("Error: '", "in.dat", "' is not KOVA"); },
       "Error: 'in.dat' is not KOVA"},
      {[] { line_of("Error: '", "", "'"); }, "Error: ''"},
      {[&] { line_of(std::string_view(status_text)); }, status_text},
      {[] { line_of("iostat = ", 1); }, "iostat =  1"},
      {[] { line_of("iostat = ", -22); }, "iostat =  -22"},
      {[] { line_of("n", 0, "m"); }, "n 0 m"},
      {[] { line_of(7, "x"); }, "7 x"},
      {[] { line_of(1, 2, 3); }, "1 2 3"},
      {[] { line_of("v", INT32_MIN); }, "v -2147483648"},
      {[] { line_of("ends  ", 5, "  "); }, "ends   5   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Console console;
    FakePlatform& fake = console.fake;
    c.write();
    EXPECT_EQ(fake.stdout_bytes, c.line);
  }
}

// Where each line break goes: owed by each standard-output line, written
// by the next line, by a standard-error line when both handles are
// consoles, or at the end.
TEST(Console, LineBreaksAreWrittenLate) {
  using K = HandleKind;
  const struct {
    const char* title;
    K out, err;
    std::string out_at_error;  // standard output when the error line goes
    std::string out_at_end;
  } cases[] = {
      {"file and file", K::file_or_pipe, K::file_or_pipe, "A\r\nB",
       "A\r\nB\r\n"},
      {"console and file", K::console, K::file_or_pipe, "\rA\r\nB",
       "\rA\r\nB\r\n"},
      {"file and console", K::file_or_pipe, K::console, "A\r\nB", "A\r\nB\r\n"},
      {"console and console", K::console, K::console, "\rA\r\nB\r\n",
       "\rA\r\nB\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Console console;
    FakePlatform& fake = console.fake;
    fake.kinds[kStdOut] = c.out;
    fake.kinds[kStdErr] = c.err;
    std::string out_at_error;
    fake.before_call = [&](FakePlatform::Call call) {
      if (call == FakePlatform::Call::write_stderr)
        out_at_error = fake.stdout_bytes;
    };
    EXPECT_EQ(ending_status([] {
                write_console_line({"A"}, sites::kNone);
                write_console_line({"B"}, sites::kNone);
                finish_run("Conversion complete");
              }),
              0);
    EXPECT_EQ(out_at_error, c.out_at_error);
    EXPECT_EQ(fake.stdout_bytes, c.out_at_end);
    EXPECT_EQ(fake.stderr_bytes, "Conversion complete\r\n");
    fake.before_call = nullptr;
  }
}

TEST(Console, NothingWrittenOwesNothing) {
  Console console;
  FakePlatform& fake = console.fake;
  fake.kinds[kStdOut] = HandleKind::console;
  EXPECT_EQ(ending_status([] { finish_run("Conversion complete"); }), 0);
  EXPECT_EQ(fake.stdout_bytes, "");
}

// The owed line break cannot be written at the end: the report has no
// location, and the status is raised from the error exit's 4. (A line that
// cannot be written at its own site is a row of the fault table.)
TEST(Console, AFailedOwedLineBreakIsReportedWithoutLocation) {
  Console console;
  console.fake.fail(FakePlatform::Call::write_stdout, EIO, 1);
  EXPECT_EQ(ending_status([] {
              write_console_line(
                  {"Error: cannot confirm trailing record on input file"},
                  sites::kTrailerLine);
              exit_run(4);
            }),
            12);
  EXPECT_EQ(console.fake.stdout_bytes,
            "Error: cannot confirm trailing record on input file");
  EXPECT_EQ(console.fake.stderr_bytes,
            "An I/O error was detected (C library=fwrite, unit= 6).\r\n");
}

}  // namespace
}  // namespace tessarin
