#include "halvern/py/support.hpp"

#include <nanobind/ndarray.h>

using namespace nanobind::literals;

#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "halvern/core/common/parallel.hpp"

namespace halvern::py {

nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object numpy() {
  static constinit CachedObject np;  // lives as long as the process
  return nb::borrow(np.get([] { return import("numpy"); }));
}

nb::object empty_float64(std::size_t n, double** data) {
  nb::object arr = numpy().attr("empty")(n, "dtype"_a = nb::getattr(numpy(), "float64"));
  *data = nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr).data();
  return arr;
}

nb::object import_attr(const char* module, const char* attr) { return import(module).attr(attr); }

nb::object import_sibling(nb::handle module_name, const char* sibling) {
  std::string name = nb::cast<std::string>(nb::str(module_name));
  const auto dot = name.rfind('.');
  std::string target = dot == std::string::npos ? std::string(sibling) : name.substr(0, dot + 1) + sibling;
  return import(target.c_str());
}

nb::object import_library(nb::handle module, const char* library) {
  try {
    return import(library);
  } catch (nb::python_error& e) {
    note_missing_library(e, module);
    throw;
  }
}

void raise(nb::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw nb::python_error();
}

nb::handle exception_of(const nb::python_error& e) {
#if PY_VERSION_HEX < 0x030C0000
  // nanobind's what() normalises the error and attaches its traceback in place
  // (and keeps the text it made for C++).
  (void)e.what();
#endif
  return e.value();
}

void raise_with_context(nb::handle exc_type, const std::string& message, nb::python_error& context) {
  nb::object exc = exc_type(message);
  nb::object ctx = nb::borrow(exception_of(context));
  PyException_SetContext(exc.ptr(), ctx.inc_ref().ptr());  // steals the reference
  PyErr_SetObject(exc_type.ptr(), exc.ptr());
  throw nb::python_error();
}

void raise_missing_library(nb::handle module, const std::string& message) {
  try {
    raise(PyExc_ImportError, message);
  } catch (nb::python_error& e) {
    note_missing_library(e, module);
    throw;
  }
}

void raise_missing_library(nb::handle module, const std::string& message, nb::python_error& context) {
  try {
    raise_with_context(PyExc_ImportError, message, context);
  } catch (nb::python_error& e) {
    note_missing_library(e, module);
    throw;
  }
}

std::string type_name_of(nb::handle value) {
  return nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__")));
}

namespace {
[[noreturn]] void type_error(nb::handle value, const char* func, const char* arg, const char* expected) {
  raise(PyExc_TypeError,
        std::string(func) + "() argument '" + arg + "' must be " + expected + ", not " + type_name_of(value));
}
}  // namespace

bool is_exact_str(nb::handle value) { return PyUnicode_CheckExact(value.ptr()); }

bool is_number(nb::handle value) {
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
  static constinit CachedObject real;
  return PyObject_IsInstance(value.ptr(), real.get([] { return import_attr("numbers", "Real"); }).ptr()) == 1;
}

void require_str(nb::handle value, const char* func, const char* arg) {
  if (!is_exact_str(value)) type_error(value, func, arg, "str");
}
void require_str_or_none(nb::handle value, const char* func, const char* arg) {
  if (!value.is_none() && !is_exact_str(value)) type_error(value, func, arg, "str or None");
}
void require_bytes(nb::handle value, const char* func, const char* arg) {
  if (!PyBytes_CheckExact(value.ptr())) type_error(value, func, arg, "bytes");
}
void require_list(nb::handle value, const char* func, const char* arg) {
  if (!PyList_CheckExact(value.ptr())) type_error(value, func, arg, "list");
}
void require_int(nb::handle value, const char* func, const char* arg) {
  if (!PyLong_CheckExact(value.ptr())) type_error(value, func, arg, "int");
}
nb::object int_trunc(nb::handle value, const char* func, const char* arg, const char* expected) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  if (!is_number(value)) type_error(value, func, arg, expected);
  // int() truncates toward zero for every real number type (float, bool,
  // Fraction, Decimal, NumPy scalars).
  PyObject* r = PyNumber_Long(value.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

long long int_trunc_ll(nb::handle value, const char* func, const char* arg) {
  nb::object i = int_trunc(value, func, arg);
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) {
    // str() of an int beyond the interpreter's digit limit raises: such a one is told by its size.
    PyObject* text = PyObject_Str(i.ptr());
    if (text == nullptr) PyErr_Clear();
    const std::string got = text != nullptr ? str(nb::steal(text))
                                            : "an int of " + str(i.attr("bit_length")()) + " bits";
    raise(PyExc_OverflowError, std::string(func) + "() argument '" + arg +
                                   "' must lie in [-2**63, 2**63 - 1], got " + got);
  }
  return out;
}

double real_number(nb::handle value, const char* func, const char* arg, const char* expected) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    type_error(value, func, arg, expected);
  }
  return v;
}

std::vector<nb::object> unpack(nb::handle value, std::size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name_of(value) + " object");
  }
  nb::object iter = nb::steal(it);
  std::vector<nb::object> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                      std::to_string(i) + ")");
    }
    items.push_back(nb::steal(item));
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return items;
}

bool truth(nb::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

namespace {
// torch (and the BLAS it calls) runs its parallel work on the OpenMP runtime
// it loaded. The core's kernels join that runtime's team rather than wake a
// second team of their own: a kernel right after a torch op would otherwise
// share the cores with torch's workers, which spin for a while after each op,
// and each side's threads would slow the other's.
void join_torch_team() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);  // only one already loaded
  if (gomp == nullptr) return;
  if (void* entry = dlsym(gomp, "GOMP_parallel")) {
    // The team's thread numbers let each thread keep its part of a weight
    // from one pass to the next, in its own cache.
    core::common::use_team_runner(reinterpret_cast<core::common::TeamRunner>(entry),
                                  reinterpret_cast<core::common::TeamThreadNumber>(dlsym(gomp, "omp_get_thread_num")));
  }
}
}  // namespace

std::size_t kernel_threads(std::size_t elements, std::size_t parallel_from) {
  constexpr std::size_t kAllCpus = std::numeric_limits<std::size_t>::max();
  if (elements < parallel_from) return 1;
  // torch is asked only when the program has loaded it: importing it here
  // would cost more than any kernel.
  PyObject* torch = PyImport_GetModule(nb::str("torch").ptr());
  if (torch == nullptr && PyErr_Occurred()) throw nb::python_error();
  if (torch != nullptr) {
    nb::object module = nb::steal(torch);
    if (nb::hasattr(module, "get_num_threads")) {  // not while torch itself is loading
      join_torch_team();
      const long long n = nb::cast<long long>(module.attr("get_num_threads")());
      return n > 0 ? static_cast<std::size_t>(n) : 1;
    }
  }
  // OMP_NUM_THREADS as OpenMP reads it: the first number of a list such as "4,2".
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(env, &end, 10);
    if (end != env && n > 0) return static_cast<std::size_t>(n);
  }
  return kAllCpus;
}

std::string str(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

std::string repr(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }

std::string format(nb::handle value, const char* spec) {
  PyObject* r = PyObject_Format(value.ptr(), nb::str(spec).ptr());
  if (!r) throw nb::python_error();
  return nb::cast<std::string>(nb::steal<nb::str>(r));
}

nb::str fstr(nb::handle value) {
  PyObject* r = PyObject_Format(value.ptr(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal<nb::str>(r);
}

std::string format_float(double value, const char* spec) { return format(nb::float_(value), spec); }

std::string format_int(long long value, const char* spec) { return format(nb::int_(value), spec); }

std::string head(nb::handle value, Py_ssize_t n) {
  PyObject* part = PySequence_GetSlice(value.ptr(), 0, n);
  if (!part) throw nb::python_error();
  return str(nb::steal(part));
}

nb::object program_name() {
  nb::object sys = import("sys");
  nb::object main = sys.attr("modules").attr("get")("__main__");
  if (main.is_none()) return nb::none();
  nb::object spec = nb::getattr(main, "__spec__", nb::none());
  if (spec.is_none()) return nb::none();
  nb::object module = spec.attr("name").attr("removesuffix")(".__main__");
  nb::object executable = sys.attr("executable");
  nb::object interpreter = truth(executable) ? import_attr("os.path", "basename")(executable) : nb::str("python");
  return nb::str("{} -m {}").attr("format")(interpreter, module);
}

void print(std::string_view text) {
  static constinit CachedObject builtin_print;
  builtin_print.get([] { return import_attr("builtins", "print"); })(nb::str(text.data(), text.size()));
}

void warn(nb::handle category, const std::string& message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw nb::python_error();
}

void warn_user(const std::string& message, int stacklevel) { warn(PyExc_UserWarning, message, stacklevel); }

namespace {
// The type of the naming scopes: an instance ignores every assignment (nanobind
// sets each function it makes on its scope); its two names are put straight
// into its __dict__.
nb::handle naming_scope_type() {
  static constinit CachedObject type;  // one type for the life of the process
  return type.get([] {
    nb::dict ns;
    ns["__doc__"] = nb::str("The names of functions made in C++ (internal).");
    ns["__setattr__"] = nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::is_method());
    return nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
        "naming_scope", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  });
}

void put_name(nb::handle scope, const char* name, nb::handle value) {
  if (PyObject_GenericSetAttr(scope.ptr(), nb::str(name).ptr(), value.ptr()) != 0) throw nb::python_error();
}
}  // namespace

namespace detail {
nb::scope naming_scope(const std::string& qualname, nb::handle module) {
  // nanobind keeps only a borrowed pointer to the scope: each lives as long as the process.
  static std::map<std::pair<std::string, std::string>, PyObject*> scopes;
  const std::string module_name = module.is_none() ? std::string() : str(module);
  PyObject*& scope = scopes[{module_name, qualname}];
  if (scope == nullptr) {
    nb::object made = naming_scope_type()();
    put_name(made, "__module__", module);
    if (!qualname.empty()) put_name(made, "__qualname__", nb::str(qualname.c_str()));
    scope = made.release().ptr();
  }
  return nb::scope(scope);
}
}  // namespace detail

nb::scope member_of(nb::handle cls) {
  return detail::naming_scope(detail::qualname(cls), nb::getattr(cls, "__module__", nb::none()));
}

nb::scope member_of(nb::module_& module, const char* class_name) {
  return detail::naming_scope(class_name, module.attr("__name__"));
}

nb::object make_record(nb::module_& module, const char* name, std::initializer_list<Field> fields, const char* doc) {
  nb::object dataclasses = import("dataclasses");
  nb::list spec;
  for (const Field& f : fields) {
    if (f.has_default) {
      spec.append(nb::make_tuple(f.name, nb::str(f.type), dataclasses.attr("field")("default"_a = f.default_value)));
    } else {
      spec.append(nb::make_tuple(f.name, nb::str(f.type)));
    }
  }
  // The class belongs to `module` (its repr and pickling go by __module__). The
  // namespace sets it on every Python; from 3.12 on make_dataclass would put the
  // caller's frame's module over it unless told the module itself, and 3.11 has
  // no such argument.
  nb::object module_name = module.attr("__name__");
  nb::dict ns;
  ns["__module__"] = module_name;
  if (doc) ns["__doc__"] = doc;
#if PY_VERSION_HEX >= 0x030C0000
  nb::object cls = dataclasses.attr("make_dataclass")(name, spec, "namespace"_a = ns, "eq"_a = true,
                                                     "module"_a = module_name);
#else
  nb::object cls = dataclasses.attr("make_dataclass")(name, spec, "namespace"_a = ns, "eq"_a = true);
#endif
  module.attr(name) = cls;
  return cls;
}

nb::object make_class(nb::module_& module, const char* name, nb::tuple bases, nb::dict namespace_, const char* doc) {
  namespace_["__module__"] = nb::getattr(module, "__name__");
  if (doc) namespace_["__doc__"] = doc;
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::object cls = type(name, bases, namespace_);
  module.attr(name) = cls;
  return cls;
}

// --- waiting on the outside world -------------------------------------------

namespace {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Where the interpreter's exit stops a thread: it waits, without the GIL, for
// the process to end.
[[noreturn]] void wait_for_the_process_to_end() noexcept {
  for (;;) pause();
}

}  // namespace

// In both, what crosses the interpreter's C frames is a thread's stop (no
// C++ exception does: nanobind turns each into a Python error at its own
// frame), caught with `...` since it has no object to bind to. Nothing in the
// try blocks has a destructor: an unwind that stops there runs no Python code,
// having no GIL.
nb::object call_waiting(nb::handle fn, nb::handle args, nb::handle kwargs) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  } catch (...) {
    if (interpreter_finalizing()) wait_for_the_process_to_end();
    throw;
  }
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

PyThreadState* release_gil() noexcept { return PyEval_SaveThread(); }

void take_gil_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    if (interpreter_finalizing()) wait_for_the_process_to_end();
    throw;
  }
}

}  // namespace halvern::py
