// Transfers: the open for transfer at a file's first read or write, reads
// and writes through the block buffer, and the close step. Each returns the
// failure it met as a value; only the reads and writes without a status
// hand it to fail_run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ending/ending.h"
#include "files/byte_file.h"
#include "files/file_records.h"
#include "platform/global_platform.h"

namespace tessarin {

namespace {

using Failure = std::optional<IoFailure>;

// The most whole blocks one system call moves.
constexpr std::size_t kMaxBlocksPerCall = kMaxTransferPieces - 1;

// A positioned transfer failing on its position is a failed move.
const char* transfer_operation(int error, const char* operation) {
  return error == ESPIPE || error == EINVAL || error == EOVERFLOW
             ? "SetFilePointer"
             : operation;
}

// Opens the file for transfer at its first read or write. site_line names
// the read or write in the notice shown when no block buffer can be had.
Failure open_for_transfer(byte_file& file, int site_line) {
  if (file.kind == NodeKind::directory) {
    return failure_of(FailureKind::directory, file.unit);
  }
  if (file.kind != NodeKind::regular) {
    return failure_of(FailureKind::special_file, file.unit);
  }
  if (file.created) {
    // The output is written only through the descriptor its creation
    // returned, and only while its name still leads to that file, with no
    // link followed: a name removed or replaced meanwhile leaves the write
    // permission missing, and nothing is written anywhere.
    NodeStatus status;
    file.can_write = sys().link_status(file.name, &status) == 0 &&
                     status.device == file.device && status.inode == file.inode;
  } else {
    NodeStatus status;
    bool present = sys().stat_path(file.name, &status) == 0;
    file.can_read = present && sys().access_path(file.name, Access::read) == 0;
    bool read_only = sys().access_path(file.name, Access::write) != 0;
    file.can_write = present && !read_only;
    int handle = -1;
    int error = sys().open_path(
        file.name, read_only ? OpenMode::read_only : OpenMode::read_write,
        &handle);
    if (error != 0) {
      error = sys().open_path(file.name, OpenMode::read_only, &handle);
    }
    if (error != 0) return call_failure(file.unit, "CreateFile", error);
    file.handle = handle;
  }
  file.block = static_cast<unsigned char*>(sys().allocate(kBlockSize));
  if (file.block == nullptr) fail_memory(site_line);
  std::memset(file.block, 0, kBlockSize);
  file.block_start = 0;
  file.open = true;
  return std::nullopt;
}

std::int64_t block_containing(std::int64_t position) {
  return (position - 1) / kBlockSize * kBlockSize + 1;
}

// Reads the block that starts at start into the 8192 bytes at dest: the
// part of it that lies within the file, then zeros.
Failure read_block(byte_file& file, std::int64_t start, unsigned char* dest) {
  std::int64_t within =
      std::clamp<std::int64_t>(file.size - start + 1, 0, kBlockSize);
  std::int64_t got = 0;
  if (within > 0) {
    int error = 0;
    got = sys().read_at(file.handle, dest, static_cast<std::size_t>(within),
                        start - 1, &error);
    if (got < 0) {
      return call_failure(file.unit, transfer_operation(error, "ReadFile"),
                          error);
    }
  }
  std::memset(dest + got, 0, static_cast<std::size_t>(kBlockSize - got));
  return std::nullopt;
}

// Makes the block that starts at start the block held.
Failure load_block(byte_file& file, std::int64_t start) {
  Failure failure = read_block(file, start, file.block);
  if (!failure) file.block_start = start;
  return failure;
}

// Reads, in one call, the direct whole blocks from the block at start on
// straight into dest, and when next_within is not 0 the first next_within
// bytes of the block after them into the block buffer, which then holds
// that block. The outcome is that of reading the blocks one call each: a
// failure is the same report whichever block met it, and bytes missing at
// the end of the file read as zeros.
Failure read_blocks(byte_file& file, std::int64_t start, unsigned char* dest,
                    std::size_t direct, std::int64_t next_within) {
  ReadPiece pieces[kMaxTransferPieces];
  int count = 0;
  for (std::size_t i = 0; i < direct; ++i) {
    pieces[count++] = ReadPiece{dest + i * kBlockSize, kBlockSize};
  }
  if (next_within > 0) {
    pieces[count++] =
        ReadPiece{file.block, static_cast<std::size_t>(next_within)};
  }
  int error = 0;
  std::int64_t got =
      sys().read_vector_at(file.handle, pieces, count, start - 1, &error);
  if (got < 0) {
    file.block_start = 0;  // the buffer may hold part of another block now
    return call_failure(file.unit, transfer_operation(error, "ReadFile"),
                        error);
  }
  auto direct_bytes = static_cast<std::int64_t>(direct) * kBlockSize;
  if (got < direct_bytes) {
    std::memset(dest + got, 0, static_cast<std::size_t>(direct_bytes - got));
  }
  if (next_within > 0) {
    std::int64_t held =
        std::clamp<std::int64_t>(got - direct_bytes, 0, kBlockSize);
    std::memset(file.block + held, 0,
                static_cast<std::size_t>(kBlockSize - held));
    file.block_start = start + direct_bytes;
  }
  return std::nullopt;
}

// Where a read stands: the bytes still to read, where they go, the
// position of the next, and the start of the block it needs next (0 while
// the block held serves it).
struct ReadCursor {
  unsigned char* dest;
  std::size_t count;
  std::int64_t position;
  std::int64_t needed;
};

// True when the read takes all of the block it needs next, and that block
// lies wholly within the file.
bool takes_whole_block(const byte_file& file, const ReadCursor& read) {
  return read.position == read.needed && read.count >= kBlockSize &&
         read.needed + kBlockSize - 1 <= file.size;
}

// The read takes all of a block that lies wholly within the file: the same
// system read fills the destination instead of the block buffer, which
// keeps the block it held (reads only go forward). So does each whole
// block after it, and the block the read ends in goes to the buffer; two
// or more blocks move in one call.
Failure read_whole_blocks(byte_file& file, ReadCursor& read) {
  std::size_t direct = 1;
  while (direct < kMaxBlocksPerCall &&
         read.count >= (direct + 1) * kBlockSize &&
         read.needed + static_cast<std::int64_t>(direct + 1) * kBlockSize - 1 <=
             file.size) {
    ++direct;
  }
  std::size_t rest = read.count - direct * kBlockSize;
  std::int64_t next =
      read.needed + static_cast<std::int64_t>(direct) * kBlockSize;
  std::int64_t next_within =
      rest == 0 ? 0
                : std::clamp<std::int64_t>(file.size - next + 1, 0, kBlockSize);
  if (direct + (next_within > 0 ? 1 : 0) >= 2) {
    if (Failure failure =
            read_blocks(file, read.needed, read.dest, direct, next_within)) {
      return failure;
    }
    read.dest += direct * kBlockSize;
    read.count = rest;
    read.position = next;
    read.needed = next_within > 0 ? 0 : next;
    return std::nullopt;
  }
  if (Failure failure = read_block(file, read.needed, read.dest)) {
    return failure;
  }
  read.dest += kBlockSize;
  read.count -= kBlockSize;
  read.position += kBlockSize;
  read.needed = read.position;
  return std::nullopt;
}

Failure read_in(byte_file& file, std::size_t count, unsigned char* dest,
                int site_line) {
  if (!file.open) {
    if (Failure failure = open_for_transfer(file, site_line)) return failure;
  }
  if (!file.can_read) return failure_of(FailureKind::no_permission, file.unit);
  ReadCursor read{dest, count, file.position, 0};
  if (read.position > file.size) {
    IoFailure failure = failure_of(FailureKind::past_end, file.unit);
    failure.position = read.position;
    return failure;
  }
  if (file.block_start == 0 || read.position < file.block_start ||
      read.position >= file.block_start + kBlockSize) {
    read.needed = block_containing(read.position);
  }
  for (;;) {
    if (read.needed != 0) {
      if (takes_whole_block(file, read)) {
        if (Failure failure = read_whole_blocks(file, read)) return failure;
        if (read.count == 0) break;
        continue;
      }
      if (Failure failure = load_block(file, read.needed)) return failure;
      read.needed = 0;
    }
    if (read.count == 0) break;
    std::int64_t offset = read.position - file.block_start;
    if (offset == kBlockSize) {
      read.needed = file.block_start + kBlockSize;
      continue;
    }
    std::size_t size =
        std::min(read.count, static_cast<std::size_t>(kBlockSize - offset));
    std::memcpy(read.dest, file.block + offset, size);
    read.dest += size;
    read.count -= size;
    read.position += static_cast<std::int64_t>(size);
  }
  file.position = read.position;
  return std::nullopt;
}

// A write of a block's count bytes from bytes that put only done of them:
// the rest is written once more, and the write counts as failed whatever
// that gives.
IoFailure write_rest_once(byte_file& file, std::int64_t start,
                          const unsigned char* bytes, std::size_t count,
                          std::size_t done) {
  int again = 0;
  std::int64_t offset = start - 1 + static_cast<std::int64_t>(done);
  std::int64_t second =
      sys().write_at(file.handle, bytes + done, count - done, offset, &again);
  return call_failure(file.unit, "WriteFile", second < 0 ? again : EIO);
}

// Writes count bytes from bytes as the first count bytes of the block that
// starts at start.
Failure put_block(byte_file& file, std::int64_t start,
                  const unsigned char* bytes, std::size_t count) {
  int error = 0;
  std::int64_t put =
      sys().write_at(file.handle, bytes, count, start - 1, &error);
  if (put < 0) {
    return call_failure(file.unit, transfer_operation(error, "WriteFile"),
                        error);
  }
  if (static_cast<std::size_t>(put) < count) {
    return write_rest_once(file, start, bytes, count,
                           static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

// Writes the count whole blocks from the block at start on, block i from
// blocks[i], in one call. A short or failed call is taken apart block by
// block, so that the outcome is that of one put_block per block: the blocks
// it wrote whole stay; a block it wrote only in part (the first, when it
// wrote nothing) has its rest written once more and fails; after the last
// whole one, the blocks it did not reach are written one call each.
Failure put_blocks(byte_file& file, std::int64_t start,
                   const unsigned char* const* blocks, std::size_t count) {
  if (count == 1) return put_block(file, start, blocks[0], kBlockSize);
  WritePiece pieces[kMaxTransferPieces];
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = WritePiece{blocks[i], kBlockSize};
  }
  int error = 0;
  std::int64_t put = sys().write_vector_at(
      file.handle, pieces, static_cast<int>(count), start - 1, &error);
  if (put < 0) {
    return call_failure(file.unit, transfer_operation(error, "WriteFile"),
                        error);
  }
  auto whole = static_cast<std::size_t>(put / kBlockSize);
  auto part = static_cast<std::size_t>(put % kBlockSize);
  if (whole >= count) return std::nullopt;
  std::int64_t at = start + static_cast<std::int64_t>(whole) * kBlockSize;
  if (part > 0 || put == 0) {
    return write_rest_once(file, at, blocks[whole], kBlockSize, part);
  }
  for (std::size_t i = whole; i < count; ++i, at += kBlockSize) {
    if (Failure failure = put_block(file, at, blocks[i], kBlockSize)) {
      return failure;
    }
  }
  return std::nullopt;
}

// Writes the held block up to the size. The dirty flag is cleared first, so
// a block whose writing failed is never written again.
Failure flush_block(byte_file& file) {
  file.dirty = false;
  std::size_t count = static_cast<std::size_t>(
      std::min(kBlockSize, file.size - file.block_start + 1));
  return put_block(file, file.block_start, file.block, count);
}

// Where a write stands: the bytes still to write and the position of the
// next.
struct WriteCursor {
  const unsigned char* bytes;
  std::size_t count;
  std::int64_t position;
};

// True when whole blocks reach the file now: the held block is full and
// bytes remain, or the write starts a block and goes on past it.
bool fills_whole_block(const byte_file& file, const WriteCursor& write) {
  std::int64_t offset = write.position - file.block_start;
  return offset == kBlockSize || (offset == 0 && write.count > kBlockSize);
}

// Whole blocks reach the file now: the held block when it is full and
// bytes remain, and each block the write fills and goes on past, taken
// straight from the caller's bytes. Two or more consecutive blocks go in
// one call. The block held is empty afterwards.
Failure write_whole_blocks(byte_file& file, WriteCursor& write) {
  const unsigned char* blocks[kMaxBlocksPerCall];
  std::size_t held = 0;
  std::int64_t first = file.block_start;
  if (write.position - file.block_start == kBlockSize) {
    if (file.dirty) {
      blocks[held++] = file.block;
    } else {
      first += kBlockSize;
    }
    file.block_start += kBlockSize;
  }
  std::size_t direct = 0;
  while (held + direct < kMaxBlocksPerCall &&
         write.count - direct * kBlockSize > kBlockSize) {
    blocks[held + direct] = write.bytes + direct * kBlockSize;
    ++direct;
  }
  auto moved = static_cast<std::int64_t>(direct) * kBlockSize;
  file.size = std::max(file.size, file.block_start + moved - 1);
  file.dirty = false;
  if (held + direct > 0) {
    if (Failure failure = put_blocks(file, first, blocks, held + direct)) {
      return failure;
    }
  }
  write.bytes += moved;
  write.count -= static_cast<std::size_t>(moved);
  write.position += moved;
  file.block_start += moved;
  return std::nullopt;
}

Failure write_out(byte_file& file, std::size_t count, const void* src,
                  int site_line) {
  if (!file.open) {
    if (Failure failure = open_for_transfer(file, site_line)) return failure;
  }
  if (!file.can_write) {
    return failure_of(FailureKind::no_permission, file.unit);
  }
  WriteCursor write{static_cast<const unsigned char*>(src), count,
                    file.position};
  if (file.block_start == 0) {
    file.block_start = block_containing(write.position);
  } else if (write.position < file.block_start ||
             write.position >= file.block_start + kBlockSize) {
    if (file.dirty) {
      if (Failure failure = flush_block(file)) return failure;
    }
    file.block_start = block_containing(write.position);
  }
  while (write.count > 0) {
    if (fills_whole_block(file, write)) {
      if (Failure failure = write_whole_blocks(file, write)) return failure;
      continue;
    }
    std::int64_t offset = write.position - file.block_start;
    std::size_t size =
        std::min(write.count, static_cast<std::size_t>(kBlockSize - offset));
    std::memcpy(file.block + offset, write.bytes, size);
    file.dirty = true;
    write.bytes += size;
    write.count -= size;
    write.position += static_cast<std::int64_t>(size);
  }
  file.position = write.position;
  file.size = std::max(file.size, write.position - 1);
  return std::nullopt;
}

}  // namespace

std::optional<IoFailure> read_bytes_status_slow(byte_file& file,
                                                std::size_t count, void* dest) {
  return read_in(file, count, static_cast<unsigned char*>(dest), 0);
}

void read_bytes_slow(byte_file& file, std::size_t count, void* dest,
                     const FailureSite& site) {
  if (Failure failure =
          read_in(file, count, static_cast<unsigned char*>(dest), site.line)) {
    fail_run(*failure, site);
  }
}

void write_bytes_slow(byte_file& file, std::size_t count, const void* src,
                      const FailureSite& site) {
  if (Failure failure = write_out(file, count, src, site.line)) {
    fail_run(*failure, site);
  }
}

std::optional<IoFailure> write_out_file(int unit) {
  byte_file& file = file_record(unit);
  if (file.handle < 0 || !file.dirty) return std::nullopt;
  return flush_block(file);
}

std::optional<IoFailure> close_file(int unit) {
  byte_file& file = file_record(unit);
  if (file.handle < 0) return std::nullopt;
  // A file named but never opened for transfer is only closed: an output
  // that never received a byte stays an empty file.
  int handle = file.handle;
  file.handle = -1;
  int error = sys().close_fd(handle);
  sys().release(file.block);
  file.block = nullptr;
  file.block_start = 0;
  if (error != 0) return call_failure(file.unit, "CloseHandle", error);
  return std::nullopt;
}

}  // namespace tessarin
