// The tessarin Python module: KOVA and TEMI records read straight from
// Python as NumPy arrays, through the engine's walkers; faults as
// exceptions with the checker's facts and words; the checker's compare and
// the batch converter's safe conversion of one file.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// The one file that imports NumPy's C interface for the module.
#define TESSARIN_IMPORTS_ARRAY
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix_platform.h"
#include "python/arrays.h"
#include "python/errors.h"
#include "python/in_use.h"
#include "python/operations.h"
#include "python/record_reader.h"
#include "python/source.h"
#include "python/writer_bindings.h"
#include "version.h"

namespace tessarin::python {

namespace py = pybind11;

namespace {

// Gives nullopt for "auto", which leaves the choice to RecordReader. The match is exact, so "KOVA"
// in capitals raises ValueError like any unknown name.
std::optional<Layout> layout_of(const std::string& name) {
  if (name == "auto") return std::nullopt;
  if (name == "kova") return Layout::kova;
  if (name == "temi") return Layout::temi;
  throw py::value_error(
      "layout must be \"auto\", \"kova\" or \"temi\", not \"" + name + "\"");
}

// Reads a framing in NumPy's type notation: the sign gives the byte order and the digit the width
// of the length words, so ">i8" becomes {8, big}. As in layout_of, nullopt means that the reader
// decides.
std::optional<LengthFraming> framing_of(const std::string& name) {
  if (name == "auto") return std::nullopt;
  if (name == "<i4") return LengthFraming{4, ByteOrder::little};
  if (name == ">i4") return LengthFraming{4, ByteOrder::big};
  if (name == "<i8") return LengthFraming{8, ByteOrder::little};
  if (name == ">i8") return LengthFraming{8, ByteOrder::big};
  throw py::value_error(
      "framing must be \"auto\", \"<i4\", \">i4\", \"<i8\" or \">i8\", not "
      "\"" +
      name + "\"");
}

// The inverse of framing_of for a decided framing: {4, little} gives "<i4". The two must stay in
// step, since a name read from Reader.framing can be passed back to open().
std::string framing_name(LengthFraming framing) {
  return std::string(framing.order == ByteOrder::big ? ">" : "<") + "i" +
         std::to_string(framing.bytes);
}

// Places a record into one new array of the record's length in items of
// descr, or notes why it does not fit (and passes it over).
struct ArrayPlacement final : Placement {
  // Not owned here: next_array sets it before the read, and whoever supplied it must keep it alive
  // until the array is made.
  PyArray_Descr* descr = nullptr;
  py::object array;
  // Empty as long as the record fits. next_array looks here after the read, because a refused
  // record still counts as read.
  std::string misfit;
  bool accepts(const engine::RecordInfo& info) override {
    auto item = static_cast<std::int64_t>(descr->elsize);
    // The zero test comes first, as the remainder by an item size of 0 is undefined. A record of
    // 10 bytes asked for as 4-byte items leaves 2 and is refused; an empty record leaves 0 and
    // gives an array of no items.
    if (item == 0 || info.length % item != 0) {
      misfit = "record " + std::to_string(info.number) + " at offset " +
               std::to_string(info.offset) + " holds " +
               std::to_string(info.length) +
               " bytes, not a whole number of the " + std::to_string(item) +
               "-byte items asked for";
      return false;
    }
    return true;
  }
  unsigned char* place(const engine::RecordInfo& info) override {
    // A null return means that there is nowhere to put the data; the reason is already in misfit
    // by then.
    if (!accepts(info)) return nullptr;
    array = new_array(descr, info.length / item_size());
    return array_bytes(array);
  }
  // Makes the array around a block that is already filled, instead of copying it. The length is
  // divided without a check, so accepts must have agreed to this record first.
  void adopt(const engine::RecordInfo& info, unsigned char* data) override {
    array = python::adopt(data, descr, info.length / item_size());
  }
  std::int64_t item_size() const {
    return static_cast<std::int64_t>(descr->elsize);
  }
};

// Refuses the data of every record, so that a read moves the reader on and keeps nothing; skip
// uses it.
struct PassOver final : Placement {
  unsigned char* place(const engine::RecordInfo&) override { return nullptr; }
  bool accepts(const engine::RecordInfo&) override { return false; }
  void adopt(const engine::RecordInfo&, unsigned char* data) override {
    // A block handed to adopt belongs to the placement, so it must be freed here even though its
    // data are not wanted. It has to come from the malloc family, as read_all's block does.
    std::free(data);
  }
};

// Emptiness is asked first, so that a file with no bytes is not named after a layout.
const char* layout_name(const RecordReader& reader) {
  if (reader.empty()) return "empty";
  return reader.layout() == Layout::kova ? "kova" : "temi";
}

// Runs f on the reader's core, without the interpreter lock when its
// source reads without it.
template <class Holder, class F>
auto unlocked(Holder& reader, F&& f) {
  // Fetched before the lock is let go: core() raises a Python ValueError on a closed reader, which
  // needs the lock.
  RecordReader& core = reader.core();
  // The release lies inside guarded on purpose. A Failed thrown by f first unwinds through
  // released, which takes the lock back, and only then does guarded build the Python exception.
  // With the two swapped, Python objects would be made without the lock.
  return guarded(core.source(), [&] {
    // A source that needs the lock keeps it for the whole of f. For the others f runs unlocked, so
    // f must not touch Python objects.
    if (!core.source().needs_no_lock()) return f(core);
    py::gil_scoped_release released;
    return f(core);
  });
}

// A call of a reader from another thread while one runs.
constexpr char kReaderBusy[] = "the reader is in use by another thread";

// The Python reader.
class Reader {
 public:
  Reader(Platform& platform, py::handle source, const std::string& layout,
         const std::string& framing) {
    // Both names are checked before the source is opened, so a misspelt argument raises ValueError
    // without touching the file.
    std::optional<Layout> asked = layout_of(layout);
    std::optional<LengthFraming> lengths = framing_of(framing);
    std::unique_ptr<Source> opened = open_source(platform, source);
    // Taken now because opened is moved into the RecordReader below, while a failure during that
    // construction still needs the name for its exception.
    py::object name = opened->display_name();
    // Building the reader can already read records to decide layout or framing, so its failures
    // are turned into Python exceptions just like those of later reads.
    reader_ = guarded_named(platform, name, [&] {
      return std::make_unique<RecordReader>(std::move(opened), asked, lengths);
    });
  }

  // The next record as one array of descr; nullopt at the end.
  std::optional<py::object> next_array(PyArray_Descr* descr) {
    // Marks the reader busy until this call returns or throws. The flag is not recursive: a method
    // holding it must not call another that takes it, which is why read_record leaves the marking
    // to next_array.
    InUse use(busy_, kReaderBusy);
    ArrayPlacement placement;
    placement.descr = descr;
    engine::RecordInfo info;
    // Uses guarded rather than unlocked, because the placement makes NumPy arrays during the read
    // and that needs the interpreter's lock.
    bool got =
        guarded(source(), [&] { return reader().next(placement, &info); });
    if (!got) return std::nullopt;
    // Raised only after the read has finished, so the reader already stands behind the record that
    // did not fit and the next call gives the one after it.
    if (!placement.misfit.empty()) throw py::value_error(placement.misfit);
    return placement.array;
  }

  // The simple path shared by read_ints, read_reals and read_record with one plain dtype. It turns
  // the clean end into EOFError, where next raises StopIteration.
  py::object read_one(py::handle dtype) {
    std::optional<py::object> array = next_array(cache_.get(dtype));
    if (!array) throw_end();
    return *array;
  }

  py::object read_record(py::args positional, const py::kwargs& options) {
    // A list copied from the arguments, so that a dtype= option can be added and then treated like
    // a positional one.
    py::list dtypes(positional);
    bool fortran = false;
    for (auto [key, value] : options) {
      std::string option = py::str(key);
      // dtype= counts only while no dtype has been given. After a positional one it falls through
      // to the TypeError below, rather than being silently added as a second dtype.
      if (option == "dtype" && dtypes.empty()) {
        dtypes.append(value);
      } else if (option == "order") {
        std::string order = py::str(value);
        if (order != "C" && order != "F") {
          throw py::value_error("order must be \"C\" or \"F\", not \"" + order +
                                "\"");
        }
        fortran = order == "F";
      } else {
        throw py::type_error(
            "read_record() takes dtypes, or dtype= alone, and order=; not " +
            option + "=");
      }
    }
    // Checked before anything is read, so a call with bad arguments does not use up a record.
    if (dtypes.empty()) {
      throw py::value_error("read_record needs at least one dtype");
    }
    py::module_ np = py::module_::import("numpy");
    if (dtypes.size() == 1) {
      py::object dtype = np.attr("dtype")(dtypes[0]);
      // A plain dtype takes the record directly as an array of its items. The order option has no
      // effect here, since the result has one dimension.
      if (py::tuple(dtype.attr("shape")).size() == 0) return read_one(dtype);
    }
    // Items with shapes, or several dtypes: the record's bytes in one
    // array, the results views of it, as FortranFile gives them.
    std::int64_t block = 0;
    // block becomes the bytes that one round of all the dtypes takes. The item size of a dtype
    // with a shape covers the whole shape: "<i4" and "(2,)<f8" together take 4 + 16 = 20 bytes.
    std::vector<py::object> types;
    for (py::handle given : dtypes) {
      types.push_back(np.attr("dtype")(given));
      block += types.back().attr("itemsize").cast<std::int64_t>();
    }
    // Read as plain bytes, which fit a record of any length; the size is checked against the
    // dtypes afterwards, when the record has already been passed.
    std::optional<py::object> raw = next_array(byte_descr());
    if (!raw) throw_end();
    auto size = static_cast<std::int64_t>(py::len(*raw));
    // How often the dtypes fit into the record: 72 bytes of "(2,3)<i4", 24 bytes each, make 3
    // blocks. The guard avoids dividing by zero for dtypes without bytes, which the next test
    // refuses.
    std::int64_t blocks = block == 0 ? 0 : size / block;
    // One dtype may repeat but must come out even: 60 bytes over blocks of 24 leave 12 and are
    // refused. Several dtypes must fill the record exactly once, so 40 bytes for a block of 20 are
    // refused too.
    if (block == 0 || size % block != 0 ||
        (types.size() > 1 && size != block)) {
      // The reader has moved on, so the record just read is one before next_number().
      throw py::value_error(
          "record " + std::to_string(reader().next_number() - 1) + " holds " +
          std::to_string(size) + " bytes; the dtypes given take " +
          std::to_string(block) + (types.size() > 1 ? "" : " each"));
    }
    py::list parts;
    std::int64_t at = 0;
    for (const py::object& type : types) {
      // With several dtypes blocks is 1 and each takes its own item size; a single dtype takes the
      // whole record.
      std::int64_t bytes = blocks * type.attr("itemsize").cast<std::int64_t>();
      py::tuple shape(type.attr("shape"));
      // Slicing and view() share the memory of raw, and each result keeps it alive. The base type
      // drops the dtype's shape, giving a flat run of items for the reshape below.
      py::object part =
          (*raw)[py::slice(at, at + bytes, 1)].attr("view")(type.attr("base"));
      if (shape.size() > 0 && fortran) {
        // Fortran order: the first index runs fastest, and the blocks of
        // a record holding several are the last index.
        py::tuple dims = blocks == 1 ? shape : shape + py::make_tuple(blocks);
        // Three blocks of shape (2,3) become (2,3,3), the block being the last index; a single
        // block stays (2,3).
        part = part.attr("reshape")(dims, py::arg("order") = "F");
      } else if (shape.size() > 0) {
        // In C order the blocks are the first index, so three blocks of shape (2,3) become
        // (3,2,3). A single block gives (1,2,3), whose leading axis is removed by the next line to
        // leave the shape asked for.
        part = part.attr("reshape")(py::make_tuple(blocks) + shape);
        if (blocks == 1) part = part[py::int_(0)];
      }
      parts.append(part);
      at += bytes;
    }
    // One dtype gives its array itself, not a tuple of one; a caller unpacking the result relies
    // on this.
    if (parts.size() == 1) return parts[0];
    return py::tuple(parts);
  }

  // Gives the bytes of a record whatever its length, since items of one byte fit any size, and
  // ends the iteration at the clean end of the records.
  py::object next() {
    std::optional<py::object> array = next_array(byte_descr());
    if (!array) throw py::stop_iteration();
    // Makes the array read-only, as the class promises for iteration. The arrays from the read_*
    // methods stay writable.
    PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array->ptr()),
                       NPY_ARRAY_WRITEABLE);
    return *array;
  }

  std::int64_t skip(std::int64_t count) {
    if (count < 0) {
      throw py::value_error("skip(n) passes over n >= 0 records, not " +
                            std::to_string(count));
    }
    InUse use(busy_, kReaderBusy);
    PassOver over;
    engine::RecordInfo info;
    std::int64_t done = 0;
    // The count is tested before the read, so no record beyond the last one asked for is consumed,
    // and skip(0) reads nothing. A fault on the way raises, and the records passed before it stay
    // passed.
    while (done < count &&
           guarded(source(), [&] { return reader().next(over, &info); })) {
      ++done;
    }
    return done;
  }

  py::object index() {
    InUse use(busy_, kReaderBusy);
    // The rows are gathered in plain C++ memory, so the walk can run without the lock; the NumPy
    // table is made only afterwards.
    std::vector<IndexRow> rows =
        unlocked(*this, [](RecordReader& core) { return core.index(); });
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    fields.append(py::make_tuple("offset", "<i8"));
    fields.append(py::make_tuple("length", "<i8"));
    py::object type = np.attr("dtype")(fields);
    py::object table = new_array(reinterpret_cast<PyArray_Descr*>(type.ptr()),
                                 static_cast<std::int64_t>(rows.size()));
    // The rows are copied as raw bytes, so the two fields named above must match IndexRow in
    // order, width and size: offset, then length, 8 bytes each. An empty vector may have a null
    // data(), which memcpy must not be given.
    if (!rows.empty()) {
      std::memcpy(array_bytes(table), rows.data(),
                  rows.size() * sizeof(IndexRow));
    }
    return table;
  }

  void seek_record(std::int64_t number) {
    if (number < 0) {
      throw py::value_error(
          "seek_record(n) takes a record number n >= 0, not " +
          std::to_string(number));
    }
    InUse use(busy_, kReaderBusy);
    // Asked after the busy mark is set and before the walk, so that a stream is refused while its
    // position is still unchanged.
    need_positioned("seek_record");
    bool reached = unlocked(
        *this, [&](RecordReader& core) { return core.seek_record(number); });
    // Only a number beyond the end comes here. In a file of 3 records, seek_record(3) stands at
    // the end and succeeds, while seek_record(4) fails; next_number() is then 4, and the message
    // takes 1 off to give the 3 records.
    if (!reached) {
      PyErr_SetString(PyExc_EOFError,
                      ("no record " + std::to_string(number) +
                       " (counted from 0): the file holds " +
                       std::to_string(reader().next_number() - 1) + " records")
                          .c_str());
      throw py::error_already_set();
    }
  }

  std::int64_t count() {
    InUse use(busy_, kReaderBusy);
    need_positioned("count");
    return unlocked(*this, [](RecordReader& core) { return core.count(); });
  }

  // Lets unlocked reach the engine's reader, with the check for a closed reader that reader()
  // makes.
  RecordReader& core() { return reader(); }
  std::int64_t next_record() { return reader().next_number(); }
  std::int64_t next_offset() { return reader().next_offset(); }
  std::string layout() { return layout_name(reader()); }
  std::string framing() { return framing_name(reader().framing()); }
  py::object name() { return source().display_name(); }
  bool closed() const { return reader_ == nullptr || reader_->closed(); }
  // Takes the busy mark as well, so closing while another thread reads raises RuntimeError instead
  // of taking the source away from under it. The RecordReader is kept, and later calls see it as
  // closed.
  void close() {
    InUse use(busy_, kReaderBusy);
    if (reader_) reader_->close();
  }

 private:
  // The one way in for the methods that use the file: each reaches the RecordReader through here,
  // so a closed reader raises ValueError and is not walked.
  RecordReader& reader() {
    if (closed()) throw py::value_error("I/O operation on a closed reader");
    return *reader_;
  }
  Source& source() { return reader().source(); }
  // Raises io.UnsupportedOperation, which Python derives from both OSError and ValueError, so
  // callers catching either see it as they would from Python's own files.
  void need_positioned(const char* call) {
    if (source().positioned()) return;
    py::object unsupported =
        py::module_::import("io").attr("UnsupportedOperation");
    PyErr_SetString(unsupported.ptr(),
                    (std::string(call) +
                     "() needs a file that can seek; this one is read as a "
                     "stream")
                        .c_str());
    throw py::error_already_set();
  }
  // Called after a read found no record, when next_number() is the number of the record that is
  // missing: after 3 records the message names record 4.
  [[noreturn]] void throw_end() {
    PyErr_SetString(PyExc_EOFError,
                    ("no record " + std::to_string(reader().next_number()) +
                     ": the records end at offset " +
                     std::to_string(reader().next_offset()))
                        .c_str());
    throw py::error_already_set();
  }

  std::unique_ptr<RecordReader> reader_;
  DescrCache cache_;
  // Set while a call reads: the lock is let go during reads, and a second
  // thread must not walk the same reader meanwhile.
  std::atomic<bool> busy_{false};
};

py::tuple read_all(Platform& platform, py::handle source, py::handle dtype,
                   const std::string& layout, const std::string& framing) {
  DescrCache cache;
  // The dtype is settled before the source is opened, so an unusable one raises without reading
  // anything. The cache must outlive descr, which is a bare pointer.
  PyArray_Descr* descr = cache.get(dtype);
  if (PyDataType_HASSUBARRAY(descr)) {
    throw py::type_error("read_all takes a dtype without a shape");
  }
  auto item = static_cast<std::int64_t>(descr->elsize);
  if (item == 0)
    throw py::type_error("read_all takes a dtype of 1 byte or more");
  Reader reader(platform, source, layout, framing);
  Collected all;
  all.platform = &platform;
  // The leading 0 lets record i lie between ends[i - 1] and ends[i] without a special case for the
  // first, and leaves a file without records with the one bound 0.
  all.ends.push_back(0);
  // The whole file is collected into plain memory in one unlocked walk; the arrays are made once
  // the lock is held again.
  unlocked(reader, [&](RecordReader& core) {
    core.read_all(all);
    return 0;
  });
  // The source is no longer needed, so it is closed before the checks below can raise.
  reader.close();
  // Each record is checked, not just the total: records of 6 and 2 bytes add up to two 4-byte
  // items, yet the bound between them would fall inside an item.
  for (std::size_t i = 1; i < all.ends.size(); ++i) {
    std::int64_t length = all.ends[i] - all.ends[i - 1];
    if (length % item != 0) {
      throw py::value_error("record " + std::to_string(i) + " holds " +
                            std::to_string(length) +
                            " bytes, not a whole number of the " +
                            std::to_string(item) + "-byte items asked for");
    }
  }
  // The block shrinks to the data (the system keeps the pages in place).
  if (all.capacity > all.size) {
    // At least 1 byte is asked for, because realloc to size 0 may free the block and return null.
    // When shrinking fails the old block is still valid and is kept as it is.
    void* fitted = std::realloc(all.data, std::max<std::size_t>(all.size, 1));
    if (fitted != nullptr) all.data = static_cast<unsigned char*>(fitted);
  }
  // Nothing may have been allocated when the file holds no data, so a block of 1 byte gives adopt
  // a real pointer for an array of no items.
  if (all.data == nullptr)
    all.data = static_cast<unsigned char*>(std::malloc(1));
  if (all.data == nullptr) throw std::bad_alloc();
  unsigned char* data = all.data;
  // The block passes to the array made next, so all must let go of it first; otherwise it would
  // have two owners.
  all.data = nullptr;
  py::object values =
      adopt(data, descr, static_cast<std::int64_t>(all.size) / item);
  // The bounds are turned from bytes into items, which divides exactly because every record was
  // checked above. Records of 8, 0 and 12 bytes read as 4-byte items have the ends 0, 8, 8, 20 and
  // so the bounds 0, 2, 2, 5.
  py::object bounds =
      new_array(int64_descr(), static_cast<std::int64_t>(all.ends.size()));
  auto* ends = reinterpret_cast<std::int64_t*>(array_bytes(bounds));
  for (std::size_t i = 0; i < all.ends.size(); ++i)
    ends[i] = all.ends[i] / item;
  return py::make_tuple(values, bounds);
}

}  // namespace

}  // namespace tessarin::python

namespace py = pybind11;
using tessarin::python::Reader;

PYBIND11_MODULE(_tessarin, m) {
  // NumPy's function table must be loaded before any array call is made; a failure leaves a Python
  // error set, which is passed on so that the import of the module fails with it.
  if (_import_array() < 0) throw py::error_already_set();
  using namespace tessarin::python;
  namespace engine = tessarin::engine;
  // The one platform of the module: every call below it goes through this,
  // handed down, so that the same code runs over any other.
  static tessarin::PosixPlatform posix(0, nullptr);
  // The functions below capture this pointer by value. They outlive this initialiser, which is why
  // the platform it points to is static.
  tessarin::Platform* platform = &posix;
  m.doc() = R"(Read KOVA and TEMI record files straight from Python.

KOVA files (the source layout Tessarin converts) and TEMI files (the
sequential unformatted layout gfortran writes by default, and its
relatives framed by big-endian or 8-byte lengths) are read record by
record as NumPy arrays, through the same record engine the Tessarin
programs use, in bounded memory. A record gfortran wrote in subrecords
(any record over 2147483639 bytes, with 4-byte lengths) is read as the
one record it is. A fault of the file is a FormatError with the record,
the offsets and the words Tessarin-inspect reports it with.

    with tessarin.open("run7.kova") as f:
        header = f.read_ints()
        for record in f:          # read-only uint8 arrays
            ...
)";

  m.attr("__version__") = tessarin::kVersion;
  add_exceptions(m);

  py::class_<Reader>(m, "Reader",
                     R"(A file's records, read forward one at a time.

Made by tessarin.open(). Iterating gives each further record as a
read-only uint8 array; StopIteration at the clean end of the records.
The read_* methods raise EOFError there instead, as FortranFile's do.
A fault of the file raises FormatError (TruncatedError when the file
ends inside a record), and again on every later read.)")
      .def("read_record", &Reader::read_record,
           R"(read_record(*dtypes, order='C') -> array or tuple of arrays

The next record as arrays of the dtypes given, as scipy's FortranFile
reads it: one dtype takes as many items as the record holds; several
dtypes, or dtypes with shapes, must take exactly the record's bytes
(a dtype with a shape gives that shape). dtype= may name the one dtype
instead. order='F' reads a dtype with a shape in Fortran order (the
first index fastest, as Fortran writes an array): the arrays are
Fortran-contiguous, and a record of several such blocks gives them
along a last axis. A record whose size does not fit raises ValueError
saying both sizes; that record is passed over. EOFError at the end of
the records.)")
      .def("seek_record", &Reader::seek_record, py::arg("n"),
           R"(seek_record(n)

Goes to record n, counted from 0 (the first record is record 0 here,
record 1 in the faults' words), on a file that can seek: read_record()
then reads it. The framing of every record before it is walked again
and checked, their data are not read. n equal to the number of records
stands at their end; EOFError when the file holds fewer than n records;
io.UnsupportedOperation on a stream.)")
      .def("count", &Reader::count,
           R"(count() -> int

The number of records in the file, walking only their framing (long
data are passed over, not read), on a file that can seek; the reader
stays where it stands. A fault on the way raises FormatError;
io.UnsupportedOperation on a stream.)")
      .def(
          "read_ints",
          [](Reader& reader, py::handle dtype) {
            // Shares read_one with read_reals; the two differ only in their default dtype.
            return reader.read_one(dtype);
          },
          py::arg("dtype") = "<i4",
          R"(read_ints(dtype='<i4') -> array

The next record as one array of integers of dtype. EOFError at the
end of the records; ValueError when its size is not a whole number of
items.)")
      .def(
          "read_reals",
          [](Reader& reader, py::handle dtype) {
            return reader.read_one(dtype);
          },
          py::arg("dtype") = "<f8",
          R"(read_reals(dtype='<f8') -> array

The next record as one array of floating-point numbers of dtype.)")
      .def(
          "__iter__", [](Reader& reader) -> Reader& { return reader; },
          py::return_value_policy::reference_internal)
      .def("__next__", &Reader::next)
      .def("skip", &Reader::skip, py::arg("n") = 1,
           R"(skip(n=1) -> int

Passes over the next n records (on a file that can seek, long data are
not read) and gives back how many there were: fewer than n at the end.)")
      .def("index", &Reader::index,
           R"(index() -> structured array of (offset, length)

The offset and data length of every further record, its framing
checked; long records' data are passed over, not read, on a file that
can seek. Afterwards the reader stands at the end of the records.)")
      .def_property_readonly("next_record", &Reader::next_record,
                             "The number of the next record, from 1.")
      .def_property_readonly(
          "next_offset", &Reader::next_offset,
          "The offset in the file where the next record begins.")
      .def_property_readonly("layout", &Reader::layout,
                             "'kova', 'temi', or 'empty' for a file of no "
                             "bytes read with layout='auto'.")
      .def_property_readonly("framing", &Reader::framing,
                             "The length framing of a TEMI-style file: '<i4', "
                             "'>i4', '<i8' or '>i8'.")
      .def_property_readonly("name", &Reader::name, "The file's name.")
      .def_property_readonly("closed", &Reader::closed, "True once closed.")
      .def("close", &Reader::close,
           "Closes the file, if it was opened by name; a file object is left "
           "open.")
      .def(
          "__enter__", [](Reader& reader) -> Reader& { return reader; },
          py::return_value_policy::reference_internal)
      .def("__exit__", [](Reader& reader, py::args) {
        reader.close();
        // False lets an exception raised in the with block carry on after the file is closed.
        return false;
      });

  m.def(
      "open",
      [platform](py::handle source, const std::string& layout,
                 const std::string& framing) {
        // A new Reader for each call, owned by the Python object that pybind11 makes for it.
        return std::make_unique<Reader>(*platform, source, layout, framing);
      },
      py::arg("source"), py::arg("layout") = "auto",
      py::arg("framing") = "auto",
      R"(open(source, layout='auto', framing='auto') -> Reader

source: a path (str, bytes or path-like; any bytes in the name) or a
binary file object (anything with readinto() or read(): pipes, sockets,
io.BytesIO). A name must lead to a regular file or a FIFO; a device,
socket or directory raises OSError, as does a file that cannot be
opened, with the name. A FIFO is opened without waiting for a writer;
reading it waits for its bytes, and so does open() itself unless
layout and framing are both given, as it reads the first records to
decide them. Every wait lets Ctrl-C through (KeyboardInterrupt).

layout: 'auto' decides as Tessarin-inspect does (a file that begins
with the KOVA lead byte is KOVA unless it reads further as TEMI;
otherwise TEMI when its first record is sound), reading only as far as
settles it; a file in neither layout raises FormatError with the
checker's description of it. On a stream, what decides must lie in
the first MiB, else the first byte decides. 'kova' or 'temi' read the
file in that layout whatever it holds.

framing: the record lengths of a TEMI-style file: '<i4' (TEMI, gfortran's
default), '>i4' (gfortran -fconvert=big-endian), '<i8' or '>i8'
(-frecord-marker=8), or 'auto': the four are walked alike until only
one still reads the file, which Reader.framing then names. A file that
more than one framing reads whole, as different records, raises
FormatError of kind 'framing_ambiguous'; so does a stream whose first MiB
does not tell them apart, unless '<i4' still fits it, which is then
read.)");

  m.def(
      "read_all",
      [platform](py::handle source, py::handle dtype, const std::string& layout,
                 const std::string& framing) {
        // Calls the free function, which makes and closes a Reader of its own, so no reader object
        // is left for the caller to close.
        return read_all(*platform, source, dtype, layout, framing);
      },
      py::arg("source"), py::arg("dtype") = "u1", py::arg("layout") = "auto",
      py::arg("framing") = "auto",
      R"(read_all(source, dtype='u1', layout='auto', framing='auto') -> (data, bounds)

Every record of the file at once: data, one array of dtype holding
every record's data back to back, and bounds, an int64 array of
records + 1 item offsets into data, record i being
data[bounds[i]:bounds[i + 1]]. Each record must hold a whole number of
items. The fast way to read many small records. The arguments are
open()'s.)");

  add_operations(m, *platform);
  add_writer(m, *platform);
}
