// Whether an output file is exactly the conversion of a KOVA source into
// records framed by an output framing, TEMI's unless asked otherwise.
// Both are read once, in step, each through one fixed buffer the caller
// owns: record by record, the lengths, then the data, byte for byte, so
// memory does not grow with the files or their records. The verdict is a
// value; its wording is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/record_layout.h"
#include "engine/piece_reader.h"
#include "engine/walk_types.h"
#include "platform/platform.h"

namespace tessarin::engine {

enum class Side { source, output };

struct Comparison {
  enum class Outcome {
    match,         // same records, same lengths, same data
    not_kova,      // the source is not KOVA (first_byte; -1: empty)
    length,        // record differs in length
    data,          // record differs in a data byte, or one file ends
                   //   inside its data where the other holds the byte
    record_count,  // one file ends where the other has a further record
    fault,         // a fault in one file, before any difference
    read_error,    // a read failed
  };
  Outcome outcome = Outcome::match;
  Tally tally;  // the records that match

  // length, data, record_count: the record (for record_count the further
  // one) and where it begins in each file; for record_count, in the file
  // that has no such record (side), where that file ends.
  std::int64_t record = 0;
  std::int64_t source_offset = 0;
  std::int64_t output_offset = 0;
  std::int64_t source_length = 0;
  std::int64_t output_length = 0;
  // data: the first differing data byte's offset in each file and its
  // value; -1 for the file that ends there, with missing the data bytes
  // of the record it lacks.
  std::int64_t source_byte_offset = 0;
  std::int64_t output_byte_offset = 0;
  int source_byte = -1;
  int output_byte = -1;
  std::int64_t missing = 0;

  // fault, read_error, record_count, and data when a file ends inside it:
  // which file.
  Side side = Side::source;
  Fault fault;
  int error = 0;
  std::int64_t read_offset = 0;

  int source_first_byte = -1;  // -1: the source is empty
  int output_first_byte = -1;
};

// An open file to read: its descriptor and how it is read; a stream
// through stream_read when one is given (see PieceReader).
struct CompareInput {
  int fd = -1;
  ReadMode mode = ReadMode::positioned;
  StreamRead* stream_read = nullptr;
};

// The two fixed buffers a comparison reads through, each of size bytes
// (size > 0); one pair per thread.
struct CompareBuffers {
  unsigned char* source = nullptr;
  unsigned char* output = nullptr;
  std::size_t size = 0;
};

// The output is read as records framed by output_framing.
Comparison compare_inputs(Platform& platform, CompareInput source,
                          CompareInput output, CompareBuffers buffers,
                          LengthFraming output_framing = kTemiFraming);

}  // namespace tessarin::engine
