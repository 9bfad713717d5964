#include "job/file_job.h"

#include <cerrno>
#include <cstring>

#include "job/fault_text.h"
#include "job/output_name.h"
#include "job/temi_writer.h"
#include "codec/record_layout.h"
#include "engine/piece_reader.h"

namespace tessarin::batch {

namespace {

// Data copied by the system is never read here; --verify's digest needs
// the bytes, so it turns copying off. The read after such a copy serves
// the trailer and the next header, and is mostly the next record's data
// when that is long too: kept short.
constexpr std::size_t kAfterCopyBytes = 16 * 1024;
// The first read of a file is short too: when its first record is long,
// most of a whole piece would be read (and the buffer's pages touched)
// only to be passed over; when its records are short, the next reads are
// whole pieces.
constexpr std::size_t kFirstPieceBytes = 64 * 1024;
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

}  // namespace

FileJob::FileJob(Platform& platform, const JobSettings& settings,
                 const std::atomic<bool>& cancel,
                 std::atomic<std::int64_t>& done_bytes)
    : platform_(platform),
      settings_(settings),
      cancel_(cancel),
      done_bytes_(done_bytes),
      in_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
      out_(new unsigned char[kPieceBytes + TemiWriter::kSlackBytes]),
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
    result.system_error = error;
    return result;
  }
  // The first byte decides whether the file is a source at all.
  unsigned char lead = 0;
  std::int64_t got = platform_.read_at(input.fd, &lead, 1, 0, &error);
  if (got < 0) {
    result.error = "read failed at offset 0: " + platform_.error_text(error);
    result.system_error = error;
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
    result.system_error = error;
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
      result.system_error = error;
      return result;
    }
  }
  TemporaryFile temporary(platform_);
  OpenFile output(platform_);
  error = create_temporary(directory, &temporary.path, &output.fd);
  if (error != 0) {
    result.error = "cannot create a temporary file in " + directory + ": " +
                   platform_.error_text(error);
    result.system_error = error;
    return result;
  }

  Digest digest;
  TemiWriter writer(platform_, output.fd, out_.get(), kPieceBytes,
                settings_.verify ? &digest : nullptr);
  writer.allow_copying(!settings_.verify);
  engine::KovaWalker<TemiWriter> walker(writer);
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
      result.system_error = writer.error();
    }
    return result;
  }
  if (!writer.flush()) {
    result.error = "write failed at offset " +
                   std::to_string(writer.failed_at()) + " of " +
                   temporary.path + ": " + platform_.error_text(writer.error());
    result.system_error = writer.error();
    return result;
  }
  result.records = walker.tally().records;
  result.output_bytes = writer.size();
  result.digest = digest.value();
  if (settings_.sync && (error = platform_.sync_fd(output.fd)) != 0) {
    result.error = "cannot flush " + temporary.path + " to storage: " +
                   platform_.error_text(error);
    result.system_error = error;
    return result;
  }
  if ((error = output.close()) != 0) {
    result.error =
        "cannot close " + temporary.path + ": " + platform_.error_text(error);
    result.system_error = error;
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
    result.system_error = error;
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
    result.system_error = reader.error();
    return false;
  }
  walker.finish();
  return !walker.halted();
}

// As pump, for the conversion: the data of a long record that a piece
// does not hold whole is copied by the system from the source to the
// output, and the walker is fed that many bytes it does not look at
// (from the input buffer), then reading goes on after the data.
bool FileJob::convert(int fd, engine::KovaWalker<TemiWriter>& walker,
                      TemiWriter& writer, JobResult& result,
                      std::int64_t* counted) {
  std::int64_t offset = 0;
  std::size_t piece = kFirstPieceBytes;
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
    result.system_error = error;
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
    result.system_error = error;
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
