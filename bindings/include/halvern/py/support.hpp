// Small helpers shared by every extension module: argument checks with the
// package's type rules, printing through sys.stdout, warnings, record classes
// and plain Python classes whose methods are C++ functions.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern/py/error_notes.hpp"

// Hidden like nanobind itself, so these helpers never clash between modules.
namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

namespace nb = nanobind;

// Deployment defaults shared by the modules that need them.
inline constexpr const char* kDefaultRpcUrl = "http://127.0.0.1:9545";
inline constexpr const char* kDefaultBucketName = "orvek-network.appspot.com";

// --- values made once for the process ----------------------------------------
// A function-local static whose initializer runs Python code can deadlock the
// process: the C++ runtime holds the static's guard while the initializer
// runs, and Python code (an import from disk, a finaliser the collector runs,
// any call that lets other threads in) may give up the GIL; another thread that
// reaches the static then waits on the guard with the GIL held, and the first
// never gets it back. A Cached<T> is filled with the GIL held and holds no lock
// while its initializer runs: threads that find it empty at the same time may
// each build a value; the first one stored is kept for the process (never
// destroyed after the interpreter) and every other is dropped at once, so all
// callers see the same one. An initializer may therefore run more than once:
// it builds the value (an import, a lookup, a new class no one sees unless it
// is kept) and does nothing that must happen only once. Declare it
// `static constinit` so that the static itself needs no guard either.
template <class T>
class Cached {
 public:
  constexpr Cached() = default;
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  // The kept value; `make()` builds one when there is none yet.
  template <class Make>
  const T& get(Make&& make) {
    if (const T* kept = slot_.load(std::memory_order_acquire)) return *kept;
    auto made = std::make_unique<const T>(std::forward<Make>(make)());
    const T* kept = nullptr;
    if (slot_.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *made.release();
    }
    return *kept;  // another thread stored its value first: this one is dropped (the GIL is held)
  }

 private:
  std::atomic<const T*> slot_{nullptr};
};

// The common case, one Python object: make() gives an nb::object.
class CachedObject {
 public:
  constexpr CachedObject() = default;
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  template <class Make>
  nb::handle get(Make&& make) {
    if (PyObject* kept = slot_.load(std::memory_order_acquire)) return kept;
    nb::object made = std::forward<Make>(make)();
    PyObject* kept = nullptr;
    if (slot_.compare_exchange_strong(kept, made.ptr(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return made.release();
    }
    return kept;
  }

 private:
  std::atomic<PyObject*> slot_{nullptr};
};

// --- waiting on the outside world -------------------------------------------
// A daemon thread that takes the GIL back while the interpreter shuts down is
// ended by CPython (3.13 and before) with pthread_exit, whose forced unwind no
// C++ frame may stop: nanobind's call dispatch catches it as an exception and
// the process dies rethrowing it. Code that waits without the GIL (its own
// wait, or a call into Python code that may: sockets, the network libraries)
// goes through these, which leave such a thread waiting for the process to
// end instead, as later CPython does; at any other time the unwind goes on.
//
// fn(*args, **kwargs); `kwargs` may be null.
nb::object call_waiting(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle());
// PyEval_SaveThread / PyEval_RestoreThread around `wait()`, which must not
// touch Python objects.
PyThreadState* release_gil() noexcept;
void take_gil_back(PyThreadState* state);
template <class Wait>
auto without_gil(Wait&& wait) {
  PyThreadState* state = release_gil();
  auto result = std::forward<Wait>(wait)();
  take_gil_back(state);
  return result;
}

// --- imports -----------------------------------------------------------------
nb::object import(const char* module);
// numpy, imported once and kept for the process.
nb::object numpy();
// A new one-dimensional float64 NumPy array of n elements (uninitialised) and
// its data, for a kernel to fill.
nb::object empty_float64(std::size_t n, double** data);
nb::object import_attr(const char* module, const char* attr);
// Imports a sibling module of `module_name`'s package ("halvern.x" -> "halvern.<sibling>").
nb::object import_sibling(nb::handle module_name, const char* sibling);
// `library` for an operation of `module` that needs it now, not at load: when
// it cannot be imported, the ImportError carries the note that names the
// extra installing it (note_missing_library, error_notes.hpp).
nb::object import_library(nb::handle module, const char* library);

// --- raising -----------------------------------------------------------------
[[noreturn]] void raise(nb::handle exc_type, const std::string& message);
// Raises exc_type(message) with `context` as its __context__, as a raise inside
// an except block would.
[[noreturn]] void raise_with_context(nb::handle exc_type, const std::string& message, nb::python_error& context);
// ImportError(message), the fixed message of an operation of `module` that
// found its library missing, with that same note; `context` is the import's
// own error when there is one.
[[noreturn]] void raise_missing_library(nb::handle module, const std::string& message);
[[noreturn]] void raise_missing_library(nb::handle module, const std::string& message, nb::python_error& context);
std::string type_name_of(nb::handle value);
// The exception instance a caught error carries, with its traceback: use it in
// place of e.value(). Before Python 3.12 the error is kept as the interpreter left
// it, where the value may still be a bare message or argument tuple and the
// traceback is held apart; it is normalised in place here, so the instance is
// also the one raised again when `e` is rethrown.
nb::handle exception_of(const nb::python_error& e);

// --- argument checks -----------------------------------------------------------
// Exact types: a subclass is refused like any other type. `func` and `arg`
// name the call and the parameter in the TypeError.
void require_str(nb::handle value, const char* func, const char* arg);
void require_str_or_none(nb::handle value, const char* func, const char* arg);
void require_bytes(nb::handle value, const char* func, const char* arg);
void require_list(nb::handle value, const char* func, const char* arg);
// Exactly an int: a bool (an int subclass) and a float are refused.
void require_int(nb::handle value, const char* func, const char* arg);

bool is_exact_str(nb::handle value);
bool is_number(nb::handle value);

// Any real number becomes a Python int, truncated toward zero (2.9 -> 2,
// True -> 1); anything else raises TypeError ("... must be <expected>, not
// <type>").
nb::object int_trunc(nb::handle value, const char* func, const char* arg, const char* expected = "a number");
// int_trunc as a C++ integer; one beyond 64 bits raises OverflowError naming
// `func` and `arg` as the TypeError does.
long long int_trunc_ll(nb::handle value, const char* func, const char* arg);

// float(value) as the C conversion takes it: ints, floats and anything with
// __float__ or __index__. A value it refuses raises TypeError ("... must be
// <expected>, not <type>"); any other error of the conversion passes through.
double real_number(nb::handle value, const char* func, const char* arg, const char* expected = "a real number");

// `a, b, ... = value` (n names) with the interpreter's own errors for a value
// that does not hold exactly n items; reads at most n + 1 of them.
std::vector<nb::object> unpack(nb::handle value, std::size_t n);

bool truth(nb::handle value);

// --- threads -----------------------------------------------------------------
// Threads a core kernel over `elements` values may use: 1 below
// `parallel_from` elements, where starting threads costs more than it gains
// (about a million for kernels of a few nanoseconds per value; kernels that
// spend tens of nanoseconds per value gain from far fewer); else the process's
// setting as torch keeps it: torch.get_num_threads() once torch is loaded,
// else OMP_NUM_THREADS, else every CPU (the core never uses more threads than
// the process may run on).
constexpr std::size_t kParallelFrom = std::size_t{1} << 20;
std::size_t kernel_threads(std::size_t elements, std::size_t parallel_from = kParallelFrom);

// --- text ----------------------------------------------------------------------
std::string str(nb::handle value);                      // str(value)
std::string repr(nb::handle value);                     // repr(value)
std::string format(nb::handle value, const char* spec = "");  // format(value, spec); f"{value}" without spec
nb::str fstr(nb::handle value);  // f"{value}" as a Python str: any text, lone surrogates included
std::string format_float(double value, const char* spec);
std::string format_int(long long value, const char* spec);
std::string head(nb::handle value, Py_ssize_t n);   // str(value[:n]); raises what slicing raises

// The `prog` of a program's argument parser: "python -m halvern.trainer" when
// the running program was started as `python -m halvern.trainer` (the
// interpreter's file name, then the module), else None, which lets argparse
// name the script itself. Without it a module run with -m calls itself
// "__main__.py" in its usage line.
nb::object program_name();

// print(text) through builtins.print, so it goes to sys.stdout as it is now.
void print(std::string_view text);
void warn(nb::handle category, const std::string& message, int stacklevel = 1);
void warn_user(const std::string& message, int stacklevel = 1);

// --- help ----------------------------------------------------------------------------
// Sets the module's docstring and lets inspect.signature (and so help() and
// editors) read the parameters, defaults and annotations of the functions the
// module defines, from the text nanobind renders or a signature annotation
// (nb::sig) gives.
void document_module(nb::module_& module, const char* doc);

// --- classes ---------------------------------------------------------------------
struct Field {
  const char* name;
  const char* type;           // annotation text
  bool has_default = false;
  nb::object default_value{};  // used when has_default
};

// A dataclass record (eq, mutable, no hash) named `name` in `module`, with the
// fields in order; it is also set as an attribute of the module. `doc` replaces
// the docstring dataclass would write (its field list).
nb::object make_record(nb::module_& module, const char* name, std::initializer_list<Field> fields,
                       const char* doc = nullptr);

// A plain Python class created with type(name, bases, namespace); used where a
// real Python subclass is needed. Methods are added afterwards with add_method.
nb::object make_class(nb::module_& module, const char* name, nb::tuple bases, nb::dict namespace_ = nb::dict(),
                      const char* doc = nullptr);

// --- defining functions ------------------------------------------------------------
// A function made here is named as Python names its own: __qualname__
// "<Class>.<name>" for a member of a class, its name alone otherwise, and
// __module__ its class's (a module function's module, None for a function of
// no class). nanobind takes both from the scope it makes a function in (and
// gives None without one), so every helper below passes a scope, and
// function() takes member_of(...) as one of its extras for a function that a
// class gets later.
namespace detail {
// The scope nanobind names a function after. Not the class itself: nanobind
// would join a function made there to an attribute of the same name that the
// class has already (as an overload), or abort when that attribute is not one
// of its functions (torch.nn.Module's forward). This one carries the two names
// only and keeps nothing set on it; one per class for the process. An empty
// `qualname` and a None `module` make the scope of a function of no class.
nb::scope naming_scope(const std::string& qualname, nb::handle module);
}  // namespace detail

// An extra for function(): the function will be a member of `cls`, or of the
// class `class_name` that `module` is about to make (an autograd Function's
// static methods, which go into the class body).
nb::scope member_of(nb::handle cls);
nb::scope member_of(nb::module_& module, const char* class_name);

// Every argument reaches the function, None included. nanobind on its own
// refuses None before the call ("incompatible function arguments"), which is
// wrong for arguments that take any value by its truth; typed arguments are
// nb::handle parameters checked by the require_* helpers above, which name the
// argument in their TypeError. def, add_method and function give every
// nb::arg they are passed this rule, so no module states it argument by
// argument. (A parameter of a C++ type still goes through its nanobind caster,
// which refuses None with a TypeError of its own.)
namespace detail {
inline nb::arg any_value(const nb::arg& a) {
  nb::arg out = a;
  out.none();
  return out;
}
inline nb::arg_v any_value(const nb::arg_v& a) {
  nb::arg_v out = a;
  out.none_ = true;
  return out;
}
template <class T>
const T& any_value(const T& extra) {
  return extra;
}

}  // namespace detail

// A module function.
template <class Func, class... Extra>
void def(nb::module_& module, const char* name, Func&& f, const Extra&... extra) {
  module.def(name, detail::noted({detail::module_name(module), name}, std::forward<Func>(f)),
             detail::any_value(extra)...);
}

// A free-standing function object (a handler, a class method before wrapping).
// Its notes name it by its nb::name, after the class of its first argument
// when it is a method (nb::is_method) or is called with a class. Named as a
// function of no class unless member_of(...) is among the extras.
template <class Func, class... Extra>
nb::object function(Func&& f, const Extra&... extra) {
  detail::Site site{{}, {}, (std::is_same_v<Extra, nb::is_method> || ...)};
  (detail::take_name(extra, site.name), ...);
  // A scope among the extras comes later and wins.
  return nb::cpp_function(detail::noted(std::move(site), std::forward<Func>(f)),
                          detail::naming_scope({}, nb::none()), detail::any_value(extra)...);
}

// Adds a C++ function as a method (bound to the instance on attribute access).
template <class Func, class... Extra>
void add_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(detail::noted({detail::qualname(cls), name, true}, std::forward<Func>(f)),
                                   member_of(cls), nb::name(name), nb::is_method(), detail::any_value(extra)...);
  nb::setattr(cls, name, fn);
}

// Adds a C++ function as a static method (a staticmethod object on the class).
template <class Func, class... Extra>
void add_static_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(detail::noted({detail::qualname(cls), name}, std::forward<Func>(f)),
                                   member_of(cls), nb::name(name), detail::any_value(extra)...);
  nb::setattr(cls, name, nb::steal(PyStaticMethod_New(fn.ptr())));
}

// cls.<name> = classmethod(f): f receives the class it is called on first.
template <class Func, class... Extra>
void add_class_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = function(std::forward<Func>(f), nb::name(name), member_of(cls), extra...);
  nb::setattr(cls, name, import_attr("builtins", "classmethod")(fn));
}

// cls.<name> = property(getter, doc=doc): read-only; assigning raises
// AttributeError. Without `doc` the property shows the getter's signature.
template <class Func>
void add_property(nb::handle cls, const char* name, Func&& getter, const char* doc = nullptr) {
  nb::object fn = nb::cpp_function(detail::noted({detail::qualname(cls), name, true}, std::forward<Func>(getter)),
                                   member_of(cls), nb::name(name));
  nb::object doc_text = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
  nb::setattr(cls, name, import_attr("builtins", "property")(fn, nb::none(), nb::none(), doc_text));
}

}  // namespace py
}  // namespace halvern
