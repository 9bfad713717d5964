/*
 * Turns a Fault into a sentence for people, and its kind and part into fixed keys for JSON. The
 * sentence is built from the outside in: describe_fault puts the record first, fault_detail adds
 * the subrecord if there is one, and part_detail picks the wording by kind. No function keeps
 * state, and a value that matches no case of a switch yields an empty string.
 */
#include "engine/fault_words.h"

#include <cstdint>

namespace tessarin::engine {

namespace {

std::string at(const std::string& what, std::int64_t offset) {
  return what + " at offset " + std::to_string(offset);
}

std::string expected_found(const std::string& expected,
                           const std::string& found) {
  return ": expected " + expected + ", found " + found;
}

}  // namespace

// Uses the low eight bits alone; the masks keep both indexes within 0 to 15, so 0x1FD gives digits
// 15 and 13, "FD".
std::string hex_digits(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[(value >> 4) & 15], digits[value & 15]};
}

std::string hex_byte(unsigned value) { return "0x" + hex_digits(value); }

std::string record_at(std::int64_t record, std::int64_t offset) {
  return "record " + std::to_string(record) + " at offset " +
         std::to_string(offset);
}

std::string part_name(Part part) {
  switch (part) {
    case Part::lead_byte:
      return "lead byte";
    case Part::header:
      return "header";
    case Part::data:
      return "data";
    case Part::trailer:
      return "trailer";
    case Part::leading_length:
      return "leading length";
    case Part::trailing_length:
      return "trailing length";
  }
  return "";
}

std::string fault_detail(const Fault& fault) {
  // A subrecord of 0 means the fault has no part to name. FramedWalker sets the number just for
  // records that come in several parts. Testing the kind as well keeps the text empty when there
  // is no fault.
  if (fault.kind != FaultKind::none && fault.subrecord > 0) {
    return at("subrecord " + std::to_string(fault.subrecord),
              fault.subrecord_offset) +
           ": " + part_detail(fault);
  }
  return part_detail(fault);
}

std::string part_detail(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::none:
      return "";
    case FaultKind::file_ends:
      return at("file ends inside the " + part_name(fault.part), fault.offset) +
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
    // Here expected is the lowest value allowed, hence "or more": FramedWalker sets it to 0, or to
    // minus the largest part length where the framing has subrecords.
    case FaultKind::negative_length:
      return at("leading length", fault.offset) +
             expected_found(std::to_string(fault.expected) + " or more",
                            std::to_string(fault.found));
    // The sign matters: after the first part of a record, a part of 40 data bytes is expected to
    // end in -40.
    case FaultKind::trailing_length:
      return at("trailing length", fault.offset) +
             expected_found(std::to_string(fault.expected),
                            std::to_string(fault.found));
  }
  return "";
}

// With no fault the record and the colon still appear, with nothing after them.
std::string describe_fault(const Fault& fault) {
  return record_at(fault.record, fault.record_offset) + ": " +
         fault_detail(fault);
}

// The views returned here and by fault_kind_key refer to string literals, so they stay valid for
// the whole run.
std::string_view part_key(Part part) {
  switch (part) {
    case Part::lead_byte:
      return "lead_byte";
    case Part::header:
      return "header";
    case Part::data:
      return "data";
    case Part::trailer:
      return "trailer";
    case Part::leading_length:
      return "leading_length";
    case Part::trailing_length:
      return "trailing_length";
  }
  return "";
}

std::string_view fault_kind_key(FaultKind kind) {
  switch (kind) {
    case FaultKind::none:
      return "none";
    case FaultKind::file_ends:
      return "file_ends";
    case FaultKind::lead_byte:
      return "lead_byte";
    case FaultKind::width_code:
      return "trailer_width_code";
    case FaultKind::trailer_value:
      return "trailer_value";
    case FaultKind::negative_length:
      return "negative_length";
    case FaultKind::trailing_length:
      return "trailing_length";
  }
  return "";
}

}  // namespace tessarin::engine
