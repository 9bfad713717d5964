// The module's exceptions: a fault of a file as FormatError or
// TruncatedError with the engine's facts and words, a file in neither
// layout with the checker's description, and the reading side's failures
// turned into them.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "engine/walk_types.h"
#include "platform/platform.h"
#include "python/record_reader.h"
#include "python/source.h"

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
// Raises FormatError of kind "neither_layout", worded as the checker
// describes such a file.
[[noreturn]] void raise_neither(const NeitherLayout& neither,
                                pybind11::handle name);

// Raises FormatError of kind "framing_ambiguous", naming the framings.
[[noreturn]] void raise_ambiguous(const AmbiguousFraming& ambiguous,
                                  pybind11::handle name);
// Raises OSError(EINTR) for a reader whose reading was interrupted inside
// a record.
[[noreturn]] void raise_interrupted(const Interrupted& interrupted,
                                    pybind11::handle name);

// Runs f, turning the reading side's failures into Python exceptions that
// carry name; a system error is worded by the platform the file is read
// through.
template <class F>
auto guarded_named(Platform& platform, pybind11::handle name, F&& f) {
  try {
    return f();
  } catch (const FaultFound& found) {
    raise_fault(found.fault, name);
  } catch (const ReadFailed& failed) {
    // A wait interrupted by a signal whose handler raised: its exception
    // (KeyboardInterrupt) goes up as it is.
    if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
    raise_os_error(platform, failed.error, name);
  } catch (const NeitherLayout& neither) {
    raise_neither(neither, name);
  } catch (const AmbiguousFraming& ambiguous) {
    raise_ambiguous(ambiguous, name);
  } catch (const Interrupted& interrupted) {
    raise_interrupted(interrupted, name);
  }
}

// As guarded_named, with the source's platform and name.
template <class F>
auto guarded(Source& source, F&& f) {
  return guarded_named(source.platform(), source.display_name(),
                       std::forward<F>(f));
}

}  // namespace tessarin::python
