// Reading a descriptor through the platform in large pieces, and the
// engine's one read-and-feed loop that feeds them to the record walkers.
//
// A PieceReader reads forward only, into a buffer its caller owns (so a
// thread or a program keeps one fixed buffer for every file), and never
// reads a byte twice: each next() gives the following piece. Regular files
// are read with positioned reads from a start offset; streams (standard
// input, pipes, FIFOs) with plain reads, as they come, without seeking.
// A piece may be shorter than the buffer anywhere; only a read that gives
// nothing is the end of the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tessarin::engine {

enum class ReadMode { positioned, stream };

// Where a stream's bytes come from when the platform's plain read is not
// enough: a caller that opened a FIFO without waiting reads it through one
// that waits for each piece (and for the writer) in its own way. Gives
// back the count read, 0 at the end, or -1 with the error number in *error.
class StreamRead {
 public:
  virtual std::int64_t read(unsigned char* dest, std::size_t count,
                            int* error) = 0;

 protected:
  ~StreamRead() = default;
};

class PieceReader {
 public:
  // Reads fd from offset on (positioned; a stream starts where it stands
  // and counts that as offset) into buffer[0, size); size > 0. A stream
  // is read through stream_read when one is given, else the platform's
  // read_fd. The platform, the buffer and stream_read must outlive the
  // reader.
  PieceReader(Platform& platform, int fd, ReadMode mode, unsigned char* buffer,
              std::size_t size, std::int64_t offset = 0,
              StreamRead* stream_read = nullptr);

  // Reads the next piece. True with piece()/piece_size() holding at least
  // one byte; false at the end of the file (error() 0) or when a read
  // failed (error() its error number, EIO when the system gave none; the
  // failed read began at offset()). After false it reads nothing more.
  bool next();

  // The next read takes at most size bytes (0 < size <= the buffer's).
  void resize(std::size_t size) { size_ = size; }
  // The next read begins at offset (positioned reads only).
  void seek(std::int64_t offset) { offset_ = offset; }
  ReadMode mode() const { return mode_; }

  const unsigned char* piece() const { return buffer_; }
  std::size_t piece_size() const { return piece_size_; }
  // The offset of the byte after the latest piece: the bytes read so far,
  // counted from the start offset's file start.
  std::int64_t offset() const { return offset_; }
  bool at_end() const { return at_end_; }
  int error() const { return error_; }

 private:
  Platform& platform_;
  int fd_;
  ReadMode mode_;
  StreamRead* stream_read_;
  unsigned char* buffer_;
  std::size_t size_;
  std::size_t piece_size_ = 0;
  std::int64_t offset_;
  bool at_end_ = false;
  int error_ = 0;
};

// How a walk over a descriptor ended.
struct StreamEnd {
  int error = 0;            // 0, or the error number of a failed read
  std::int64_t offset = 0;  // where the failed read began; else the bytes read
  bool file_ended = false;  // the whole file was read and the walker told
  bool left = false;        // the caller's go_on() said no
};

// The engine's read-and-feed loop, one step at a time: the bytes of the
// reader's latest piece not yet fed, and the file's first bytes.
class PieceFeed {
 public:
  explicit PieceFeed(PieceReader& reader) : reader_(reader) {}

  // Reads the next piece; on_read(bytes, count) is told of it. False at
  // the end of the file or when the read failed (reader().error()).
  template <class OnRead>
  bool read(OnRead&& on_read) {
    if (!reader_.next()) return false;
    rest_ = reader_.piece();
    rest_count_ = reader_.piece_size();
    if (first_count_ < kFirstBytes) {
      std::size_t keep = std::min(rest_count_, kFirstBytes - first_count_);
      for (std::size_t i = 0; i < keep; ++i)
        first_[first_count_ + i] = rest_[i];
      first_count_ += keep;
    }
    on_read(rest_, rest_count_);
    return true;
  }
  bool read() {
    return read([](const unsigned char*, std::size_t) {});
  }

  // Feeds walker the bytes in hand once: all of them, or those up to the
  // event its sink paused, stopped or skipped at. After a skip, positioned
  // reading drops the rest of the piece (on_drop(count) told how much) and
  // goes on where the walk stands; a stream passes over the bytes in hand
  // up to there (on_drop told of them) and is read through to there, and
  // the bytes in hand past it are fed next.
  template <class Walker, class OnDrop>
  void feed(Walker& walker, OnDrop&& on_drop) {
    std::size_t took = walker.feed(rest_, rest_count_);
    pass(took);
    if (!walker.skipped()) return;
    if (reader_.mode() == ReadMode::positioned) {
      on_drop(rest_count_);
      pass(rest_count_);
      reader_.seek(walker.offset());
      return;
    }
    std::size_t over = in_hand_before(walker.offset());
    on_drop(over);
    pass(over);
    while (reader_.offset() < walker.offset() && read()) {
      pass(in_hand_before(walker.offset()));
    }
  }
  template <class Walker>
  void feed(Walker& walker) {
    feed(walker, [](std::size_t) {});
  }

  // The bytes in hand, not yet fed.
  const unsigned char* rest() const { return rest_; }
  std::size_t rest_count() const { return rest_count_; }
  // Takes count of the bytes in hand as fed.
  void pass(std::size_t count) {
    rest_ += count;
    rest_count_ -= count;
  }
  // How many of the bytes in hand lie before offset.
  std::size_t in_hand_before(std::int64_t offset) const {
    std::int64_t start =
        reader_.offset() - static_cast<std::int64_t>(rest_count_);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        offset - start, 0, static_cast<std::int64_t>(rest_count_)));
  }

  // The file's first bytes read, up to kFirstBytes.
  static constexpr std::size_t kFirstBytes = 8;
  const unsigned char* first_bytes() const { return first_; }
  std::size_t first_count() const { return first_count_; }

  PieceReader& reader() { return reader_; }
  const PieceReader& reader() const { return reader_; }

 private:
  PieceReader& reader_;
  const unsigned char* rest_ = nullptr;
  std::size_t rest_count_ = 0;
  unsigned char first_[kFirstBytes] = {};
  std::size_t first_count_ = 0;
};

// One step of both loops below: asks the caller's go_on() (if it has
// one), reads the next piece and tells the caller's read() of it. False
// when the walk is over: the caller left (end.left), the file ended
// (finish() called, end.file_ended) or a read failed (end.error).
template <class Caller, class Finish>
bool next_piece(PieceFeed& feed, Caller& caller, StreamEnd& end,
                Finish&& finish) {
  if constexpr (requires { caller.go_on(); }) {
    if (!caller.go_on()) {
      end.left = true;
      return false;
    }
  }
  bool got = feed.read([&](const unsigned char* bytes, std::size_t count) {
    if constexpr (requires { caller.read(bytes, count); }) {
      caller.read(bytes, count);
    }
  });
  if (got) return true;
  end.error = feed.reader().error();
  if (end.error == 0) {
    finish();
    end.file_ended = true;
  }
  return false;
}

// Reads pieces from reader into walker (KovaWalker or FramedWalker with any
// sink) until the file ends (then walker.finish()), the walker stops (a
// fault, or its sink stopped it), a read fails, or the caller's go_on()
// says no. A sink's pause only makes the rest of the piece be fed again at
// once; its skip makes the reading go on where the walk stands. The caller
// may define any of
//   go_on()                   before each read, while the walk goes on;
//   read(bytes, count)        each piece read, before it is fed;
//   dropped(count)            bytes read that a skip passed over;
//   next_size(walker, skipped) the size of the next read (0: as it was),
//                             after each piece, skipped after a skip.
template <class Walker, class Caller>
StreamEnd walk_pieces(PieceReader& reader, Walker& walker, Caller& caller) {
  StreamEnd end;
  PieceFeed feed(reader);
  while (!walker.stopped()) {
    if (!next_piece(feed, caller, end, [&] { walker.finish(); })) break;
    bool skipped = false;
    while (feed.rest_count() > 0 && !walker.stopped()) {
      feed.feed(walker, [&](std::size_t count) {
        if constexpr (requires { caller.dropped(count); }) {
          caller.dropped(count);
        }
      });
      skipped = skipped || walker.skipped();
    }
    if constexpr (requires { caller.next_size(walker, skipped); }) {
      std::size_t size = caller.next_size(walker, skipped);
      if (size > 0) reader.resize(size);
    }
  }
  end.offset = reader.offset();
  return end;
}

template <class Walker>
StreamEnd walk_pieces(PieceReader& reader, Walker& walker) {
  struct Plain {
  } plain;
  return walk_pieces(reader, walker, plain);
}

// As walk_pieces, each piece fed to every walker that has not stopped
// (none of whose sinks skips), until every one has stopped, the file ends
// (then each is told so), a read fails or go_on() says no.
template <class Caller, class... Walkers>
StreamEnd walk_pieces_together(PieceReader& reader, Caller& caller,
                               Walkers&... walkers) {
  StreamEnd end;
  PieceFeed feed(reader);
  while (!(walkers.stopped() && ...)) {
    if (!next_piece(feed, caller, end, [&] { (walkers.finish(), ...); })) {
      break;
    }
    const unsigned char* piece = feed.rest();
    std::size_t size = feed.rest_count();
    auto feed_one = [&](auto& walker) {
      const unsigned char* bytes = piece;
      std::size_t left = size;
      while (left > 0 && !walker.stopped()) {
        std::size_t took = walker.feed(bytes, left);
        bytes += took;
        left -= took;
      }
    };
    (feed_one(walkers), ...);
    feed.pass(size);
  }
  end.offset = reader.offset();
  return end;
}

}  // namespace tessarin::engine
