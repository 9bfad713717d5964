#include "convert/conversion.h"

#include <cstdint>
#include <cstring>

#include "codec/kova_to_temi.h"
#include "codec/record_layout.h"
#include "console/console.h"
#include "convert/get_rl.h"
#include "ending/ending.h"
#include "ending/exit_status.h"
#include "files/byte_file.h"

namespace tessarin {

namespace {

constexpr std::int32_t kChunkSize = 16384;

[[noreturn]] void abort_run(std::string_view message, const FailureSite& site) {
  write_console_line({"Error: ", message}, site);
  exit_run(kExitError);
}

[[noreturn]] void reject_trailer() {
  write_console_line({"Error: cannot confirm trailing record on input file"},
                     sites::kTrailerLine);
  exit_run(kExitError);
}

// Converts in place every record, from the source position on, whose
// source bytes lie in the source block held and within the file and whose
// target record fits in the target block held, and commits both positions
// once. None of those records' reads and writes would touch a file or
// reach the end of the input, so doing them in place has the same outcome
// as doing them one by one, down to the trailer check that follows each
// complete target record: a record that does not verify ends the run with
// that record written whole.
void convert_in_blocks(byte_file& source, byte_file& target) {
  HeldBytes in = held_bytes(source);
  HeldRoom room = held_room(target);
  SpanConversion done = convert_whole_records(in.next, in.end, in.buffer_end,
                                              room.next, room.end);
  commit_held_read(source, static_cast<std::size_t>(done.from - in.next));
  commit_held_write(target, static_cast<std::size_t>(done.to - room.next));
  if (done.trailer_mismatch) reject_trailer();
}

// Writes one of a TEMI record's two lengths, framed by the codec.
void write_temi_length(byte_file& target, std::int32_t length,
                       const FailureSite& site) {
  unsigned char bytes[kTemiLengthBytes];
  encode_temi_length(length, bytes);
  write_bytes(target, sizeof bytes, bytes, site);
}

}  // namespace

void run_conversion(const FileName& input, const FileName& output) {
  byte_file* source = open_existing(kUnitInput, input);
  if (source == nullptr) {
    abort_run("input file does not exist", sites::kAbortInputMissing);
  }
  byte_file* target = create_new(kUnitOutput, output);
  if (target == nullptr) {
    abort_run("output file already exists", sites::kAbortOutputExists);
  }

  unsigned char lead = 0;
  read_bytes(*source, 1, &lead, sites::kLeadByte);
  if (lead != kKovaLeadByte) {
    write_console_line({"Error: '", trimmed_name(name_text(input)),
                        "' is not KOVA sequential-unformatted"},
                       sites::kNotKovaLine);
    exit_run(kExitError);
  }

  // Carries each chunk of record data, then the record's trailer.
  static unsigned char buffer[kChunkSize];
  for (;;) {
    convert_in_blocks(*source, *target);
    RecordHeader header = get_rl(*source);
    if (header.length < 0) finish_run("Conversion complete");
    write_temi_length(*target, header.length, sites::kLeadingLength);
    for (std::int32_t chunk = header.length / kChunkSize; chunk > 0; --chunk) {
      read_bytes(*source, kChunkSize, buffer, sites::kReadChunk);
      write_bytes(*target, kChunkSize, buffer, sites::kWriteChunk);
    }
    std::size_t rest = static_cast<std::size_t>(header.length % kChunkSize);
    read_bytes(*source, rest, buffer, sites::kReadRest);
    write_bytes(*target, rest, buffer, sites::kWriteRest);
    write_temi_length(*target, header.length, sites::kTrailingLength);
    std::int32_t s = header.further + header.length;
    int width = trailer_width(s);
    read_bytes(*source, static_cast<std::size_t>(width), buffer,
               sites::kTrailer);
    if (!check_trailer(buffer, width, s)) reject_trailer();
  }
}

}  // namespace tessarin
