#include "inspect/inspect_run.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compare.h"
#include "inspect/input.h"
#include "inspect/inspection.h"
#include "inspect/report.h"
#include "text/shown_name.h"
#include "version.h"

namespace tessarin::inspect {

namespace {

// The two buffers the comparison reads through: the program compares one
// pair of files at a time.
constexpr std::size_t kComparePiece = 65536;
// Both have the same size because compare_inputs is given a single length for the pair. They are
// shared static storage, so two comparisons at once would overwrite each other's bytes.
alignas(64) unsigned char compare_source_buffer[kComparePiece];
alignas(64) unsigned char compare_output_buffer[kComparePiece];

// Follows a usage error on standard error. kHelpText repeats this synopsis, so a changed option
// has to be changed in both.
constexpr std::string_view kUsageLine =
    "Usage: Tessarin-inspect [--records] [--json] [--expect kova|temi] "
    "FILE...\n"
    "       Tessarin-inspect [--json] --compare SOURCE OUTPUT\n";

constexpr std::string_view kHelpText =
    "Usage: Tessarin-inspect [--records] [--json] [--expect kova|temi] "
    "FILE...\n"
    "       Tessarin-inspect [--json] --compare SOURCE OUTPUT\n"
    "Checks files in the KOVA or TEMI sequential-unformatted layout without\n"
    "changing them: tells each file's layout, walks every record and reports\n"
    "the first fault exactly. FILE may be - (standard input) or a FIFO.\n"
    "\n"
    "  --records        list each sound record before the file's summary line\n"
    "  --json           write one JSON object per file instead of text lines\n"
    "  --expect LAYOUT  count a file not in LAYOUT (kova or temi) as faulty\n"
    "  --compare        tell whether OUTPUT is exactly the TEMI conversion of\n"
    "                   the KOVA SOURCE: the first difference, or match\n"
    "  --help           show this text and do nothing else\n"
    "  --version        show the version and do nothing else\n"
    "  --               take every later argument as a file name\n"
    "\n"
    "One summary line per file:\n"
    "  FILE: LAYOUT, N records, B data bytes, lengths MIN to MAX, ok\n"
    "  FILE: LAYOUT, N records, B data bytes, lengths MIN to MAX, fault in\n"
    "    record R at offset O: WHAT at offset F: expected X, found Y\n"
    "    (or: file ends inside the PART at offset F: M bytes missing)\n"
    "  FILE: neither layout, first bytes XX ...: not KOVA (...), not TEMI "
    "(...)\n"
    "  FILE: empty: no records\n"
    "N counts the sound records before a fault; offsets count bytes from 0.\n"
    "Record lines (--records):\n"
    "  FILE: record R at offset O: header H, length L, trailer T   (KOVA)\n"
    "  FILE: record R at offset O: length L                        (TEMI)\n"
    "\n"
    "Exit status: 0 when every file is sound (with --compare: when OUTPUT\n"
    "matches); 1 when a file has a fault, is in neither layout or not in the\n"
    "one expected, or differs; 2 for a usage error, a file that cannot be\n"
    "read or a report that cannot be written. Every text: "
    "Tessarin-inspect(1).\n";

// Starts each message on standard error; report lines on standard output do not carry it.
constexpr std::string_view kProgram = "Tessarin-inspect: ";

// The report on standard output, written once a file's lines are complete,
// and in pieces of about kReadSize bytes while a record table grows. Once
// a write fails, nothing more is written and nothing more is read.
struct Report {
  Platform& platform;
  // Text owed to standard output. The append functions add to it directly, and it stays here until
  // flush.
  std::string pending;
  // The error of the first failed write, 0 until then. It is never reset, so one failure silences
  // the report for the rest of the run.
  int error = 0;

  // The text is dropped even when it could not be written. Otherwise pending would go on growing
  // after a failure, as the callers keep appending without looking at error.
  void flush() {
    if (error == 0 && !pending.empty())
      error = write_all(platform, kStdOut, pending);
    pending.clear();
  }
  // Tested after a row has been added, so a piece can exceed kReadSize by the length of that row.
  void flush_if_full() {
    if (pending.size() >= kReadSize) flush();
  }
};

// Standard error, after what is owed on standard output, so that the two
// appear in order on one terminal.
void tell(Report& report, std::string_view text) {
  report.flush();
  // Standard error is where a failure would be told, so one there has
  // nowhere to go; the run's status does not hang on it.
  (void)write_all(report.platform, kStdErr, text);
}

// "Tessarin-inspect: NAME: TEXT", the name shown safely.
void tell_file(Report& report, std::string_view name, std::string_view text) {
  tell(report, std::string(kProgram) + text::shown_name(name) + ": " +
                   std::string(text) + "\n");
}

// The one place the checker words a failure: its text, as the JSON's
// "error" gives it and after the name of the file it names on standard
// error ("Tessarin-inspect: NAME: TEXT", or "Tessarin-inspect: TEXT" for
// one that names no file).
std::string failure_words(Platform& platform, const text::Failure& failure) {
  return text::failure_text(failure, platform);
}

void tell_failure(Report& report, const text::Failure& failure) {
  std::string words = failure_words(report.platform, failure);
  if (failure.names.empty()) {
    tell(report, std::string(kProgram) + words + "\n");
  } else {
    tell_file(report, failure.names.front(), words);
  }
}

// A failure of a file given as one JSON object of its own, then told.
void report_failure(Report& report, bool json, const text::Failure& failure) {
  if (json) {
    append_json_error(report.pending, failure.names.front(),
                      failure_words(report.platform, failure));
  }
  tell_failure(report, failure);
}

struct Options {
  bool records = false;
  bool json = false;
  bool help = false;
  bool version = false;
  bool compare = false;
  Layout expect = Layout::neither;  // neither: no layout expected
  // The framing a TEMI file is read in: TEMI's, the only one the checker
  // has an option for.
  LengthFraming output_framing = kTemiFraming;
  std::vector<std::string> files;
  std::string usage_error;  // empty when the arguments are usable
};

// 'WORD', or the $'...' form of a word that needs it.
std::string quoted(std::string_view word) {
  std::string shown = text::shown_name(word);
  return shown == word ? "'" + shown + "'" : shown;
}

void note_usage_error(Options& options, std::string text) {
  // The first error is kept, since later ones may only follow from it. For "--bad --compare a" the
  // unknown option is told and the wrong number of files is not.
  if (options.usage_error.empty()) options.usage_error = std::move(text);
}

// A repeated --expect replaces the earlier layout. A word that is not known leaves expect as it
// was and is noted as a usage error.
void read_expect(Options& options, std::string_view value) {
  if (value == "kova") {
    options.expect = Layout::kova;
  } else if (value == "temi") {
    options.expect = Layout::temi;
  } else {
    note_usage_error(options,
                     "--expect takes kova or temi, not " + quoted(value));
  }
}

// Reads all arguments even after an error, so that a --help further on is still seen; run_inspect
// looks at help and version before usage_error. The rules that join several options are checked
// after the loop, because options may come in any order.
Options read_options(Platform& platform) {
  Options options;
  bool names_only = false;
  const int count = platform.argument_count();
  for (int i = 1; i < count; ++i) {
    std::string argument(platform.argument(i));
    // The size test makes a lone "-" a file name, which open_input takes as standard input. After
    // "--" even a word such as --json is a file name.
    if (names_only || argument.size() < 2 || argument[0] != '-') {
      options.files.push_back(argument);
    } else if (argument == "--") {
      names_only = true;
    } else if (argument == "--records") {
      options.records = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--compare") {
      options.compare = true;
    } else if (argument == "--expect") {
      // Without this test the ++i below would ask for an argument past the last one. That ++i also
      // keeps the value from being read again as a file name. The next word is taken whatever it
      // is, so "--expect --json" is an error about the value --json.
      if (i + 1 == count) {
        note_usage_error(options, "--expect needs kova or temi");
      } else {
        read_expect(options, platform.argument(++i));
      }
    } else if (argument.starts_with("--expect=")) {
      // 9 is the length of "--expect=".
      read_expect(options, std::string_view(argument).substr(9));
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else {
      note_usage_error(options, "unknown option " + quoted(argument));
    }
  }
  if (options.compare) {
    if (options.records || options.expect != Layout::neither) {
      note_usage_error(options,
                       "--compare takes neither --records nor --expect");
    } else if (options.files.size() != 2) {
      note_usage_error(options, "--compare needs two files: SOURCE OUTPUT");
    } else if (options.files[0] == "-" && options.files[1] == "-") {
      // One stream cannot be both files.
      note_usage_error(options,
                       "--compare cannot read standard input as both files");
    }
  }
  // With --compare and no file, the message about two files has already been noted and stays.
  if (options.files.empty()) note_usage_error(options, "no file named");
  return options;
}

// Inspects one file and reports it; gives back the status it earns.
int inspect_one(Platform& platform, const Options& options,
                const std::string& name, Report& report) {
  Input input = open_input(platform, name);
  await_writer(platform, input);
  if (!input.open()) {
    report_failure(report, options.json, input.failure);
    return kInspectTrouble;
  }
  bool table = false;    // a row has been written
  bool started = false;  // the JSON object has been begun
  RowSink rows = [&](Layout layout, const RecordRow& row) {
    if (options.json) {
      if (!started) append_json_start(report.pending, name, layout);
      started = true;
      append_json_row(report.pending, layout, row, !table);
    } else {
      append_row(report.pending, name, layout, row);
    }
    table = true;
    report.flush_if_full();
    return report.error == 0;
  };
  // The table comes in the same single reading.
  Inspection inspection =
      inspect_input(platform, input, options.expect,
                    options.records ? &rows : nullptr, options.output_framing);
  close_input(platform, input);
  if (inspection.halted) return kInspectTrouble;
  const text::Failure& failed = inspection.failure;
  if (failed.failed() && !started) {
    report_failure(report, options.json, failed);
    return kInspectTrouble;
  }
  if (failed.failed()) {
    if (options.json) {
      append_json_error_end(report.pending, table,
                            failure_words(platform, failed));
    }
    tell_failure(report, failed);
    return kInspectTrouble;
  }
  if (options.json) {
    if (!started) append_json_start(report.pending, name, inspection.layout);
    bool in_layout =
        inspection.layout == Layout::kova || inspection.layout == Layout::temi;
    if (options.records && in_layout && !table && !inspection.table_left_out) {
      report.pending += ",\"table\":[";
      table = true;
    }
  }
  bool expected =
      options.expect == Layout::neither || options.expect == inspection.layout;
  if (options.json) {
    append_json_end(report.pending, inspection, table, options.expect);
  } else {
    append_summary(report.pending, name, inspection);
    if (!expected) {
      append_expect_line(report.pending, name, options.expect, inspection);
    }
  }
  report.flush();
  if (inspection.table_left_out) {
    tell_file(report, name,
              "record table left out: the layout was undecided for more "
              "than " +
                  std::to_string(kHeldRows) +
                  " records of a stream, which cannot be read again");
    return kInspectTrouble;
  }
  return inspection.sound() && expected ? kInspectSound : kInspectFaulty;
}

// Compares the two files named; gives back the status it earns.
int compare_two(Platform& platform, const Options& options, Report& report) {
  const std::string& source_name = options.files[0];
  const std::string& output_name = options.files[1];
  Input source = open_input(platform, source_name);
  Input output = open_input(platform, output_name);
  await_writer(platform, source);
  await_writer(platform, output);
  bool opened = true;
  for (const Input* input : {&source, &output}) {
    if (input->open()) continue;
    opened = false;
    report_failure(report, options.json, input->failure);
  }
  if (!opened) {
    close_input(platform, source);
    close_input(platform, output);
    return kInspectTrouble;
  }
  Comparison comparison = engine::compare_inputs(
      platform, {source.fd, source.mode}, {output.fd, output.mode},
      {compare_source_buffer, compare_output_buffer, kComparePiece},
      options.output_framing);
  close_input(platform, source);
  close_input(platform, output);
  if (comparison.outcome == Comparison::Outcome::read_error) {
    report_failure(report, options.json,
                   read_failure(comparison.side == Side::source ? source_name
                                                                : output_name,
                                comparison.error, comparison.read_offset));
    return kInspectTrouble;
  }
  if (options.json) {
    append_json_comparison(report.pending, source_name, output_name,
                           comparison);
  } else {
    append_comparison(report.pending, source_name, output_name, comparison);
  }
  report.flush();
  return comparison.outcome == Comparison::Outcome::match ? kInspectSound
                                                          : kInspectFaulty;
}

}  // namespace

int run_inspect(Platform& platform) {
  platform.prepare_process();
  Options options = read_options(platform);
  Report report{platform, {}, 0};
  if (options.help || options.version) {
    report.pending = options.help
                         ? std::string(kHelpText)
                         : "Tessarin-inspect " + std::string(kVersion) + "\n";
    report.flush();
    return report.error == 0 ? kInspectSound : kInspectTrouble;
  }
  if (!options.usage_error.empty()) {
    tell(report, std::string(kProgram) + options.usage_error + "\n" +
                     std::string(kUsageLine));
    return kInspectTrouble;
  }
  int status = kInspectSound;
  if (options.compare) {
    status = compare_two(platform, options, report);
  } else {
    for (const std::string& name : options.files) {
      status = std::max(status, inspect_one(platform, options, name, report));
      if (report.error != 0) break;
    }
  }
  report.flush();
  if (report.error != 0) {
    // The status below tells the failure whether or not this line is taken.
    text::Failure failure;
    failure.kind = text::FailureKind::system;
    failure.doing = "cannot write the report";
    failure.system_error = report.error;
    tell_failure(report, failure);
    return kInspectTrouble;
  }
  return status;
}

}  // namespace tessarin::inspect
