// The JSON both companions write: a name, with its exact bytes beside it
// when it is not UTF-8, and a fault the engine found.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/walk_types.h"

namespace tessarin::text {

using Json = nlohmann::ordered_json;

// "KEY":NAME, and when name is not valid UTF-8 (so that a JSON string
// cannot hold it exactly; its invalid bytes become U+FFFD there) also
// "KEY_hex": its exact bytes as two lower-case hexadecimal digits each.
void put_name(Json& object, const std::string& key, std::string_view name);
inline constexpr std::string_view kExactBytesSuffix = "_hex";

// The fault object:
//   {"record":R,"record_offset":O,"offset":F,"kind":KIND,
//    "inside":PART,"missing":M            (kind "file_ends")
//    or "expected":X,"found":Y            (other kinds; no "expected" for
//                                          "negative_length")
//    ,"subrecord":N,"subrecord_offset":P  (a fault inside a record in
//                                          subrecords: its part)
//    ,"sound_end":S,"text":DETAIL}
// KIND: lead_byte, file_ends, trailer_width_code, trailer_value,
// negative_length, trailing_length; PART: lead_byte, header, data,
// trailer, leading_length, trailing_length; DETAIL as engine::fault_detail.
Json fault_json(const engine::Fault& fault);

// One line of JSON, with no line feed; valid UTF-8 whatever the strings
// held (a byte that is not UTF-8 becomes U+FFFD).
std::string json_line(const Json& value);

// ,"KEY":VALUE for each member of members, in order: members of an object
// written in pieces.
void append_members(std::string& out, const Json& members);

}  // namespace tessarin::text
