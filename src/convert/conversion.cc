#include "convert/conversion.h"

#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "codec/record_layout.h"
#include "convert/get_rl.h"
#include "files/byte_file.h"
#include "ending/ending.h"
#include "ending/exit_status.h"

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

// Converts the record at the source position in memory when all of its
// source bytes, and the 4 bytes from its trailer on, lie in the source block
// held, and its whole target record fits in the target block held. Then
// none of the record's reads and writes would touch a file or reach the end
// of the input, so doing them in place has the same outcome as doing them
// one by one, down to the trailer check that follows the complete target
// record. Returns false, having done nothing, otherwise.
//
// Records of random widths make branches unpredictable, so the header and
// the trailer are taken with the codec's word-at-a-time forms here.
bool convert_in_blocks(byte_file& source, byte_file& target) {
  const unsigned char* header = peek_block_bytes(source, kMaxHeaderBytes);
  if (header == nullptr) return false;
  KovaFrame frame = kova_frame_word(header);
  std::size_t data = static_cast<std::size_t>(frame.length);
  if (peek_block_bytes(source, frame.trailer_offset() + kMaxTrailerBytes) ==
      nullptr) {
    return false;
  }
  unsigned char* out = claim_block_bytes(target, 2 * kTemiLengthBytes + data);
  if (out == nullptr) return false;
  source.position += static_cast<std::int64_t>(frame.size());
  encode_temi_length(frame.length, out);
  std::memcpy(out + kTemiLengthBytes, header + frame.data_offset(), data);
  encode_temi_length(frame.length, out + kTemiLengthBytes + data);
  if (!check_trailer_word(header + frame.trailer_offset(), frame.trailer_bytes,
                          frame.s())) {
    reject_trailer();
  }
  return true;
}

// Writes a record's leading or trailing length.
void write_length(byte_file& target, std::int32_t length,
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
    if (convert_in_blocks(*source, *target)) continue;
    RecordHeader header = get_rl(*source);
    if (header.length < 0) finish_run("Conversion complete");
    write_length(*target, header.length, sites::kLeadingLength);
    for (std::int32_t chunk = header.length / kChunkSize; chunk > 0; --chunk) {
      read_bytes(*source, kChunkSize, buffer, sites::kReadChunk);
      write_bytes(*target, kChunkSize, buffer, sites::kWriteChunk);
    }
    std::size_t rest = static_cast<std::size_t>(header.length % kChunkSize);
    read_bytes(*source, rest, buffer, sites::kReadRest);
    write_bytes(*target, rest, buffer, sites::kWriteRest);
    write_length(*target, header.length, sites::kTrailingLength);
    std::int32_t s = header.further + header.length;
    int width = trailer_width(s);
    read_bytes(*source, static_cast<std::size_t>(width), buffer,
               sites::kTrailer);
    if (!check_trailer(buffer, width, s)) reject_trailer();
  }
}

}  // namespace tessarin
