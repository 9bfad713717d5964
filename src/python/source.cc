#include "python/source.h"

#include <cerrno>
#include <cstring>

#include "engine/readable.h"
#include "python/errors.h"

namespace tessarin::python {

namespace py = pybind11;

namespace {

// The longest a wait on a stream goes without asking Python about signals.
constexpr int kSignalCheckMs = 100;

// A named file, opened here and read through the platform.
class FileSource final : public Source {
 public:
  FileSource(Platform& platform, int fd, bool positioned, std::int64_t size,
             std::string name, py::object display)
      : Source(platform), fd_(fd), positioned_(positioned), size_(size) {
    name_ = std::move(name);
    display_name_ = std::move(display);
  }
  ~FileSource() override { close(); }

  std::int64_t read(unsigned char* dest, std::size_t count, std::int64_t offset,
                    int* error) override {
    if (fd_ < 0) {
      *error = EBADF;
      return -1;
    }
    // A read may wait on a disk or a pipe: other threads run meanwhile.
    if (PyGILState_Check() != 0) {
      py::gil_scoped_release unlocked;
      return read_now(dest, count, offset, error);
    }
    return read_now(dest, count, offset, error);
  }
  bool positioned() const override { return positioned_; }
  std::int64_t size() const override { return positioned_ ? size_ : -1; }
  bool needs_no_lock() const override { return true; }
  int descriptor() const override { return fd_; }
  void close() override {
    // Opened for reading only: a failing close loses nothing.
    if (fd_ >= 0) (void)platform_->close_fd(fd_);
    fd_ = -1;
  }

 private:
  std::int64_t read_now(unsigned char* dest, std::size_t count,
                        std::int64_t offset, int* error) {
    if (positioned_) return platform_->read_at(fd_, dest, count, offset, error);
    // A FIFO was opened without waiting for a writer: each read waits here
    // for bytes, or for the end once a writer has come and gone, and asks
    // Python at least every kSignalCheckMs whether a signal is to be acted
    // on, so that Ctrl-C interrupts the wait.
    for (;;) {
      *error = platform_->wait_readable(fd_, kSignalCheckMs);
      if (*error == ETIMEDOUT || *error == EINTR) {
        if (signal_raised()) {
          *error = EINTR;
          return -1;
        }
        continue;
      }
      if (*error != 0) return -1;
      std::int64_t got = platform_->read_fd(fd_, dest, count, error);
      if (got >= 0 || *error != EAGAIN) return got;
    }
  }

  // Runs Python's signal handlers; true when one raised (KeyboardInterrupt
  // for Ctrl-C), its exception then set for the caller to raise.
  static bool signal_raised() {
    py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
  }

  int fd_;
  bool positioned_;
  std::int64_t size_;
};

// A Python binary file object, read forward as a stream.
class ObjectSource final : public Source {
 public:
  ObjectSource(Platform& platform, py::object file)
      : Source(platform), file_(std::move(file)) {
    readinto_ = py::getattr(file_, "readinto", py::none());
    if (readinto_.is_none()) read_ = file_.attr("read");
    py::object name = py::getattr(file_, "name", py::none());
    display_name_ = name.is_none() ? py::str(py::repr(file_)) : name;
    py::object text = py::str(display_name_);
    name_ =
        py::module_::import("os").attr("fsencode")(text).cast<std::string>();
  }

  std::int64_t read(unsigned char* dest, std::size_t count, std::int64_t,
                    int* error) override {
    // Called with the lock held (needs_no_lock is false). A Python error
    // raised by the object goes up as it is.
    py::object got;
    if (!readinto_.is_none()) {
      py::memoryview view =
          py::memoryview::from_memory(dest, static_cast<py::ssize_t>(count));
      got = readinto_(view);
      if (got.is_none()) return would_block(error);
      auto claimed = got.cast<std::int64_t>();
      if (claimed < 0 || static_cast<std::uint64_t>(claimed) > count) {
        // Bytes nobody wrote into the buffer are never taken as records.
        throw bad_claim(claimed, count);
      }
      return claimed;
    }
    got = read_(count);
    if (got.is_none()) return would_block(error);
    if (!PyObject_CheckBuffer(got.ptr())) {
      throw py::type_error(
          "read() gave " +
          std::string(py::str(py::type::of(got).attr("__name__"))) +
          ", not bytes: a binary file is needed");
    }
    py::buffer_info bytes = py::buffer(got).request();
    auto size = static_cast<std::size_t>(bytes.size * bytes.itemsize);
    if (size > count) {
      *error = EIO;
      return -1;
    }
    std::memcpy(dest, bytes.ptr, size);
    return static_cast<std::int64_t>(size);
  }
  bool positioned() const override { return false; }

 private:
  // A non-blocking object with nothing to give now.
  static std::int64_t would_block(int* error) {
    *error = EAGAIN;
    return -1;
  }

  py::object file_;
  py::object readinto_;
  py::object read_;
};

}  // namespace

bool is_path(py::handle source) {
  return py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source) ||
         py::hasattr(source, "__fspath__");
}

std::unique_ptr<Source> open_source(Platform& platform, py::handle source) {
  if (!is_path(source)) {
    if (!py::hasattr(source, "readinto") && !py::hasattr(source, "read")) {
      throw py::type_error(
          "source must be a path (str, bytes or path-like) or a binary file "
          "object");
    }
    py::object text_base = py::module_::import("io").attr("TextIOBase");
    if (py::isinstance(source, text_base)) {
      throw py::type_error(
          "the file object is open in text mode: a binary file is needed "
          "(open it with 'rb')");
    }
    return std::make_unique<ObjectSource>(
        platform, py::reinterpret_borrow<py::object>(source));
  }
  py::module_ os = py::module_::import("os");
  std::string name = os.attr("fsencode")(source).cast<std::string>();
  py::object display = os.attr("fsdecode")(source);
  if (name.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte in the file name");
  }
  engine::Readable readable = engine::open_readable(platform, name);
  // A device is never opened (an open or a read could block or have
  // effects), nor a socket or directory.
  if (readable.refused) {
    raise_failure(platform, not_readable(readable.kind == NodeKind::directory),
                  display);
  }
  if (readable.error != 0) {
    raise_failure(
        platform,
        failed_as(text::FailureKind::system, "cannot open", readable.error, -1),
        display);
  }
  return std::make_unique<FileSource>(
      platform, readable.fd, readable.mode == engine::ReadMode::positioned,
      readable.size, name, display);
}

}  // namespace tessarin::python
