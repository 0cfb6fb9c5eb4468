#include "halvern/py/torch_classes.hpp"

#include <Python.h>

#include <unordered_map>

namespace halvern::py {

nb::object make_torch_module_class(nb::module_& module, const char* name, const char* doc) {
  return make_class(module, name, nb::make_tuple(import_attr("torch.nn", "Module")), nb::dict(), doc);
}

nb::object make_autograd_function(nb::module_& module, const char* name, nb::object forward, nb::object backward,
                                  const char* doc) {
  // The static methods go into the class body, so that Function's metaclass
  // sees the finished class when it builds the matching backward node class.
  nb::object staticmethod = import_attr("builtins", "staticmethod");
  nb::dict ns;
  ns["forward"] = staticmethod(forward);
  ns["backward"] = staticmethod(backward);
  return make_class(module, name, nb::make_tuple(import_attr("torch.autograd", "Function")), ns, doc);
}

void register_buffer(nb::handle torch_module, const char* name, nb::handle tensor) {
  torch_module.attr("register_buffer")(name, tensor);
}

nb::object attr_or_none(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }

nb::object module_member_or_none(nb::handle module, const char* name) {
  // Names come from string literals: one interned str per literal for the process.
  static std::unordered_map<const char*, PyObject*> names;
  PyObject*& interned = names[name];
  if (interned == nullptr) interned = PyUnicode_InternFromString(name);
  if (interned == nullptr) throw nb::python_error();
  nb::handle key(interned);
  PyObject** dict_ptr = _PyObject_GetDictPtr(module.ptr());
  PyObject* dict = dict_ptr != nullptr ? *dict_ptr : nullptr;
  if (dict == nullptr || _PyType_Lookup(Py_TYPE(module.ptr()), key.ptr()) != nullptr) {
    return nb::getattr(module, key, nb::none());
  }
  if (PyObject* v = PyDict_GetItemWithError(dict, key.ptr())) return nb::borrow(v);
  if (PyErr_Occurred()) throw nb::python_error();
  // Where Module.__getattr__ looks, in its order.
  for (const char* store : {"_parameters", "_buffers", "_modules"}) {
    PyObject* members = PyDict_GetItemString(dict, store);
    if (members == nullptr || !PyDict_Check(members)) continue;
    if (PyObject* v = PyDict_GetItemWithError(members, key.ptr())) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return nb::none();
}

}  // namespace halvern::py
