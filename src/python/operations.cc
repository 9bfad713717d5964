/*
 * Gives Python two operations over a Platform: a compare of two files and the conversion of one.
 * Both follow the same path: the names are checked and turned into C++ values while the GIL is
 * held, the engine or the job runs with it released, and Python objects are made from the result
 * once it is held again. A failure becomes a Python exception, while a difference or fault found
 * by the compare is a value to be looked at. add_operations binds both, and the functions it binds
 * share the one platform it was given.
 */
#include "python/operations.h"

#include <atomic>
#include <memory>
#include <string>

#include "engine/compare.h"
#include "engine/outcome_keys.h"
#include "job/file_job.h"
#include "job/named_source.h"
#include "job/output_name.h"
#include "python/errors.h"
#include "python/source.h"

namespace tessarin::python {

namespace py = pybind11;

namespace {

// A stream side of a compare (a FIFO), read as the module's reader reads
// one: each read waits for the writer and for bytes with a time limit,
// Python asked about signals between waits, so that Ctrl-C still ends it.
class WaitingRead final : public engine::StreamRead {
 public:
  explicit WaitingRead(Source& source) : source_(source) {}
  std::int64_t read(unsigned char* dest, std::size_t count,
                    int* error) override {
    // The offset is a fixed 0, as StreamRead::read is given no position to pass on; compare hands
    // this reader over just for a side that is not positioned.
    return source_.read(dest, count, 0, error);
  }

 private:
  // Borrowed: the Source must outlive this reader. compare declares its sources before their
  // readers, so they are destroyed after them.
  Source& source_;
};

// The checker's compare, as a value.
struct CompareResult {
  engine::Comparison c;
  py::object fault;  // the fault as a FormatError, when there is one
  py::object source_name;
  py::object output_name;
};

// Opens both files, lets the engine walk them, then sorts the outcome: a read error is raised, and
// the rest goes back as a CompareResult, with the fault turned into a Python object when there is
// one.
CompareResult compare(Platform& platform, py::handle source,
                      py::handle output) {
  // Both names are checked before either file is opened, so a wrong second argument raises
  // TypeError without touching the first file.
  for (py::handle name : {source, output}) {
    if (!is_path(name)) throw py::type_error("compare takes two file names");
  }
  std::unique_ptr<Source> from = open_source(platform, source);
  std::unique_ptr<Source> to = open_source(platform, output);
  WaitingRead from_read(*from);
  WaitingRead to_read(*to);
  // A regular file is read with the platform's positioned reads, as
  // before; only a stream goes through the waiting read.
  auto input = [](const Source& side, WaitingRead& waiting) {
    // Chosen for each side by itself, so a regular file can be compared with a FIFO. The waiting
    // reader goes along in stream mode alone; a positioned side has nullptr there.
    return side.positioned()
               ? engine::CompareInput{side.descriptor(),
                                      engine::ReadMode::positioned, nullptr}
               : engine::CompareInput{side.descriptor(),
                                      engine::ReadMode::stream, &waiting};
  };
  // One piece is 1 << 20 = 1,048,576 bytes. The single block of 2,097,152 bytes is split in two
  // halves, one for each input, so memory use does not grow with the files.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::unique_ptr<unsigned char[]> buffers(new unsigned char[2 * kPiece]);
  CompareResult result;
  {
    // Other Python threads can run during the compare. Inside this block only result.c is
    // assigned; the result's py::object members must wait until the GIL is held again at the
    // closing brace.
    py::gil_scoped_release released;
    result.c = engine::compare_inputs(
        platform, input(*from, from_read), input(*to, to_read),
        {buffers.get(), buffers.get() + kPiece, kPiece});
  }
  // Picks the file whose name goes with a read error or a fault; for other outcomes it is not
  // used.
  Source& side = result.c.side == engine::Side::source ? *from : *to;
  // A wait that a signal's handler ended (KeyboardInterrupt) comes back as
  // a failed read; raise_failure lets its exception go up as it is.
  if (result.c.outcome == engine::Comparison::Outcome::read_error) {
    // Thrown here, before the result is filled in, so a failed read is not handed to Python as a
    // kind of difference.
    raise_failure(platform, read_failed(result.c.error, result.c.read_offset),
                  side.display_name());
  }
  // A default py::object is a null handle, not None, so None is stored explicitly for the fault
  // property to return.
  result.fault = result.c.outcome == engine::Comparison::Outcome::fault
                     ? fault_value(result.c.fault, side.display_name())
                     : py::none();
  result.source_name = from->display_name();
  result.output_name = to->display_name();
  return result;
}

// Splits the output name into directory and file name, runs one FileJob on the source, and returns
// a dict on success; every other outcome ends in raise_job_failure.
py::dict convert(Platform& platform, py::handle source, py::handle output,
                 bool verify) {
  for (py::handle name : {source, output}) {
    if (!is_path(name)) throw py::type_error("convert takes two file names");
  }
  py::module_ os = py::module_::import("os");
  // os.fsencode takes str, bytes or a path object and gives the bytes the system calls use. It
  // needs the GIL, so the names are copied into std::string before the job starts; the fsdecode
  // forms are kept for the dict and for errors.
  std::string from = os.attr("fsencode")(source).cast<std::string>();
  std::string to = os.attr("fsencode")(output).cast<std::string>();
  py::object from_name = os.attr("fsdecode")(source);
  py::object to_name = os.attr("fsdecode")(output);
  std::string name(job::base_name(to));
  // Refused before any file is touched: an output of ".." names a directory, and no file could be
  // given that name.
  if (name.empty() || name == "." || name == "..") {
    throw py::value_error("the output must name a file");
  }
  job::JobSettings settings;
  settings.out_dir = job::parent_directory(to);
  settings.output_name = name;
  settings.verify = verify;
  // Both are declared outside the block below, as is the result, so they outlive the job that is
  // given them.
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> done{0};
  job::JobResult result;
  {
    // Covers examining the source as well as the conversion, since either may wait on the file
    // system. Nothing in this block may use a Python object.
    py::gil_scoped_release released;
    // Named as open() takes a name: "f/" is no file. A name that cannot
    // be examined is left to the job's open, which tells why.
    job::NamedSource named(platform);
    // Must come before the run: it fills in named, whose source is what the job then reads.
    job::examine_named(platform, from, job::TrailingSlash::kept, named);
    (void)named.directory.close();  // a directory's: nothing to lose
    job::FileJob job(platform, settings, cancel, done);
    result = job.run(named.source);
  }
  using job::Outcome;
  if (result.outcome == Outcome::converted) {
    py::dict done_dict;
    // A str even when the caller passed bytes or a path object, as it comes from os.fsdecode.
    done_dict["output"] = to_name;
    done_dict["records"] = result.records;
    done_dict["source_bytes"] = result.source_bytes;
    done_dict["output_bytes"] = result.output_bytes;
    done_dict["verified"] = result.verified;
    return done_dict;
  }
  // No return follows, so this call must throw for every outcome other than converted.
  raise_job_failure(platform, result, from_name, to_name);
}

}  // namespace

// Registers the class before compare, so that the signature pybind11 writes into compare's help
// names Comparison rather than the C++ type. No constructor is bound, so Python code gets a
// Comparison from compare and cannot make one itself.
void add_operations(py::module_& m, Platform& platform) {
  py::class_<CompareResult>(m, "Comparison",
                            R"(What tessarin.compare found: true on a match.

outcome: 'match', 'not_kova' (the source is not KOVA), 'length',
'data' (a record differs in length or in a data byte, or one file
ends inside its data), 'record_count' (one file ends where the other
has a further record) or 'fault' (a fault in one file before any
difference: fault holds it as a FormatError, side says which file).
records and data_bytes count the records that match; record, the
offsets and lengths in each file, and for 'data' the first differing
byte's offset and value in each (-1 for a file that ends there, with
missing the data bytes it lacks) locate the first difference.)")
      .def("__bool__",
           [](const CompareResult& r) {
             // Without this, Python would count every Comparison as true, and "if compare(a, b)"
             // would pass on a mismatch.
             return r.c.outcome == engine::Comparison::Outcome::match;
           })
      .def_property_readonly("match",
                             [](const CompareResult& r) {
                               return r.c.outcome ==
                                      engine::Comparison::Outcome::match;
                             })
      .def_property_readonly(
          "outcome",
          [](const CompareResult& r) {
            return std::string(engine::outcome_key(r.c.outcome));
          })
      .def_property_readonly(
          "records", [](const CompareResult& r) { return r.c.tally.records; })
      .def_property_readonly(
          "data_bytes",
          [](const CompareResult& r) { return r.c.tally.data_bytes; })
      .def_property_readonly("record",
                             [](const CompareResult& r) { return r.c.record; })
      .def_property_readonly(
          "source_offset",
          [](const CompareResult& r) { return r.c.source_offset; })
      .def_property_readonly(
          "output_offset",
          [](const CompareResult& r) { return r.c.output_offset; })
      .def_property_readonly(
          "source_length",
          [](const CompareResult& r) { return r.c.source_length; })
      .def_property_readonly(
          "output_length",
          [](const CompareResult& r) { return r.c.output_length; })
      .def_property_readonly(
          "source_byte_offset",
          [](const CompareResult& r) { return r.c.source_byte_offset; })
      .def_property_readonly(
          "output_byte_offset",
          [](const CompareResult& r) { return r.c.output_byte_offset; })
      .def_property_readonly(
          "source_byte", [](const CompareResult& r) { return r.c.source_byte; })
      .def_property_readonly(
          "output_byte", [](const CompareResult& r) { return r.c.output_byte; })
      .def_property_readonly("missing",
                             [](const CompareResult& r) { return r.c.missing; })
      .def_property_readonly("side",
                             [](const CompareResult& r) {
                               return std::string(engine::side_key(r.c.side));
                             })
      .def_property_readonly("fault",
                             [](const CompareResult& r) { return r.fault; })
      .def_property_readonly(
          "source_first_byte",
          [](const CompareResult& r) { return r.c.source_first_byte; })
      .def("__repr__", [](const CompareResult& r) {
        using Outcome = engine::Comparison::Outcome;
        // A match of 3 records reads "<tessarin.Comparison match, 3 records>", and differing data
        // in record 5 "<tessarin.Comparison data at record 5>"; not_kova gets its key alone, with
        // no record number.
        std::string text = "<tessarin.Comparison " +
                           std::string(engine::outcome_key(r.c.outcome));
        if (r.c.outcome == Outcome::match) {
          text += ", " + std::to_string(r.c.tally.records) + " records";
        } else if (r.c.outcome == Outcome::fault) {
          // py::str calls the exception's own str(), so the fault's message appears after the
          // side.
          text += " in " + std::string(engine::side_key(r.c.side)) + ": " +
                  std::string(py::str(r.fault));
        } else if (r.c.outcome != Outcome::not_kova) {
          text += " at record " + std::to_string(r.c.record);
        }
        return text + ">";
      });

  // The lambdas live on in the module after this function returns. Each holds a copy of this
  // pointer, so the platform must outlive the module's use of them.
  Platform* over = &platform;
  // A py::handle parameter accepts any object, even None, so pybind11 does no type check here and
  // compare makes its own.
  m.def(
      "compare",
      [over](py::handle source, py::handle output) {
        return compare(*over, source, output);
      },
      py::arg("source"), py::arg("output"),
      R"(compare(source, output) -> Comparison

Whether output is exactly the TEMI conversion of the KOVA file source,
as Tessarin-inspect --compare tells it: both read once, in step, in
bounded memory. The result is true on a match; otherwise it holds the
first difference or the first fault. A file that cannot be read
raises OSError with its name. Check with it before deleting a source.)");

  m.def(
      "convert",
      [over](py::handle source, py::handle output, bool verify) {
        return convert(*over, source, output, verify);
      },
      py::arg("source"), py::arg("output"), py::arg("verify") = false,
      R"(convert(source, output, verify=False) -> dict

Converts the KOVA file source into the TEMI file output the way
Tessarin-batch converts each file: into a temporary file beside the
output, flushed to storage, read back and checked when verify is true,
and then moved to output's name, never replacing anything. On success
gives output, records, source_bytes, output_bytes and verified; on any
failure raises and leaves nothing behind: FileExistsError when output
exists, FormatError for a fault of the source (ValueError when it is
not KOVA), OSError for a failed system call.)");
}

}  // namespace tessarin::python
