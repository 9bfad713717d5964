// The inspector's report texts: the summary line of a file, the lines of
// its record table, and the same as one JSON object per file. Every text
// is appended to out; lines end with a line feed. Names in text lines are
// shown as text::shown_name shows them; JSON names as text::put_name
// writes them.
//
// Summary line, for an empty file "NAME: empty: no records"; for a file in
// a layout:
//   NAME: LAYOUT, N records, B data bytes[, lengths MIN to MAX], ok
//   NAME: LAYOUT, N records, B data bytes[, lengths MIN to MAX],
//         fault in record R at offset O: WHAT at offset F: DETAIL
// (one line; the lengths part is left out when N is 0; N counts the sound
// records before the fault; a KOVA fault ends with the sound prefix and the
// command that cuts it off). For a file in neither layout:
//   NAME: neither layout, first bytes XX XX ...: not KOVA (...),
//         not TEMI (...)[; the framings that fit]
// Table lines: "NAME: record R at offset O: header H, length L, trailer T"
// for KOVA, "NAME: record R at offset O: length L" for TEMI.
#pragma once

#include <string>
#include <string_view>

#include "engine/compare.h"
#include "inspect/inspection.h"

namespace tessarin::inspect {

using engine::Comparison;
using engine::Side;

void append_summary(std::string& out, std::string_view name,
                    const Inspection& inspection);
void append_row(std::string& out, std::string_view name, Layout layout,
                const RecordRow& row);
// "NAME: expected KOVA, found TEMI" (or "neither layout", "an empty file"),
// for a file not in the layout expected.
void append_expect_line(std::string& out, std::string_view name,
                        Layout expected, const Inspection& inspection);
// "sound prefix N bytes: head -c N NAME > prefix.kova converts cleanly";
// for standard input ("-"), which cannot be read again, "sound prefix N
// bytes: the first N bytes of standard input convert cleanly".
std::string salvage_text(std::string_view name, const Fault& fault);

// The JSON object of a file is written in three steps, so that a record
// table can stream between them:
//   append_json_start     {"file":NAME,"layout":LAYOUT
//   append_json_row       ,"table":[ROW  or  ,ROW   (first says which)
//   append_json_end       ] when rows were written, "expected" when a
//                         layout is expected, then the summary fields and }
void append_json_start(std::string& out, std::string_view name, Layout layout);
void append_json_row(std::string& out, Layout layout, const RecordRow& row,
                     bool first);
void append_json_end(std::string& out, const Inspection& inspection,
                     bool had_table, Layout expected);
// {"file":NAME,"error":TEXT} for a file that cannot be read.
void append_json_error(std::string& out, std::string_view name,
                       std::string_view error);
// Ends an object begun by append_json_start with ,"error":TEXT}: a read
// that failed after a table had begun.
void append_json_error_end(std::string& out, bool had_table,
                           std::string_view error);

std::string_view layout_name(Layout layout);

// Compare mode, one line (or one JSON object) per comparison:
//   SOURCE -> OUTPUT: match, N records, B data bytes
//   SOURCE -> OUTPUT: differ in record R at offset X in SOURCE, Y in OUTPUT:
//     length L in SOURCE, M in OUTPUT
//     (or: data byte at offset P in SOURCE, Q in OUTPUT: 0xAA in SOURCE,
//      0xBB in OUTPUT; "NAME ends there, M data bytes short" for a file
//      that ends inside the data)
//   SOURCE -> OUTPUT: differ after record N: NAME ends at offset P (or
//     "NAME is empty"), OTHER has record N+1 at offset Q
//   SOURCE -> OUTPUT: fault in NAME: record R at offset O: ...
//   SOURCE -> OUTPUT: SOURCE is not KOVA: ...
void append_comparison(std::string& out, std::string_view source,
                       std::string_view output, const Comparison& comparison);
void append_json_comparison(std::string& out, std::string_view source,
                            std::string_view output,
                            const Comparison& comparison);

}  // namespace tessarin::inspect
