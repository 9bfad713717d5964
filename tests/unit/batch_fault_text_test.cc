// How Tessarin-batch words the faults the engine finds: each kind with
// its record, offsets and the end of the sound prefix.
#include <gtest/gtest.h>

#include <string>

#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
#include "support/harness.h"
#include "text/failure.h"

namespace tessarin::testing {
namespace {

// The fault line of file walked as KOVA (or TEMI), "" when it is sound.
std::string fault_of(const std::string& file, bool kova = true) {
  // Both walkers are built, but only the one kova selects is fed.
  engine::NullSink sink;
  engine::KovaWalker<engine::NullSink> kova_walker(sink);
  engine::FramedWalker<engine::NullSink> temi_walker(sink, kTemiFraming);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  engine::Fault fault;
  if (kova) {
    // The whole file goes in as one piece. Only finish tells the walker that no more bytes follow,
    // so a cut is known as a fault after it, and fault must be read last.
    kova_walker.feed(bytes, file.size());
    kova_walker.finish();
    // A bad lead byte is held apart from the faults of the records, so lead_ok has to be asked
    // first to pick which of the two to tell.
    fault =
        kova_walker.lead_ok() ? kova_walker.fault() : kova_walker.lead_fault();
  } else {
    temi_walker.feed(bytes, file.size());
    temi_walker.finish();
    fault = temi_walker.fault();
  }
  // Sound files give "" so that a test can compare them like any fault line.
  return fault.kind == engine::FaultKind::none ? "" : text::fault_line(fault);
}

TEST(BatchFaultText, TellsEachKovaFaultWithRecordOffsetsAndSoundPrefix) {
  // Record 1 (5 bytes) takes offsets 1-7, record 2 (100 bytes) 8-111.
  std::string sound =
      kova_file({kova_record(pattern(5)), kova_record(pattern(100, 2))});
  // Record 2 has its header at 8-9, its data at 10-109 and its trailer at 110-111. The trailer's
  // value is 102, the header and data together. Byte 110 holds the part of it above the low six
  // bits, so one more there adds 64 and 166 is found.
  std::string wrong_value = sound;
  wrong_value[110] = static_cast<char>(wrong_value[110] + 1);
  std::string wrong_code = sound;
  // Flipping the lowest bit of the last byte turns the width code from 1 to 0.
  wrong_code[111] = static_cast<char>(wrong_code[111] ^ 1);
  // The cuts follow from the same layout: 60 bytes hold 50 of record 2's 100 data bytes, so 50 are
  // missing. A fault in record 2 leaves record 1 sound, hence the prefix ending at 8.
  struct Case {
    const char* name;
    std::string file;
    std::string fault;
  } cases[] = {
      {"empty", "",
       "record 0 at offset 0: file ends inside the lead byte at "
       "offset 0: 1 byte missing; sound prefix ends at offset 0"},
      {"lead byte", "A",
       "record 0 at offset 0: lead byte at offset 0: expected 0xFD, found "
       "0x41; sound prefix ends at offset 0"},
      {"cut in a header", sound.substr(0, 9),
       "record 2 at offset 8: file ends inside the header at offset 9: 1 "
       "byte missing; sound prefix ends at offset 8"},
      {"cut in the data", sound.substr(0, 60),
       "record 2 at offset 8: file ends inside the data at offset 60: 50 "
       "bytes missing; sound prefix ends at offset 8"},
      {"cut in a trailer", sound.substr(0, 111),
       "record 2 at offset 8: file ends inside the trailer at offset 111: 1 "
       "byte missing; sound prefix ends at offset 8"},
      {"trailer value", wrong_value,
       "record 2 at offset 8: trailer value at offset 110: expected 102, "
       "found 166; sound prefix ends at offset 8"},
      {"width code", wrong_code,
       "record 2 at offset 8: trailer width code at offset 111: expected 1, "
       "found 0; sound prefix ends at offset 8"},
  };
  EXPECT_EQ(fault_of(sound), "");
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.file), c.fault) << c.name;
}

TEST(BatchFaultText, TellsEachTemiFault) {
  // A record takes its data and 8 bytes of lengths: record 1 is at 0-12, record 2 at 13-23, with
  // its data at 17-19.
  std::string sound = temi_record(pattern(5)) + temi_record(pattern(3));
  std::string changed = sound;
  // The length is stored low byte first at 9-12, so this byte alone turns 5 into 9.
  changed[9] = 9;  // record 1's trailing length
  // Negative beyond what a subrecord may hold.
  std::string negative = sound + hex("00 00 00 80");
  // The four bytes added at 24 read as -2147483648, with both records before them sound. A cut at
  // 18 keeps one of record 2's three data bytes, so 2 are missing.
  struct Case {
    const char* name;
    std::string file;
    std::string fault;
  } cases[] = {
      {"trailing length", changed,
       "record 1 at offset 0: trailing length at offset 9: expected 5, found "
       "9; sound prefix ends at offset 0"},
      {"negative length", negative,
       "record 3 at offset 24: leading length at offset 24: expected "
       "-2147483639 or more, found -2147483648; sound prefix ends at offset "
       "24"},
      {"cut in a leading length", sound.substr(0, 15),
       "record 2 at offset 13: file ends inside the leading length at offset "
       "15: 2 bytes missing; sound prefix ends at offset 13"},
      {"cut in the data", sound.substr(0, 18),
       "record 2 at offset 13: file ends inside the data at offset 18: 2 "
       "bytes missing; sound prefix ends at offset 13"},
      {"cut in a trailing length", sound.substr(0, 22),
       "record 2 at offset 13: file ends inside the trailing length at "
       "offset 22: 2 bytes missing; sound prefix ends at offset 13"},
  };
  // The undamaged file must pass first, or the faults below could not be put down to the damage.
  EXPECT_EQ(fault_of(sound, false), "");
  for (const Case& c : cases) {
    EXPECT_EQ(fault_of(c.file, false), c.fault) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::testing
