// The output side of a conversion: the sink the KOVA walker hands each
// record to, writing framed records (TEMI's framing, the only one the
// programs write) to a file through the platform. Its calls are defined
// here so that the walker's loop inlines them.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "codec/record_layout.h"
#include "engine/walk_types.h"
#include "platform/platform.h"

namespace tessarin::job {

// Pieces at least this long go to the file straight from where they lie
// instead of through the output buffer.
inline constexpr std::size_t kDirectWriteBytes = 64 * 1024;

// With copying allowed, the data of records at least this long that the
// walker hands over in pieces (not whole) is left for the caller to copy
// from the source inside the system, as cp does, without passing through
// this process. The caller's reads stop short of such data wherever they
// can, so that it is seldom read at all. Measured with bench/run on
// records of 0 to 100000 bytes: from 16 KiB on, the copy call and the
// separate writes of the lengths around it cost less than taking the
// bytes through the buffers; 32 and 64 KiB did no better.
inline constexpr std::int64_t kCopiedDataBytes = 16 * 1024;

// The most one copy call moves, so that a signal is seen between calls.
inline constexpr std::size_t kCopyStepBytes = 64 << 20;

// What the writer's copies of long data ask of the job they convert for.
class CopyHost {
 public:
  // Before each copy step: false stops the walk (the job is interrupted).
  virtual bool may_go_on() = 0;
  // Bytes copied, as they are, for the progress line.
  virtual void copied(std::int64_t count) = 0;

 protected:
  ~CopyHost() = default;
};

// Digests what passes through it.
class Digest {
 public:
  Digest() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
  ~Digest() { XXH3_freeState(state_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const unsigned char* bytes, std::size_t count) {
    XXH3_64bits_update(state_, bytes, count);
  }
  std::uint64_t value() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

// The output, as the KOVA walker's sink: records framed by kFraming, a
// constant so that the per-record path folds its lengths to single stores,
// gathered in the job's output buffer and written at the file's end whenever it
// fills, long data pieces straight from where they lie. With a digest, every
// byte is digested in file order on its way out (only --verify needs it, and it
// costs a tenth of the run). buffer[0, held_) is owed to the file at offset_;
// after a failed write error_ holds its number and the walk is stopped.
// kFraming's lengths must hold every KOVA length (any framing does).
template <LengthFraming kFraming>
class FramedWriter {
 public:
  using Flow = engine::Flow;
  using RecordInfo = engine::RecordInfo;

  // Any data bytes it copies after each short record's data.
  static constexpr std::size_t kSlackBytes = kShortCopyBytes;
  // The framing it writes, which what reads its output back reads in.
  static constexpr LengthFraming kOutputFraming = kFraming;

  // buffer holds capacity + kSlackBytes bytes; so does every piece whose
  // records it is handed whole. digest may be null.
  FramedWriter(Platform& platform, int fd, unsigned char* buffer,
               std::size_t capacity, Digest* digest)
      : platform_(platform),
        fd_(fd),
        buffer_(buffer),
        capacity_(capacity),
        digest_(digest) {}

  Flow record(const RecordInfo& info, const unsigned char* data) {
    auto length = static_cast<std::size_t>(info.length);
    // A short record with room for it: one check, and a copy of a fixed
    // kShortCopyBytes that the compiler does inline. Both buffers have
    // that much slack, and the bytes copied past the data are overwritten
    // next or never written out.
    if (length <= kShortCopyBytes &&
        capacity_ - held_ >= framed_record_size(kFraming, length)) {
      encode_short_framed_record(kFraming, buffer_ + held_, data, length);
      held_ += framed_record_size(kFraming, length);
      return Flow::go;
    }
    put_length(info.length);
    put(data, length);
    put_length(info.length);
    return flow();
  }
  // Runs of whole records, written into the buffer's free room while it
  // has room for each (its length + the two lengths); a short one is
  // copied as a fixed kShortCopyBytes into the slack past that room.
  struct Run {
    unsigned char* at;
    std::size_t room;
  };
  Run run_begin() const { return {buffer_ + held_, capacity_ - held_}; }
  static bool run_take(Run& run, const unsigned char* data,
                       std::int32_t length) {
    auto count = static_cast<std::size_t>(length);
    std::size_t size = framed_record_size(kFraming, count);
    if (size > run.room) return false;
    run.at = count <= kShortCopyBytes
                 ? encode_short_framed_record(kFraming, run.at, data, count)
                 : encode_framed_record(kFraming, run.at, data, count);
    run.room -= size;
    return true;
  }
  Flow run_end(const Run& run) {
    held_ = static_cast<std::size_t>(run.at - buffer_);
    return Flow::go;
  }

  Flow begin(const RecordInfo& info) {
    put_length(info.length);
    if (copying_ && info.length >= kCopiedDataBytes) {
      if (error_ != 0) return Flow::stop;
      return copy_long_data(info.offset + info.header_bytes, info.length);
    }
    return flow();
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    put(bytes, count);
    return flow();
  }
  Flow end(const RecordInfo& info) {
    put_length(info.length);
    return flow();
  }

  bool flush() {
    if (held_ > 0 && error_ == 0) write_out(buffer_, held_);
    held_ = 0;
    return error_ == 0;
  }
  int error() const { return error_; }
  int fd() const { return fd_; }
  std::int64_t failed_at() const { return failed_at_; }

  // Data to copy inside the system from the source source_fd, allowed or
  // not; host is asked between the copy steps. Copying stops for good at
  // a copy that the system refuses or that the source's end cuts short.
  void allow_copying(bool allowed) { copying_ = allowed; }
  void copy_from(int source_fd, CopyHost* host) {
    source_fd_ = source_fd;
    host_ = host;
  }
  bool copying() const { return copying_; }
  // The latest long data copied went whole.
  bool copied_whole() const { return copied_whole_; }
  std::int64_t size() const {
    return offset_ + static_cast<std::int64_t>(held_);
  }

 private:
  Flow flow() const { return error_ == 0 ? Flow::go : Flow::stop; }

  // Copies up to count bytes of copy_from's source from from to the file's
  // end; the count copied, 0 at the source's end; -1 when the system cannot
  // (nothing is copied then), -2 after a failure (error() holds it).
  std::int64_t copy_data(std::int64_t from, std::size_t count) {
    if (!flush()) return -2;
    int error = 0;
    std::int64_t copied =
        platform_.copy_range(source_fd_, from, fd_, offset_, count, &error);
    if (copied >= 0) {
      offset_ += copied;
      return copied;
    }
    if (error == EXDEV || error == EINVAL || error == ENOSYS ||
        error == EOPNOTSUPP) {
      return -1;
    }
    error_ = error;
    failed_at_ = offset_;
    return -2;
  }

  // Copies a long record's data, length bytes from the source's offset
  // from, in steps; the walk passes over what was copied and takes the
  // rest, if any, the plain way.
  Flow copy_long_data(std::int64_t from, std::int64_t length) {
    std::int64_t copied = 0;
    while (copied < length) {
      if (!host_->may_go_on()) return Flow::stop;
      auto step = static_cast<std::size_t>(std::min<std::int64_t>(
          length - copied, static_cast<std::int64_t>(kCopyStepBytes)));
      std::int64_t moved = copy_data(from + copied, step);
      if (moved == -2) return Flow::stop;
      // -1: the system cannot copy; 0: the source ends inside the data.
      if (moved <= 0) break;
      copied += moved;
      host_->copied(moved);
    }
    copied_whole_ = copied == length;
    if (!copied_whole_) copying_ = false;
    return Flow::skip(copied);
  }

  void put_length(std::int64_t length) {
    constexpr auto kLengthBytes = static_cast<std::size_t>(kFraming.bytes);
    if (capacity_ - held_ < kLengthBytes) flush();
    encode_framed_length(kFraming, length, buffer_ + held_);
    held_ += kLengthBytes;
  }

  void put(const unsigned char* bytes, std::size_t count) {
    if (count >= kDirectWriteBytes) {
      flush();
      if (error_ == 0) write_out(bytes, count);
      return;
    }
    while (count > 0) {
      std::size_t room = capacity_ - held_;
      std::size_t part = count < room ? count : room;
      std::memcpy(buffer_ + held_, bytes, part);
      held_ += part;
      bytes += part;
      count -= part;
      if (held_ == capacity_) flush();
    }
  }

  void write_out(const unsigned char* bytes, std::size_t count) {
    if (digest_ != nullptr) digest_->add(bytes, count);
    if (count == 0 || error_ != 0) return;
    std::int64_t written = 0;
    int error = write_all_at(platform_, fd_, bytes, count, offset_, &written);
    offset_ += written;
    if (error != 0) {
      error_ = error;
      failed_at_ = offset_;
    }
  }

  Platform& platform_;
  int fd_;
  unsigned char* buffer_;
  std::size_t capacity_;
  Digest* digest_;
  std::size_t held_ = 0;
  std::int64_t offset_ = 0;
  int error_ = 0;
  std::int64_t failed_at_ = 0;
  bool copying_ = false;
  bool copied_whole_ = false;
  int source_fd_ = -1;
  CopyHost* host_ = nullptr;
};

// The writer of the programs' output, in TEMI's framing.
using TemiWriter = FramedWriter<kTemiFraming>;

}  // namespace tessarin::job
