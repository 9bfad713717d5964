// The checker's compare and the batch converter's safe conversion of one
// file, for Python: tessarin.compare and tessarin.convert.
#pragma once

#include <pybind11/pybind11.h>

namespace tessarin::python {

// Adds compare, convert and the Comparison class to the module.
void add_operations(pybind11::module_& module);

}  // namespace tessarin::python
