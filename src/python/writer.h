// Writing records: the writing side of the Python module. A record's data
// come as pieces of memory (the arrays given); the writer frames them in
// the layout and framing asked for and hands the bytes to a target, a file
// made under its name only once complete, or a Python file object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/record_layout.h"
#include "engine/layout_choice.h"
#include "platform/platform.h"
#include "python/failed.h"

namespace tessarin::python {

// Where a writer's bytes go. write() takes them all or throws.
class Target {
 public:
  virtual ~Target() = default;
  virtual void write(const unsigned char* bytes, std::size_t count) = 0;
  // Whether write() may run without the interpreter lock.
  virtual bool needs_no_lock() const { return false; }
  // The bytes are all written: a file is flushed to storage and given its
  // name; a file object is flushed. Throws when that fails.
  virtual void finish() = 0;
  // Nothing is given a name: a file's temporary is removed. Never throws.
  virtual void discard() {}
};

// A file written under a temporary name in its directory (held by
// descriptor from the start), flushed to storage and then given its name:
// exclusively (an existing file is never replaced) unless overwrite. The
// name is checked at the start too, so that an existing one fails before
// anything is written. Errors are thrown as Failed (write_failed).
std::unique_ptr<Target> file_target(Platform& platform, const std::string& path,
                                    bool overwrite);

// The most a subrecord of a 4-byte framing holds.
inline constexpr std::int64_t kMaxSubrecord = kMaxSubrecordLength;

using engine::Layout;  // a writer's is kova or temi

class RecordWriter {
 public:
  // Throws std::invalid_argument when max_subrecord is out of range.
  RecordWriter(std::unique_ptr<Target> target, Layout layout,
               LengthFraming framing, std::int64_t max_subrecord);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Writes one record of the pieces' bytes back to back. Throws
  // std::length_error, before writing anything, for a record the layout
  // cannot hold, and Failed (or what the target throws) when a write
  // fails, after which every further write fails too.
  void write_record(std::span<const std::span<const unsigned char>> pieces);
  // Writes out what is held and finishes the target; closed afterwards,
  // failed or not. After a failed write, only abandons: a record written
  // in part is never published.
  void close();
  // Closes without finishing: nothing is published.
  void abandon();
  bool closed() const { return closed_; }
  std::int64_t records() const { return records_; }

 private:
  void frame_record(std::span<const std::span<const unsigned char>> pieces);
  void put(const unsigned char* bytes, std::size_t count);
  void put_marker(std::int64_t value);
  // Puts the next count bytes of the pieces, from piece *at, offset
  // *inside in it, on.
  void put_data(std::span<const std::span<const unsigned char>> pieces,
                std::size_t* at, std::size_t* inside, std::int64_t count);
  void flush();

  std::unique_ptr<Target> target_;
  Layout layout_;
  LengthFraming framing_;
  std::int64_t max_subrecord_;
  std::vector<unsigned char> buffer_;
  std::size_t held_ = 0;
  std::int64_t records_ = 0;
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace tessarin::python
