// tessarin.Writer, for Python.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/platform.h"

namespace tessarin::python {

// Adds the Writer class to the module; a path is written over platform.
void add_writer(pybind11::module_& module, Platform& platform);

}  // namespace tessarin::python
