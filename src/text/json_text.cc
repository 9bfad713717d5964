/*
 * Builds JSON objects in member order and leaves the turning into text to json_line, so put_name
 * and fault_json can store strings that are not valid UTF-8 as they are.
 */
#include "text/json_text.h"

#include "engine/fault_words.h"
#include "text/shown_name.h"

namespace tessarin::text {

namespace {

std::string hex_bytes(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Unsigned, so that the shift gives 0 to 15 for a byte above 0x7f too: 0xe9 gives "e9", where a
  // negative char would index before digits.
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

}  // namespace

void put_name(Json& object, const std::string& key, std::string_view name) {
  object[key] = std::string(name);
  if (!is_utf8(name)) {
    object[key + std::string(kExactBytesSuffix)] = hex_bytes(name);
  }
}

Json fault_json(const engine::Fault& fault) {
  Json object;
  object["record"] = fault.record;
  object["record_offset"] = fault.record_offset;
  object["offset"] = fault.offset;
  object["kind"] = engine::fault_kind_key(fault.kind);
  if (fault.kind == engine::FaultKind::file_ends) {
    object["inside"] = engine::part_key(fault.part);
    object["missing"] = fault.missing;
  } else {
    if (fault.kind != engine::FaultKind::negative_length) {
      object["expected"] = fault.expected;
    }
    object["found"] = fault.found;
  }
  // A subrecord of 0 leaves out both members.
  if (fault.subrecord > 0) {
    object["subrecord"] = fault.subrecord;
    object["subrecord_offset"] = fault.subrecord_offset;
  }
  object["sound_end"] = fault.sound_end;
  object["text"] = engine::fault_detail(fault);
  return object;
}

std::string json_line(const Json& value) {
  // Indent -1 keeps the value on one line; without replace, dump throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each member brings its comma first, so out must already hold one; empty members add nothing.
void append_members(std::string& out, const Json& members) {
  for (const auto& [key, value] : members.items()) {
    out += ',';
    // The key is dumped as a JSON string, which quotes and escapes it.
    out += json_line(Json(key));
    out += ':';
    out += json_line(value);
  }
}

}  // namespace tessarin::text
