/*
 * Turns the engine's and the jobs' failures into Python exceptions. Each raising function sets
 * Python's error indicator and then throws error_already_set, which picks that error up and
 * carries it through the C++ frames to pybind11. Faults of the file's content become FormatError
 * or TruncatedError with the facts as attributes, and failures with a system error number become
 * OSError. add_exceptions has to run first, since it makes the two classes the others use.
 */
#include "python/errors.h"

#include <cerrno>
#include <string>

#include "engine/fault_words.h"
#include "engine/layout_words.h"
#include "job/file_job.h"

namespace tessarin::python {

namespace py = pybind11;

namespace {

// The module's exception classes, made at import.
PyObject* format_error = nullptr;
// Both pointers are null until add_exceptions runs, and each keeps its own reference from then on,
// so the classes outlive a deletion of the module's attributes.
PyObject* truncated_error = nullptr;

}  // namespace

// Raises the Python exception for a fault of the file: TruncatedError when
// the file ends inside a record, FormatError otherwise, with the fault's
// facts as attributes and the checker's words as the message.
void raise_fault(const engine::Fault& fault, py::handle name) {
  bool ends = fault.kind == engine::FaultKind::file_ends;
  PyObject* type = ends ? truncated_error : format_error;
  // Built as an object before it is raised, because the attributes have to be set on the instance;
  // the words become its str().
  py::object error =
      py::reinterpret_borrow<py::object>(type)(engine::describe_fault(fault));
  error.attr("record") = fault.record;
  error.attr("record_offset") = fault.record_offset;
  error.attr("offset") = fault.offset;
  error.attr("kind") = std::string(engine::fault_kind_key(fault.kind));
  // A negative length has a found value but nothing it was expected to equal, and a file that ends
  // has neither; both attributes are there all the same, as None.
  bool values = !ends && fault.kind != engine::FaultKind::negative_length;
  error.attr("expected") =
      values ? py::object(py::int_(fault.expected)) : py::none();
  error.attr("found") = ends ? py::none() : py::object(py::int_(fault.found));
  error.attr("inside") =
      ends ? py::object(py::str(std::string(engine::part_key(fault.part))))
           : py::none();
  error.attr("missing") =
      ends ? py::object(py::int_(fault.missing)) : py::none();
  // Parts count from 1, so 0 means that the fault does not lie in a subrecord.
  bool in_part = fault.subrecord > 0;
  error.attr("subrecord") =
      in_part ? py::object(py::int_(fault.subrecord)) : py::none();
  error.attr("subrecord_offset") =
      in_part ? py::object(py::int_(fault.subrecord_offset)) : py::none();
  error.attr("sound_end") = fault.sound_end;
  error.attr("filename") = name;
  // The indicator must be set before the throw: error_already_set takes whatever error is pending
  // when it is constructed.
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

namespace {

// OSError(error, strerror, name): a system error as Python tells one.
[[noreturn]] void raise_os_error(Platform& platform, int error,
                                 py::handle name) {
  // Python calls OSError with the tuple as its arguments and picks the subclass from the number:
  // ENOENT arrives as FileNotFoundError, with name as its filename.
  PyErr_SetObject(
      PyExc_OSError,
      py::make_tuple(error, platform.error_text(error), name).ptr());
  throw py::error_already_set();
}

// A FormatError about the file as a whole, not one record; its kind is
// the failure kind's key.
[[noreturn]] void raise_whole(text::FailureKind kind, const std::string& text,
                              py::handle name) {
  py::object error = py::reinterpret_borrow<py::object>(format_error)(text);
  // The same attributes as raise_fault sets, so a handler can read any of them without asking for
  // the kind first; 0 stands where there is no record to point at.
  error.attr("record") = 0;
  error.attr("record_offset") = 0;
  error.attr("offset") = 0;
  error.attr("kind") = std::string(text::failure_key(kind));
  error.attr("expected") = py::none();
  error.attr("found") = py::none();
  error.attr("inside") = py::none();
  error.attr("missing") = py::none();
  error.attr("subrecord") = py::none();
  error.attr("subrecord_offset") = py::none();
  error.attr("sound_end") = 0;
  error.attr("filename") = name;
  PyErr_SetObject(format_error, error.ptr());
  throw py::error_already_set();
}

// In NumPy's dtype notation, quotes included: big-endian with 4 bytes gives '>i4'.
std::string framing_text(LengthFraming framing) {
  return std::string(framing.order == ByteOrder::big ? "'>i" : "'<i") +
         std::to_string(framing.bytes) + "'";
}

// The framings that read a file soundly: "'<i4', '>i4' and '<i8'".
std::string framings_text(const std::vector<LengthFraming>& framings) {
  std::string text;
  for (std::size_t i = 0; i < framings.size(); ++i) {
    // Of three framings, the second gets a comma (2 is not 3) and the last gets " and "; a single
    // one gets no separator.
    if (i > 0) text += i + 1 == framings.size() ? " and " : ", ";
    text += framing_text(framings[i]);
  }
  return text;
}

}  // namespace

// Every path throws, which is why the cases that call a raising function have no break. The words
// for neither_layout and framing_ambiguous need facts kept in failed beside the failure itself.
void raise_failure(Platform& platform, const Failed& failed, py::handle name) {
  const text::Failure& failure = failed.failure;
  switch (failure.kind) {
    case text::FailureKind::source_fault:
      raise_fault(failure.fault, name);
    case text::FailureKind::neither_layout:
      raise_whole(failure.kind,
                  "neither layout, " + engine::neither_text(failed.neither),
                  name);
    case text::FailureKind::framing_ambiguous:
      raise_whole(failure.kind,
                  std::string(failed.whole ? "the whole file reads soundly"
                                           : "its first MiB reads soundly") +
                      " framed by " + framings_text(failed.framings) +
                      ": the framing cannot be told; pass framing= to say "
                      "which",
                  name);
    // The pending exception is looked for first, since raising the OSError would replace it.
    case text::FailureKind::system:
      // A wait interrupted by a signal whose handler raised: its
      // exception (KeyboardInterrupt) goes up as it is.
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      raise_os_error(platform, failure.system_error, name);
    default:
      break;
  }
  // Any other failure: an OSError of its error number, in its words.
  PyErr_SetObject(PyExc_OSError,
                  py::make_tuple(failure.system_error,
                                 text::failure_text(failure, platform), name)
                      .ptr());
  throw py::error_already_set();
}

void raise_job_failure(Platform& platform, const job::JobResult& result,
                       py::handle source_name, py::handle output_name) {
  // Looked at before result.failure, and the one outcome that names the output; everything below
  // names the source.
  if (result.outcome == job::Outcome::output_exists) {
    PyErr_SetObject(
        PyExc_FileExistsError,
        py::make_tuple(EEXIST, "the output exists", output_name).ptr());
    throw py::error_already_set();
  }
  const text::Failure& failure = result.failure;
  // A fault of the source keeps its class and attributes here too, so a job and a plain read
  // report the same damage alike.
  if (const engine::Fault* fault = text::source_fault(failure)) {
    raise_fault(*fault, source_name);
  }
  std::string said = text::failure_text(failure, platform);
  // Without an error number there is nothing for an OSError to carry, so the words go into a
  // ValueError, with the source's name put in front because that class has no filename.
  if (failure.system_error != 0) {
    PyErr_SetObject(
        PyExc_OSError,
        py::make_tuple(failure.system_error, said, source_name).ptr());
    throw py::error_already_set();
  }
  throw py::value_error(std::string(py::str(source_name)) + ": " + said);
}

// Gives the exception back as an object instead of raising it. Throwing and catching it here
// reuses raise_fault's attributes, and error_already_set has already cleared Python's indicator,
// so no error stays pending after the return.
py::object fault_value(const engine::Fault& fault, py::handle name) {
  try {
    raise_fault(fault, name);
  } catch (py::error_already_set& raised) {
    return raised.value();
  }
}

void add_exceptions(py::module_& m) {
  format_error = PyErr_NewExceptionWithDoc(
      "tessarin.FormatError",
      "The file is not sound in its layout (a ValueError).\n\n"
      "str() is the fault as Tessarin-inspect words it. Attributes:\n"
      "record (1-based; 0 for the lead byte), record_offset (where that\n"
      "record begins), offset (where the fault was found), kind (the key\n"
      "of Tessarin-inspect --json: 'trailer_value', 'trailer_width_code',\n"
      "'lead_byte', 'negative_length', 'trailing_length', 'file_ends',\n"
      "'neither_layout' or 'framing_ambiguous'), expected and found (None "
      "where the kind has\n"
      "none), inside and missing (for 'file_ends': the part the file\n"
      "ends inside and the bytes missing), subrecord and\n"
      "subrecord_offset (for a fault inside a record written in\n"
      "subrecords: the part it lies in, 1-based, and where that part\n"
      "begins; None otherwise), sound_end (the bytes before the faulty\n"
      "record: cut there, the file is sound) and filename.",
      PyExc_ValueError, nullptr);
  // Made second because FormatError is its base: a handler for FormatError, or for ValueError,
  // catches truncation as well.
  truncated_error = PyErr_NewExceptionWithDoc(
      "tessarin.TruncatedError",
      "The file ends inside a record (a FormatError of kind 'file_ends').",
      format_error, nullptr);
  // add_object adds a reference for the module, so the ones held by the static pointers stay
  // theirs.
  m.add_object("FormatError", py::handle(format_error));
  m.add_object("TruncatedError", py::handle(truncated_error));
}

}  // namespace tessarin::python
