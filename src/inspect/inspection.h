// Inspecting one file: reading it once from start to end through a fixed
// buffer, walking it in every framing at the same time, and deciding which
// layout it is in.
//
// The layout: a file whose first byte is the KOVA lead byte is KOVA, unless
// it reads further as TEMI (sound as TEMI but not as KOVA, or more sound
// records as TEMI before its first fault). Any other file is TEMI when it
// reads as TEMI to its end or at least its first record is sound as TEMI;
// an empty file is TEMI with no records. Everything else is in neither
// layout, and is then described by its first bytes and the framings that
// fit it.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/record_walk.h"
#include "platform/platform.h"

namespace tessarin::inspect {

using engine::Fault;
using engine::FaultKind;
using engine::Part;
using engine::Tally;
// One sound record, as a row of the record table.
using RecordRow = engine::RecordInfo;
using RowSink = std::function<void(const RecordRow&)>;

enum class Layout { kova, temi, neither };

// How far a file in neither layout reads in another framing: as KOVA
// records after a first byte that is not the lead byte (marker_bytes 0),
// or as records framed by lengths of marker_bytes bytes.
struct FramingFit {
  int marker_bytes = 0;
  bool big_endian = false;
  std::int64_t records = 0;
  bool sound = false;
};

struct Inspection {
  // 0, or the error number that stopped the reading; read_offset is where
  // the failed read began, or -1 when the file could not be opened.
  int error = 0;
  std::int64_t read_offset = -1;

  Layout layout = Layout::neither;
  Tally tally;  // the sound records in that layout
  Fault fault;  // its first fault; kind none when the file is sound

  // For a file in neither layout.
  unsigned char first_bytes[8] = {};
  int first_count = 0;
  Fault lead_fault;         // why it is not KOVA
  Fault temi_fault;         // why it is not TEMI
  FramingFit fits[4];       // the framings that fit at least one record
  int fit_count = 0;

  bool sound() const {
    return error == 0 && layout != Layout::neither &&
           fault.kind == FaultKind::none;
  }
};

// The bytes read by one platform call.
inline constexpr std::size_t kReadSize = 65536;

// Reads the file at path through platform and decides its layout.
Inspection inspect_file(Platform& platform, const char* path);

// Reads the file at path again as layout (KOVA or TEMI) only, handing each
// sound record to rows.
Inspection walk_file(Platform& platform, const char* path, Layout layout,
                     const RowSink& rows);

}  // namespace tessarin::inspect
