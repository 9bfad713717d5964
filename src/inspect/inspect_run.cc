#include "inspect/inspect_run.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/inspection.h"
#include "inspect/report.h"

namespace tessarin::inspect {

namespace {

constexpr std::string_view kUsageLine =
    "Usage: Tessarin-inspect [--records] [--json] FILE...\n";

constexpr std::string_view kHelpText =
    "Usage: Tessarin-inspect [--records] [--json] FILE...\n"
    "Checks files in the KOVA or TEMI sequential-unformatted layout without\n"
    "changing them: tells each file's layout, walks every record and reports\n"
    "the first fault exactly.\n"
    "\n"
    "  --records  list each sound record before the file's summary line\n"
    "  --json     write one JSON object per file instead of text lines\n"
    "  --help     show this text and do nothing else\n"
    "  --         take every later argument as a file name\n"
    "\n"
    "One summary line per file:\n"
    "  FILE: LAYOUT, N records, B data bytes, lengths MIN to MAX, ok\n"
    "  FILE: LAYOUT, N records, B data bytes, lengths MIN to MAX, fault in\n"
    "    record R at offset O: WHAT at offset F: expected X, found Y\n"
    "    (or: file ends inside the PART at offset F: M bytes missing)\n"
    "  FILE: neither layout, first bytes XX ...: not KOVA (...), not TEMI (...)\n"
    "N counts the sound records before a fault; offsets count bytes from 0.\n"
    "Record lines (--records):\n"
    "  FILE: record R at offset O: header H, length L, trailer T   (KOVA)\n"
    "  FILE: record R at offset O: length L                        (TEMI)\n"
    "\n"
    "Exit status: 0 when every file is sound; 1 when a file has a fault or is\n"
    "in neither layout; 2 for a usage error, a file that cannot be read or a\n"
    "report that cannot be written. Every text: Tessarin-inspect(1).\n";

constexpr std::string_view kProgram = "Tessarin-inspect: ";

// The report on standard output, written in pieces of about kReadSize
// bytes. Once a write fails, nothing more is written.
struct Report {
  std::string pending;
  int error = 0;

  void flush() {
    if (error == 0 && !pending.empty()) error = write_all(kStdOut, pending);
    pending.clear();
  }
  void flush_if_full() {
    if (pending.size() >= kReadSize) flush();
  }
};

// Standard error, after what is owed on standard output, so that the two
// appear in order on one terminal.
void tell(Report& report, std::string_view text) {
  report.flush();
  write_all(kStdErr, text);
}

std::string read_error_text(Platform& platform, const Inspection& failed) {
  std::string text = failed.read_offset < 0
                         ? std::string("cannot open")
                         : "read failed at offset " +
                               std::to_string(failed.read_offset);
  return text + ": " + platform.error_text(failed.error);
}

struct Options {
  bool records = false;
  bool json = false;
  bool help = false;
  std::vector<std::string> files;
  std::string usage_error;  // empty when the arguments are usable
};

Options read_options(Platform& platform) {
  Options options;
  bool names_only = false;
  for (int i = 1; i < platform.argument_count(); ++i) {
    std::string argument(platform.argument(i));
    if (names_only || argument.size() < 2 || argument[0] != '-') {
      options.files.push_back(argument);
    } else if (argument == "--") {
      names_only = true;
    } else if (argument == "--records") {
      options.records = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (options.usage_error.empty()) {
      options.usage_error = "unknown option '" + argument + "'";
    }
  }
  if (options.usage_error.empty() && options.files.empty()) {
    options.usage_error = "no file named";
  }
  return options;
}

// Inspects one file and reports it; gives back the status it earns.
int inspect_one(Platform& platform, const Options& options,
                const std::string& name, Report& report) {
  Inspection inspection = inspect_file(platform, name.c_str());
  bool table = false;
  if (inspection.error == 0 && options.records &&
      inspection.layout != Layout::neither) {
    // The layout is known only at the end of the first reading: the table
    // comes from a second one in that layout alone.
    Layout layout = inspection.layout;
    if (options.json) append_json_start(report.pending, name, layout);
    RowSink rows = [&](const RecordRow& row) {
      if (options.json) {
        append_json_row(report.pending, layout, row, !table);
      } else {
        append_row(report.pending, name, layout, row);
      }
      table = true;
      report.flush_if_full();
    };
    inspection = walk_file(platform, name.c_str(), layout, rows);
    if (options.json && !table && inspection.error == 0) {
      report.pending += ",\"table\":[";
      table = true;
    }
    if (inspection.error != 0 && options.json) {
      if (table) report.pending += "]";
      report.pending += ",\"error\":";
      append_json_string(report.pending, read_error_text(platform, inspection));
      report.pending += "}\n";
    }
  } else if (inspection.error != 0) {
    if (options.json) {
      append_json_error(report.pending, name,
                        read_error_text(platform, inspection));
    }
  } else if (options.json) {
    append_json_start(report.pending, name, inspection.layout);
  }

  if (inspection.error != 0) {
    tell(report, std::string(kProgram) + name + ": " +
                     read_error_text(platform, inspection) + "\n");
    return kInspectTrouble;
  }
  if (options.json) {
    append_json_end(report.pending, inspection, table);
  } else {
    append_summary(report.pending, name, inspection);
  }
  report.flush_if_full();
  return inspection.sound() ? kInspectSound : kInspectFaulty;
}

}  // namespace

int run_inspect(Platform& platform) {
  set_platform(platform);
  platform.prepare_process();
  Options options = read_options(platform);
  Report report;
  if (options.help) {
    report.pending = kHelpText;
    report.flush();
    return report.error == 0 ? kInspectSound : kInspectTrouble;
  }
  if (!options.usage_error.empty()) {
    tell(report, std::string(kProgram) + options.usage_error + "\n" +
                     std::string(kUsageLine));
    return kInspectTrouble;
  }
  int status = kInspectSound;
  for (const std::string& name : options.files) {
    status = std::max(status, inspect_one(platform, options, name, report));
    if (report.error != 0) break;
  }
  report.flush();
  if (report.error != 0) {
    write_all(kStdErr, std::string(kProgram) + "cannot write the report: " +
                           platform.error_text(report.error) + "\n");
    return kInspectTrouble;
  }
  return status;
}

}  // namespace tessarin::inspect
