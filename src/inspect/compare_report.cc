// The texts of compare mode.
#include "inspect/report.h"
#include "inspect/text_pieces.h"

namespace tessarin::inspect {

namespace {

std::string in_both(std::int64_t in_source, std::int64_t in_output,
                    std::string_view source, std::string_view output) {
  return number(in_source) + " in " + std::string(source) + ", " +
         number(in_output) + " in " + std::string(output);
}

std::string byte_value(int byte, std::string_view name, std::int64_t missing) {
  if (byte < 0) {
    return std::string(name) + " ends there, " +
           counted(missing, "data byte", "data bytes") + " short";
  }
  return "0x" + hex_byte(static_cast<unsigned>(byte)) + " in " +
         std::string(name);
}

}  // namespace

void append_comparison(std::string& out, std::string_view source,
                       std::string_view output, const Comparison& c) {
  using Outcome = Comparison::Outcome;
  out += source;
  out += " -> ";
  out += output;
  out += ": ";
  std::string_view side = c.side == Side::source ? source : output;
  std::string record = "differ in record " + number(c.record) + " at offset " +
                       in_both(c.source_offset, c.output_offset, source, output);
  switch (c.outcome) {
    case Outcome::match:
      out += "match, " + counted(c.tally.records, "record", "records") + ", " +
             counted(c.tally.data_bytes, "data byte", "data bytes");
      break;
    case Outcome::not_kova:
      out += std::string(source) + " is not KOVA: ";
      out += c.source_first_byte < 0
                 ? std::string("it is empty")
                 : "its first byte is 0x" +
                       hex_byte(static_cast<unsigned>(c.source_first_byte));
      if (c.output_first_byte == kKovaLeadByte) {
        out += "; " + std::string(output) +
               " begins with the KOVA lead byte: are the two swapped?";
      }
      break;
    case Outcome::length:
      out += record + ": length " +
             in_both(c.source_length, c.output_length, source, output);
      break;
    case Outcome::data:
      out += record + ": data byte at offset " +
             in_both(c.source_byte_offset, c.output_byte_offset, source,
                     output) +
             ": " + byte_value(c.source_byte, source, c.missing) + ", " +
             byte_value(c.output_byte, output, c.missing);
      break;
    case Outcome::record_count: {
      std::int64_t end =
          c.side == Side::source ? c.source_offset : c.output_offset;
      out += "differ after record " + number(c.record - 1) + ": " +
             std::string(side) +
             (end == 0 ? std::string(" is empty") : " ends at offset " + number(end)) +
             ", " + std::string(c.side == Side::source ? output : source) +
             " has record " + number(c.record) + " at offset " +
             number(c.side == Side::source ? c.output_offset : c.source_offset);
      break;
    }
    case Outcome::fault:
      out += "fault in " + std::string(side) + ": " + fault_text(c.fault);
      if (c.side == Side::source) out += "; " + salvage_text(source, c.fault);
      break;
    case Outcome::read_error:
      break;  // told on standard error
  }
  out += "\n";
}

void append_json_comparison(std::string& out, std::string_view source,
                            std::string_view output, const Comparison& c) {
  using Outcome = Comparison::Outcome;
  out += "{";
  append_json_name(out, "source", source);
  out += ",";
  append_json_name(out, "output", output);
  append_field(out, "match", c.outcome == Outcome::match ? "true" : "false");
  append_field(out, "records", number(c.tally.records));
  append_field(out, "data_bytes", number(c.tally.data_bytes));
  if (c.outcome == Outcome::match) {
    out += "}\n";
    return;
  }
  auto key = [](int byte) { return byte < 0 ? std::string("null") : number(byte); };
  std::string_view side = c.side == Side::source ? "source" : "output";
  out += ",\"difference\":{\"kind\":";
  switch (c.outcome) {
    case Outcome::match:
    case Outcome::read_error:
      break;
    case Outcome::not_kova:
      out += "\"source_not_kova\"";
      append_field(out, "source_first_byte", key(c.source_first_byte));
      append_field(out, "output_first_byte", key(c.output_first_byte));
      break;
    case Outcome::length:
    case Outcome::data:
      out += c.outcome == Outcome::length ? "\"length\"" : "\"data\"";
      append_field(out, "record", number(c.record));
      append_field(out, "source_offset", number(c.source_offset));
      append_field(out, "output_offset", number(c.output_offset));
      append_field(out, "source_length", number(c.source_length));
      append_field(out, "output_length", number(c.output_length));
      if (c.outcome == Outcome::data) {
        append_field(out, "source_byte_offset", number(c.source_byte_offset));
        append_field(out, "output_byte_offset", number(c.output_byte_offset));
        append_field(out, "source_byte", key(c.source_byte));
        append_field(out, "output_byte", key(c.output_byte));
      }
      break;
    case Outcome::record_count:
      out += "\"record_count\"";
      append_field(out, "record", number(c.record));
      out += ",\"ends\":\"" + std::string(side) + "\"";
      append_field(out, "source_offset", number(c.source_offset));
      append_field(out, "output_offset", number(c.output_offset));
      break;
    case Outcome::fault:
      out += "\"fault\",\"in\":\"" + std::string(side) + "\",\"fault\":";
      append_json_fault(out, c.fault);
      break;
  }
  out += "}}\n";
}

}  // namespace tessarin::inspect
