// HALVERN_MODULE(name, m): NB_MODULE, except that an exception raised while
// the module body runs reaches the importer as itself, as it would from a
// Python module body, instead of wrapped in an ImportError. Callers that catch
// ImportError to skip a missing optional module then do not swallow, say, a
// failed kernel build, and `except ModuleNotFoundError` catches a missing
// library. An ImportError also gets a note naming the module and the extra of
// the package that installs what it needs (note_load_failure, error_notes.hpp).
// Every extension module of the package is declared with it.
#pragma once

#include <nanobind/nanobind.h>

#include "halvern/py/error_notes.hpp"

#define HALVERN_MODULE_IMPL(name, variable)                                                                 \
  static void halvern_##name##_exec_impl(nanobind::module_);                                                \
  static int halvern_##name##_exec(PyObject* m) {                                                           \
    nanobind::detail::init(NB_DOMAIN_STR);                                                                  \
    try {                                                                                                   \
      halvern_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                                   \
      return 0;                                                                                             \
    } catch (nanobind::python_error& e) {                                                                   \
      halvern::py::note_load_failure(e, nanobind::handle(m));                                               \
      e.restore();                                                                                          \
    } catch (const std::exception& e) {                                                                     \
      PyErr_SetString(PyExc_ImportError, e.what());                                                         \
    }                                                                                                       \
    return -1;                                                                                              \
  }                                                                                                         \
  static PyModuleDef_Slot halvern_##name##_slots[] = {{Py_mod_exec, (void*)halvern_##name##_exec},          \
                                                      NB_MODULE_SLOTS_2};                                   \
  static struct PyModuleDef halvern_##name##_module = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,   \
                                                       halvern_##name##_slots, nullptr, nullptr, nullptr}; \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                      \
  extern "C" PyObject* PyInit_##name(void) { return PyModuleDef_Init(&halvern_##name##_module); }           \
  void halvern_##name##_exec_impl(nanobind::module_ variable)

#define HALVERN_MODULE(name, variable) HALVERN_MODULE_IMPL(name, variable)
