#include "python/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "job/output_name.h"
#include "job/temporary_lock.h"

namespace tessarin::python {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Pieces of at least this many bytes go straight to the target, past the
// buffer.
constexpr std::size_t kStraightBytes = 64 * 1024;

class FileTarget final : public Target {
 public:
  FileTarget(Platform& platform, const std::string& path, bool overwrite)
      : platform_(platform), overwrite_(overwrite), path_(path) {
    std::string directory = job::parent_directory(path);
    name_ = std::string(job::base_name(path));
    check(platform_.open_directory_at(Platform::kCurrentDirectory,
                                      directory.c_str(), true, &dir_fd_),
          "open the directory");
    NodeStatus there;
    int error = platform_.stat_at(dir_fd_, name_.c_str(), false, &there);
    if (error == 0 && !overwrite_) error = EEXIST;
    if (error == 0 && there.kind == NodeKind::directory) error = EISDIR;
    if (error != ENOENT && error != 0) fail(error, "create");
    make_temporary();
  }
  ~FileTarget() override {
    discard();
    if (dir_fd_ >= 0) (void)platform_.close_fd(dir_fd_);
  }

  bool needs_no_lock() const override { return true; }
  void write(const unsigned char* bytes, std::size_t count) override {
    std::int64_t written = 0;
    int error = write_all_at(platform_, fd_, bytes, count, offset_, &written);
    offset_ += written;
    if (error != 0) fail(error, "write");
  }

  void finish() override {
    // The data reach storage before the name leads to them, and the name
    // before the writer says it is done.
    check(platform_.sync_fd(fd_), "flush");
    int error = publish();
    if (error != 0) {
      discard();
      fail(error, "give the file its name");
    }
    temporary_.clear();
    int fd = fd_;
    fd_ = -1;
    // Published and on storage: a failing close loses nothing.
    (void)platform_.close_fd(fd);
    check(platform_.sync_fd(dir_fd_), "flush the directory");
  }

  void discard() override {
    if (fd_ >= 0) (void)platform_.close_fd(fd_);  // not to be kept
    fd_ = -1;
    // A named temporary left behind by a failing removal is swept, once
    // its lock is gone, by the next batch walk of the directory.
    if (!temporary_.empty()) {
      (void)platform_.unlink_at(dir_fd_, temporary_.c_str());
    }
    temporary_.clear();
  }

 private:
  void make_temporary() {
    token_ = static_cast<std::uint64_t>(platform_.monotonic_nanoseconds()) ^
             reinterpret_cast<std::uintptr_t>(this);
    job::NewTemporary made;
    check(job::make_temporary_file(platform_, dir_fd_, 0666, token_, &serial_,
                                   &made),
          "create");
    fd_ = made.fd;
    temporary_ = made.name;
  }

  // Gives the complete file its name: never replacing one, unless
  // overwrite, and then in one step.
  int publish() {
    if (!temporary_.empty()) {
      return overwrite_ ? platform_.rename_at(dir_fd_, temporary_.c_str(),
                                              name_.c_str())
                        : publish_no_replace();
    }
    if (!overwrite_) {
      return platform_.link_open_file(fd_, dir_fd_, name_.c_str());
    }
    // A file without a name replaces one by way of a name of its own.
    for (int attempt = 0;; ++attempt) {
      temporary_ = job::fresh_temporary_name(token_, serial_++);
      int error = platform_.link_open_file(fd_, dir_fd_, temporary_.c_str());
      if (error == 0) break;
      temporary_.clear();
      if (error != EEXIST || attempt == 100) return error;
    }
    return platform_.rename_at(dir_fd_, temporary_.c_str(), name_.c_str());
  }

  int publish_no_replace() {
    int error = platform_.rename_at_no_replace(dir_fd_, temporary_.c_str(),
                                               name_.c_str());
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // A file system without the exclusive rename: a link, which fails on
    // an existing name, then the temporary name removed.
    error = platform_.link_at(dir_fd_, temporary_.c_str(), name_.c_str());
    if (error == 0) (void)platform_.unlink_at(dir_fd_, temporary_.c_str());
    return error;
  }

  void check(int error, const char* what) {
    if (error != 0) fail(error, what);
  }
  [[noreturn]] void fail(int error, const char* what) {
    throw write_failed(error, what);
  }

  Platform& platform_;
  bool overwrite_;
  std::string path_;
  std::string name_;
  std::string temporary_;
  std::uint64_t token_ = 0;
  std::uint64_t serial_ = 0;
  int dir_fd_ = -1;
  int fd_ = -1;
  std::int64_t offset_ = 0;
};

}  // namespace

std::unique_ptr<Target> file_target(Platform& platform, const std::string& path,
                                    bool overwrite) {
  return std::make_unique<FileTarget>(platform, path, overwrite);
}

RecordWriter::RecordWriter(std::unique_ptr<Target> target, Layout layout,
                           LengthFraming framing, std::int64_t max_subrecord)
    : target_(std::move(target)),
      layout_(layout),
      framing_(framing),
      max_subrecord_(max_subrecord),
      buffer_(kBufferBytes) {
  if (max_subrecord < 1 || max_subrecord > kMaxSubrecord) {
    throw std::invalid_argument(
        "max_subrecord must be from 1 to 2147483639, not " +
        std::to_string(max_subrecord));
  }
  if (layout_ == Layout::kova) {
    const unsigned char lead = kKovaLeadByte;
    put(&lead, 1);
  }
}

RecordWriter::~RecordWriter() { abandon(); }

void RecordWriter::put(const unsigned char* bytes, std::size_t count) {
  if (count >= kStraightBytes) {
    flush();
    target_->write(bytes, count);
    return;
  }
  if (buffer_.size() - held_ < count) flush();
  std::memcpy(buffer_.data() + held_, bytes, count);
  held_ += count;
}

void RecordWriter::put_marker(std::int64_t value) {
  unsigned char marker[8];
  encode_framed_length(framing_, value, marker);
  put(marker, static_cast<std::size_t>(framing_.bytes));
}

void RecordWriter::put_data(
    std::span<const std::span<const unsigned char>> pieces, std::size_t* at,
    std::size_t* inside, std::int64_t count) {
  while (count > 0) {
    std::span<const unsigned char> piece = pieces[*at];
    std::size_t take = std::min<std::size_t>(piece.size() - *inside,
                                             static_cast<std::size_t>(count));
    put(piece.data() + *inside, take);
    *inside += take;
    count -= static_cast<std::int64_t>(take);
    if (*inside == piece.size()) {
      ++*at;
      *inside = 0;
    }
  }
}

void RecordWriter::flush() {
  if (held_ == 0) return;
  std::size_t held = held_;
  held_ = 0;
  target_->write(buffer_.data(), held);
}

void RecordWriter::write_record(
    std::span<const std::span<const unsigned char>> pieces) {
  if (broken_) {
    throw write_failed(EIO, "write after a failed write");
  }
  try {
    frame_record(pieces);
  } catch (const Failed&) {
    // A record written in part: nothing more can follow it.
    broken_ = true;
    throw;
  }
  ++records_;
}

void RecordWriter::frame_record(
    std::span<const std::span<const unsigned char>> pieces) {
  std::int64_t length = 0;
  for (auto piece : pieces) length += static_cast<std::int64_t>(piece.size());
  std::size_t at = 0;
  std::size_t inside = 0;
  // Empty pieces are passed over by put_data as it meets them.
  while (at < pieces.size() && pieces[at].empty()) ++at;
  if (layout_ == Layout::kova) {
    if (length > kMaxKovaLength) {
      throw std::length_error(
          "a KOVA record holds at most 1073741819 bytes, "
          "not " +
          std::to_string(length));
    }
    unsigned char frame[kMaxHeaderBytes];
    auto kova_length = static_cast<std::int32_t>(length);
    int header = encode_kova_header(kova_length, frame);
    put(frame, static_cast<std::size_t>(header));
    put_data(pieces, &at, &inside, length);
    int trailer = encode_kova_trailer(kova_length, header, frame);
    put(frame, static_cast<std::size_t>(trailer));
  } else if (framing_.bytes == 8) {
    put_marker(length);
    put_data(pieces, &at, &inside, length);
    put_marker(length);
  } else {
    // Parts of at most max_subrecord bytes: a negative leading marker
    // says another part follows, a negative trailing one that one came
    // before. A record that fits is one part with two plain markers.
    std::int64_t left = length;
    bool first = true;
    do {
      std::int64_t part = std::min(left, max_subrecord_);
      left -= part;
      put_marker(left > 0 ? -part : part);
      put_data(pieces, &at, &inside, part);
      put_marker(first ? part : -part);
      first = false;
    } while (left > 0);
  }
}

void RecordWriter::close() {
  if (closed_) return;
  if (broken_) {
    abandon();
    return;
  }
  closed_ = true;
  try {
    flush();
    target_->finish();
  } catch (...) {
    target_->discard();
    throw;
  }
}

void RecordWriter::abandon() {
  if (closed_) return;
  closed_ = true;
  target_->discard();
}

}  // namespace tessarin::python
