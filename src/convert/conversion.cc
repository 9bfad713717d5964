#include "convert/conversion.h"

#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "codec/record_layout.h"
#include "convert/get_rl.h"
#include "files/byte_file.h"
#include "codec/little_endian.h"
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
// the trailer are taken as whole 4-byte words here, with the same results
// as header_length and check_trailer (about an eighth faster on records of
// 0 to 64 bytes). A record that fits in one block has s + 1 below 2^14, so
// the expected trailer word cannot overflow.
bool convert_in_blocks(byte_file& source, byte_file& target) {
  const unsigned char* header = peek_block_bytes(source, kMaxHeaderBytes);
  if (header == nullptr) return false;
  std::uint32_t word = decode_le32(header);
  int further = further_header_bytes(header[0]);
  // The 1 + further header bytes, without the bytes after them.
  std::uint32_t value = word & (0xFFFFFFFFu >> (24 - 8 * further));
  std::int32_t length = static_cast<std::int32_t>(value >> 2);
  std::int32_t s = further + length;
  int width = trailer_width(s);
  std::size_t data = static_cast<std::size_t>(length);
  std::size_t before_trailer = 1 + static_cast<std::size_t>(further) + data;
  if (peek_block_bytes(source, before_trailer + 4) == nullptr) return false;
  unsigned char* out =
      claim_block_bytes(target, 2 * kTargetFramingBytes + data);
  if (out == nullptr) return false;
  source.position += static_cast<std::int64_t>(before_trailer) + width;
  const unsigned char* bytes = header + 1 + further;
  encode_le32(static_cast<std::uint32_t>(length), out);
  std::memcpy(out + kTargetFramingBytes, bytes, data);
  encode_le32(static_cast<std::uint32_t>(length),
              out + kTargetFramingBytes + data);
  // The trailer's w bytes in file order, most significant first, are the
  // value s + 1 shifted left by 2 with the width code w - 1 below it.
  const unsigned char* trailer = bytes + data;
  std::uint32_t found =
      (std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 |
       std::uint32_t{trailer[2]} << 8 | std::uint32_t{trailer[3]}) >>
      (32 - 8 * width);
  std::uint32_t expected = (static_cast<std::uint32_t>(s) + 1) << 2 |
                           static_cast<std::uint32_t>(width - 1);
  if (found != expected) reject_trailer();
  return true;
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
    write_console_line({"Error: '", trimmed_name(input),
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
    write_int32(*target, header.length, sites::kLeadingLength);
    for (std::int32_t chunk = header.length / kChunkSize; chunk > 0; --chunk) {
      read_bytes(*source, kChunkSize, buffer, sites::kReadChunk);
      write_bytes(*target, kChunkSize, buffer, sites::kWriteChunk);
    }
    std::size_t rest = static_cast<std::size_t>(header.length % kChunkSize);
    read_bytes(*source, rest, buffer, sites::kReadRest);
    write_bytes(*target, rest, buffer, sites::kWriteRest);
    write_int32(*target, header.length, sites::kTrailingLength);
    std::int32_t s = header.further + header.length;
    int width = trailer_width(s);
    read_bytes(*source, static_cast<std::size_t>(width), buffer,
               sites::kTrailer);
    if (!check_trailer(buffer, width, s)) reject_trailer();
  }
}

}  // namespace tessarin
