// A file in neither layout, in the words the checker describes it with:
// its first bytes, why it is neither KOVA nor TEMI, and the framings that
// fit it with the reader settings that read them.
#pragma once

#include <cstdint>
#include <string>

#include "codec/record_layout.h"
#include "engine/walk_types.h"

namespace tessarin::engine {

// How far a file in neither layout reads in another framing: as KOVA
// records after a first byte that is not the lead byte (marker_bytes 0),
// or as records framed by lengths of marker_bytes bytes.
struct FramingFit {
  int marker_bytes = 0;
  bool big_endian = false;
  std::int64_t records = 0;
  bool sound = false;
};

// What a file in neither layout showed.
struct NeitherFacts {
  unsigned char first_bytes[8] = {};
  int first_count = 0;
  Fault lead_fault;  // why it is not KOVA
  Fault temi_fault;  // why it is not TEMI, framed by temi_framing
  LengthFraming temi_framing = kTemiFraming;
  FramingFit fits[4];  // the framings that fit at least one record
  int fit_count = 0;
};

// "FD 00 01": the first bytes in hexadecimal.
std::string first_bytes_text(const NeitherFacts& facts);

// The text after "neither layout, ": "first bytes ...: not KOVA (...), not
// TEMI (...)" (or "not framed by 8-byte big-endian lengths (...)" for a
// reader that asked for that framing) and "; " and each fit's description.
std::string neither_text(const NeitherFacts& facts);

}  // namespace tessarin::engine
