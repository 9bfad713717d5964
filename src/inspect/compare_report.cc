// The texts of compare mode.
#include "codec/record_layout.h"
#include "engine/fault_words.h"
#include "engine/outcome_keys.h"
#include "inspect/report.h"
#include "inspect/text_pieces.h"
#include "text/json_text.h"
#include "text/shown_name.h"

namespace tessarin::inspect {

namespace {

using text::Json;

// The source's number comes first and the output's second: 12 and 8 give "12 in SOURCE, 8 in
// OUTPUT".
std::string in_both(std::int64_t in_source, std::int64_t in_output,
                    const std::string& source, const std::string& output) {
  return number(in_source) + " in " + source + ", " + number(in_output) +
         " in " + output;
}

// A negative byte means the data of the file called name ended at the compared place. Only then is
// missing used, so a call for each file can pass the same count: byte -1 with missing 3 gives
// "NAME ends there, 3 data bytes short".
std::string byte_value(int byte, const std::string& name,
                       std::int64_t missing) {
  if (byte < 0) {
    return name + " ends there, " +
           counted(missing, "data byte", "data bytes") + " short";
  }
  return engine::hex_byte(static_cast<unsigned>(byte)) + " in " + name;
}

}  // namespace

// Appends one line to out: the two names, then wording that depends on the outcome. Each outcome
// reads its own fields of c. A read_error would leave the names with nothing after them, so
// compare_two reports that outcome itself and returns before calling this.
void append_comparison(std::string& out, std::string_view source_name,
                       std::string_view output_name, const Comparison& c) {
  using Outcome = Comparison::Outcome;
  const std::string source = text::shown_name(source_name);
  const std::string output = text::shown_name(output_name);
  out += source + " -> " + output + ": ";
  // Used by record_count, where side is the file that ended, and by fault, where it is the file
  // holding the fault.
  const std::string& side = c.side == Side::source ? source : output;
  // Built ahead of the switch because length and data open with the same words.
  std::string record =
      "differ in record " + number(c.record) + " at offset " +
      in_both(c.source_offset, c.output_offset, source, output);
  switch (c.outcome) {
    case Outcome::match:
      out += "match, " + counted(c.tally.records, "record", "records") + ", " +
             counted(c.tally.data_bytes, "data byte", "data bytes");
      break;
    case Outcome::not_kova:
      out += engine::said_of(source, c.outcome) + ": ";
      out += c.source_first_byte < 0
                 ? std::string("it is empty")
                 : "its first byte is " +
                       engine::hex_byte(
                           static_cast<unsigned>(c.source_first_byte));
      // The hint depends on the output's first byte alone, so it can also follow "it is empty" for
      // the source.
      if (c.output_first_byte == kKovaLeadByte) {
        out += "; " + output +
               " begins with the KOVA lead byte: are the two swapped?";
      }
      break;
    case Outcome::length:
      out += record + ": length " +
             in_both(c.source_length, c.output_length, source, output);
      break;
    case Outcome::data:
      out +=
          record + ": data byte at offset " +
          in_both(c.source_byte_offset, c.output_byte_offset, source, output) +
          ": " + byte_value(c.source_byte, source, c.missing) + ", " +
          byte_value(c.output_byte, output, c.missing);
      break;
    case Outcome::record_count: {
      // The offset at which the shorter file stopped. Zero means it ended before any record, which
      // is worded as empty.
      std::int64_t end =
          c.side == Side::source ? c.source_offset : c.output_offset;
      // The record number is that of the first record only the longer file has, hence the minus
      // one: record 4 reads "differ after record 3". The longer file is the one side does not
      // name, so its name and offset are picked by the opposite choice.
      out +=
          "differ after record " + number(c.record - 1) + ": " + side +
          (end == 0 ? std::string(" is empty")
                    : " ends at offset " + number(end)) +
          ", " + (c.side == Side::source ? output : source) + " has " +
          engine::record_at(c.record, c.side == Side::source ? c.output_offset
                                                             : c.source_offset);
      break;
    }
    case Outcome::fault:
      out += "fault in " + side + ": " + engine::describe_fault(c.fault);
      if (c.side == Side::source) {
        // Salvage advice is given for a faulty source only, and takes the name as the caller gave
        // it, not the shown form.
        out += "; " + salvage_text(source_name, c.fault);
      }
      break;
    case Outcome::read_error:
      break;  // told on standard error
  }
  out += "\n";
}

// Appends the same result as one JSON object on its own line. The match flag and the tally are
// present for every outcome; details go in a nested object whose keys depend on the outcome.
void append_json_comparison(std::string& out, std::string_view source,
                            std::string_view output, const Comparison& c) {
  using Outcome = Comparison::Outcome;
  Json object;
  text::put_name(object, "source", source);
  text::put_name(object, "output", output);
  object["match"] = c.outcome == Outcome::match;
  object["records"] = c.tally.records;
  object["data_bytes"] = c.tally.data_bytes;
  // A negative value, meaning no byte was there, becomes null, so it stays distinct from a real
  // byte of 0.
  auto byte = [](int value) { return value < 0 ? Json(nullptr) : Json(value); };
  std::string_view side = engine::side_key(c.side);
  Json difference;
  // Every difference leads with its kind, the outcome's key.
  if (c.outcome != Outcome::match && c.outcome != Outcome::read_error) {
    // Match and read_error set nothing here or in the switch, so difference stays null for them.
    difference["kind"] = engine::outcome_side_key(c.outcome);
  }
  switch (c.outcome) {
    case Outcome::match:
    case Outcome::read_error:
      break;
    case Outcome::not_kova:
      difference["source_first_byte"] = byte(c.source_first_byte);
      difference["output_first_byte"] = byte(c.output_first_byte);
      break;
    case Outcome::length:
    case Outcome::data:
      difference["record"] = c.record;
      difference["source_offset"] = c.source_offset;
      difference["output_offset"] = c.output_offset;
      difference["source_length"] = c.source_length;
      difference["output_length"] = c.output_length;
      // A length difference has no differing byte to point at, so these keys appear for data
      // alone.
      if (c.outcome == Outcome::data) {
        difference["source_byte_offset"] = c.source_byte_offset;
        difference["output_byte_offset"] = c.output_byte_offset;
        difference["source_byte"] = byte(c.source_byte);
        difference["output_byte"] = byte(c.output_byte);
      }
      break;
    case Outcome::record_count:
      difference["record"] = c.record;
      // Names the file that ran out first; the other one holds the record numbered here.
      difference["ends"] = side;
      difference["source_offset"] = c.source_offset;
      difference["output_offset"] = c.output_offset;
      break;
    case Outcome::fault:
      difference["in"] = side;
      difference["fault"] = text::fault_json(c.fault);
      break;
  }
  // The key is left out, not written as null, when there is no difference to describe.
  if (!difference.is_null()) object["difference"] = difference;
  out += text::json_line(object) + "\n";
}

}  // namespace tessarin::inspect
