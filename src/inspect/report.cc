#include "inspect/report.h"

#include <cstdio>

namespace tessarin::inspect {

namespace {

std::string number(std::int64_t value) { return std::to_string(value); }

std::string hex_byte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

std::string counted(std::int64_t count, std::string_view one,
                    std::string_view many) {
  return number(count) + " " + std::string(count == 1 ? one : many);
}

std::string_view part_name(Part part) {
  switch (part) {
    case Part::lead_byte: return "lead byte";
    case Part::header: return "header";
    case Part::data: return "data";
    case Part::trailer: return "trailer";
    case Part::leading_length: return "leading length";
    case Part::trailing_length: return "trailing length";
  }
  return "";
}

std::string_view part_key(Part part) {
  switch (part) {
    case Part::lead_byte: return "lead_byte";
    case Part::header: return "header";
    case Part::data: return "data";
    case Part::trailer: return "trailer";
    case Part::leading_length: return "leading_length";
    case Part::trailing_length: return "trailing_length";
  }
  return "";
}

std::string_view kind_key(FaultKind kind) {
  switch (kind) {
    case FaultKind::none: return "none";
    case FaultKind::file_ends: return "file_ends";
    case FaultKind::lead_byte: return "lead_byte";
    case FaultKind::width_code: return "trailer_width_code";
    case FaultKind::trailer_value: return "trailer_value";
    case FaultKind::negative_length: return "negative_length";
    case FaultKind::trailing_length: return "trailing_length";
  }
  return "";
}

std::string at(std::string_view what, std::int64_t offset) {
  return std::string(what) + " at offset " + number(offset);
}

std::string expected_found(std::string_view expected, std::string_view found) {
  return ": expected " + std::string(expected) + ", found " + std::string(found);
}

// What a fault is, after "record R at offset O: ".
std::string detail_text(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::none:
      return "";
    case FaultKind::file_ends:
      return at(std::string("file ends inside the ") +
                    std::string(part_name(fault.part)),
                fault.offset) +
             ": " + counted(fault.missing, "byte", "bytes") + " missing";
    case FaultKind::lead_byte:
      return at("lead byte", fault.offset) +
             expected_found("0x" + hex_byte(static_cast<unsigned>(fault.expected)),
                            "0x" + hex_byte(static_cast<unsigned>(fault.found)));
    case FaultKind::width_code:
      return at("trailer width code", fault.offset) +
             expected_found(number(fault.expected), number(fault.found));
    case FaultKind::trailer_value:
      return at("trailer value", fault.offset) +
             expected_found(number(fault.expected), number(fault.found));
    case FaultKind::negative_length:
      return at("leading length", fault.offset) +
             expected_found("0 or more", number(fault.found));
    case FaultKind::trailing_length:
      return at("trailing length", fault.offset) +
             expected_found(number(fault.expected), number(fault.found));
  }
  return "";
}

std::string fit_text(const FramingFit& fit) {
  std::string records = counted(fit.records, "record", "records");
  if (fit.marker_bytes == 0) {
    return std::string("the bytes after the first ") +
           (fit.sound ? "read as " : "begin with ") +
           counted(fit.records, "KOVA record", "KOVA records");
  }
  return std::string(fit.sound ? "it reads as " : "it begins with ") + records +
         " framed by " + number(fit.marker_bytes) + "-byte " +
         (fit.big_endian ? "big" : "little") + "-endian lengths";
}

std::string first_bytes_text(const Inspection& inspection) {
  std::string text;
  for (int i = 0; i < inspection.first_count; ++i) {
    if (i > 0) text += ' ';
    text += hex_byte(inspection.first_bytes[i]);
  }
  return text;
}

// The text after "neither layout, " in both report forms.
std::string neither_text(const Inspection& inspection) {
  std::string text = "first bytes " + first_bytes_text(inspection) +
                     ": not KOVA (" + detail_text(inspection.lead_fault) +
                     "), not TEMI (" + fault_text(inspection.temi_fault) + ")";
  for (int i = 0; i < inspection.fit_count; ++i) {
    text += "; " + fit_text(inspection.fits[i]);
  }
  return text;
}

void append_field(std::string& out, std::string_view key, std::string_view raw) {
  out += ",\"";
  out += key;
  out += "\":";
  out += raw;
}

}  // namespace

std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::kova: return "KOVA";
    case Layout::temi: return "TEMI";
    case Layout::neither: return "neither";
  }
  return "";
}

std::string fault_text(const Fault& fault) {
  return "record " + number(fault.record) + " at offset " +
         number(fault.record_offset) + ": " + detail_text(fault);
}

void append_summary(std::string& out, std::string_view name,
                    const Inspection& inspection) {
  out += name;
  if (inspection.layout == Layout::neither) {
    out += ": neither layout, " + neither_text(inspection) + "\n";
    return;
  }
  const Tally& tally = inspection.tally;
  out += ": ";
  out += layout_name(inspection.layout);
  out += ", " + counted(tally.records, "record", "records") + ", " +
         counted(tally.data_bytes, "data byte", "data bytes");
  if (tally.records > 0) {
    out += ", lengths " + number(tally.shortest) + " to " + number(tally.longest);
  }
  if (inspection.fault.kind == FaultKind::none) {
    out += ", ok\n";
  } else {
    out += ", fault in " + fault_text(inspection.fault) + "\n";
  }
}

void append_row(std::string& out, std::string_view name, Layout layout,
                const RecordRow& row) {
  out += name;
  out += ": record " + number(row.number) + " at offset " + number(row.offset);
  if (layout == Layout::kova) {
    out += ": header " + number(row.header_bytes) + ", length " +
           number(row.length) + ", trailer " + number(row.trailer_bytes) + "\n";
  } else {
    out += ": length " + number(row.length) + "\n";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00" + hex_byte(byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_json_start(std::string& out, std::string_view name, Layout layout) {
  out += "{\"file\":";
  append_json_string(out, name);
  out += ",\"layout\":";
  append_json_string(out, layout_name(layout));
}

void append_json_row(std::string& out, Layout layout, const RecordRow& row,
                     bool first) {
  out += first ? ",\"table\":[" : ",";
  out += "{\"record\":" + number(row.number) + ",\"offset\":" +
         number(row.offset);
  if (layout == Layout::kova) {
    out += ",\"header\":" + number(row.header_bytes) + ",\"length\":" +
           number(row.length) + ",\"trailer\":" + number(row.trailer_bytes);
  } else {
    out += ",\"length\":" + number(row.length);
  }
  out += "}";
}

void append_json_end(std::string& out, const Inspection& inspection,
                     bool had_table) {
  if (had_table) out += "]";
  if (inspection.layout == Layout::neither) {
    out += ",\"ok\":false,\"first_bytes\":";
    append_json_string(out, first_bytes_text(inspection));
    out += ",\"description\":";
    append_json_string(out, neither_text(inspection));
    out += "}\n";
    return;
  }
  const Tally& tally = inspection.tally;
  bool any = tally.records > 0;
  append_field(out, "records", number(tally.records));
  append_field(out, "data_bytes", number(tally.data_bytes));
  append_field(out, "shortest", any ? number(tally.shortest) : "null");
  append_field(out, "longest", any ? number(tally.longest) : "null");
  const Fault& fault = inspection.fault;
  if (fault.kind == FaultKind::none) {
    out += ",\"ok\":true}\n";
    return;
  }
  out += ",\"ok\":false,\"fault\":{\"record\":" + number(fault.record);
  append_field(out, "record_offset", number(fault.record_offset));
  append_field(out, "offset", number(fault.offset));
  out += ",\"kind\":";
  append_json_string(out, kind_key(fault.kind));
  if (fault.kind == FaultKind::file_ends) {
    out += ",\"inside\":";
    append_json_string(out, part_key(fault.part));
    append_field(out, "missing", number(fault.missing));
  } else {
    if (fault.kind != FaultKind::negative_length) {
      append_field(out, "expected", number(fault.expected));
    }
    append_field(out, "found", number(fault.found));
  }
  out += "}}\n";
}

void append_json_error(std::string& out, std::string_view name,
                       std::string_view error) {
  out += "{\"file\":";
  append_json_string(out, name);
  out += ",\"error\":";
  append_json_string(out, error);
  out += "}\n";
}

}  // namespace tessarin::inspect
