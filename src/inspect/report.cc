/*
 * Turns the result of an inspection into report text, as plain lines or as one JSON object per
 * file. The functions keep no state and append to the caller's string, apart from two that return
 * text. Each plain function finishes its own line. The JSON object is built across calls: the
 * start leaves it open, rows add a table array, and one of two endings closes both, so the caller
 * must remember whether a row was written.
 */
#include "inspect/report.h"

#include <algorithm>
#include <cstdint>

#include "engine/fault_words.h"
#include "engine/layout_words.h"
#include "inspect/text_pieces.h"
#include "text/json_text.h"
#include "text/shown_name.h"

namespace tessarin::inspect {

namespace {

using text::Json;
using text::shown_name;

// The text after "neither layout, " in both report forms.
std::string neither_text(const Inspection& inspection) {
  return engine::neither_text(inspection.neither);
}

// Reads only the neither part, so it is meant for an inspection whose layout is neither.
std::string first_bytes_text(const Inspection& inspection) {
  return engine::first_bytes_text(inspection.neither);
}

}  // namespace

// The views point at string literals, so they outlive any caller. An undecided layout gives an
// empty name.
std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::kova:
      return "KOVA";
    case Layout::temi:
      return "TEMI";
    case Layout::neither:
      return "neither";
    case Layout::empty:
      return "empty";
    case Layout::undecided:
      break;
  }
  return "";
}

// Offsets count from zero, so the offset where sound data ends is also the number of bytes to
// keep: with sound_end 120 the command is head -c 120.
std::string salvage_text(std::string_view name, const Fault& fault) {
  std::string prefix =
      "sound prefix " + counted(fault.sound_end, "byte", "bytes") + ": ";
  // Standard input has been read: no command can cut it now.
  if (name == "-") {
    return prefix + "the first " + counted(fault.sound_end, "byte", "bytes") +
           " of standard input convert cleanly";
  }
  return prefix + "head -c " + number(fault.sound_end) + " " +
         text::shell_word(name) + " > prefix.kova converts cleanly";
}

void append_summary(std::string& out, std::string_view name,
                    const Inspection& inspection) {
  out += shown_name(name);
  // Neither and empty return early, before the tally or fault is looked at.
  if (inspection.layout == Layout::neither) {
    out += ": neither layout, " + neither_text(inspection) + "\n";
    return;
  }
  if (inspection.layout == Layout::empty) {
    out += ": empty: no records\n";
    return;
  }
  const Tally& tally = inspection.tally;
  out += ": ";
  out += layout_name(inspection.layout);
  out += ", " + counted(tally.records, "record", "records") + ", " +
         counted(tally.data_bytes, "data byte", "data bytes");
  if (tally.records > 0) {
    out +=
        ", lengths " + number(tally.shortest) + " to " + number(tally.longest);
  }
  if (inspection.fault.kind == FaultKind::none) {
    out += ", ok\n";
  } else {
    out += ", fault in " + engine::describe_fault(inspection.fault);
    // The cut command writes a file named prefix.kova, so it is offered for that layout alone.
    if (inspection.layout == Layout::kova) {
      out += "; " + salvage_text(name, inspection.fault);
    }
    out += "\n";
  }
}

void append_expect_line(std::string& out, std::string_view name,
                        Layout expected, const Inspection& inspection) {
  out += shown_name(name);
  out += ": expected ";
  out += layout_name(expected);
  out += ", found ";
  switch (inspection.layout) {
    case Layout::neither:
      out += "neither layout\n";
      return;
    case Layout::empty:
      out += "an empty file\n";
      return;
    default:
      out += layout_name(inspection.layout);
      out += "\n";
      return;
  }
}

void append_row(std::string& out, std::string_view name, Layout layout,
                const RecordRow& row) {
  out += shown_name(name);
  out += ": " + engine::record_at(row.number, row.offset);
  if (layout == Layout::kova) {
    out += ": header " + number(row.header_bytes) + ", length " +
           number(row.length) + ", trailer " + number(row.trailer_bytes) + "\n";
  } else {
    out += ": length " + number(row.length);
    // A record in a single piece gets no count; one of three ends in ", 3 subrecords".
    if (row.subrecords > 1)
      out += ", " + number(row.subrecords) + " subrecords";
    out += "\n";
  }
}

void append_json_start(std::string& out, std::string_view name, Layout layout) {
  Json start;
  text::put_name(start, "file", name);
  start["layout"] = layout_name(layout);
  std::string line = text::json_line(start);
  // json_line gives a closed object without a line feed, so the last character is its brace.
  line.pop_back();  // the object goes on
  out += line;
}

void append_json_row(std::string& out, Layout layout, const RecordRow& row,
                     bool first) {
  Json object;
  object["record"] = row.number;
  object["offset"] = row.offset;
  if (layout == Layout::kova) {
    object["header"] = row.header_bytes;
    object["length"] = row.length;
    object["trailer"] = row.trailer_bytes;
  } else {
    object["length"] = row.length;
    if (row.subrecords > 1) object["subrecords"] = row.subrecords;
  }
  // The first row opens the array and later rows add only a comma: two rows give
  // ,"table":[{...},{...} with the bracket left to the ending.
  out += first ? ",\"table\":[" : ",";
  out += text::json_line(object);
}

void append_json_end(std::string& out, const Inspection& inspection,
                     bool had_table, Layout expected) {
  // The array must close before the members are added, or they would land inside it.
  if (had_table) out += "]";
  Json members = Json::object();
  // An expected layout of neither means that nothing was expected.
  if (expected != Layout::neither) members["expected"] = layout_name(expected);
  if (inspection.layout == Layout::neither) {
    members["ok"] = false;
    members["first_bytes"] = first_bytes_text(inspection);
    members["description"] = neither_text(inspection);
  } else {
    const Tally& tally = inspection.tally;
    bool any = tally.records > 0;
    members["records"] = tally.records;
    members["data_bytes"] = tally.data_bytes;
    // With no records there is no length to tell, so both members are null rather than a
    // misleading number.
    members["shortest"] = any ? Json(tally.shortest) : Json(nullptr);
    members["longest"] = any ? Json(tally.longest) : Json(nullptr);
    const Fault& fault = inspection.fault;
    if (fault.kind == FaultKind::none) {
      // A sound file still fails when its layout is not the expected one: TEMI found where KOVA
      // was expected gives false, with no fault member.
      members["ok"] =
          expected == Layout::neither || expected == inspection.layout;
    } else {
      members["ok"] = false;
      members["fault"] = text::fault_json(fault);
    }
  }
  text::append_members(out, members);
  out += "}\n";
}

// Writes a whole object on its own line, so it must not follow append_json_start for the same
// file.
void append_json_error(std::string& out, std::string_view name,
                       std::string_view error) {
  Json object;
  text::put_name(object, "file", name);
  object["error"] = std::string(error);
  out += text::json_line(object) + "\n";
}

void append_json_error_end(std::string& out, bool had_table,
                           std::string_view error) {
  if (had_table) out += "]";
  Json members;
  members["error"] = std::string(error);
  text::append_members(out, members);
  out += "}\n";
}

}  // namespace tessarin::inspect
