// The checker's compare and the batch converter's safe conversion of one
// file, for Python: tessarin.compare and tessarin.convert.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/platform.h"

namespace tessarin::python {

// Adds compare, convert and the Comparison class to the module, both over
// platform.
void add_operations(pybind11::module_& module, Platform& platform);

}  // namespace tessarin::python
