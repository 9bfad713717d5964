// The run's endings: failure reports byte for byte with their location
// lines, the exit statuses, the status texts, and what happens when the
// ending itself runs into trouble.
#include "ending/ending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "ending/failure.h"
#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

// The position ends up as the rec number of the message, counted from 1: reading an empty source
// fails at rec=1.
IoFailure past_end_at(std::int64_t position) {
  IoFailure failure = failure_of(FailureKind::past_end, kUnitInput);
  failure.position = position;
  return failure;
}

// One failure and the exact line failure_message must build from it, without the line break. The
// description is empty for failures that carry no platform error text.
struct MessageCase {
  IoFailure failure;
  const char* description;  // the platform's, for a failed call
  const char* line;
};

TEST(Ending, MessageLines) {
  IoFailure repeat = failure_of(FailureKind::zero_repeat, kUnitKeyboard);
  // The typed line is set here although the expected message leaves it out: failure_message gives
  // the message alone, and the echo of the line belongs to the full report checked in
  // ExitStatusOfEachFailure.
  repeat.typed_line = "0*x";
  // The position 4294967297 is 2^32 + 1, so a value cut to 32 bits would show as rec=1. The
  // descriptions pin how platform text is reshaped: a trailing period and line break go, the first
  // letter becomes a capital and the rest small, so "I/O ERROR." turns into "I/o error". Unit
  // numbers fill two columns, hence "unit= 5" beside "unit=11".
  const MessageCase cases[] = {
      {past_end_at(1), "",
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=1)."},
      {past_end_at(4294967297), "",
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=4294967297)."},
      {failure_of(FailureKind::keyboard_ended, kUnitKeyboard), "",
       "An endfile record was detected in a READ statement (unit= 5)."},
      {call_failure(kUnitInput, "ReadFile", 121), "Remote I/O error",
       "Remote i/o error (ReadFile, errno=121, unit=11)."},
      {call_failure(kUnitOutput, "WriteFile", 112),
       "There is not enough space on the disk.\r\n",
       "There is not enough space on the disk (WriteFile, errno=112, "
       "unit=12)."},
      {call_failure(kUnitOutput, "SetFilePointer", 9), "bad file descriptor",
       "Bad file descriptor (SetFilePointer, errno=9, unit=12)."},
      {call_failure(kUnitInput, "CloseHandle", 5), "I/O ERROR.",
       "I/o error (CloseHandle, errno=5, unit=11)."},
      {call_failure(kUnitInput, "CreateFile", 13), "Permission denied",
       "Permission denied (CreateFile, errno=13, unit=11)."},
      {failure_of(FailureKind::no_permission, kUnitOutput), "",
       "Permission denied (unit=12)."},
      {stream_failure(kUnitScreen, "fwrite"), "",
       "An I/O error was detected (C library=fwrite, unit= 6)."},
      {stream_failure(kUnitKeyboard, "fgets"), "",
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

std::string at_main(int line) { return main_location(line); }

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
    // The same failure goes to every site, so the message and the status 12 stay fixed and only
    // the location lines can differ.
    IoFailure failure = stream_failure(kUnitScreen, "fwrite");
    EXPECT_EQ(ending_status([&] { fail_run(failure, c.site); }), 12);
    EXPECT_EQ(
        fake.stderr_bytes,
        "An I/O error was detected (C library=fwrite, unit= 6).\r\n" + c.lines)
        << c.site.line;
    // The failed unit is the screen, yet the report goes to stderr alone.
    EXPECT_EQ(fake.stdout_bytes, "");
  }
}

// Closing steps that meet failures, and a record of the steps run.
std::vector<int> steps_run;
// Each step logs its own number before returning, so steps_run shows both the order and any
// repeat. This one alone would mean status 8.
std::optional<IoFailure> past_end_step() {
  steps_run.push_back(1);
  return past_end_at(5);
}
// A failed platform call, which alone would mean status 12 and a message line.
std::optional<IoFailure> write_failing_step() {
  steps_run.push_back(2);
  return call_failure(kUnitOutput, "WriteFile", ENOSPC);
}
// A second failed call on the same unit; when it follows write_failing_step its message is left
// out.
std::optional<IoFailure> close_failing_step() {
  steps_run.push_back(3);
  return call_failure(kUnitOutput, "CloseHandle", EIO);
}
// An empty optional means the step met no failure.
std::optional<IoFailure> quiet_step() {
  steps_run.push_back(4);
  return std::nullopt;
}

// Every closing step runs once, in order, whatever the steps before it
// met. Each failure shows its message line only (a second failed call not
// even that) and raises the return code, which is never lowered.
TEST(Ending, EachClosingStepRunsOnceAndItsFailureIsShownWithoutLocation) {
  FakePlatform fake;
  start_fake(fake);
  // steps_run is shared by the whole file, so numbers left by an earlier run of the steps, as
  // under gtest_repeat, would upset the exact comparison below.
  steps_run.clear();
  // quiet_step stands after each of the two failed calls, so a run of steps that stopped at either
  // failure would leave its number out of the log.
  start_ending({write_error_line,
                {past_end_step, write_failing_step, quiet_step,
                 close_failing_step, quiet_step}});
  // The run asks for 4; the past-end step raises that to 8 and the failed write to 12.
  EXPECT_EQ(ending_status([] { exit_run(4); }), 12);
  EXPECT_EQ(steps_run, (std::vector<int>{1, 2, 4, 3, 4}));
  EXPECT_EQ(fake.stderr_bytes,
            "A direct access READ statement was executed past the end of file "
            "(unit=11, rec=5).\r\n"
            "No space left on device (WriteFile, errno=28, unit=12).\r\n");

  // A report made before the ending keeps its location lines and its
  // status; the closing step's failure follows without them.
  FakePlatform again;
  start_fake(again);
  steps_run.clear();
  start_ending({write_error_line, {past_end_step}});
  // The report sets 12, and the past-end step, worth only 8, does not lower it. Its message still
  // appears after a failed call has been reported, because past end is not itself a failed call.
  EXPECT_EQ(ending_status([] {
              fail_run(call_failure(kUnitInput, "ReadFile", EIO),
                       sites::kReadChunk);
            }),
            12);
  EXPECT_EQ(again.stderr_bytes,
            "Input/output error (ReadFile, errno=5, unit=11).\r\n" +
                main_location(90) +
                "A direct access READ statement was executed past the end of "
                "file (unit=11, rec=5).\r\n");
}

TEST(Ending, TheFinalLineIsCutTo255Characters) {
  FakePlatform fake;
  start_fake(fake);
  // The text has 301 characters and the line break is added after the cut, so 257 bytes reach
  // stderr.
  EXPECT_EQ(ending_status([] { finish_run(std::string(300, 'a') + "b"); }), 0);
  EXPECT_EQ(fake.stderr_bytes, std::string(255, 'a') + "\r\n");
}

struct SeverityCase {
  IoFailure failure;
  int status;
  std::string report;  // without the location line
};

// The exit status of each failure; 185 echoes the typed line after its
// message.
TEST(Ending, ExitStatusOfEachFailure) {
  IoFailure repeat = failure_of(FailureKind::zero_repeat, kUnitKeyboard);
  // Leading blanks, the comma and the quotes are there to show that the echo repeats the typed
  // line unchanged.
  repeat.typed_line = "  0*x , 'a b'";
  // Past end, a directory, a special file and a zero repeat count end with 8; failed calls, stream
  // failures, missing permission and the end of the keyboard input end with 12.
  const SeverityCase cases[] = {
      {past_end_at(9), 8,
       "A direct access READ statement was executed past the end of file "
       "(unit=11, rec=9).\r\n"},
      {failure_of(FailureKind::keyboard_ended, kUnitKeyboard), 12,
       "An endfile record was detected in a READ statement (unit= 5).\r\n"},
      {call_failure(kUnitInput, "ReadFile", EIO), 12,
       "Input/output error (ReadFile, errno=5, unit=11).\r\n"},
      {failure_of(FailureKind::no_permission, kUnitInput), 12,
       "Permission denied (unit=11).\r\n"},
      {stream_failure(kUnitKeyboard, "fgets"), 12,
       "An I/O error was detected (C library=fgets, unit= 5).\r\n"},
      {failure_of(FailureKind::directory, kUnitInput), 8,
       "An I/O statement cannot be executed for a directory (unit=11).\r\n"},
      {failure_of(FailureKind::special_file, kUnitInput), 8,
       "An I/O statement cannot be executed for a special file "
       "(unit=11).\r\n"},
      {repeat, 8,
       "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST "
       "input data (unit= 5).\r\n  0*x , 'a b'\r\n"},
  };
  for (const SeverityCase& c : cases) {
    FakePlatform fake;
    start_fake(fake);
    // One site serves all failures, even those that a keyboard read would not meet, so the status
    // is seen to depend on the failure and not on where it happened.
    EXPECT_EQ(
        ending_status([&] { fail_run(c.failure, sites::kReadInputName); }),
        c.status);
    EXPECT_EQ(fake.stderr_bytes, c.report + main_location(73));
  }
}

// The number a read with status hands back for each failure.
TEST(Ending, ReadStatusOfEachFailure) {
  // A failed call gives 1 whatever its error number, as EIO and EACCES show, while no_permission
  // is a kind of its own and gives 22. The header reader prints this number after "iostat =" when
  // its read fails.
  const std::pair<IoFailure, int> cases[] = {
      {past_end_at(1), 80},
      {call_failure(kUnitInput, "ReadFile", EIO), 1},
      {call_failure(kUnitInput, "CreateFile", EACCES), 1},
      {failure_of(FailureKind::no_permission, kUnitInput), 22},
      {failure_of(FailureKind::directory, kUnitInput), 72},
      {failure_of(FailureKind::special_file, kUnitInput), 71},
  };
  for (const auto& [failure, status] : cases) {
    EXPECT_EQ(read_status(failure), status) << status;
  }
}

// io_status_text fills a field of fixed length: the text is cut or padded with blanks to exactly
// that length, with no terminating null.
TEST(Ending, StatusTexts) {
  struct Case {
    int code;
    std::size_t length;
    std::string text;
  };
  const std::string io_error = "An I/O error was detected.";
  // The message for code 1 has 26 characters, so length 26 fits it exactly with no blank, and
  // length 10 cuts it inside "error". Codes without a text, 0 among them, give a field of blanks.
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
    // The buffer is longer than the longest field, 256, so at least 44 marker characters remain to
    // reveal a write past the end.
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    io_status_text(c.code, buffer, c.length);
    std::string expected = c.text;
    expected.resize(c.length, ' ');
    expected.append(sizeof buffer - c.length, '#');  // nothing past the end
    // Building the string with an explicit size compares all 300 bytes; a stray null would show as
    // a difference instead of ending the comparison early.
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected) << c.code;
  }
}

// A whole run with its faults. An empty out with out_exists set means that the file was created
// but holds nothing; without out_exists the field is not looked at.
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

// Its output record takes 4 + 100 + 4 = 108 bytes, well inside one 8192-byte block, so nothing is
// written out before the closing steps.
const std::string kRecord = pattern(100, 4);

// Whole runs whose ending is out of the ordinary, beyond the fault table's
// rows (tests/unit/fault_sites_test.cc).
TEST(Ending, RunsThatEndInTrouble) {
  const std::string usage =
      "Usage: Tessarin [? | {<KOVA filename> [<TEMI filename>]}]\r\n";
  // Text that stderr refuses goes to the terminal instead, and the run keeps its status, as the
  // usage with status 0 shows. When the terminal fails too or does not exist, the run ends with
  // 16. In the completion case the output is still whole, since the closing steps run even then.
  const RunCase cases[] = {
      {"close-step write failure after an error exit",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) {
         // The trailer ends the file, so its last byte is the one changed. This asks for status 4,
         // which the failed write at the closing step then raises to 12.
         f.nodes["in.dat"].data.back() ^= 4;  // the trailer's value is off
         f.fail(Call::write_at, ENOSPC);
       },
       12,
       "Error: cannot confirm trailing record on input file\r\n",
       "No space left on device (WriteFile, errno=28, unit=12).\r\n",
       "",
       "",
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
      {"completion with no terminal at all",
       {"in.dat", "out.dat"},
       [](FakePlatform& f) {
         f.fail(Call::write_stderr, EPIPE);
         f.has_terminal = false;
       },
       16,
       "",
       "",
       "",
       temi_record(kRecord),
       true},
      {"zero repeat count",
       {},
       [](FakePlatform& f) { f.stdin_bytes = "0*x\n"; },
       8,
       "Please enter KOVA input-filename: \r\n",
       "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST "
       "input data (unit= 5).\r\n0*x\r\n" +
           main_location(73),
       "",
       "",
       false},
  };
  for (const RunCase& c : cases) {
    FakePlatform fake;
    fake.add_file("in.dat", kova_file({kova_record(kRecord)}));
    // The setup must follow add_file, since the first case changes the bytes of in.dat.
    c.setup(fake);
    EXPECT_EQ(run_fake(fake, c.arguments), c.status) << c.what;
    EXPECT_EQ(fake.stdout_bytes, c.stdout_text) << c.what;
    EXPECT_EQ(fake.stderr_bytes, c.stderr_text) << c.what;
    EXPECT_EQ(fake.terminal_bytes, c.terminal_text) << c.what;
    EXPECT_TRUE(fake.faults.empty()) << c.what;  // every fault struck
    EXPECT_EQ(fake.nodes.count("out.dat"), c.out_exists ? 1u : 0u) << c.what;
    // Indexing nodes would add an entry for a missing file, so the output is looked up only when
    // it should exist.
    if (c.out_exists) {
      EXPECT_TRUE(fake.nodes["out.dat"].data == c.out) << c.what;
    }
    // Even an emergency end writes out and closes every data file.
    EXPECT_TRUE(fake.open_files.empty()) << c.what;
  }
}

// A failed allocation ends the process at once: nothing more is written,
// and the files opened so far are not closed.
TEST(Ending, NoMemoryEndsAtOnce) {
  FakePlatform fake;
  fake.add_file("in.dat", kova_file({kova_record(kRecord)}));
  // The count is 0-based, so the second allocation fails. By then both files are open, as the two
  // entries left in open_files show.
  fake.fail(Call::allocate, 0, 1);
  EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 16);
  EXPECT_EQ(fake.open_files.size(), 2u);
  EXPECT_TRUE(fake.writes.empty());
}

// A way of starting the program, and whether the lookup of its executable should succeed.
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
  // A name with a '/' is not searched for in PATH: "/nowhere/Tessarin" fails although /usr/bin is
  // listed. An empty PATH entry means the current directory, where ./Tessarin lies; without such
  // an entry, or with no PATH at all, that file is not found.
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
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as "\x7fE".
    fake.add_file("bin/Tessarin",
                  "\x7f"
                  "ELF");
    // A directory with the program's name must not count as the executable.
    fake.add_directory("/opt/Tessarin");
    fake.add_file("./Tessarin",
                  "\x7f"
                  "ELF");
    // run_fake is given only the arguments after the program name, so the name itself is set here,
    // before the run.
    fake.arguments[0] = c.argv0;
    if (c.path != nullptr) fake.environment_values["PATH"] = c.path;
    // An empty source fails at the very first read, which gives each case the same report and the
    // same status 8. Only the location line then depends on the lookup.
    fake.add_file("in.dat", "");
    EXPECT_EQ(run_fake(fake, {"in.dat", "out.dat"}), 8) << c.what;
    EXPECT_EQ(fake.stderr_bytes,
              "A direct access READ statement was executed past the end of "
              "file (unit=11, rec=1).\r\n" +
                  (c.shown ? main_location(83) : ""))
        << c.what;
  }
}

}  // namespace
}  // namespace tessarin::testing
