// Reading a file's records one at a time, or all at once, through the
// engine's walkers and one fixed buffer: the reading side of the Python
// module, with no Python types in its interface but the source.
//
// Memory: the buffer (kBufferBytes) and what the caller asks the records
// to be put in. A record's data that lie in the buffer are copied once into
// place; the long data after them are read straight into place, or passed
// over without being read when the source is positioned and the record is
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/record_layout.h"
#include "engine/framed_walker.h"
#include "engine/kova_walker.h"
#include "engine/layout_choice.h"
#include "engine/layout_words.h"
#include "python/failed.h"
#include "python/source.h"

namespace tessarin::python {

using engine::Layout;  // a reader's is kova or temi

// Where a record's data go, once its length is known: a place for all of
// them, or nullptr to pass them over.
class Placement {
 public:
  virtual unsigned char* place(const engine::RecordInfo& info) = 0;
  // For a record of a stream longer than kBufferBytes, whose length is not
  // taken on trust: accepts() says whether the data are wanted (false:
  // passed over), and adopt() then takes them, read as they came, as a
  // block from malloc that it frees.
  virtual bool accepts(const engine::RecordInfo& info) = 0;
  virtual void adopt(const engine::RecordInfo& info, unsigned char* data) = 0;

 protected:
  ~Placement() = default;
};

// Every record's data back to back, and where each ends: what read_all
// gives. The data are held in one block that grows by doubling (and is
// handed over without a copy: release()).
struct Collected {
  unsigned char* data = nullptr;  // from malloc; the taker frees it
  std::size_t size = 0;
  std::size_t capacity = 0;
  // When set, a large block is asked to be backed by huge pages, as
  // NumPy asks for its own arrays: filling it then takes fewer faults.
  Platform* platform = nullptr;
  std::vector<std::int64_t> ends;  // the data's size after each record
  ~Collected();
  void reset();                              // frees the block: empty again
  unsigned char* reserve(std::size_t more);  // room for more bytes at size
};

struct IndexRow {
  std::int64_t offset;
  std::int64_t length;
};

class RecordReader {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  // Reads source in layout, framed by framing for TEMI. Without a layout,
  // decides it as the checker does, from the first byte on, reading as
  // little as settles it: on a positioned source each walk passes over
  // long data and stops once the other layout can no longer win; a stream
  // is decided within its first kBufferBytes (which the reading then takes
  // from memory), and where they do not settle it, by its first byte.
  // Without a framing, the four framings are walked alike until only one
  // still reads the file (the others have met a fault), never chosen on a
  // guess. An empty file is read as TEMI with no records (empty() true).
  // Throws Failed: neither layout, framing ambiguous, a read failed.
  RecordReader(std::unique_ptr<Source> source, std::optional<Layout> layout,
               std::optional<LengthFraming> framing);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next record: asks placement where its data go, puts them there
  // and gives back its framing. False at the clean end of the records.
  // Throws Failed for a fault or a failed read; a fault stays: every
  // later call throws it again.
  bool next(Placement& placement, engine::RecordInfo* info);
  // Every further record into out.
  void read_all(Collected& out);
  // The offset and length of every further record, their data passed
  // over.
  std::vector<IndexRow> index();
  // Goes back to the first record and passes over count records (their
  // framing checked, their data not read); false when the records end
  // first, the reader then standing at their end. Positioned sources only.
  bool seek_record(std::int64_t count);
  // The number of records from the first, walking only their framing, the
  // reader left where it stands. Positioned sources only. Throws
  // Failed for a fault on the way.
  std::int64_t count();

  // The number and offset of the next record.
  std::int64_t next_number() const;
  std::int64_t next_offset() const;
  Layout layout() const { return layout_; }
  bool empty() const { return empty_; }
  LengthFraming framing() const { return framing_; }
  Source& source() { return *source_; }
  void close();
  bool closed() const { return closed_; }

 private:
  struct Sink;
  struct LayoutProbe;
  // Decides the layout and the framing from the first records, unless the
  // file is empty.
  void decide_layout(bool layout_known, bool framing_known);
  // Starts the reading again at the first byte (positioned sources).
  void rewind();
  // Makes the walker of the layout and framing decided, at offset 0.
  void start_walker();
  // Throws Failed when a read was interrupted inside a record.
  void check_unbroken() const;
  // Copies the file's first bytes, for a file in neither layout.
  void note_first_bytes(engine::NeitherFacts& facts) const;
  // Walks a positioned source until the probe decides, then starts the
  // reading again at the first byte.
  void probe_positioned(LayoutProbe& probe);
  // Walks a stream through the buffer until the probe decides or the
  // buffer is full; what it read stays for the reading.
  void probe_stream(LayoutProbe& probe);
  // Fills in how a file in neither layout reads in the other framings.
  void survey(engine::NeitherFacts& facts);
  // The record begun in the sink, whose data reach beyond what the file
  // holds: passed over to the fault at the file's end.
  bool beyond_the_file(const engine::RecordInfo& info);
  // Walks a walker of its own one piece on, at its own offset in a
  // positioned source, passing over long data; finished at the end.
  template <class Walker>
  void step_alone(Walker& walker, bool& finished);
  // next() from the first event on.
  bool next_event(Placement& placement, engine::RecordInfo* info);
  // Walks on until the sink notes an event (true) or the records end.
  bool walk();
  // The reader's own read-and-feed loop over its source, in place of the
  // engine's (PieceFeed reads a descriptor through the platform into its
  // own buffer only): it leaves at each event for its caller, and once the
  // buffer is used up inside long data it reads them straight into the
  // caller's place, or passes over them by position, and tells the walker
  // (skip_data). A sink's Flow::skip cannot ask for that: a sink does not
  // know when the bytes in hand are used up.
  template <class Walker>
  bool pump(Walker& walker);
  // Passes over the rest of a record whose placement failed.
  void pass_over_begun();
  // Asks placement where the record just begun goes: a record in
  // subrecords by its whole length, found from its parts' lengths on a
  // positioned source, or, from a stream, once it has ended.
  void place_begun(Placement& placement);
  // The data of the record in subrecords at offset at, from its lengths
  // alone; nullopt when they do not add up to a sound record.
  std::optional<std::int64_t> chain_length(std::int64_t at);
  // Reads the length at offset at into marker; false past the end.
  bool read_marker(std::int64_t at, unsigned char* marker);
  template <class Walker>
  void check(const Walker& walker) const;
  bool refill();
  // Reads count bytes straight to dest; fewer only at the end of the file.
  std::int64_t read_straight(unsigned char* dest, std::int64_t count);

  std::unique_ptr<Source> source_;
  Layout layout_ = Layout::temi;
  bool empty_ = false;
  bool passing_over_ = false;
  // Set while a record longer than the file is passed over to its fault.
  bool oversized_ = false;
  // Set when a read failed inside a record whose data had a place: the
  // place is gone with the call, and the reading cannot go on.
  std::optional<Failed> broken_;
  // A record of a stream collected as its bytes come; for the placement
  // that accepted it.
  Collected growing_;
  LengthFraming framing_ = kTemiFraming;
  std::unique_ptr<unsigned char[]> buffer_;
  // buffer_[pos_, end_) holds the bytes read and not yet fed; they end at
  // offset read_at_ of the file.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::int64_t read_at_ = 0;
  bool at_end_ = false;
  bool closed_ = false;
  std::unique_ptr<Sink> sink_;
  Collected gathered_;  // a record in subrecords from a stream
  std::unique_ptr<engine::KovaWalker<Sink>> kova_;
  std::unique_ptr<engine::FramedWalker<Sink>> framed_;
};

}  // namespace tessarin::python
