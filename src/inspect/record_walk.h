// Walks over the records of a file as it streams past, in one of the
// framings, and stops at the first fault.
//
// A walker is fed the file's bytes in order, in pieces of any size, and
// keeps only the few bytes of the header or trailer it is collecting: its
// memory does not grow with the file. Record data is skipped by counting.
// KovaWalker decodes with the converter's own layout code; FramedWalker
// reads records framed by a length before and after the data (4-byte
// little-endian lengths are the TEMI layout; the other widths and orders
// only describe files that are in neither layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessarin::inspect {

enum class FaultKind {
  none,
  file_ends,        // the file ends inside a part of a record
  lead_byte,        // the first byte is not the KOVA lead byte
  width_code,       // a KOVA trailer's last byte carries the wrong code
  trailer_value,    // a KOVA trailer holds the wrong value
  negative_length,  // a leading length with its sign bit set
  trailing_length,  // a trailing length that differs from the leading one
};

// The part of a record (or of the file) a walk was inside when the file
// ended.
enum class Part { lead_byte, header, data, trailer, leading_length,
                  trailing_length };

// Offsets count bytes from the start of the file, the first byte being 0.
struct Fault {
  FaultKind kind = FaultKind::none;
  std::int64_t record = 0;         // 1-based; 0 for the lead byte
  std::int64_t record_offset = 0;  // where that record begins
  std::int64_t offset = 0;         // where the fault was found
  std::int64_t expected = 0;
  std::int64_t found = 0;
  Part part = Part::data;    // file_ends: the part the file ends inside
  std::int64_t missing = 0;  // file_ends: the bytes of that part missing
};

// The sound records walked so far.
struct Tally {
  std::int64_t records = 0;
  std::int64_t data_bytes = 0;
  std::int64_t shortest = 0;  // meaningful once records > 0
  std::int64_t longest = 0;
  void add(std::int64_t length);
};

// One sound record. A framed record's header and trailer are its two
// lengths.
struct RecordRow {
  std::int64_t number = 0;
  std::int64_t offset = 0;
  int header_bytes = 0;
  std::int64_t length = 0;
  int trailer_bytes = 0;
};

using RowSink = std::function<void(const RecordRow&)>;

class Walker {
 public:
  virtual ~Walker() = default;
  // Takes the next count bytes of the file. Once a fault is found the walk
  // has stopped and takes nothing more.
  virtual void feed(const unsigned char* bytes, std::size_t count) = 0;
  // The file ends after the bytes fed so far.
  virtual void finish() = 0;

  bool stopped() const { return fault_.kind != FaultKind::none; }
  const Fault& fault() const { return fault_; }
  const Tally& tally() const { return tally_; }
  // Called with each record once it has proved sound, when set.
  RowSink rows;

 protected:
  void stop(FaultKind kind, std::int64_t offset);
  void end_inside(Part part, std::int64_t missing);
  void sound_record(int header_bytes, std::int64_t length, int trailer_bytes);

  Fault fault_;
  Tally tally_;
  std::int64_t offset_ = 0;         // file offset of the next byte fed
  std::int64_t record_offset_ = 0;  // where the current record begins
};

// The KOVA layout. A first byte other than the lead byte is noted, and the
// walk goes on over the bytes after it as if it were the lead byte, so that
// what follows can still be described; the walk counts as faulty then.
class KovaWalker final : public Walker {
 public:
  void feed(const unsigned char* bytes, std::size_t count) override;
  void finish() override;
  // False once a first byte other than the lead byte has been fed.
  bool lead_ok() const { return lead_ok_; }
  // The first byte was the lead byte and the walk found no fault.
  bool sound() const { return lead_ok_ && !stopped(); }
  // The lead byte's fault, when lead_ok() is false.
  const Fault& lead_fault() const { return lead_fault_; }

 private:
  enum class Phase { lead, header_first, header_rest, data, trailer };
  std::size_t take_whole_records(const unsigned char* bytes, std::size_t count);
  void start_data();
  void check_record();

  Phase phase_ = Phase::lead;
  bool lead_ok_ = true;
  Fault lead_fault_;
  unsigned char header_[4] = {};
  int header_have_ = 0;
  std::int32_t further_ = 0;
  std::int32_t length_ = 0;
  std::int64_t data_left_ = 0;
  unsigned char trailer_[4] = {};
  int trailer_have_ = 0;
  int trailer_width_ = 0;
};

// Records framed by a signed length of marker_bytes (4 or 8) bytes before
// and after the data, in little- or big-endian order.
class FramedWalker final : public Walker {
 public:
  FramedWalker(int marker_bytes, bool big_endian);
  void feed(const unsigned char* bytes, std::size_t count) override;
  void finish() override;
  bool sound() const { return !stopped(); }
  int marker_bytes() const { return marker_bytes_; }
  bool big_endian() const { return big_endian_; }

 private:
  std::size_t take_whole_records(const unsigned char* bytes, std::size_t count);
  // The length held in marker_.
  std::int64_t marker_value() const;

  int marker_bytes_;
  bool big_endian_;
  bool in_data_ = false;
  bool trailing_ = false;  // collecting the trailing length
  unsigned char marker_[8] = {};
  int marker_have_ = 0;
  std::int64_t length_ = 0;
  std::int64_t data_left_ = 0;
};

}  // namespace tessarin::inspect
