// Helpers shared by the numerics functions and the quantized modules.
#pragma once

#include "py/object.h"

namespace qor::numerics {

// Whether `assert` statements run (false under `python -O`); fixed at interpreter start.
inline bool assertions_enabled() {
  static const bool enabled = [] {
    py::object flags = py::module_::import("sys").attr("flags");
    return flags.attr("optimize").cast<int>() == 0;
  }();
  return enabled;
}

// `raise AssertionError` with an empty message.
[[noreturn]] inline void raise_assertion() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// `assert cond`: checked only while assertions run.
inline void check(bool cond) {
  if (assertions_enabled() && !cond) raise_assertion();
}

inline bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `getattr(obj, name, None)`, catching only AttributeError.
inline py::object attr_or_none(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return py::none();
  }
  throw py::error_already_set();
}

}  // namespace qor::numerics
