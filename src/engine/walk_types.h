// The words of the streaming record engine: what a walk finds (faults, the
// tally, each record as a sink sees it), the sink concepts and what every
// walker shares. The walkers are kova_walker.h and framed_walker.h: they walk
// the records of a file, in the KOVA layout or framed by lengths (TEMI and
// its relatives), as the file's bytes stream past, and hand each record to
// a sink.
//
// Feeding. A walker is fed the file's bytes in order, in pieces of any size
// (one byte, a block, a whole mapped file), by feed(), and told by finish()
// that the file ends. Between calls it keeps only the few bytes of a header,
// trailer or length it is collecting, so its memory does not grow with the
// file or the record. It does no I/O: piece_reader.h reads a descriptor
// through the platform into it.
//
// The sink. A sink decides what becomes of each record's data: it may copy
// it (a converter), hash it (a verifier), compare it, or ignore it (a
// checker). It is a template parameter, so its calls are direct and can be
// inlined. The walker calls, for each record, either
//   record(info, data)   once, when the whole record (framing and data)
//                        lies in one piece and has proved sound; data
//                        points at its info.length bytes inside the piece;
//                        only for sinks that define it; or
//   begin(info)          once its length is known (header or leading
//                        length read), then
//   data(bytes, count)   for each piece of its data (count > 0; none for
//                        a record of length 0), then
//   end(info)            once it has proved sound (trailer or trailing
//                        length checked).
// A framed record may come in subrecords (codec/record_layout.h): then
// begin() comes at its first part, with info.length that part's data and
// info.continued set, data() for each part's data in turn, and end() once
// the last part has proved sound, with info.length the whole record's data
// and info.subrecords its parts. A sink that defines
//   part(info)           is called as each further part's leading length
//                        is read, with info.length the data up to the end
//                        of that part and info.subrecord_offset where it
//                        begins (a reader that places the data, a compare
//                        that tells where each byte lies);
// it may answer as from begin().
// A sink that defines record() may also take runs of sound whole records,
// with no call per record that could pause or stop, in a loop that keeps
// the positions and the tally in registers: a converter whose output
// buffer has room for them, a compare matching them against the other
// file's records in memory. It defines
//   run_begin()              a Run, the sink's own small value that the
//                            walker carries through the run (where the
//                            next record goes, what it is matched with);
//   run_take(run, data, n)   one sound whole record of n data bytes: true
//                            when taken, false to end the run before it
//                            (then it goes by record(), as does a record
//                            the run cannot decode a word at a time);
//   run_end(run)             once after a run of at least one record.
// A fault may come after begin() or any data(): then end() is never called
// for that record, and nothing is called after it. A sink that defines
// record() sees every sound record exactly once, by record() or by
// begin()/end(); without record() every record goes by begin/data/end.
// A record in subrecords never goes by record() or in a run. The info
// given to begin() and to end() is the same but for a record in
// subrecords, whose length and parts grow as its parts are read.
//
// Flow. Every sink call returns a Flow. go: walk on. pause: feed() returns
// right after this call, giving back the bytes taken up to and including
// the event (the caller feeds the rest again later, so two files can be
// walked in step). stop: the walk halts at once and takes nothing more;
// halted() is true then, and it is no fault of the file. skip(n), from
// begin() or data(): the walk passes over the next n data bytes without
// handing them to the sink (a converter that had the system copy them, a
// reader that reads them itself) and feed() returns as for a pause, with
// skipped() true: the caller goes on feeding from offset().
//
// Faults. The walk stops at the first fault of the file and gives it as a
// value (Fault): which record, where it begins, where the fault was found,
// what was expected and found, or, when the file ends inside a record, the
// part it ends in and the bytes missing; and sound_end, the length of the
// sound prefix (the bytes before the faulty record).
//
// Offsets count bytes from the start of the walk, the first byte fed being
// 0 (the start of the file, for a file read from its start).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace tessarin::engine {

enum class FaultKind {
  none,
  file_ends,        // the file ends inside a part of a record
  lead_byte,        // the first byte is not the KOVA lead byte
  width_code,       // a KOVA trailer's last byte carries the wrong code
  trailer_value,    // a KOVA trailer holds the wrong value
  negative_length,  // a leading length more negative than a part may be
                    //   (any negative one with 8-byte lengths)
  trailing_length,  // a trailing length that differs from the leading one
};

// The part of a record (or of the file) a walk was inside when the file
// ended.
enum class Part {
  lead_byte,
  header,
  data,
  trailer,
  leading_length,
  trailing_length
};

struct Fault {
  FaultKind kind = FaultKind::none;
  std::int64_t record = 0;         // 1-based; 0 for the lead byte
  std::int64_t record_offset = 0;  // where that record begins
  std::int64_t offset = 0;         // where the fault was found
  std::int64_t expected = 0;       // width_code, trailer_value,
  std::int64_t found = 0;          //   trailing_length, negative_length
                                   //   (the least length allowed); found
                                   //   also for lead_byte
  Part part = Part::data;          // file_ends: the part the file ends inside
  std::int64_t missing = 0;        // file_ends: the bytes of that part missing
  // A fault inside a record in subrecords: the part it lies in (1-based)
  // and where that part begins; 0 and 0 for a record in one part.
  std::int64_t subrecord = 0;
  std::int64_t subrecord_offset = 0;
  // The bytes [0, sound_end) hold the lead byte (KOVA) and every sound
  // record before the fault: cut there, the file is sound.
  std::int64_t sound_end = 0;
};

// The sound records walked so far.
struct Tally {
  std::int64_t records = 0;
  std::int64_t data_bytes = 0;
  std::int64_t shortest = 0;  // meaningful once records > 0
  std::int64_t longest = 0;
  void add(std::int64_t length) {
    if (records == 0 || length < shortest) shortest = length;
    if (records == 0 || length > longest) longest = length;
    ++records;
    data_bytes += length;
  }
  // count records of data bytes in all, lengths from least to most.
  void add_run(std::int64_t count, std::int64_t data, std::int64_t least,
               std::int64_t most) {
    if (records == 0 || least < shortest) shortest = least;
    if (records == 0 || most > longest) longest = most;
    records += count;
    data_bytes += data;
  }
};

// One record as its sink sees it. A framed record's header and trailer are
// its two lengths.
struct RecordInfo {
  std::int64_t number = 0;  // 1-based
  std::int64_t offset = 0;  // where its header or leading length begins
  int header_bytes = 0;
  std::int64_t length = 0;  // its data bytes
  int trailer_bytes = 0;
  // Framed records in subrecords: the parts read so far and where the
  // latest begins, and whether its leading length says another follows.
  // A framed record in one part: 1, its offset, false; a KOVA record
  // leaves them as they are.
  std::int64_t subrecords = 1;
  std::int64_t subrecord_offset = 0;
  bool continued = false;
};

// What a sink asks of the walk after each call: go on, pause, stop, or
// skip count data bytes of the record in hand.
class Flow {
 public:
  enum class Kind : unsigned char { go, pause, stop, skip };
  static const Flow go;
  static const Flow pause;
  static const Flow stop;
  // From begin() or data() only: the walk passes over the next count data
  // bytes of the record (at most those left) without handing them to the
  // sink, and feed() returns right after the call; the bytes after the
  // event in the piece fed are not the walk's next: it goes on at offset().
  static constexpr Flow skip(std::int64_t count) {
    return Flow(Kind::skip, count);
  }
  constexpr Kind kind() const { return kind_; }
  constexpr std::int64_t count() const { return count_; }
  friend constexpr bool operator==(const Flow&, const Flow&) = default;

 private:
  constexpr Flow(Kind kind, std::int64_t count) : kind_(kind), count_(count) {}
  Kind kind_;
  std::int64_t count_;
};

inline constexpr Flow Flow::go{Flow::Kind::go, 0};
inline constexpr Flow Flow::pause{Flow::Kind::pause, 0};
inline constexpr Flow Flow::stop{Flow::Kind::stop, 0};

// A sink that takes nothing: for a walk that only checks and counts.
struct NullSink {
  Flow record(const RecordInfo&, const unsigned char*) { return Flow::go; }
  Flow begin(const RecordInfo&) { return Flow::go; }
  Flow data(const unsigned char*, std::size_t) { return Flow::go; }
  Flow end(const RecordInfo&) { return Flow::go; }
};

template <class Sink>
concept TakesWholeRecords = requires(Sink& sink, const RecordInfo& info,
                                     const unsigned char* data) {
  { sink.record(info, data) } -> std::same_as<Flow>;
};

template <class Sink>
concept TakesParts = requires(Sink& sink, const RecordInfo& info) {
  { sink.part(info) } -> std::same_as<Flow>;
};

template <class Sink>
concept TakesRecordRuns = TakesWholeRecords<Sink> &&
    requires(Sink& sink, typename Sink::Run& run, const unsigned char* data) {
  { sink.run_begin() } -> std::same_as<typename Sink::Run>;
  { sink.run_take(run, data, std::int32_t{0}) } -> std::same_as<bool>;
  { sink.run_end(run) } -> std::same_as<Flow>;
};

// What every walker shares: the fault, the tally and the offsets.
class WalkerBase {
 public:
  // The walk takes no more bytes: a fault was found or the sink stopped it.
  bool stopped() const { return fault_.kind != FaultKind::none || halted_; }
  // The sink stopped the walk.
  bool halted() const { return halted_; }
  // The first fault; kind none while there is none.
  const Fault& fault() const { return fault_; }
  const Tally& tally() const { return tally_; }
  // The offset of the next byte to be fed.
  std::int64_t offset() const { return offset_; }
  // The latest feed() ended at a sink's skip: the walk goes on at
  // offset(), not with the bytes after those it took.
  bool skipped() const { return skipped_; }

 protected:
  void stop(FaultKind kind, std::int64_t offset) {
    fault_.kind = kind;
    fault_.record = tally_.records + 1;
    fault_.record_offset = record_offset_;
    fault_.offset = offset;
    fault_.sound_end = record_offset_;
  }
  void end_inside(Part part, std::int64_t missing) {
    stop(FaultKind::file_ends, offset_);
    fault_.part = part;
    fault_.missing = missing;
  }
  // Notes what a sink call asked; true when feed() must return now.
  bool leave(Flow flow) {
    if (flow == Flow::stop) halted_ = true;
    leaving_ = flow != Flow::go;
    if (flow.kind() == Flow::Kind::skip) {
      skipped_ = true;
      skip_ = flow.count();
    }
    return leaving_;
  }
  // At the start of each feed().
  void arrive() {
    leaving_ = false;
    skipped_ = false;
  }
  // The count of data bytes the latest sink call asked to skip, at most
  // left; taken once.
  std::int64_t take_skip(std::int64_t left) {
    std::int64_t count = std::min(skip_, left);
    skip_ = 0;
    return count;
  }

  Fault fault_;
  Tally tally_;
  bool halted_ = false;
  bool leaving_ = false;            // the latest sink call paused or stopped
  bool skipped_ = false;            // the latest feed() ended at a skip
  std::int64_t skip_ = 0;           // data bytes a skip asked for, untaken
  std::int64_t offset_ = 0;         // offset of the next byte fed
  std::int64_t record_offset_ = 0;  // where the current record begins
  RecordInfo current_;              // the record in hand, once begun
};

namespace detail {
// How many of count bytes a walk needing need more bytes takes.
inline std::size_t take(std::int64_t need, std::size_t count) {
  return static_cast<std::size_t>(
      std::min<std::int64_t>(need, static_cast<std::int64_t>(count)));
}
}  // namespace detail

}  // namespace tessarin::engine
