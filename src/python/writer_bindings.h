// tessarin.Writer, for Python.
#pragma once

#include <pybind11/pybind11.h>

namespace tessarin::python {

// Adds the Writer class to the module.
void add_writer(pybind11::module_& module);

}  // namespace tessarin::python
