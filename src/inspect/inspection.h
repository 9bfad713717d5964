// Inspecting one file: reading it once from start to end through a fixed
// buffer, walking it in every framing at the same time, and deciding which
// layout it is in.
//
// The layout: a file whose first byte is the KOVA lead byte is KOVA, unless
// it reads further as TEMI (sound as TEMI but not as KOVA, or more sound
// records as TEMI before its first fault), in every mode. Any other file is
// TEMI when it reads as TEMI to its end or at least its first record is sound
// as TEMI. A file of no bytes is empty. Everything else is in neither layout,
// and is then described by its first bytes and the framings that fit it.
#pragma once

#include <cstdint>
#include <functional>

#include "codec/record_layout.h"
#include "engine/layout_choice.h"
#include "engine/layout_words.h"
#include "engine/walk_types.h"
#include "inspect/input.h"
#include "platform/platform.h"
#include "text/failure.h"

namespace tessarin::inspect {

using engine::Fault;
using engine::FaultKind;
using engine::Part;
using engine::Tally;
// One sound record, as a row of the record table.
using RecordRow = engine::RecordInfo;
using engine::Layout;  // undecided is never an inspection's

// Takes one row of a file in layout; false stops the reading (the report
// cannot be written).
using RowSink = std::function<bool(Layout, const RecordRow&)>;

struct Inspection {
  // The read that stopped the reading, where it began; kind none when
  // the file was read as far as need be.
  text::Failure failure;
  // The row sink stopped the reading; nothing about the file is known.
  bool halted = false;
  // A stream whose layout stayed undecided for more than kHeldRows rows:
  // they could not all be held, and a stream cannot be read again, so its
  // record table is left out (the rest of the inspection is whole).
  bool table_left_out = false;

  Layout layout = Layout::neither;
  Tally tally;  // the sound records in that layout
  Fault fault;  // its first fault; kind none when the file is sound

  // The first bytes of any file; the rest for a file in neither layout.
  engine::NeitherFacts neither;

  // Sound in its layout; an empty file counts as sound here (it is a TEMI
  // file of no records), and the caller decides whether empty will do.
  bool sound() const {
    return !failure.failed() && !halted && layout != Layout::neither &&
           fault.kind == FaultKind::none;
  }
};

// The bytes read by one platform call.
inline constexpr std::size_t kReadSize = 65536;

// The most rows held, of both layouts together, while a file's layout is
// not yet decided (a file that begins with the lead byte and reads as
// both for a while).
inline constexpr std::size_t kHeldRows = 1 << 18;

// Reads input from its first byte and decides its layout. prefer (KOVA or
// TEMI; neither for none) is the layout the caller expects: a file that
// begins with the lead byte is then taken as KOVA when KOVA is expected,
// and as TEMI when TEMI is expected unless it is sound KOVA.
//
// With rows set, the sound records of the layout decided go to rows in
// the same single reading: as they are read once the layout is certain,
// and those read before then as soon as it is (the layout and fault are
// the same with rows as without). Rows returning false stops the reading.
// Past kHeldRows undecided rows, a regular file is read a second time for
// its rows; a stream's table is left out.
//
// The TEMI layout is read in output_framing (TEMI's own unless asked
// otherwise); the other framings the codec knows only describe a file in
// neither layout.
Inspection inspect_input(Platform& platform, const Input& input, Layout prefer,
                         const RowSink* rows,
                         LengthFraming output_framing = kTemiFraming);

}  // namespace tessarin::inspect
