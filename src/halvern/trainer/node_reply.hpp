// Checks on what the node client hands back: the same exact-type rules the
// trainer applies to its own arguments, with errors that name the client call.
#pragma once

#include <Python.h>

#include <string>

#include "halvern/py/support.hpp"

namespace halvern::trainer {

namespace nb = nanobind;

[[noreturn]] inline void bad_reply(const char* call, nb::handle value, const char* expected) {
  py::raise(PyExc_TypeError,
            std::string("node client ") + call + "() returned " + py::type_name_of(value) + ", expected " + expected);
}

inline void reply_list_or_none(nb::handle value, const char* call) {
  if (!value.is_none() && !PyList_CheckExact(value.ptr())) bad_reply(call, value, "list or None");
}

inline void reply_dict(nb::handle value, const char* call) {
  if (!PyDict_CheckExact(value.ptr())) bad_reply(call, value, "dict");
}

inline void reply_dict_or_none(nb::handle value, const char* call) {
  if (!value.is_none() && !PyDict_CheckExact(value.ptr())) bad_reply(call, value, "dict or None");
}

// An int passes unchanged, any other real number is truncated toward zero.
inline nb::object reply_int(nb::handle value, const char* call) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!py::is_number(value)) bad_reply(call, value, "a number");
  PyObject* r = PyNumber_Long(value.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

inline nb::object reply_int_or_none(nb::handle value, const char* call) {
  if (value.is_none()) return nb::none();
  return reply_int(value, call);
}

}  // namespace halvern::trainer
