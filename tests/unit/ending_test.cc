// The run's endings: failure reports byte for byte with their location
// lines, the exit statuses, the status texts, and what happens when the
// ending itself runs into trouble.
#include "ending/ending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "ending/failure.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

IoFailure failure_of(FailureKind kind, int unit) {
  IoFailure failure;
  failure.kind = kind;
  failure.unit = unit;
  return failure;
}

IoFailure call_failure(const char* operation, int error, int unit) {
  IoFailure failure = failure_of(FailureKind::system_call, unit);
  failure.operation = operation;
  failure.error = error;
  return failure;
}

IoFailure console_failure(const char* function, int unit) {
  IoFailure failure = failure_of(FailureKind::console_stream, unit);
  failure.function = function;
  return failure;
}

IoFailure past_end_at(std::int64_t position) {
  IoFailure failure = failure_of(FailureKind::past_end, kUnitInput);
  failure.position = position;
  return failure;
}

struct MessageCase {
  IoFailure failure;
  const char* description;  // the platform's, for a failed call
  const char* line;
};

TEST(Ending, MessageLines) {
  IoFailure repeat = failure_of(FailureKind::zero_repeat, kUnitKeyboard);
  repeat.typed_line = "0*x";
  const MessageCase cases[] = {
      {past_end_at(1), "",
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=1)."},
      {past_end_at(4294967297), "",
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=4294967297)."},
      {failure_of(FailureKind::keyboard_ended, kUnitKeyboard), "",
       "An endfile record was detected in a READ statement (unit= 5)."},
      {call_failure("ReadFile", 121, kUnitInput), "Remote I/O error",
       "Remote i/o error (ReadFile, errno=121, unit=11)."},
      {call_failure("WriteFile", 112, kUnitOutput),
       "There is not enough space on the disk.\r\n",
       "There is not enough space on the disk (WriteFile, errno=112, "
       "unit=12)."},
      {call_failure("SetFilePointer", 9, kUnitOutput), "bad file descriptor",
       "Bad file descriptor (SetFilePointer, errno=9, unit=12)."},
      {call_failure("CloseHandle", 5, kUnitInput), "I/O ERROR.",
       "I/o error (CloseHandle, errno=5, unit=11)."},
      {call_failure("CreateFile", 13, kUnitInput), "Permission denied",
       "Permission denied (CreateFile, errno=13, unit=11)."},
      {failure_of(FailureKind::no_permission, kUnitOutput), "",
       "Permission denied (unit=12)."},
      {console_failure("fwrite", kUnitScreen), "",
       "An I/O error was detected (C library=fwrite, unit= 6)."},
      {console_failure("fgets", kUnitKeyboard), "",
       "An I/O error was detected (C library=fgets, unit= 5)."},
      {failure_of(FailureKind::directory, kUnitInput), "",
       "An I/O statement cannot be executed for a directory (unit=11)."},
      {failure_of(FailureKind::special_file, kUnitInput), "",
       "An I/O statement cannot be executed for a special file (unit=11)."},
      {repeat, "",
       "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST "
       "input data (unit= 5)."},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(failure_message(c.failure, c.description), c.line);
  }
}

struct SiteCase {
  FailureSite site;
  std::string lines;  // the location lines
};

std::string at_main(int line) {
  return " Error occurs at or near line " + std::to_string(line) +
         " of _MAIN__   \r\n";
}

// Every read and write of the program, with the location its report
// names; the trailing blanks pad each routine name to its column.
TEST(Ending, LocationLinesOfEverySite) {
  const SiteCase cases[] = {
      {sites::kReadOutputNameAlone, at_main(69)},
      {sites::kReadInputName, at_main(73)},
      {sites::kReadOutputNameAfter, at_main(75)},
      {sites::kLeadByte, at_main(83)},
      {sites::kLeadingLength, at_main(88)},
      {sites::kReadChunk, at_main(90)},
      {sites::kWriteChunk, at_main(91)},
      {sites::kReadRest, at_main(94)},
      {sites::kWriteRest, at_main(95)},
      {sites::kTrailingLength, at_main(96)},
      {sites::kTrailer, at_main(107)},
      {sites::kHeaderByte,
       " Error occurs at or near line 174 of _get_rl_  \r\n"
       " Called from or near line 86 of _MAIN__       \r\n"},
      {sites::kPromptOutputNameAlone, at_main(68)},
      {sites::kPromptInputName, at_main(72)},
      {sites::kPromptOutputNameAfter, at_main(74)},
      {sites::kNotKovaLine, at_main(124)},
      {sites::kTrailerLine, at_main(128)},
      {sites::kAbortInputMissing,
       " Error occurs at or near line 152 of _abort_   \r\n"
       " Called from or near line 120 of _MAIN__       \r\n"},
      {sites::kAbortOutputExists,
       " Error occurs at or near line 152 of _abort_   \r\n"
       " Called from or near line 122 of _MAIN__       \r\n"},
      {sites::kIostatLine,
       " Error occurs at or near line 166 of _get_rl_  \r\n"
       " Called from or near line 86 of _MAIN__       \r\n"},
      {sites::kStatusTextLine,
       " Error occurs at or near line 168 of _get_rl_  \r\n"
       " Called from or near line 86 of _MAIN__       \r\n"},
      {sites::kNone, ""},
  };
  for (const SiteCase& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    IoFailure failure = console_failure("fwrite", kUnitScreen);
    EXPECT_EQ(ending_status([&] { fail_run(failure, c.site); }), 12);
    EXPECT_EQ(
        fake.stderr_bytes,
        "An I/O error was detected (C library=fwrite, unit= 6).\r\n" + c.lines)
        << c.site.line;
    EXPECT_EQ(fake.stdout_bytes, "");
  }
}

// A close step that reports a failure at a site of the running program.
bool close_step_started = false;
void failing_close_step() {
  if (close_step_started) return;
  close_step_started = true;
  fail_run(past_end_at(5), sites::kWriteChunk);
}

// While the run is ending a report shows its message line only, and its
// severity still raises the return code.
TEST(Ending, AFailureWhileEndingShowsItsMessageLineOnly) {
  FakePlatform fake;
  start_fake(fake);
  close_step_started = false;
  start_ending({write_error_line, close_console, failing_close_step});
  EXPECT_EQ(ending_status([] { exit_run(4); }), 8);
  EXPECT_EQ(fake.stderr_bytes,
            "A direct access READ statement was executed past the end of file "
            "(unit=11, rec=5).\r\n");
}

TEST(Ending, TheFinalLineIsCutTo255Characters) {
  FakePlatform fake;
  start_fake(fake);
  EXPECT_EQ(ending_status([] { finish_run(std::string(300, 'a') + "b"); }), 0);
  EXPECT_EQ(fake.stderr_bytes, std::string(255, 'a') + "\r\n");
}

struct SeverityCase {
  IoFailure failure;
  int status;
};

// The exit status of each failure, raised over an earlier return code but
// never lowered; 185 echoes the typed line after its message.
TEST(Ending, ExitStatusOfEachFailure) {
  IoFailure repeat = failure_of(FailureKind::zero_repeat, kUnitKeyboard);
  repeat.typed_line = "  0*x , 'a b'";
  const SeverityCase cases[] = {
      {past_end_at(9), 8},
      {failure_of(FailureKind::keyboard_ended, kUnitKeyboard), 12},
      {call_failure("ReadFile", EIO, kUnitInput), 12},
      {failure_of(FailureKind::no_permission, kUnitInput), 12},
      {console_failure("fgets", kUnitKeyboard), 12},
      {failure_of(FailureKind::directory, kUnitInput), 8},
      {failure_of(FailureKind::special_file, kUnitInput), 8},
      {repeat, 8},
  };
  for (const SeverityCase& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    EXPECT_EQ(
        ending_status([&] { fail_run(c.failure, sites::kReadInputName); }),
        c.status);
    std::string description =
        c.failure.kind == FailureKind::system_call ? std::strerror(EIO) : "";
    std::string expected = failure_message(c.failure, description) + "\r\n";
    if (c.failure.kind == FailureKind::zero_repeat) {
      expected += "  0*x , 'a b'\r\n";
    }
    EXPECT_EQ(fake.stderr_bytes,
              expected + " Error occurs at or near line 73 of _MAIN__   \r\n");
  }
}

TEST(Ending, StatusTexts) {
  struct Case {
    int code;
    std::size_t length;
    std::string text;
  };
  const std::string io_error = "An I/O error was detected.";
  const Case cases[] = {
      {1, 256, io_error},
      {22, 256, io_error},
      {-1, 256, "An endfile record was detected in a READ statement."},
      {80, 256,
       "A direct access READ statement was executed over the end of file."},
      {1, 10, "An I/O err"},
      {1, 26, io_error},
      {0, 256, ""},
      {2, 256, ""},
      {-3, 256, ""},
      {100000, 256, ""},
  };
  for (const Case& c : cases) {
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    io_status_text(c.code, buffer, c.length);
    std::string expected = c.text;
    expected.resize(c.length, ' ');
    expected.append(sizeof buffer - c.length, '#');  // nothing past the end
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected) << c.code;
  }
}

struct RunCase {
  const char* what;
  std::vector<std::string> arguments;
  std::function<void(FakePlatform&)> setup;
  int status;
  std::string stdout_text;
  std::string stderr_text;
  std::string terminal_text;
  std::string out;  // the output's bytes, when it should exist
  bool out_exists;
};

const std::string kRecord = pattern(100, 4);

// Whole runs whose ending is out of the ordinary.
TEST(Ending, RunsThatEndInTrouble) {
  const std::string converted = temi_record(kRecord);
  const std::string no_space =
      "No space left on device (WriteFile, errno=28, unit=12).\r\n";
  const std::string usage =
      "Usage: Tessarin [? | {<KOVA filename> [<TEMI filename>]}]\r\n";
  const std::string notice =
      " A work area cannot be reserved because of insufficient area. \r\n";
  const RunCase cases[] = {
      {"close-step write failure after completion",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) { f.fail(Call::write_at, ENOSPC); },
       12,
       "",
       "Conversion complete\r\n" + no_space,
       "",
       "",
       true},
      {"close-step write failure after an error exit",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) {
         f.nodes["in.dat"].data.back() ^= 4;  // the trailer's value is off
         f.fail(Call::write_at, ENOSPC);
       },
       12,
       "Error: cannot confirm trailing record on input file\r\n",
       no_space,
       "",
       "",
       true},
      {"a second 22 is not reported",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) {
         f.fail(Call::write_at, ENOSPC);
         f.fail(Call::close_fd, EIO, 1);  // the output's close at the end
       },
       12,
       "",
       "Conversion complete\r\n" + no_space,
       "",
       "",
       true},
      {"the owed line break fails",
       {"missing.dat", "out.dat"},
       [](FakePlatform& f) { f.fail(Call::write_stdout, EPIPE, 1); },
       12,
       "Error: input file does not exist",
       "An I/O error was detected (C library=fwrite, unit= 6).\r\n",
       "",
       "",
       false},
      {"completion on the terminal",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) { f.fail(Call::write_stderr, EPIPE); },
       0,
       "",
       "",
       "Conversion complete\r\n",
       converted,
       true},
      {"usage on the terminal",
       {"?"},
       [](FakePlatform& f) { f.fail(Call::write_stderr, EPIPE); },
       0,
       "",
       "",
       usage,
       "",
       false},
      {"completion shown nowhere",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) {
         f.fail(Call::write_stderr, EPIPE);
         f.has_terminal = false;
       },
       16,
       "",
       "",
       "",
       converted,
       true},
      {"usage shown nowhere",
       {"?"},
       [](FakePlatform& f) {
         f.fail(Call::write_stderr, EPIPE);
         f.fail(Call::write_terminal, EIO);
       },
       16,
       "",
       "",
       "",
       "",
       false},
      {"end of keyboard input",
       {},
       [](FakePlatform&) {},
       12,
       "Please enter KOVA input-filename: \r\n",
       "An endfile record was detected in a READ statement (unit= 5).\r\n"
       " Error occurs at or near line 73 of _MAIN__   \r\n",
       "",
       "",
       false},
      {"zero repeat count",
       {},
       [](FakePlatform& f) { f.stdin_bytes = "0*x\n"; },
       8,
       "Please enter KOVA input-filename: \r\n",
       "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST "
       "input data (unit= 5).\r\n0*x\r\n"
       " Error occurs at or near line 73 of _MAIN__   \r\n",
       "",
       "",
       false},
      {"no memory for the input's block",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) { f.fail(Call::allocate, 0); },
       16,
       "",
       "",
       "qmx0911i-u line 83" + notice,
       "",
       true},
      {"no memory for the output's block",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) { f.fail(Call::allocate, 0, 1); },
       16,
       "",
       "",
       "qmx0911i-u line 88" + notice,
       "",
       true},
  };
  for (const RunCase& c : cases) {
    FakePlatform fake;
    fake.add_file("in.dat", kova_file({kova_record(kRecord)}));
    c.setup(fake);
    EXPECT_EQ(run_fake(fake, c.arguments), c.status) << c.what;
    EXPECT_EQ(fake.stdout_bytes, c.stdout_text) << c.what;
    EXPECT_EQ(fake.stderr_bytes, c.stderr_text) << c.what;
    EXPECT_EQ(fake.terminal_bytes, c.terminal_text) << c.what;
    EXPECT_TRUE(fake.faults.empty()) << c.what;  // every fault struck
    EXPECT_EQ(fake.nodes.count("out.dat"), c.out_exists ? 1u : 0u) << c.what;
    if (c.out_exists) {
      EXPECT_TRUE(fake.nodes["out.dat"].data == c.out) << c.what;
    }
    if (c.status == 16 && c.terminal_text.empty()) {
      // Even then every data file is written out and closed.
      EXPECT_TRUE(fake.open_files.empty()) << c.what;
    }
  }
}

// A failed allocation ends the process at once: nothing more is written,
// and the files opened so far are not closed.
TEST(Ending, NoMemoryEndsAtOnce) {
  FakePlatform fake;
  fake.add_file("in.dat", kova_file({kova_record(kRecord)}));
  fake.fail(Call::allocate, 0, 1);
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 16);
  EXPECT_EQ(fake.open_files.size(), 2u);
  EXPECT_TRUE(fake.writes.empty());
}

struct FoundCase {
  const char* what;
  std::string argv0;
  const char* path;  // nullptr: no PATH
  bool shown;        // the location line is shown
};

// The location lines are shown only when the program's own executable can
// be found: by the name it was started with when that holds a '/', else
// through PATH.
TEST(Ending, LocationLinesNeedTheExecutable) {
  const FoundCase cases[] = {
      {"absolute path", "/usr/bin/Tessarin", nullptr, true},
      {"absolute path, gone", "/nowhere/Tessarin", "/usr/bin", false},
      {"relative path", "bin/Tessarin", nullptr, true},
      {"relative path, gone", "lib/Tessarin", "/usr/bin", false},
      {"through PATH", "Tessarin", "/opt/bin:/usr/bin", true},
      {"not in PATH", "Tessarin", "/opt/bin:/bin", false},
      {"a directory in PATH", "Tessarin", "/opt", false},
      {"an empty PATH entry", "Tessarin", "/opt/bin::/bin", true},
      {"no PATH", "Tessarin", nullptr, false},
  };
  for (const FoundCase& c : cases) {
    FakePlatform fake;
    fake.add_file("bin/Tessarin",
                  "\x7f"
                  "ELF");
    fake.add_directory("/opt/Tessarin");
    fake.add_file("./Tessarin",
                  "\x7f"
                  "ELF");
    fake.arguments[0] = c.argv0;
    if (c.path != nullptr) fake.environment_values["PATH"] = c.path;
    fake.add_file("in.dat", "");
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 8) << c.what;
    EXPECT_EQ(fake.stderr_bytes,
              "A direct access READ statement was executed past the end of "
              "file (unit=11, rec=1).\r\n" +
                  std::string(c.shown ? " Error occurs at or near line 83 of "
                                        "_MAIN__   \r\n"
                                      : ""))
        << c.what;
  }
}

}  // namespace
}  // namespace tessarin::testing
