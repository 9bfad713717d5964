#include "batch/file_job.h"

#include <xxhash.h>

#include <cerrno>
#include <cstring>

#include "batch/fault_text.h"
#include "batch/output_name.h"
#include "codec/record_layout.h"
#include "engine/piece_reader.h"

namespace tessarin::batch {

namespace {

// Pieces at least this long go to the file straight from where they lie
// instead of through the output buffer.
constexpr std::size_t kDirectWriteBytes = 64 * 1024;

// Records up to this long are copied by a fixed-size copy.
constexpr std::size_t kShortRecordBytes = 64;

// Data of records at least this long that the input has not served whole is
// copied from the source to the output inside the system, as cp does,
// without passing through this process (not under --verify, whose digest
// needs the bytes).
constexpr std::int64_t kCopiedDataBytes = 256 * 1024;
// The read after such a copy, which serves the trailer and the next header
// and is mostly the next record's data when that is long too.
constexpr std::size_t kAfterCopyBytes = 16 * 1024;
// The most one copy call moves, so that a signal is seen between calls.
constexpr std::size_t kCopyStepBytes = 64 << 20;

// Closes a descriptor when it goes out of scope, unless closed before.
class OpenFile {
 public:
  explicit OpenFile(Platform& platform) : platform_(platform) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int close() {
    if (fd < 0) return 0;
    int error = platform_.close_fd(fd);
    fd = -1;
    return error;
  }
  int fd = -1;

 private:
  Platform& platform_;
};

// Removes a temporary file when it goes out of scope, unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(Platform& platform) : platform_(platform) {}
  ~TemporaryFile() {
    if (!path.empty()) platform_.unlink_path(path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { path.clear(); }
  std::string path;

 private:
  Platform& platform_;
};

// Digests what passes through it.
class Digest {
 public:
  Digest() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
  ~Digest() { XXH3_freeState(state_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void reset() { XXH3_64bits_reset(state_); }
  void add(const unsigned char* bytes, std::size_t count) {
    XXH3_64bits_update(state_, bytes, count);
  }
  std::uint64_t value() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

}  // namespace

// The output, as the KOVA walker's sink: TEMI bytes gathered in the job's
// output buffer and written at the file's end whenever it fills, long data
// pieces straight from where they lie. With a digest, every byte is
// digested in file order on its way out (only --verify needs it, and it
// costs a tenth of the run). buffer[0, held_) is owed to the file at offset_;
// after a failed write error_ holds its number and the walk is stopped.
class FileJob::Writer {
 public:
  using Flow = engine::Flow;
  using RecordInfo = engine::RecordInfo;

  Writer(Platform& platform, int fd, unsigned char* buffer, Digest* digest)
      : platform_(platform), fd_(fd), buffer_(buffer), digest_(digest) {}

  Flow record(const RecordInfo& info, const unsigned char* data) {
    auto length = static_cast<std::size_t>(info.length);
    // A short record with room for it: one check, and a copy of a fixed
    // kShortRecordBytes that the compiler does inline. Both buffers have
    // that much slack, and the bytes copied past the data are overwritten
    // next or never written out.
    if (length <= kShortRecordBytes &&
        kPieceBytes - held_ >= 2 * kTemiLengthBytes + length) {
      unsigned char* at = buffer_ + held_;
      encode_temi_length(static_cast<std::int32_t>(length), at);
      std::memcpy(at + kTemiLengthBytes, data, kShortRecordBytes);
      encode_temi_length(static_cast<std::int32_t>(length),
                         at + kTemiLengthBytes + length);
      held_ += 2 * kTemiLengthBytes + length;
      return Flow::go;
    }
    put_length(info.length);
    put(data, length);
    put_length(info.length);
    return flow();
  }
  Flow begin(const RecordInfo& info) {
    put_length(info.length);
    if (copying_ && info.length >= kCopiedDataBytes) {
      // The walk pauses right after the header: the data is copied.
      copy_from_ = info.offset + info.header_bytes;
      copy_length_ = info.length;
      return error_ == 0 ? Flow::pause : Flow::stop;
    }
    return flow();
  }
  Flow data(const unsigned char* bytes, std::size_t count) {
    if (!skipping_) put(bytes, count);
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
  std::int64_t failed_at() const { return failed_at_; }

  // Data to copy inside the system: allowed at all, asked for by the latest
  // header (copy_length() > 0 until taken), and the walker's data calls
  // passed over while it is fed the length of data copied.
  void allow_copying(bool allowed) { copying_ = allowed; }
  std::int64_t copy_from() const { return copy_from_; }
  std::int64_t copy_length() const { return copy_length_; }
  void take_copy() { copy_length_ = 0; }
  void skip_data(bool skipping) { skipping_ = skipping; }
  // Copies up to count bytes of the source from from to the file's end;
  // the count copied, 0 at the source's end; -1 when the system cannot
  // (nothing is copied then), -2 after a failure (error() holds it).
  std::int64_t copy_data(int source_fd, std::int64_t from, std::size_t count) {
    if (!flush()) return -2;
    int error = 0;
    std::int64_t copied =
        platform_.copy_range(source_fd, from, fd_, offset_, count, &error);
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
  std::int64_t size() const { return offset_ + static_cast<std::int64_t>(held_); }

 private:
  Flow flow() const { return error_ == 0 ? Flow::go : Flow::stop; }

  void put_length(std::int64_t length) {
    if (kPieceBytes - held_ < kTemiLengthBytes) flush();
    encode_temi_length(static_cast<std::int32_t>(length), buffer_ + held_);
    held_ += kTemiLengthBytes;
  }

  void put(const unsigned char* bytes, std::size_t count) {
    if (count >= kDirectWriteBytes) {
      flush();
      if (error_ == 0) write_out(bytes, count);
      return;
    }
    while (count > 0) {
      std::size_t room = kPieceBytes - held_;
      std::size_t part = count < room ? count : room;
      std::memcpy(buffer_ + held_, bytes, part);
      held_ += part;
      bytes += part;
      count -= part;
      if (held_ == kPieceBytes) flush();
    }
  }

  void write_out(const unsigned char* bytes, std::size_t count) {
    if (digest_ != nullptr) digest_->add(bytes, count);
    while (count > 0 && error_ == 0) {
      int error = 0;
      std::int64_t put =
          platform_.write_at(fd_, bytes, count, offset_, &error);
      if (put <= 0) {
        error_ = put < 0 ? error : EIO;
        failed_at_ = offset_;
        return;
      }
      offset_ += put;
      bytes += put;
      count -= static_cast<std::size_t>(put);
    }
  }

  Platform& platform_;
  int fd_;
  unsigned char* buffer_;
  Digest* digest_;
  std::size_t held_ = 0;
  std::int64_t offset_ = 0;
  int error_ = 0;
  std::int64_t failed_at_ = 0;
  bool copying_ = false;
  bool skipping_ = false;
  std::int64_t copy_from_ = 0;
  std::int64_t copy_length_ = 0;
};

FileJob::FileJob(Platform& platform, const JobSettings& settings,
                 const std::atomic<bool>& cancel,
                 std::atomic<std::int64_t>& done_bytes)
    : platform_(platform),
      settings_(settings),
      cancel_(cancel),
      done_bytes_(done_bytes),
      in_(new unsigned char[kPieceBytes + kShortRecordBytes]),
      out_(new unsigned char[kPieceBytes + kShortRecordBytes]),
      token_(static_cast<std::uint64_t>(platform.monotonic_nanoseconds()) ^
             reinterpret_cast<std::uintptr_t>(this)) {}

FileJob::~FileJob() = default;

bool FileJob::cancelled() const {
  return cancel_.load(std::memory_order_relaxed) ||
         platform_.caught_signal() != 0;
}

JobResult FileJob::run(const Source& source) {
  JobResult result;
  result.source_bytes = source.size;
  result.output = output_path(source.path, source.relative, settings_.out_dir,
                              settings_.suffix);
  struct TopUp {  // the progress line counts every source whole at its end
    std::atomic<std::int64_t>& done;
    std::int64_t size;
    std::int64_t counted = 0;
    ~TopUp() { done += size - counted; }
  } top_up{done_bytes_, source.size};

  if (result.output == source.path) {
    result.error = "the output name would be the source's own";
    return result;
  }
  OpenFile input(platform_);
  int error =
      platform_.open_path(source.path.c_str(), OpenMode::read_only_existing,
                          &input.fd);
  if (error != 0) {
    result.error = "cannot open: " + platform_.error_text(error);
    return result;
  }
  // The first byte decides whether the file is a source at all.
  unsigned char lead = 0;
  std::int64_t got = platform_.read_at(input.fd, &lead, 1, 0, &error);
  if (got < 0) {
    result.error = "read failed at offset 0: " + platform_.error_text(error);
    return result;
  }
  if (got == 0 || lead != kKovaLeadByte) {
    if (!source.named) {
      result.outcome = Outcome::not_kova;
      return result;
    }
    result.error = got == 0 ? "not KOVA: the file is empty"
                            : "not KOVA: the first byte is " + hex_byte(lead) +
                                  ", not " + hex_byte(kKovaLeadByte);
    return result;
  }

  Platform::NodeIdentity there;
  error = platform_.identify_path(result.output.c_str(), false, &there);
  if (error == 0) {
    Platform::NodeIdentity self;
    if (platform_.identify_path(source.path.c_str(), true, &self) == 0 &&
        self.device == there.device && self.inode == there.inode) {
      result.error = "the output name would be the source's own";
      return result;
    }
    result.outcome = Outcome::output_exists;
    return result;
  }
  if (error != ENOENT) {
    result.error = "cannot use the output " + result.output + ": " +
                   platform_.error_text(error);
    return result;
  }
  if (settings_.dry_run) {
    result.outcome = Outcome::would_convert;
    return result;
  }

  std::string directory = parent_directory(result.output);
  if (!settings_.out_dir.empty()) {
    error = make_directories(platform_, directory, settings_.sync);
    if (error != 0) {
      result.error = "cannot create the directory " + directory + ": " +
                     platform_.error_text(error);
      return result;
    }
  }
  TemporaryFile temporary(platform_);
  OpenFile output(platform_);
  error = create_temporary(directory, &temporary.path, &output.fd);
  if (error != 0) {
    result.error = "cannot create a temporary file in " + directory + ": " +
                   platform_.error_text(error);
    return result;
  }

  Digest digest;
  Writer writer(platform_, output.fd, out_.get(),
                settings_.verify ? &digest : nullptr);
  writer.allow_copying(!settings_.verify);
  engine::KovaWalker<Writer> walker(writer);
  bool walked = convert(input.fd, walker, writer, result, &top_up.counted);
  if (!walked || walker.fault().kind != engine::FaultKind::none) {
    if (walker.fault().kind != engine::FaultKind::none) {
      result.fault = walker.fault();
      result.error = fault_line(result.fault);
    } else if (writer.error() != 0) {
      result.error = "write failed at offset " +
                     std::to_string(writer.failed_at()) + " of " +
                     temporary.path + ": " +
                     platform_.error_text(writer.error());
    }
    return result;
  }
  if (!writer.flush()) {
    result.error = "write failed at offset " +
                   std::to_string(writer.failed_at()) + " of " +
                   temporary.path + ": " + platform_.error_text(writer.error());
    return result;
  }
  result.records = walker.tally().records;
  result.output_bytes = writer.size();
  result.digest = digest.value();
  if (settings_.sync && (error = platform_.sync_fd(output.fd)) != 0) {
    result.error = "cannot flush " + temporary.path + " to storage: " +
                   platform_.error_text(error);
    return result;
  }
  if ((error = output.close()) != 0) {
    result.error =
        "cannot close " + temporary.path + ": " + platform_.error_text(error);
    return result;
  }
  if (cancelled()) {
    result.outcome = Outcome::interrupted;
    return result;
  }
  if (settings_.verify && !read_back(temporary.path, result)) return result;
  if (!publish(temporary.path, result)) return result;
  temporary.keep();
  result.outcome = Outcome::converted;
  if (settings_.sync && (error = platform_.sync_directory(directory.c_str())) != 0) {
    // The output is complete under its name; only its entry may not have
    // reached storage yet.
    result.outcome = Outcome::failed;
    result.error = "converted, but cannot flush the directory " + directory +
                   " to storage: " + platform_.error_text(error);
  }
  return result;
}

bool FileJob::may_go_on(JobResult& result) {
  if (between_pieces) between_pieces();
  if (!cancelled()) return true;
  result.outcome = Outcome::interrupted;
  return false;
}

template <class Walker>
bool FileJob::ended(const engine::PieceReader& reader, Walker& walker,
                    JobResult& result) {
  if (reader.error() != 0) {
    result.error = "read failed at offset " + std::to_string(reader.offset()) +
                   ": " + platform_.error_text(reader.error());
    return false;
  }
  walker.finish();
  return !walker.halted();
}

// As pump, for the conversion: the data of a long record that a piece
// does not hold whole is copied by the system from the source to the
// output, and the walker is fed that many bytes it does not look at
// (from the input buffer), then reading goes on after the data.
bool FileJob::convert(int fd, engine::KovaWalker<Writer>& walker,
                      Writer& writer, JobResult& result,
                      std::int64_t* counted) {
  std::int64_t offset = 0;
  std::size_t piece = kPieceBytes;
  while (!walker.stopped()) {
    if (!may_go_on(result)) return false;
    engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                               in_.get(), piece, offset);
    piece = kPieceBytes;
    if (!reader.next()) return ended(reader, walker, result);
    offset = reader.offset();
    auto got = static_cast<std::int64_t>(reader.piece_size());
    done_bytes_ += got;
    *counted += got;
    const unsigned char* bytes = reader.piece();
    std::size_t left = reader.piece_size();
    while (left > 0 && !walker.stopped()) {
      std::size_t took = walker.feed(bytes, left);
      bytes += took;
      left -= took;
      if (writer.copy_length() == 0) continue;
      // Paused after a long record's header; the rest of the piece is left.
      std::int64_t from = writer.copy_from();
      std::int64_t length = writer.copy_length();
      writer.take_copy();
      std::int64_t copied = 0;
      while (copied < length) {
        if (!may_go_on(result)) return false;
        std::size_t step = static_cast<std::size_t>(
            std::min<std::int64_t>(length - copied, kCopyStepBytes));
        std::int64_t moved = writer.copy_data(fd, from + copied, step);
        if (moved == -2) return false;
        if (moved == -1) break;  // cannot: copy the plain way from here
        if (moved == 0) break;   // the source ends inside the data
        copied += moved;
      }
      writer.skip_data(true);
      for (std::int64_t fed = 0; fed < copied;) {
        std::size_t count = static_cast<std::size_t>(
            std::min<std::int64_t>(copied - fed, kPieceBytes));
        walker.feed(in_.get(), count);
        fed += static_cast<std::int64_t>(count);
      }
      writer.skip_data(false);
      // Bytes read twice (after a copy the system refused) are counted
      // twice here; the count is set right when the file is done.
      done_bytes_ += from + copied - offset;
      *counted += from + copied - offset;
      offset = from + copied;
      left = 0;
      if (copied < length) {
        // The system cannot copy these files, or the source ends inside
        // the data: read on from here the plain way.
        writer.allow_copying(false);
      } else {
        piece = kAfterCopyBytes;
      }
    }
  }
  return !walker.halted();
}

template <class Walker, class DigestOrNone>
bool FileJob::pump(int fd, Walker& walker, JobResult& result,
                   std::int64_t* counted, DigestOrNone* digest) {
  engine::PieceReader reader(platform_, fd, engine::ReadMode::positioned,
                             in_.get(), kPieceBytes);
  while (!walker.stopped()) {
    if (!may_go_on(result)) return false;
    if (!reader.next()) return ended(reader, walker, result);
    if (digest != nullptr) digest->add(reader.piece(), reader.piece_size());
    if (counted != nullptr) {
      auto got = static_cast<std::int64_t>(reader.piece_size());
      done_bytes_ += got;
      *counted += got;
    }
    // No sink here pauses: a walker takes each piece whole, or stops.
    walker.feed(reader.piece(), reader.piece_size());
  }
  return !walker.halted();
}

// Reads the closed temporary file back as TEMI: it must be sound and hold
// exactly the bytes written, by their digest.
bool FileJob::read_back(const std::string& temporary, JobResult& result) {
  OpenFile file(platform_);
  int error = platform_.open_path(temporary.c_str(),
                                  OpenMode::read_only_existing, &file.fd);
  if (error != 0) {
    result.error = "cannot open " + temporary + " to verify it: " +
                   platform_.error_text(error);
    return false;
  }
  // The walker checks the framing; the digest is taken of the bytes as
  // read, the same way as when they were written.
  engine::NullSink checks;
  engine::FramedWalker<engine::NullSink> walker(checks, kTemiFraming);
  Digest digest;
  if (!pump(file.fd, walker, result, nullptr, &digest)) {
    if (result.outcome == Outcome::failed) {
      result.error = "verify: " + result.error;
    }
    return false;
  }
  if (walker.fault().kind != engine::FaultKind::none) {
    result.error = "verify: the output written does not read back as TEMI: " +
                   fault_line(walker.fault());
    return false;
  }
  std::int64_t size = walker.offset();
  if (walker.tally().records != result.records ||
      size != result.output_bytes || digest.value() != result.digest) {
    result.error = "verify: the output read back differs from what was "
                   "written (" +
                   std::to_string(walker.tally().records) + " records, " +
                   std::to_string(size) + " bytes read back; " +
                   std::to_string(result.records) + " records, " +
                   std::to_string(result.output_bytes) + " bytes written)";
    return false;
  }
  result.verified = true;
  return true;
}

// Gives the temporary file the output's name unless something has taken
// that name meanwhile; where the system cannot rename without replacing,
// a second link and the removal of the first do the same.
bool FileJob::publish(const std::string& temporary, JobResult& result) {
  int error = platform_.rename_no_replace(temporary.c_str(),
                                          result.output.c_str());
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    error = platform_.link_path(temporary.c_str(), result.output.c_str());
    if (error == 0) platform_.unlink_path(temporary.c_str());
  }
  if (error == 0) return true;
  if (error == EEXIST) {
    result.outcome = Outcome::output_exists;
  } else {
    result.error = "cannot give " + temporary + " the name " + result.output +
                   ": " + platform_.error_text(error);
  }
  return false;
}

int FileJob::create_temporary(const std::string& directory, std::string* path,
                              int* fd) {
  for (int attempt = 0;; ++attempt) {
    *path = join_path(directory, temporary_name(token_, serial_++));
    int error = platform_.open_path(path->c_str(),
                                    OpenMode::create_new_write_only, fd);
    if (error != EEXIST || attempt == 100) {
      if (error != 0) path->clear();
      return error;
    }
  }
}

int make_directories(Platform& platform, const std::string& directory,
                     bool sync) {
  Platform::NodeIdentity node;
  if (platform.identify_path(directory.c_str(), true, &node) == 0) {
    return node.kind == Platform::EntryKind::directory ? 0 : ENOTDIR;
  }
  std::string parent = parent_directory(directory);
  if (parent != directory) {
    int error = make_directories(platform, parent, sync);
    if (error != 0) return error;
  }
  // Another job may have made it meanwhile.
  int error = platform.make_directory(directory.c_str());
  if (error == EEXIST) return 0;
  // A new directory's entry reaches storage with its parent.
  if (error == 0 && sync) error = platform.sync_directory(parent.c_str());
  return error;
}

}  // namespace tessarin::batch
