/*
 * Reads a descriptor piece by piece into the caller's buffer, each next() overwriting the piece
 * before it.
 */
#include "engine/piece_reader.h"

#include <cerrno>

namespace tessarin::engine {

PieceReader::PieceReader(Platform& platform, int fd, ReadMode mode,
                         unsigned char* buffer, std::size_t size,
                         std::int64_t offset, StreamRead* stream_read)
    : platform_(platform),
      fd_(fd),
      mode_(mode),
      stream_read_(stream_read),
      buffer_(buffer),
      size_(size),
      offset_(offset) {}

bool PieceReader::next() {
  // Cleared first, so a false return never leaves the previous piece's size standing.
  piece_size_ = 0;
  if (at_end_ || error_ != 0) return false;
  int error = 0;
  std::int64_t got = 0;
  if (mode_ == ReadMode::positioned) {
    got = platform_.read_at(fd_, buffer_, size_, offset_, &error);
  } else if (stream_read_ != nullptr) {
    got = stream_read_->read(buffer_, size_, &error);
  } else {
    got = platform_.read_fd(fd_, buffer_, size_, &error);
  }
  if (got < 0) {
    // Error 0 must not remain here: next_piece() would take the failure for the end of the file
    // and call finish().
    error_ = error != 0 ? error : EIO;
    return false;
  }
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  piece_size_ = static_cast<std::size_t>(got);
  offset_ += got;
  return true;
}

}  // namespace tessarin::engine
