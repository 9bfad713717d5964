// tessarin.Writer: records written from Python, over the writing side
// (writer.h), to a path or to a binary file object.
#include "python/writer_bindings.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/errors.h"
#include "python/in_use.h"
#include "python/source.h"
#include "python/writer.h"

namespace tessarin::python {

namespace py = pybind11;

namespace {

// A call of a writer from another thread while one runs.
constexpr char kWriterBusy[] = "the writer is in use by another thread";

// A Python binary file object, written where it stands through its
// write(); left open.
class ObjectTarget final : public Target {
 public:
  // The bound write is looked up once here, so an object without it raises before any record is
  // framed, and later calls skip the attribute lookup.
  explicit ObjectTarget(py::object file) : file_(std::move(file)) {
    write_ = file_.attr("write");
  }
  // Runs Python code, so the interpreter lock must be held; needs_no_lock() keeps its default of
  // false here, and Writer therefore does not release the lock around this target.
  void write(const unsigned char* bytes, std::size_t count) override {
    while (count > 0) {
      // A read-only view over the caller's memory, with no copy made; a new one is built on each
      // turn because bytes and count move on.
      py::memoryview view =
          py::memoryview::from_memory(bytes, static_cast<py::ssize_t>(count));
      py::object got = write_(view);
      // A raw file may take fewer bytes; one that would block takes none.
      if (got.is_none()) throw write_failed(EAGAIN, "write");
      auto done = got.cast<std::int64_t>();
      // With 10 bytes to go and 4 taken, the next view starts 4 bytes on and covers 6. A count of
      // 0 would loop for ever, and one above count would wrap the unsigned subtraction below, so
      // both end as EIO. The sign is tested first because the cast would turn a negative number
      // into a huge one.
      if (done <= 0 || static_cast<std::uint64_t>(done) > count) {
        throw write_failed(EIO, "write");
      }
      bytes += done;
      count -= static_cast<std::size_t>(done);
    }
  }
  // flush is optional, as an object with nothing but write() is accepted. The file is not closed,
  // and since discard() is not overridden, bytes already handed over stay in it even when the
  // writer is abandoned.
  void finish() override {
    if (py::hasattr(file_, "flush")) file_.attr("flush")();
  }

 private:
  py::object file_;
  py::object write_;
};

// Matches the four names exactly. The byte width chosen here later decides in RecordWriter whether
// a long record may be split. The name is checked for the kova layout too, although that layout's
// frames do not use it.
LengthFraming framing_named(const std::string& name) {
  if (name == "<i4") return {4, ByteOrder::little};
  if (name == ">i4") return {4, ByteOrder::big};
  if (name == "<i8") return {8, ByteOrder::little};
  if (name == ">i8") return {8, ByteOrder::big};
  throw py::value_error(
      "framing must be \"<i4\", \">i4\", \"<i8\" or \">i8\", not \"" + name +
      "\"");
}

// The bytes of one item given to write_record, in C order: its own
// buffer when it is C-contiguous, else a C-ordered copy NumPy makes.
class ItemBytes {
 public:
  // Tries the item's own memory first, which costs no copy. Lists, strided slices and
  // Fortran-ordered arrays fall through to NumPy: a Fortran-ordered [[1, 2], [3, 4]] lies in
  // memory as 1, 3, 2, 4 and is copied to 1, 2, 3, 4.
  explicit ItemBytes(py::handle item) {
    if (PyObject_CheckBuffer(item.ptr()) != 0 &&
        PyObject_GetBuffer(item.ptr(), &view_, PyBUF_C_CONTIGUOUS) == 0) {
      held_ = true;
      return;
    }
    // A refused buffer request leaves a Python error set, which has to be cleared before more
    // Python code is called.
    PyErr_Clear();
    py::module_ np = py::module_::import("numpy");
    copy_ = np.attr("ascontiguousarray")(item);
    if (copy_.attr("dtype").attr("hasobject").cast<bool>()) {
      throw py::type_error(
          "write_record takes arrays of numbers, bytes or records of them, "
          "not of Python objects");
    }
    if (PyObject_GetBuffer(copy_.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
      throw py::error_already_set();
    }
    held_ = true;
  }
  ~ItemBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  ItemBytes(const ItemBytes&) = delete;
  ItemBytes& operator=(const ItemBytes&) = delete;
  // The length is in bytes, not elements: three float64 values give 24. The span points into the
  // held buffer, so it is good only while this object lives.
  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(view_.buf),
            static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  py::object copy_;
};

// Puts the Python side around a RecordWriter: it checks the arguments, picks the target, turns C++
// failures into Python exceptions, keeps calls from overlapping and decides when the interpreter
// lock can be let go.
class Writer {
 public:
  Writer(Platform& platform, py::handle target, const std::string& framing,
         const std::string& layout, std::int64_t max_subrecord, bool overwrite)
      : platform_(platform) {
    LengthFraming lengths = framing_named(framing);
    if (layout != "temi" && layout != "kova") {
      throw py::value_error("layout must be \"temi\" or \"kova\", not \"" +
                            layout + "\"");
    }
    // Only 4-byte markers can be negative to chain parts. With max_subrecord 4, a 10-byte record
    // becomes parts of 4, 4 and 2 bytes with marker pairs -4/4, -4/-4 and 2/-2. The default value
    // counts as not given.
    if (lengths.bytes == 8 && max_subrecord != kMaxSubrecord) {
      throw py::value_error(
          "8-byte lengths have no subrecords: max_subrecord is for \"<i4\" "
          "and \">i4\"");
    }
    framing_ = framing;
    layout_ = layout;
    std::unique_ptr<Target> made;
    if (is_path(target)) {
      py::module_ os = py::module_::import("os");
      std::string path = os.attr("fsencode")(target).cast<std::string>();
      name_ = os.attr("fsdecode")(target);
      // The path goes on to the platform as a C string, which a null byte would cut short, naming
      // a different file.
      if (path.empty() || path.find('\0') != std::string::npos) {
        throw py::value_error("the file name is empty or holds a null byte");
      }
      try {
        // This already touches the disk: the directory is opened, the name checked and the
        // temporary made. The framing, layout and path checks come before it so that a bad
        // argument leaves nothing to undo.
        made = file_target(platform_, path, overwrite);
      } catch (const Failed& failed) {
        raise_failure(platform_, failed, name_);
      }
    } else {
      // Tested before the check for write(), because text files have a write() too and would fail
      // later with a less helpful error.
      if (py::isinstance(target,
                         py::module_::import("io").attr("TextIOBase"))) {
        throw py::type_error(
            "the file object is open in text mode: a binary file is needed "
            "(open it with 'wb')");
      }
      if (!py::hasattr(target, "write")) {
        throw py::type_error(
            "target must be a path (str, bytes or path-like) or a binary "
            "file object with write()");
      }
      // The name may be something other than a string, such as the descriptor number of a file
      // opened from one; an object without a name, such as BytesIO, is shown by its repr.
      name_ = py::getattr(target, "name", py::none());
      if (name_.is_none()) name_ = py::str(py::repr(target));
      made = std::make_unique<ObjectTarget>(
          py::reinterpret_borrow<py::object>(target));
    }
    // Has to be read before made is moved into the RecordWriter below.
    unlocked_ = made->needs_no_lock();
    Layout written = layout == "kova" ? Layout::kova : Layout::temi;
    try {
      // The range of max_subrecord is checked in this constructor, after the target exists. When
      // it throws, the target is destroyed with it, and a path's temporary is removed by that
      // destructor.
      writer_ = std::make_unique<RecordWriter>(std::move(made), written,
                                               lengths, max_subrecord);
    } catch (const std::invalid_argument& bad) {
      throw py::value_error(bad.what());
    }
  }

  ~Writer() {
    if (!writer_ || writer_->closed()) return;
    // Dropped without close(): a file object still gets what was written
    // to it, as Python's own files do on their way out; a path's file is
    // never published half made. Either way a ResourceWarning says so.
    std::string what = "tessarin.Writer of " + std::string(py::str(name_)) +
                       " dropped without close(): ";
    if (unlocked_) {
      writer_->abandon();
      what += "the file was not made";
    } else {
      // An exception must not leave a destructor, so a failure of the file object or of the write
      // is turned into words of the warning.
      try {
        writer_->close();
        what += "its records were written out";
      } catch (py::error_already_set&) {
        what += "writing out its records failed";
      } catch (const Failed&) {
        what += "writing out its records failed";
      }
    }
    // When warnings are set to raise, this call fails with an exception set; a destructor cannot
    // pass it on, so it is reported as unraisable.
    if (PyErr_WarnEx(PyExc_ResourceWarning, what.c_str(), 1) != 0) {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // With no items an empty record is still written and counted: in the temi layout, a leading and
  // a trailing marker of length 0 with nothing between them.
  void write_record(const py::args& items) {
    // Taken before the writer is looked at, since another thread can call in once the interpreter
    // lock is released below or while Python code runs.
    InUse busy(busy_, kWriterBusy);
    RecordWriter& writer = open_writer();
    // Declared outside run() so that the buffers outlive the unlocked write and are released with
    // the interpreter lock held again. Each item sits behind a pointer because ItemBytes can be
    // neither copied nor moved.
    std::vector<std::unique_ptr<ItemBytes>> held;
    std::vector<std::span<const unsigned char>> pieces;
    held.reserve(items.size());
    pieces.reserve(items.size());
    for (py::handle item : items) {
      held.push_back(std::make_unique<ItemBytes>(item));
      pieces.push_back(held.back()->bytes());
    }
    run([&] {
      if (!unlocked_) return writer.write_record(pieces);
      // The lock is taken back as this scope is left, by an exception too, so the handlers in
      // run() can raise Python errors.
      py::gil_scoped_release released;
      writer.write_record(pieces);
    });
  }

  void close() {
    InUse busy(busy_, kWriterBusy);
    // A second close does nothing. A close that failed also counts as closed, so it cannot be
    // tried again.
    if (!writer_ || writer_->closed()) return;
    run([&] {
      if (!unlocked_) return writer_->close();
      py::gil_scoped_release released;
      writer_->close();
    });
  }
  // Leaving a with block on an exception publishes nothing.
  void exit(bool failed) {
    if (failed && writer_) {
      writer_->abandon();
    } else {
      close();
    }
  }

  bool closed() const { return !writer_ || writer_->closed(); }
  py::object name() const { return name_; }
  const std::string& framing() const { return framing_; }
  const std::string& layout() const { return layout_; }
  std::int64_t records() const { return writer_ ? writer_->records() : 0; }

 private:
  RecordWriter& open_writer() {
    if (closed()) throw py::value_error("I/O operation on a closed writer");
    return *writer_;
  }
  // Carries out one operation of the writer and translates what it throws: Failed is raised under
  // the target's name, and a record too long for the layout becomes ValueError. Python errors from
  // a file object's own methods pass through unchanged.
  template <class F>
  void run(F&& f) {
    try {
      f();
    } catch (const Failed& failed) {
      raise_failure(platform_, failed, name_);
    } catch (const std::length_error& long_record) {
      throw py::value_error(long_record.what());
    }
  }

  Platform& platform_;
  std::unique_ptr<RecordWriter> writer_;
  std::atomic<bool> busy_{false};
  // True for a path, false for a file object; the destructor also uses it to tell the two apart.
  bool unlocked_ = false;
  py::object name_;
  std::string framing_;
  std::string layout_;
};

}  // namespace

void add_writer(py::module_& m, Platform& platform) {
  // The pointer is captured by value and each Writer keeps a reference to the same Platform, which
  // must therefore outlive them all.
  Platform* over = &platform;
  py::class_<Writer>(m, "Writer", R"(Records written to a file, one at a time.

Writer(target, framing='<i4', layout='temi', max_subrecord=2147483639,
       overwrite=False)

target: a path, or a binary file object written where it stands (through
its write(), and left open). A path's file is written under a temporary
name beside it and given its name at close(), once its data are on
storage: exclusively, so that an existing file is never replaced
(FileExistsError, raised at once when the name is taken already, and at
close() when it was taken meanwhile), unless overwrite=True. Until then
nothing is under the name; a with block left on an exception leaves
nothing, nor does a Writer dropped without close() (which warns with a
ResourceWarning, and writes out what a file object was given).

framing: the record lengths, as tessarin.open() names them: '<i4' (TEMI,
gfortran's default), '>i4' (-fconvert=big-endian), '<i8' or '>i8'
(-frecord-marker=8).

max_subrecord: with 4-byte lengths, a record longer than this is written
as subrecords of at most this many bytes, as gfortran writes it (and
reads it, with -fmax-subrecord-length to match a smaller value).

layout='kova' writes the KOVA layout instead, each length in the
shortest header that holds it (records of at most 1073741819 bytes):
Tessarin converts such a file to exactly what layout='temi' writes.)")
      .def(py::init([over](py::handle target, const std::string& framing,
                           const std::string& layout,
                           std::int64_t max_subrecord, bool overwrite) {
             return std::make_unique<Writer>(*over, target, framing, layout,
                                             max_subrecord, overwrite);
           }),
           py::arg("target"), py::arg("framing") = "<i4",
           py::arg("layout") = "temi", py::arg("max_subrecord") = kMaxSubrecord,
           py::arg("overwrite") = false)
      .def("write_record", &Writer::write_record,
           R"(write_record(*items)

Writes one record: each item's bytes in C order, one after the other,
as scipy's FortranFile.write_record does (numpy.asarray of each item).
ValueError for a record longer than the layout holds, before anything is
written; OSError when a write fails, after which the writer takes no
more records and publishes nothing.)")
      .def("close", &Writer::close,
           "Writes out what is held and, for a path, gives the file its name.")
      .def_property_readonly("closed", &Writer::closed)
      .def_property_readonly("name", &Writer::name)
      .def_property_readonly("framing", &Writer::framing)
      .def_property_readonly("layout", &Writer::layout)
      .def_property_readonly("records", &Writer::records,
                             "The records written so far.")
      .def(
          "__enter__", [](Writer& writer) -> Writer& { return writer; },
          py::return_value_policy::reference_internal)
      .def("__exit__", [](Writer& writer, const py::object& type,
                          const py::object&, const py::object&) {
        // Python passes None as the type when the block ended normally. Returning false lets an
        // exception from the block carry on to the caller.
        writer.exit(!type.is_none());
        return false;
      });
}

}  // namespace tessarin::python
