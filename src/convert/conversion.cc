#include "convert/conversion.h"

#include <cstdint>

#include "console/console.h"
#include "convert/record_layout.h"
#include "files/byte_file.h"
#include "main/ending.h"
#include "main/exit_status.h"

namespace tessarin {

namespace {

constexpr std::int32_t kChunkSize = 16384;

[[noreturn]] void abort_run(std::string_view message, const FailureSite& site) {
  write_console_line({"Error: ", message}, site);
  exit_run(kExitError);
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
    if (!check_trailer(buffer, width, s)) {
      write_console_line(
          {"Error: cannot confirm trailing record on input file"},
          sites::kTrailerLine);
      exit_run(kExitError);
    }
  }
}

}  // namespace tessarin
