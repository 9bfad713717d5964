// The one exception the module's reading and writing throw: a failure as
// a value, from where it happens to the binding's edge, where it is worded
// and raised as its Python exception (errors.h: raise_failure). Its kind
// says which: a system error (a read or a write), a fault of the file, a
// file in neither layout, a framing that cannot be told, a reading broken
// off inside a record.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/record_layout.h"
#include "engine/layout_words.h"
#include "engine/readable.h"
#include "engine/walk_types.h"
#include "text/failure.h"

namespace tessarin::python {

struct Failed {
  text::Failure failure;
  // neither_layout: what the file showed.
  engine::NeitherFacts neither;
  // framing_ambiguous: the framings that read the file soundly, over the
  // whole file or only over its first MiB (a stream).
  std::vector<LengthFraming> framings;
  bool whole = true;
};

inline Failed failed_as(text::FailureKind kind, std::string doing, int error,
                        std::int64_t offset) {
  Failed failed;
  failed.failure =
      text::Failure::of(kind, std::move(doing)).with_error(error).at(offset);
  return failed;
}

// A read that failed with the system's error, where it began.
inline Failed read_failed(int error, std::int64_t offset) {
  return failed_as(text::FailureKind::system, "read failed at offset {offset}",
                   error, offset);
}

// A write, or the step of making the file, that failed.
inline Failed write_failed(int error, std::string what) {
  return failed_as(text::FailureKind::system, std::move(what), error, -1);
}

// A fault of the file read, as the engine found it.
inline Failed fault_found(const engine::Fault& fault) {
  Failed failed;
  failed.failure = text::Failure::of_source_fault(fault);
  return failed;
}

// A file in neither layout.
inline Failed in_neither_layout(const engine::NeitherFacts& facts) {
  Failed failed = failed_as(text::FailureKind::neither_layout, "", 0, -1);
  failed.neither = facts;
  return failed;
}

// More than one framing reads the file soundly as far as it was read.
inline Failed framing_ambiguous(std::vector<LengthFraming> framings,
                                bool whole) {
  Failed failed = failed_as(text::FailureKind::framing_ambiguous, "", 0, -1);
  failed.framings = std::move(framings);
  failed.whole = whole;
  return failed;
}

// A file object's readinto() that claimed a count of bytes outside the
// buffer of count it was given (EIO): none of them is taken as records.
inline Failed bad_claim(std::int64_t claimed, std::size_t count) {
  return failed_as(text::FailureKind::bad_claim,
                   "readinto() of the file object claimed " +
                       std::to_string(claimed) + " bytes of a buffer of " +
                       std::to_string(count),
                   EIO, -1);
}

// A read after one that a signal interrupted inside record at offset: that
// record's data were lost with it.
inline Failed reading_interrupted(std::int64_t record, std::int64_t offset) {
  return failed_as(text::FailureKind::interrupted,
                   "the reading was interrupted inside record " +
                       std::to_string(record) +
                       " at offset {offset}, whose data are lost: open the "
                       "file again",
                   EINTR, offset);
}

// A name that leads to what may not be read (engine/readable): a
// directory as the system tells it, anything else but a regular file or
// a FIFO in the checker's words.
inline Failed not_readable(bool directory) {
  if (directory) return failed_as(text::FailureKind::system, "", EISDIR, -1);
  return failed_as(text::FailureKind::not_a_file, engine::kNotReadableText,
                   EINVAL, -1);
}

}  // namespace tessarin::python
