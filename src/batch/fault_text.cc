/*
 * Turns a fault found by the engine's walkers into plain text for error messages. fault_line
 * frames the text with the record's place and the end of the sound prefix, and takes the middle
 * from fault_detail, which words it by the fault's kind. The small helpers keep the phrasing alike
 * across kinds. Nothing here keeps state between calls, so the text depends on the fault alone.
 */
#include "batch/fault_text.h"

namespace tessarin::batch {

namespace {

using engine::FaultKind;
using engine::Part;

std::string at(const std::string& what, std::int64_t offset) {
  return what + " at offset " + std::to_string(offset);
}

std::string expected_found(const std::string& expected,
                           const std::string& found) {
  return ": expected " + expected + ", found " + found;
}

const char* part_name(Part part) {
  // No default case, so a compiler that checks enum switches can point out a part added without a
  // name.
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

}  // namespace

std::string hex_byte(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  // Only the low eight bits are shown, always as two digits: 0x0A gives 0x0A, and 0x1FD would give
  // 0xFD. The std::string comes first so that the digits are appended as characters instead of
  // being added to a pointer.
  return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

std::string fault_detail(const engine::Fault& fault) {
  switch (fault.kind) {
    case FaultKind::none:
      return "";
    // The one kind that uses part and missing: data, offset 40 and 3 missing give "file ends
    // inside the data at offset 40: 3 bytes missing".
    case FaultKind::file_ends:
      return at(std::string("file ends inside the ") + part_name(fault.part),
                fault.offset) +
             ": " + std::to_string(fault.missing) +
             (fault.missing == 1 ? " byte" : " bytes") + " missing";
    case FaultKind::lead_byte:
      return at("lead byte", fault.offset) +
             expected_found(hex_byte(static_cast<unsigned>(fault.expected)),
                            hex_byte(static_cast<unsigned>(fault.found)));
    case FaultKind::width_code:
      return at("trailer width code", fault.offset) +
             expected_found(std::to_string(fault.expected),
                            std::to_string(fault.found));
    case FaultKind::trailer_value:
      return at("trailer value", fault.offset) +
             expected_found(std::to_string(fault.expected),
                            std::to_string(fault.found));
    // The bound is fixed text, as no single value is expected; fault.expected is not read.
    case FaultKind::negative_length:
      return at("leading length", fault.offset) +
             expected_found("0 or more", std::to_string(fault.found));
    case FaultKind::trailing_length:
      return at("trailing length", fault.offset) +
             expected_found(std::to_string(fault.expected),
                            std::to_string(fault.found));
  }
  return "";
}

std::string fault_line(const engine::Fault& fault) {
  // A fault of kind none would still give a full line with an empty detail, so callers test the
  // kind first.
  return "record " + std::to_string(fault.record) + " at offset " +
         std::to_string(fault.record_offset) + ": " + fault_detail(fault) +
         "; sound prefix ends at offset " + std::to_string(fault.sound_end);
}

}  // namespace tessarin::batch
