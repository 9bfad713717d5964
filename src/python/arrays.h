// NumPy arrays for the module's records: the dtypes callers give, new
// arrays, and blocks handed to NumPy without a copy. Every file that uses
// NumPy's C interface includes it through here, so that they share the one
// table of it that the module's initialisation imports.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tessarin_numpy_api
#ifndef TESSARIN_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tessarin::python {

// A NumPy type descriptor for what a caller passed as a dtype; the last
// one asked for is kept, as loops ask for the same one every time.
class DescrCache {
 public:
  DescrCache() = default;
  DescrCache(const DescrCache&) = delete;
  DescrCache& operator=(const DescrCache&) = delete;
  ~DescrCache() { Py_XDECREF(descr_); }
  // Raises TypeError for a dtype of Python objects.
  PyArray_Descr* get(pybind11::handle dtype);

 private:
  pybind11::object given_;
  PyArray_Descr* descr_ = nullptr;
};

// A new one-dimensional array of count items of descr, owned by NumPy.
pybind11::object new_array(PyArray_Descr* descr, std::int64_t count);
unsigned char* array_bytes(const pybind11::object& array);
PyArray_Descr* int64_descr();
PyArray_Descr* byte_descr();
// Hands a block from malloc to NumPy as count items of descr, without a
// copy: the array frees it (and so does a failure here).
pybind11::object adopt(unsigned char* data, PyArray_Descr* descr,
                       std::int64_t count);

}  // namespace tessarin::python
