// Byte-stream files: the input, read from its first byte on, and the
// output, written from its first byte on, each through one 8192-byte block
// buffer aligned on 8192-byte blocks of the file.
//
// Naming a file (open_existing, create_new; naming.cc) only checks the name
// and creates the output empty; the input is opened for transfer at its
// first read (transfer.cc). A read that starts past the last byte fails as
// past the end; a read that starts inside the file but runs past its end
// delivers the missing bytes as zeros. Reads and writes without a status
// end the run through fail_run when they fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "console/file_name.h"
#include "ending/failure.h"
#include "platform/platform.h"

namespace tessarin {

inline constexpr std::int64_t kBlockSize = 8192;

struct byte_file {
  int unit = 0;
  // The name handed to the system: up to 255 characters and a zero byte.
  char name[256] = {};
  NodeKind kind = NodeKind::other;
  // Input: its size when named. Output: the highest position written.
  std::int64_t size = 0;
  // 1-based position of the next byte to read or write.
  std::int64_t position = 1;
  // The transfer handle: for the input from its first transfer on; for the
  // output the descriptor its exclusive creation returned, kept from then
  // on, so that the run writes into the file it created and into no other.
  int handle = -1;
  bool created = false;  // the output: handle is its creation's descriptor
  std::uint64_t device = 0, inode = 0;  // the created file
  bool open = false;  // opened for transfer: its first read or write ran
  bool can_read = false;
  bool can_write = false;
  // block[0, 8192) holds the file's bytes at positions
  // [block_start, block_start + 8192); block_start is 0 while no block is
  // held. For the input, bytes past the size are zero. For the output, only
  // bytes up to the size are significant, and dirty says that some of them
  // have not yet reached the file.
  unsigned char* block = nullptr;
  std::int64_t block_start = 0;
  bool dirty = false;
};

// Forgets both files without touching them; for the start of a run.
void reset_files();

// Names the existing input for unit 11. nullptr when the name is malformed
// or names nothing. A blank field asks for the name at the console.
byte_file* open_existing(int unit, const FileName& name);

// Names the output for unit 12 and creates it empty. nullptr when the name
// is malformed, something of that name exists, or the creation fails.
byte_file* create_new(int unit, const FileName& name);

// The slow paths of the transfers below: the first transfer, block loads
// and write-outs, end of file and failures.
std::optional<IoFailure> read_bytes_status_slow(byte_file& file,
                                                std::size_t count, void* dest);
void read_bytes_slow(byte_file& file, std::size_t count, void* dest,
                     const FailureSite& site);
void write_bytes_slow(byte_file& file, std::size_t count, const void* src,
                      const FailureSite& site);

// True when a read of count bytes at the position is served by the block
// held alone: it starts inside the file and inside the block, and ends in
// the block.
inline bool block_serves_read(const byte_file& file, std::size_t count) {
  std::int64_t offset = file.position - file.block_start;
  return file.block_start != 0 && file.position <= file.size && offset >= 0 &&
         offset < kBlockSize &&
         offset + static_cast<std::int64_t>(count) <= kBlockSize &&
         file.can_read;
}

// True when a write of count bytes at the position only fills the block
// held: it neither moves past the block nor needs another one.
inline bool block_takes_write(const byte_file& file, std::size_t count) {
  std::int64_t offset = file.position - file.block_start;
  return file.block_start != 0 && offset >= 0 && offset < kBlockSize &&
         offset + static_cast<std::int64_t>(count) <= kBlockSize &&
         file.can_write;
}

// Reads count bytes; gives back the failure, if any: past the end of the
// file, a failed system call, a missing read permission, or at the first
// transfer a directory or a special file (read_status numbers it). Never
// shows anything.
inline std::optional<IoFailure> read_bytes_status(byte_file& file,
                                                  std::size_t count,
                                                  void* dest) {
  if (block_serves_read(file, count)) {
    std::memcpy(dest, file.block + (file.position - file.block_start), count);
    file.position += static_cast<std::int64_t>(count);
    return std::nullopt;
  }
  return read_bytes_status_slow(file, count, dest);
}

// Reads count bytes; returns only when they have been read.
inline void read_bytes(byte_file& file, std::size_t count, void* dest,
                       const FailureSite& site) {
  if (block_serves_read(file, count)) {
    std::memcpy(dest, file.block + (file.position - file.block_start), count);
    file.position += static_cast<std::int64_t>(count);
    return;
  }
  read_bytes_slow(file, count, dest, site);
}

// Writes count bytes; returns only when they are in the block buffer or the
// file. A block reaches the file when writing moves past it, or at the
// close step.
inline void write_bytes(byte_file& file, std::size_t count, const void* src,
                        const FailureSite& site) {
  if (block_takes_write(file, count)) {
    std::memcpy(file.block + (file.position - file.block_start), src, count);
    file.dirty = true;
    file.position += static_cast<std::int64_t>(count);
    if (file.position - 1 > file.size) file.size = file.position - 1;
    return;
  }
  write_bytes_slow(file, count, src, site);
}

// The close step, as two steps of the ending sequence for each file, the
// input's before the output's: write_out_file writes the block held when it
// is dirty; close_file closes the file and releases its buffer. A file
// never named is left alone; one named but never opened for transfer is
// only closed. Each gives back the failure it met, if any.
std::optional<IoFailure> write_out_file(int unit);
std::optional<IoFailure> close_file(int unit);

// In-place access to the blocks held, for a caller that moves many small
// items with its positions in locals and commits them once: whatever it
// takes or stores within these spans, the equivalent run of reads or
// writes would be served by the block alone, touching neither the file nor
// its end.

// The input's bytes from the position on that the block held serves:
// [next, end) lie both in the block and within the file. Bytes in
// [end, buffer_end) are part of the block buffer and may be read, but hold
// nothing of the file. All three are equal (possibly null) when no read at
// the position is served by the block.
struct HeldBytes {
  const unsigned char* next = nullptr;
  const unsigned char* end = nullptr;
  const unsigned char* buffer_end = nullptr;
};

inline HeldBytes held_bytes(const byte_file& file) {
  std::int64_t offset = file.position - file.block_start;
  if (file.block_start == 0 || !file.can_read || offset < 0 ||
      offset >= kBlockSize || file.position > file.size) {
    return {};
  }
  std::int64_t in_file = std::min(kBlockSize, file.size - file.block_start + 1);
  return {file.block + offset, file.block + in_file, file.block + kBlockSize};
}

// Moves the input's position past count bytes taken from held_bytes(): as
// read_bytes of those bytes would.
inline void commit_held_read(byte_file& file, std::size_t count) {
  file.position += static_cast<std::int64_t>(count);
}

// The output's room in the block held from the position on: bytes stored
// in [next, end) only fill the block. Bytes may be stored past those that
// are then committed; they are never written out, as only bytes up to the
// size are. Both are equal (possibly null) when no write at the position
// would only fill the block.
struct HeldRoom {
  unsigned char* next = nullptr;
  unsigned char* end = nullptr;
};

inline HeldRoom held_room(byte_file& file) {
  std::int64_t offset = file.position - file.block_start;
  if (file.block_start == 0 || !file.can_write || offset < 0 ||
      offset >= kBlockSize) {
    return {};
  }
  return {file.block + offset, file.block + kBlockSize};
}

// Moves the output's position and size past count bytes stored at the
// start of held_room(): as write_bytes of those bytes would.
inline void commit_held_write(byte_file& file, std::size_t count) {
  if (count == 0) return;
  file.dirty = true;
  file.position += static_cast<std::int64_t>(count);
  if (file.position - 1 > file.size) file.size = file.position - 1;
}

}  // namespace tessarin
