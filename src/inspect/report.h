// The inspector's report texts: the summary line of a file, the lines of
// its record table, and the same as one JSON object per file. Every text
// is appended to out; lines end with a line feed.
//
// Summary line, for a file in a layout:
//   NAME: LAYOUT, N records, B data bytes[, lengths MIN to MAX], ok
//   NAME: LAYOUT, N records, B data bytes[, lengths MIN to MAX],
//         fault in record R at offset O: WHAT at offset F: DETAIL
// (one line; the lengths part is left out when N is 0; N counts the sound
// records before the fault). For a file in neither layout:
//   NAME: neither layout, first bytes XX XX ...: not KOVA (...),
//         not TEMI (...)[; the framings that fit]
// Table lines: "NAME: record R at offset O: header H, length L, trailer T"
// for KOVA, "NAME: record R at offset O: length L" for TEMI.
#pragma once

#include <string>
#include <string_view>

#include "inspect/inspection.h"

namespace tessarin::inspect {

// "record 3 at offset 110: trailer width code at offset 20115: expected 2,
// found 0", and the like.
std::string fault_text(const Fault& fault);

void append_summary(std::string& out, std::string_view name,
                    const Inspection& inspection);
void append_row(std::string& out, std::string_view name, Layout layout,
                const RecordRow& row);

// The JSON object of a file is written in three steps, so that a record
// table can stream between them:
//   append_json_start     {"file":NAME,"layout":LAYOUT
//   append_json_row       ,"table":[ROW  or  ,ROW   (first says which)
//   append_json_end       ] when rows were written, then the summary
//                         fields and }
void append_json_start(std::string& out, std::string_view name, Layout layout);
void append_json_row(std::string& out, Layout layout, const RecordRow& row,
                     bool first);
void append_json_end(std::string& out, const Inspection& inspection,
                     bool had_table);

// {"file":NAME,"error":TEXT} for a file that cannot be read.
void append_json_error(std::string& out, std::string_view name,
                       std::string_view error);

// A JSON string of text: quotes, backslashes and control characters are
// escaped; other bytes are copied as they are.
void append_json_string(std::string& out, std::string_view text);

std::string_view layout_name(Layout layout);

}  // namespace tessarin::inspect
