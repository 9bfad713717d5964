#include "inspect/report.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engine/fault_words.h"
#include "engine/layout_words.h"
#include "inspect/text_pieces.h"

namespace tessarin::inspect {

namespace {

engine::NeitherFacts neither_facts(const Inspection& inspection) {
  engine::NeitherFacts facts;
  std::copy(std::begin(inspection.first_bytes), std::end(inspection.first_bytes),
            facts.first_bytes);
  facts.first_count = inspection.first_count;
  facts.lead_fault = inspection.lead_fault;
  facts.temi_fault = inspection.temi_fault;
  std::copy(std::begin(inspection.fits), std::end(inspection.fits), facts.fits);
  facts.fit_count = inspection.fit_count;
  return facts;
}

// The text after "neither layout, " in both report forms.
std::string neither_text(const Inspection& inspection) {
  return engine::neither_text(neither_facts(inspection));
}

std::string first_bytes_text(const Inspection& inspection) {
  return engine::first_bytes_text(neither_facts(inspection));
}

}  // namespace

std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::kova: return "KOVA";
    case Layout::temi: return "TEMI";
    case Layout::neither: return "neither";
    case Layout::empty: return "empty";
  }
  return "";
}

std::string shell_word(std::string_view word) {
  bool plain = !word.empty() && word[0] != '-';
  for (char c : word) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("_./+-:@%,=").find(c) !=
                          std::string_view::npos);
  }
  if (plain) return std::string(word);
  std::string quoted = word.starts_with('-') ? "./'" : "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string salvage_text(std::string_view name, const Fault& fault) {
  return "sound prefix " + counted(fault.sound_end, "byte", "bytes") +
         ": head -c " + number(fault.sound_end) + " " + shell_word(name) +
         " > prefix.kova converts cleanly";
}

std::string fault_text(const Fault& fault) {
  return engine::describe_fault(fault);
}

void append_summary(std::string& out, std::string_view name,
                    const Inspection& inspection) {
  out += name;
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
    out += ", lengths " + number(tally.shortest) + " to " + number(tally.longest);
  }
  if (inspection.fault.kind == FaultKind::none) {
    out += ", ok\n";
  } else {
    out += ", fault in " + fault_text(inspection.fault);
    if (inspection.layout == Layout::kova) {
      out += "; " + salvage_text(name, inspection.fault);
    }
    out += "\n";
  }
}

void append_expect_line(std::string& out, std::string_view name,
                        Layout expected, const Inspection& inspection) {
  out += name;
  out += ": expected ";
  out += layout_name(expected);
  out += ", found ";
  switch (inspection.layout) {
    case Layout::neither: out += "neither layout\n"; return;
    case Layout::empty: out += "an empty file\n"; return;
    default: out += layout_name(inspection.layout); out += "\n"; return;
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

std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t size = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  if (size == 0 || at + size > text.size()) return 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  unsigned second = byte(at + 1);
  unsigned low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return size;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = utf8_sequence(text, at);
    if (size == 0) return false;
    at += size;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    char c = text[at];
    auto byte = static_cast<unsigned char>(c);
    std::size_t size = utf8_sequence(text, at);
    if (size == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8
      size = 1;
    } else if (size > 1) {
      out.append(text.substr(at, size));
    } else if (c == '"' || c == '\\') {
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
    at += size;
  }
  out += '"';
}

void append_json_name(std::string& out, std::string_view key,
                      std::string_view name) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  out += key;
  out += "\":";
  append_json_string(out, name);
  if (is_utf8(name)) return;
  out += ",\"";
  out += key;
  out += "_base64\":\"";
  for (std::size_t at = 0; at < name.size(); at += 3) {
    std::uint32_t group = static_cast<unsigned char>(name[at]) << 16;
    if (at + 1 < name.size()) group |= static_cast<unsigned char>(name[at + 1]) << 8;
    if (at + 2 < name.size()) group |= static_cast<unsigned char>(name[at + 2]);
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += at + 1 < name.size() ? kDigits[(group >> 6) & 63] : '=';
    out += at + 2 < name.size() ? kDigits[group & 63] : '=';
  }
  out += '"';
}

void append_json_start(std::string& out, std::string_view name, Layout layout) {
  out += "{";
  append_json_name(out, "file", name);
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
                     bool had_table, Layout expected) {
  if (had_table) out += "]";
  if (expected != Layout::neither) {
    out += ",\"expected\":";
    append_json_string(out, layout_name(expected));
  }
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
    bool ok = expected == Layout::neither || expected == inspection.layout;
    out += ok ? ",\"ok\":true}\n" : ",\"ok\":false}\n";
    return;
  }
  out += ",\"ok\":false,\"fault\":";
  append_json_fault(out, fault);
  out += "}\n";
}

void append_json_fault(std::string& out, const Fault& fault) {
  out += "{\"record\":" + number(fault.record);
  append_field(out, "record_offset", number(fault.record_offset));
  append_field(out, "offset", number(fault.offset));
  out += ",\"kind\":";
  append_json_string(out, engine::fault_kind_key(fault.kind));
  if (fault.kind == FaultKind::file_ends) {
    out += ",\"inside\":";
    append_json_string(out, engine::part_key(fault.part));
    append_field(out, "missing", number(fault.missing));
  } else {
    if (fault.kind != FaultKind::negative_length) {
      append_field(out, "expected", number(fault.expected));
    }
    append_field(out, "found", number(fault.found));
  }
  append_field(out, "sound_end", number(fault.sound_end));
  out += "}";
}

void append_json_error(std::string& out, std::string_view name,
                       std::string_view error) {
  out += "{";
  append_json_name(out, "file", name);
  out += ",\"error\":";
  append_json_string(out, error);
  out += "}\n";
}

}  // namespace tessarin::inspect
