/*
 * Reads one source header a byte at a time, because its first byte tells how many follow.
 */
#include "convert/get_rl.h"

#include "console/console.h"
#include "ending/ending.h"
#include "ending/exit_status.h"
#include "files/byte_file.h"

namespace tessarin {

RecordHeader get_rl(byte_file& source) {
  unsigned char bytes[kMaxHeaderBytes];
  if (std::optional<IoFailure> failure = read_bytes_status(source, 1, bytes)) {
    // An end before a header's first byte is the normal end: run_conversion finishes on the
    // negative length.
    if (failure->kind == FailureKind::past_end) return RecordHeader{};
    std::int32_t status = read_status(*failure);
    write_console_line({"iostat = ", status}, sites::kIostatLine);
    char text[256];
    io_status_text(status, text, sizeof text);
    write_console_line({std::string_view(text, sizeof text)},
                       sites::kStatusTextLine);
    // The conversion stopped short: that is no success.
    exit_run(kExitIoFailure);
  }
  RecordHeader header;
  header.further = further_header_bytes(bytes[0]);
  for (int i = 1; i <= header.further; ++i) {
    // Read without a status, so input that ends inside a header ends the run as a failure.
    read_bytes(source, 1, bytes + i, sites::kHeaderByte);
  }
  header.length = header_length(bytes);
  return header;
}

}  // namespace tessarin
