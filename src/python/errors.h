// The module's exceptions: a fault of a file as FormatError or
// TruncatedError with the engine's facts and words, a file in neither
// layout with the checker's description, and the failures of the reading
// and the writing (Failed) turned into them, worded in one place.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "engine/walk_types.h"
#include "platform/platform.h"
#include "python/failed.h"
#include "python/record_reader.h"
#include "python/source.h"

namespace tessarin::job {
struct JobResult;
}  // namespace tessarin::job

namespace tessarin::python {

// Makes FormatError and TruncatedError and adds them to the module.
void add_exceptions(pybind11::module_& module);

// Raises TruncatedError when the file ends inside a record, FormatError
// otherwise, with the fault's facts as attributes (record, record_offset,
// offset, kind, expected, found, inside, missing, sound_end, filename)
// and the checker's words as the message.
[[noreturn]] void raise_fault(const engine::Fault& fault,
                              pybind11::handle name);
// The exception raise_fault raises, as a value.
pybind11::object fault_value(const engine::Fault& fault, pybind11::handle name);
// The one place the module words a failure of its reading or writing, as
// the Python exception raised for it with name as its filename: a system
// error as OSError(errno, strerror, name); a fault as raise_fault raises
// it; a file in neither layout, or a framing that cannot be told, as
// FormatError of the failure's kind ("neither_layout",
// "framing_ambiguous"), worded as the checker describes such a file; any
// other (a reading broken off inside a record, a name that may not be
// read) as OSError of its error number in its words.
[[noreturn]] void raise_failure(Platform& platform, const Failed& failed,
                                pybind11::handle name);

// The one place the module words a conversion (the job room's) that did
// not convert: an output there as FileExistsError with output_name; a
// fault of the source as raise_fault raises it; a failure with a system
// error as OSError(errno, the job's words, source_name); any other (not
// KOVA, an output that would be the source itself) as ValueError("NAME:
// the job's words").
[[noreturn]] void raise_job_failure(Platform& platform,
                                    const job::JobResult& result,
                                    pybind11::handle source_name,
                                    pybind11::handle output_name);

// Runs f, turning the reading side's failures into Python exceptions that
// carry name; a system error is worded by the platform the file is read
// through.
template <class F>
auto guarded_named(Platform& platform, pybind11::handle name, F&& f) {
  try {
    return f();
  } catch (const Failed& failed) {
    raise_failure(platform, failed, name);
  }
}

// As guarded_named, with the source's platform and name.
template <class F>
auto guarded(Source& source, F&& f) {
  return guarded_named(source.platform(), source.display_name(),
                       std::forward<F>(f));
}

}  // namespace tessarin::python
