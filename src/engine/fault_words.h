// A fault the engine found, in the words both companions report it with,
// and the small pieces of those words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/walk_types.h"

namespace tessarin::engine {

// "lead byte", "header", "data", "trailer", "leading length",
// "trailing length".
std::string part_name(Part part);

// What the fault is, as it follows "record R at offset O: ":
// "trailer value at offset F: expected X, found Y",
// "file ends inside the data at offset F: M bytes missing", ...; inside a
// record in subrecords, led by "subrecord S at offset P: ". Empty for no
// fault.
std::string fault_detail(const Fault& fault);
// fault_detail without the subrecord.
std::string part_detail(const Fault& fault);

// "record R at offset O: " and fault_detail: a fault as the checker
// reports it.
std::string describe_fault(const Fault& fault);

// The keys of the checker's JSON: "file_ends", "lead_byte",
// "trailer_width_code", "trailer_value", "negative_length",
// "trailing_length" ("none" for no fault); and "lead_byte", "header",
// "data", "trailer", "leading_length", "trailing_length".
std::string_view fault_kind_key(FaultKind kind);
std::string_view part_key(Part part);

// "record R at offset O".
std::string record_at(std::int64_t record, std::int64_t offset);

// 0xFD -> "FD", and -> "0xFD".
std::string hex_digits(unsigned value);
std::string hex_byte(unsigned value);

}  // namespace tessarin::engine
