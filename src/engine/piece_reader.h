// Reading a descriptor through the platform in large pieces, to feed the
// record walkers.
//
// A PieceReader reads forward only, into a buffer its caller owns (so a
// thread or a program keeps one fixed buffer for every file), and never
// reads a byte twice: each next() gives the following piece. Regular files
// are read with positioned reads from a start offset; streams (standard
// input, pipes, FIFOs) with plain reads, as they come, without seeking.
// A piece may be shorter than the buffer anywhere; only a read that gives
// nothing is the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tessarin::engine {

enum class ReadMode { positioned, stream };

class PieceReader {
 public:
  // Reads fd from offset on (positioned; a stream starts where it stands
  // and counts that as offset) into buffer[0, size); size > 0. The
  // platform and the buffer must outlive the reader.
  PieceReader(Platform& platform, int fd, ReadMode mode, unsigned char* buffer,
              std::size_t size, std::int64_t offset = 0);

  // Reads the next piece. True with piece()/piece_size() holding at least
  // one byte; false at the end of the file (error() 0) or when a read
  // failed (error() its error number, EIO when the system gave none; the
  // failed read began at offset()). After false it reads nothing more.
  bool next();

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
};

// Reads pieces from reader into walker (KovaWalker or FramedWalker with any
// sink) until the file ends (then walker.finish()), the walker stops (a
// fault, or its sink stopped it) or a read fails. A sink's pause only
// makes the rest of the piece be fed again at once.
template <class Walker>
StreamEnd walk_pieces(PieceReader& reader, Walker& walker) {
  StreamEnd end;
  while (!walker.stopped()) {
    if (!reader.next()) {
      end.error = reader.error();
      if (end.error == 0) {
        walker.finish();
        end.file_ended = true;
      }
      break;
    }
    const unsigned char* bytes = reader.piece();
    std::size_t left = reader.piece_size();
    while (left > 0 && !walker.stopped()) {
      std::size_t took = walker.feed(bytes, left);
      bytes += took;
      left -= took;
    }
  }
  end.offset = reader.offset();
  return end;
}

}  // namespace tessarin::engine
