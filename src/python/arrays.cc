/*
 * Turns dtypes into NumPy descriptors and makes one-dimensional arrays of them, either in memory
 * NumPy allocates or around a malloc block. Descriptors are handed out as borrowed pointers, so
 * both array makers add a reference before NumPy takes one.
 */
#include "python/arrays.h"

#include <cstdlib>

namespace tessarin::python {

namespace py = pybind11;

PyArray_Descr* DescrCache::get(py::handle dtype) {
  // Comparing addresses is enough because given_ holds a reference: the dtype cannot die and leave
  // its address to another object.
  if (descr_ != nullptr && dtype.ptr() == given_.ptr()) return descr_;
  PyArray_Descr* converted = nullptr;
  if (PyArray_DescrConverter(dtype.ptr(), &converted) == 0) {
    throw py::error_already_set();
  }
  if (PyDataType_REFCHK(converted)) {
    Py_DECREF(converted);
    throw py::type_error(
        "records hold bytes: a dtype of Python objects cannot take them");
  }
  // The old descriptor goes only after the new one has passed both checks, so a throw above leaves
  // the cache as it was.
  Py_XDECREF(descr_);
  descr_ = converted;
  given_ = py::reinterpret_borrow<py::object>(dtype);
  return descr_;
}

py::object new_array(PyArray_Descr* descr, std::int64_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  Py_INCREF(descr);  // PyArray_NewFromDescr takes a reference
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr,
                                         nullptr, 0, nullptr);
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(array);
}

unsigned char* array_bytes(const py::object& array) {
  return static_cast<unsigned char*>(
      PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}

PyArray_Descr* int64_descr() {
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_INT64);
  return descr;
}

PyArray_Descr* byte_descr() {
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_UINT8);
  return descr;
}

py::object adopt(unsigned char* data, PyArray_Descr* descr,
                 std::int64_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  Py_INCREF(descr);
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr,
                                         data, NPY_ARRAY_CARRAY, nullptr);
  if (array == nullptr) {
    std::free(data);
    throw py::error_already_set();
  }
  py::capsule owner(data, [](void* block) { std::free(block); });
  // PyArray_SetBaseObject takes over the capsule's reference even when it fails. The block is then
  // the capsule's to free, and a free here would be a second one.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array),
                            owner.release().ptr()) != 0) {
    Py_DECREF(array);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(array);
}

}  // namespace tessarin::python
