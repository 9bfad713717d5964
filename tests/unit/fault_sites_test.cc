// A fault at every site: for each read and write of the program and each
// platform call it makes, one row makes that call fail (or come back short)
// through the fake platform and states everything the run leaves behind:
// standard output, the report on standard error with its location lines,
// what reached the terminal, the exit status and the output file's bytes.
//
// The sources are laid out so that the failing call falls inside the read
// or write the row is about: a block is loaded (read_at) only when a read
// enters it, and written out (write_at) only when writing moves past it or
// at the close step.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tessarin::testing {
namespace {

using Call = FakePlatform::Call;

// Each fault counts its skip down on every call of its kind until it
// strikes, so two faults on the same kind take the same skip to strike two
// calls in a row.
struct Fault {
  Call call;
  int error = EIO;
  int skip = 0;             // calls of this kind that succeed first
  std::int64_t count = -1;  // when >= 0: the call comes back short
};

struct Row {
  std::string name;
  std::vector<std::string> arguments = {"in.dat", "out.dat"};
  std::optional<std::string> source;  // in.dat; none: it does not exist
  std::string typed;                  // standard input
  std::vector<Fault> faults;
  // What the run must leave behind.
  int status = 0;
  std::string out;
  std::string err;
  std::optional<std::string> output;  // out.dat; none: it does not exist
  std::string terminal;
  bool output_preexists = false;  // out.dat exists, holding "keep"
  bool consoles = false;          // standard output and error are consoles
  // When given: the modes of every open, in order, failed ones included.
  std::vector<OpenMode> opens;
};

// Location lines (support/locations.h states their bytes).
const std::string kAt83 = main_location(83);
const std::string kAt88 = main_location(88);
const std::string kAt90 = main_location(90);
const std::string kAt91 = main_location(91);
const std::string kAt94 = main_location(94);
const std::string kAt95 = main_location(95);
const std::string kAt96 = main_location(96);
const std::string kAt107 = main_location(107);
const std::string kAt68 = main_location(68);
const std::string kAt69 = main_location(69);
const std::string kAt72 = main_location(72);
const std::string kAt73 = main_location(73);
const std::string kAt74 = main_location(74);
const std::string kAt75 = main_location(75);
const std::string kAt124 = main_location(124);
const std::string kAt128 = main_location(128);
const std::string kAt174 = get_rl_location(174);
const std::string kAt152From120 = abort_location(120);
const std::string kAt152From122 = abort_location(122);
const std::string kAt166 = get_rl_location(166);
const std::string kAt168 = get_rl_location(168);

const std::string kComplete = "Conversion complete\r\n";
const std::string kReadFailed11 =
    "Input/output error (ReadFile, errno=5, unit=11).\r\n";
const std::string kWriteFailed12 =
    "Input/output error (WriteFile, errno=5, unit=12).\r\n";
const std::string kFwrite6 =
    "An I/O error was detected (C library=fwrite, unit= 6).\r\n";
const std::string kFgets5 =
    "An I/O error was detected (C library=fgets, unit= 5).\r\n";
const std::string kKeyboardEnded =
    "An endfile record was detected in a READ statement (unit= 5).\r\n";
const std::string kPromptInput = "Please enter KOVA input-filename: ";
const std::string kPromptOutputAfter = "   and the TEMI output-filename: ";
const std::string kPromptOutputAlone = "Please enter TEMI output-filename: ";

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string iostat_lines() {
  std::string text = "An I/O error was detected.";
  text.resize(256, ' ');
  return "iostat =  1\r\n" + text + "\r\n";
}

constexpr OpenMode kCreate = OpenMode::create_new_write_only;

std::vector<Row> rows() {
  // Record data, and sources that put a block boundary (position 8193)
  // where each row needs it.
  const std::string small = pattern(5, 1);
  const std::string tail = pattern(7, 2);
  const std::string d8187 = pattern(8187, 3);  // record ends at 8192
  const std::string d8186 = pattern(8186, 4);  // next header at 8192
  const std::string d8189 = pattern(8189, 5);  // trailer at 8193
  const std::string d9000 = pattern(9000, 6);  // rest crosses 8193
  const std::string d16384 = pattern(16384, 7);
  const std::string d8182 = pattern(8182, 8);  // 2nd leading length at 8191
  const std::string d100 = pattern(100, 9);

  const std::string one = kova_file({kova_record(small)});
  const std::string one_out = temi_record(small);
  const std::string header_at_block =
      kova_file({kova_record(d8187), kova_record(tail)});
  const std::string further_at_block =
      kova_file({kova_record(d8186), kova_record(d100)});
  const std::string trailer_at_block = kova_file({kova_record(d8189)});
  const std::string rest = kova_file({kova_record(d9000)});
  const std::string chunk = kova_file({kova_record(d16384)});
  const std::string second_leading =
      kova_file({kova_record(d8182), kova_record(small)});
  const std::string trailing_at_block = kova_file({kova_record(d8186)});
  std::string bad_trailer = kova_file({kova_record(small)});
  bad_trailer.back() = static_cast<char>(bad_trailer.back() ^ 4);
  const std::string not_kova = "\xFC" + kova_record(small);

  const std::string permission11 = "Permission denied (unit=11).\r\n";
  const std::string permission12 = "Permission denied (unit=12).\r\n";
  const std::vector<std::string> prompting = {};
  const std::vector<std::string> input_only = {"in.dat"};
  // A tab after the input name leaves the output name blank, which makes
  // the file layer ask for it.
  const std::vector<std::string> blank_output = {"in.dat", "\t"};
  const std::string unit12_prompt = "Please enter file name\r\n UNIT 12:";
  const std::string memory =
      "A work area cannot be reserved because of insufficient area. \r\n";

  return {
      // Naming the input and creating the output.
      {.name = "StatOfInputName",
       .source = one,
       .faults = {{Call::stat_path}},
       .status = 4,
       .out = "Error: input file does not exist\r\n"},
      // A failed question about the output name is no proof that it
      // exists; the exclusive creation decides.
      {.name = "StatOfOutputName",
       .source = one,
       .faults = {{Call::stat_path, EACCES, 1}},
       .err = kComplete,
       .output = one_out},
      {.name = "CreateOfOutput",
       .source = one,
       .faults = {{Call::open_path, EACCES}},
       .status = 4,
       .out = "Error: output file already exists\r\n"},
      {.name = "FstatAfterCreate",
       .source = one,
       .faults = {{Call::stat_fd}},
       .status = 4,
       .out = "Error: output file already exists\r\n",
       .output = ""},

      // Opening the input for transfer, at the lead-byte read.
      {.name = "StatAtInputOpen",
       .source = one,
       .faults = {{Call::stat_path, ENOENT, 2}},
       .status = 12,
       .err = permission11 + kAt83,
       .output = ""},
      {.name = "ReadAccessOfInput",
       .source = one,
       .faults = {{Call::access_read, EACCES}},
       .status = 12,
       .err = permission11 + kAt83,
       .output = ""},
      // A failed read-only question opens the input for reading only.
      {.name = "ReadOnlyQuestionOfInput",
       .source = one,
       .faults = {{Call::access_write, EIO}},
       .err = kComplete,
       .output = one_out,
       .opens = {kCreate, OpenMode::read_only}},
      {.name = "OpenOfInputRetried",
       .source = one,
       .faults = {{Call::open_path, EACCES, 1}},
       .err = kComplete,
       .output = one_out,
       .opens = {kCreate, OpenMode::read_write, OpenMode::read_only}},
      {.name = "OpenOfInputAndItsRetry",
       .source = one,
       .faults = {{Call::open_path, EACCES, 1}, {Call::open_path, ENOENT, 1}},
       .status = 12,
       .err = "No such file or directory (CreateFile, errno=2, unit=11).\r\n" +
              kAt83,
       .output = ""},
      {.name = "BlockOfInput",
       .source = one,
       .faults = {{Call::allocate}},
       .status = 16,
       .output = "",
       .terminal = "qmx0911i-u line 83 " + memory},
      // The notice has nowhere else to go; the status still says it.
      {.name = "BlockOfInputAndTerminal",
       .source = one,
       .faults = {{Call::allocate}, {Call::write_terminal}},
       .status = 16,
       .output = ""},

      // Opening the output for transfer, at its first write: the
      // descriptor of its creation is used, once its name is seen to lead
      // to that file still; nothing is opened by name.
      {.name = "NameCheckAtOutputOpen",
       .source = one,
       .faults = {{Call::link_status, ENOENT}},
       .status = 12,
       .err = permission12 + kAt88,
       .output = "",
       .opens = {kCreate, OpenMode::read_write}},
      {.name = "BlockOfOutput",
       .source = one,
       .faults = {{Call::allocate, 0, 1}},
       .status = 16,
       .output = "",
       .terminal = "qmx0911i-u line 88 " + memory},

      // Reads of the input, each failing as it loads a block.
      {.name = "ReadOfLeadByte",
       .source = one,
       .faults = {{Call::read_at}},
       .status = 12,
       .err = kReadFailed11 + kAt83,
       .output = ""},
      {.name = "PositionForLeadByte",
       .source = one,
       .faults = {{Call::read_at, EINVAL}},
       .status = 12,
       .err =
           "Invalid argument (SetFilePointer, errno=22, unit=11).\r\n" + kAt83,
       .output = ""},
      // The header reader's own report, then status 12: a conversion that
      // stopped on a read error is no success.
      {.name = "ReadOfFirstHeaderByte",
       .source = header_at_block,
       .faults = {{Call::read_at, EIO, 1}},
       .status = 12,
       .out = iostat_lines(),
       .output = temi_record(d8187)},
      {.name = "ReadOfFurtherHeaderByte",
       .source = further_at_block,
       .faults = {{Call::read_at, EIO, 1}},
       .status = 12,
       .err = kReadFailed11 + kAt174,
       .output = temi_record(d8186)},
      {.name = "ReadOfChunk",
       .source = chunk,
       .faults = {{Call::read_at, EIO, 1}},
       .status = 12,
       .err = kReadFailed11 + kAt90,
       .output = le32(16384)},
      {.name = "ReadOfRest",
       .source = rest,
       .faults = {{Call::read_at, EIO, 1}},
       .status = 12,
       .err = kReadFailed11 + kAt94,
       .output = le32(9000)},
      {.name = "ReadOfTrailer",
       .source = trailer_at_block,
       .faults = {{Call::read_at, EIO, 1}},
       .status = 12,
       .err = kReadFailed11 + kAt107,
       .output = temi_record(d8189)},

      // Writes of the output, each failing as a block goes out. A block
      // whose writing failed is not written again.
      {.name = "WriteOfLeadingLength",
       .source = second_leading,
       .faults = {{Call::write_at}},
       .status = 12,
       .err = kWriteFailed12 + kAt88,
       .output = ""},
      {.name = "WriteOfChunk",
       .source = chunk,
       .faults = {{Call::write_at, ENOSPC, 1}},
       .status = 12,
       .err = "No space left on device (WriteFile, errno=28, unit=12).\r\n" +
              kAt91,
       .output = temi_record(d16384).substr(0, 8192)},
      {.name = "WriteOfRest",
       .source = rest,
       .faults = {{Call::write_at}},
       .status = 12,
       .err = kWriteFailed12 + kAt95,
       .output = ""},
      {.name = "WriteOfTrailingLength",
       .source = trailing_at_block,
       .faults = {{Call::write_at}},
       .status = 12,
       .err = kWriteFailed12 + kAt96,
       .output = ""},
      {.name = "PositionForWrite",
       .source = rest,
       .faults = {{Call::write_at, ESPIPE}},
       .status = 12,
       .err = "Illegal seek (SetFilePointer, errno=29, unit=12).\r\n" + kAt95,
       .output = ""},
      // A short write: the rest is written once more, and the write is
      // reported as failed all the same.
      {.name = "ShortWriteThenRest",
       .source = chunk,
       .faults = {{Call::write_at, 0, 0, 100}},
       .status = 12,
       .err = kWriteFailed12 + kAt91,
       .output = temi_record(d16384).substr(0, 8192)},
      {.name = "ShortWriteThenFailure",
       .source = chunk,
       .faults = {{Call::write_at, 0, 0, 100}, {Call::write_at, ENOSPC}},
       .status = 12,
       .err = "No space left on device (WriteFile, errno=28, unit=12).\r\n" +
              kAt91,
       .output = temi_record(d16384).substr(0, 100)},

      // The close step, after the completion line: message lines only.
      {.name = "WriteAtClose",
       .source = one,
       .faults = {{Call::write_at}},
       .status = 12,
       .err = kComplete + kWriteFailed12,
       .output = ""},
      {.name = "ShortWriteAtClose",
       .source = one,
       .faults = {{Call::write_at, 0, 0, 3}},
       .status = 12,
       .err = kComplete + kWriteFailed12,
       .output = one_out},
      {.name = "CloseOfInput",
       .source = one,
       .faults = {{Call::close_fd, EIO, 0}},
       .status = 12,
       .err = kComplete + "Input/output error (CloseHandle, errno=5, "
                          "unit=11).\r\n",
       .output = one_out},
      {.name = "CloseOfOutput",
       .source = one,
       .faults = {{Call::close_fd, EIO, 1}},
       .status = 12,
       .err = kComplete + "Input/output error (CloseHandle, errno=5, "
                          "unit=12).\r\n",
       .output = one_out},
      // The output's creation descriptor is kept to the close step, also
      // when nothing was ever written through it.
      {.name = "CloseOfUnwrittenOutput",
       .source = not_kova,
       .faults = {{Call::close_fd, EIO, 1}},
       .status = 12,
       .out = "Error: 'in.dat' is not KOVA sequential-unformatted\r\n",
       .err = "Input/output error (CloseHandle, errno=5, unit=12).\r\n",
       .output = ""},
      // A second failure 22 in one run is not reported again.
      {.name = "WriteAndCloseAtClose",
       .source = one,
       .faults = {{Call::write_at}, {Call::close_fd, EIO, 1}},
       .status = 12,
       .err = kComplete + kWriteFailed12,
       .output = ""},

      // Standard output: each console line of the program.
      {.name = "PromptForInputName",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\nout.dat\n",
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt72},
      {.name = "PromptForOutputNameAfter",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\nout.dat\n",
       .faults = {{Call::write_stdout, EIO, 1}},
       .status = 12,
       .out = kPromptInput,
       .err = kFwrite6 + kAt74},
      {.name = "PromptForOutputNameAlone",
       .arguments = input_only,
       .source = one,
       .typed = "out.dat\n",
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt68},
      {.name = "NotKovaLine",
       .source = not_kova,
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt124,
       .output = ""},
      {.name = "TrailerLine",
       .source = bad_trailer,
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt128,
       .output = one_out},
      {.name = "AbortLineInputMissing",
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt152From120},
      {.name = "AbortLineOutputExists",
       .source = one,
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt152From122,
       .output = "keep",
       .output_preexists = true},
      {.name = "IostatLine",
       .source = header_at_block,
       .faults = {{Call::read_at, EIO, 1}, {Call::write_stdout}},
       .status = 12,
       .err = kFwrite6 + kAt166,
       .output = temi_record(d8187)},
      {.name = "StatusTextLine",
       .source = header_at_block,
       .faults = {{Call::read_at, EIO, 1}, {Call::write_stdout, EIO, 1}},
       .status = 12,
       .out = "iostat =  1",
       .err = kFwrite6 + kAt168,
       .output = temi_record(d8187)},
      // The line break still owed when the run ends: message line only.
      {.name = "OwedLineBreak",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\nout.dat\n",
       .faults = {{Call::write_stdout, EIO, 2}},
       .status = 12,
       .out = kPromptInput + "\r\n" + kPromptOutputAfter,
       .err = kComplete + kFwrite6,
       .output = one_out},

      // On consoles, a report first ends the open prompt line on standard
      // output; when that line break cannot be written the report follows
      // all the same.
      {.name = "LineBreakBeforeReport",
       .arguments = prompting,
       .source = one,
       .faults = {{Call::write_stdout, EIO, 1}},
       .status = 12,
       .out = "\r" + kPromptInput,
       .err = kKeyboardEnded + kAt73,
       .consoles = true},

      // Standard input: a failed read and the end of the input, at each
      // of the three answers.
      {.name = "ReadOfInputName",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\nout.dat\n",
       .faults = {{Call::read_fd}},
       .status = 12,
       .out = kPromptInput + "\r\n",
       .err = kFgets5 + kAt73},
      {.name = "ReadOfOutputNameAfter",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\n",
       .faults = {{Call::read_fd, EIO, 1}},
       .status = 12,
       .out = kPromptInput + "\r\n" + kPromptOutputAfter + "\r\n",
       .err = kFgets5 + kAt75},
      {.name = "ReadOfOutputNameAlone",
       .arguments = input_only,
       .source = one,
       .typed = "out.dat\n",
       .faults = {{Call::read_fd}},
       .status = 12,
       .out = kPromptOutputAlone + "\r\n",
       .err = kFgets5 + kAt69},
      {.name = "EndOfInputAtInputName",
       .arguments = prompting,
       .source = one,
       .status = 12,
       .out = kPromptInput + "\r\n",
       .err = kKeyboardEnded + kAt73},
      {.name = "EndOfInputAtOutputNameAfter",
       .arguments = prompting,
       .source = one,
       .typed = "in.dat\n",
       .status = 12,
       .out = kPromptInput + "\r\n" + kPromptOutputAfter + "\r\n",
       .err = kKeyboardEnded + kAt75},
      {.name = "EndOfInputAtOutputNameAlone",
       .arguments = input_only,
       .source = one,
       .status = 12,
       .out = kPromptOutputAlone + "\r\n",
       .err = kKeyboardEnded + kAt69},

      // The file layer's blank-name prompt has no site of its own: its
      // reports carry no location lines.
      {.name = "BlankNamePromptWrite",
       .arguments = blank_output,
       .source = one,
       .typed = "out.dat\n",
       .faults = {{Call::write_stdout}},
       .status = 12,
       .err = kFwrite6},
      {.name = "BlankNamePromptRead",
       .arguments = blank_output,
       .source = one,
       .typed = "out.dat\n",
       .faults = {{Call::read_fd}},
       .status = 12,
       .out = unit12_prompt,
       .err = kFgets5},
      {.name = "BlankNamePromptEndOfInput",
       .arguments = blank_output,
       .source = one,
       .status = 12,
       .out = unit12_prompt,
       .err = kKeyboardEnded},

      // Standard error. The completion line falls back to the terminal;
      // when that fails too the files are still written out and closed.
      {.name = "CompletionLine",
       .source = one,
       .faults = {{Call::write_stderr}},
       .output = one_out,
       .terminal = kComplete},
      {.name = "CompletionLineAndTerminal",
       .source = one,
       .faults = {{Call::write_stderr}, {Call::write_terminal}},
       .status = 16,
       .output = one_out},
      // A report that standard error cannot take still ends the run with
      // its status and keeps the output as it is.
      {.name = "FailureReport",
       .source = "",
       .faults = {{Call::write_stderr}, {Call::write_stderr}},
       .status = 8,
       .output = ""},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FaultSite : public ::testing::TestWithParam<Row> {};

TEST_P(FaultSite, LeavesExactlyWhatWasWritten) {
  const Row& row = GetParam();
  FakePlatform fake;
  if (row.source) fake.add_file("in.dat", *row.source);
  if (row.output_preexists) fake.add_file("out.dat", "keep");
  fake.stdin_bytes = row.typed;
  if (row.consoles) {
    fake.kinds[kStdOut] = HandleKind::console;
    fake.kinds[kStdErr] = HandleKind::console;
  }
  for (const Fault& fault : row.faults) {
    fake.faults.push_back({fault.call, fault.skip, fault.error, fault.count});
  }
  // The fake holds the program's own executable, so reports carry their
  // location lines.
  EXPECT_EQ(run_fake(fake, row.arguments), row.status);
  EXPECT_TRUE(fake.faults.empty()) << "a fault never struck";
  EXPECT_EQ(fake.stdout_bytes, row.out);
  EXPECT_EQ(fake.stderr_bytes, row.err);
  EXPECT_EQ(fake.terminal_bytes, row.terminal);
  if (!row.opens.empty()) {
    EXPECT_TRUE(fake.open_modes == row.opens) << "the opens differ";
  }
  auto it = fake.nodes.find("out.dat");
  if (row.output) {
    ASSERT_NE(it, fake.nodes.end()) << "out.dat is missing";
    EXPECT_EQ(it->second.data.size(), row.output->size());
    EXPECT_TRUE(it->second.data == *row.output) << "out.dat differs";
  } else {
    EXPECT_EQ(it, fake.nodes.end()) << "out.dat was created";
  }
  // Every descriptor the run opened is closed, unless it ran out of
  // memory: that emergency closes nothing.
  bool out_of_memory = false;
  for (const Fault& fault : row.faults) {
    out_of_memory = out_of_memory || fault.call == Call::allocate;
  }
  if (!out_of_memory) {
    EXPECT_TRUE(fake.open_files.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSite, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace tessarin::testing
