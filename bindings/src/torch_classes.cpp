#include "halvern/py/torch_classes.hpp"

#include <Python.h>

#include <unordered_map>
#include <vector>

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

namespace {

// One interned str per string literal for the process.
nb::handle interned(const char* name) {
  static std::unordered_map<const char*, PyObject*> names;
  PyObject*& s = names[name];
  if (s == nullptr) s = PyUnicode_InternFromString(name);
  if (s == nullptr) throw nb::python_error();
  return s;
}

// What the fast paths below compare against, read once.
struct ModuleMachinery {
  nb::object setattr_fn;          // torch.nn.Module.__setattr__
  nb::object register_buffer_fn;  // torch.nn.Module.register_buffer
  nb::object buffer_hooks;        // the global buffer registration hooks (a dict)
  nb::object tensor;              // torch.Tensor
  PyTypeObject* tensor_type() const { return reinterpret_cast<PyTypeObject*>(tensor.ptr()); }
};

const ModuleMachinery& machinery() {
  static constinit Cached<ModuleMachinery> m;
  return m.get([] {
    nb::object module_cls = import_attr("torch.nn", "Module");
    nb::object cls_dict = module_cls.attr("__dict__");
    return ModuleMachinery{nb::object(cls_dict["__setattr__"]), nb::object(cls_dict["register_buffer"]),
                           import_attr("torch.nn.modules.module", "_global_buffer_registration_hooks"),
                           import_attr("torch", "Tensor")};
  });
}

// The instance dict of a module whose class keeps Module's own `method`, or null.
PyObject* plain_module_dict(nb::handle module, PyObject* method, nb::handle method_name) {
  if (_PyType_Lookup(Py_TYPE(module.ptr()), method_name.ptr()) != method) return nullptr;
  PyObject** dict_ptr = _PyObject_GetDictPtr(module.ptr());
  return dict_ptr != nullptr ? *dict_ptr : nullptr;
}

// Values Module.__setattr__ and register_buffer treat as plain: None, or a
// tensor of exactly torch.Tensor (a Parameter or Buffer is a subclass).
bool plain_tensor_or_none(nb::handle value) {
  return value.is_none() || Py_TYPE(value.ptr()) == machinery().tensor_type();
}

// The member dict `store` (_parameters, _buffers, _modules) of a module's
// instance dict; null when it is missing or not a dict.
PyObject* member_store(PyObject* dict, const char* store) {
  PyObject* members = PyDict_GetItemWithError(dict, interned(store).ptr());
  if (members == nullptr && PyErr_Occurred()) throw nb::python_error();
  return members != nullptr && PyDict_Check(members) ? members : nullptr;
}

// `key` in a member store that exists.
bool holds(PyObject* store, nb::handle key) {
  const int found = PyDict_Contains(store, key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// No store of a module's instance dict holds `key` (a missing store could: false).
bool in_no_store(PyObject* dict, nb::handle key) {
  for (const char* store : {"_parameters", "_buffers", "_modules"}) {
    PyObject* members = member_store(dict, store);
    if (members == nullptr || holds(members, key)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The stores that replacing an existing buffer of `torch_module` touches, when
// that can be done as Module.register_buffer would, without its checks for a
// new name: nothing can tell the difference (the class keeps Module's method,
// no global hook is set, the value is a plain tensor or None, the module
// already has a buffer of that name).
struct BufferStores {
  PyObject* buffers = nullptr;
  PyObject* non_persistent = nullptr;
};

bool direct_buffer_stores(nb::handle torch_module, nb::handle key, nb::handle tensor, BufferStores& out) {
  const ModuleMachinery& m = machinery();
  PyObject* dict = plain_module_dict(torch_module, m.register_buffer_fn.ptr(), interned("register_buffer"));
  if (dict == nullptr || !plain_tensor_or_none(tensor) || !PyDict_Check(m.buffer_hooks.ptr()) ||
      PyDict_GET_SIZE(m.buffer_hooks.ptr()) != 0) {
    return false;
  }
  out.buffers = member_store(dict, "_buffers");
  out.non_persistent = PyDict_GetItemWithError(dict, interned("_non_persistent_buffers_set").ptr());
  if (out.non_persistent == nullptr && PyErr_Occurred()) throw nb::python_error();
  return out.buffers != nullptr && holds(out.buffers, key) && out.non_persistent != nullptr &&
         PySet_Check(out.non_persistent);
}

// Puts `tensor` in place; the tensor it replaces is returned, so that the
// caller decides when it is released (releasing it can run Python code).
nb::object replace_buffer(const BufferStores& stores, nb::handle key, nb::handle tensor) {
  nb::object old = nb::borrow(PyDict_GetItemWithError(stores.buffers, key.ptr()));
  if (!old.is_valid() && PyErr_Occurred()) throw nb::python_error();
  if (PyDict_SetItem(stores.buffers, key.ptr(), tensor.ptr()) != 0 ||
      PySet_Discard(stores.non_persistent, key.ptr()) < 0) {
    throw nb::python_error();
  }
  return old;
}

}  // namespace

void register_buffer(nb::handle torch_module, const char* name, nb::handle tensor) {
  nb::handle key = interned(name);
  BufferStores stores;
  if (direct_buffer_stores(torch_module, key, tensor, stores)) {
    replace_buffer(stores, key, tensor);
    return;
  }
  torch_module.attr("register_buffer")(key, tensor);
}

void register_buffers(nb::handle torch_module, std::initializer_list<std::pair<const char*, nb::handle>> buffers) {
  bool direct = true;
  std::vector<BufferStores> stores(buffers.size());
  std::size_t i = 0;
  for (const auto& [name, tensor] : buffers) {
    direct = direct && direct_buffer_stores(torch_module, interned(name), tensor, stores[i++]);
  }
  if (!direct) {
    for (const auto& [name, tensor] : buffers) register_buffer(torch_module, name, tensor);
    return;
  }
  std::vector<nb::object> replaced;  // released once every new tensor is in place
  i = 0;
  for (const auto& [name, tensor] : buffers) replaced.push_back(replace_buffer(stores[i++], interned(name), tensor));
}

void set_module_field(nb::handle torch_module, const char* name, nb::handle value) {
  // A plain attribute (no parameter, buffer or submodule of that name, a
  // value that is none of those kinds): Module.__setattr__ ends in
  // object.__setattr__, which is called directly.
  const ModuleMachinery& m = machinery();
  nb::handle key = interned(name);
  PyObject* dict = plain_module_dict(torch_module, m.setattr_fn.ptr(), interned("__setattr__"));
  const bool plain_value = plain_tensor_or_none(value) || PyLong_CheckExact(value.ptr()) ||
                           PyFloat_CheckExact(value.ptr()) || PyBool_Check(value.ptr()) || PyTuple_CheckExact(value.ptr());
  if (dict != nullptr && plain_value && in_no_store(dict, key)) {
    if (PyObject_GenericSetAttr(torch_module.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    return;
  }
  nb::setattr(torch_module, key, value);
}

nb::object attr_or_none(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }

nb::object module_member_or_none(nb::handle module, const char* name) {
  nb::handle key = interned(name);
  PyObject** dict_ptr = _PyObject_GetDictPtr(module.ptr());
  PyObject* dict = dict_ptr != nullptr ? *dict_ptr : nullptr;
  if (dict == nullptr || _PyType_Lookup(Py_TYPE(module.ptr()), key.ptr()) != nullptr) {
    return nb::getattr(module, key, nb::none());
  }
  if (PyObject* v = PyDict_GetItemWithError(dict, key.ptr())) return nb::borrow(v);
  if (PyErr_Occurred()) throw nb::python_error();
  // Where Module.__getattr__ looks, in its order.
  for (const char* store : {"_parameters", "_buffers", "_modules"}) {
    PyObject* members = member_store(dict, store);
    if (members == nullptr) continue;
    if (PyObject* v = PyDict_GetItemWithError(members, key.ptr())) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return nb::none();
}

}  // namespace halvern::py
