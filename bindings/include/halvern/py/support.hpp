// Small helpers shared by every extension module: argument checks with the
// package's type rules, printing through sys.stdout, warnings, record classes
// and plain Python classes whose methods are C++ functions.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Hidden like nanobind itself, so these helpers never clash between modules.
namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

namespace nb = nanobind;

// Deployment defaults shared by the modules that need them.
inline constexpr const char* kDefaultRpcUrl = "http://127.0.0.1:9545";
inline constexpr const char* kDefaultBucketName = "orvek-network.appspot.com";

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

// --- raising -----------------------------------------------------------------
[[noreturn]] void raise(nb::handle exc_type, const std::string& message);
// Raises exc_type(message) with `context` as its __context__, as a raise inside
// an except block would.
[[noreturn]] void raise_with_context(nb::handle exc_type, const std::string& message, nb::python_error& context);
std::string type_name_of(nb::handle value);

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
// Threads a core kernel over `elements` values may use: 1 below about a
// million elements, where starting threads costs more than it gains; else the
// process's setting as torch keeps it: torch.get_num_threads() once torch is
// loaded, else OMP_NUM_THREADS, else every CPU (the core never uses more
// threads than the process may run on).
std::size_t kernel_threads(std::size_t elements);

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

// --- classes ---------------------------------------------------------------------
struct Field {
  const char* name;
  const char* type;           // annotation text
  bool has_default = false;
  nb::object default_value{};  // used when has_default
};

// A dataclass record (eq, mutable, no hash) named `name` in `module`, with the
// fields in order; it is also set as an attribute of the module.
nb::object make_record(nb::module_& module, const char* name, std::initializer_list<Field> fields);

// A plain Python class created with type(name, bases, namespace); used where a
// real Python subclass is needed. Methods are added afterwards with add_method.
nb::object make_class(nb::module_& module, const char* name, nb::tuple bases, nb::dict namespace_ = nb::dict());

// --- where an error happened -------------------------------------------------------
// A traceback shows no frame of the C++ code, so an error leaving a function
// made with the helpers below (def, function, add_method, add_static_method and
// the class, property and async helpers built on them) gets a note naming it:
// "in KSXTrainableLinear.forward (in_features=8, out_features=4)". Its type and
// message stay as they are, since callers match on them. Each function an error
// passes adds its note once, innermost first. Only errors (Exception) are
// noted; StopIteration and StopAsyncIteration end iterations and pass bare.

// How instances of a class describe themselves in those notes, briefly (a
// layer's sizes, a stage's position). Asked only when an error passes; an
// error of its own drops the description, never the note or the error.
using Describe = std::function<std::string(nb::handle self)>;
// Registers `describe` for instances of `cls` and of its subclasses.
void describe_in_errors(nb::handle cls, Describe describe);
// "a=<repr>, b=<repr>" of the named attributes: the common description.
std::string describe_attributes(nb::handle self, std::initializer_list<const char*> names);

// --- defining functions ------------------------------------------------------------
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

// Where a function made by the helpers belongs, for the note on its errors.
struct Site {
  std::string owner;  // class or module; empty: found from the first argument when an error passes
  std::string name;
  bool method = false;  // the first argument is the instance
};

std::string qualname(nb::handle cls);
std::string module_name(nb::handle module);

// Adds the note for `site` to the error `e` holds, unless it already carries
// the same note. `first` is the call's first argument when it is a Python
// object. Never raises: a note that cannot be made is left out.
void note_error(nb::python_error& e, const Site& site, nb::handle first) noexcept;

inline nb::handle first_handle() { return {}; }
template <class T, class... Rest>
nb::handle first_handle(const T& first, const Rest&...) {
  if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>) {
    return first;
  } else {
    return {};
  }
}

// The call signature R(A...) of a function pointer or a lambda.
template <class F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct signature_of<R (*)(A...) noexcept> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...)> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) noexcept> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const noexcept> {
  using type = R(A...);
};

template <class Sig>
struct Noted;
template <class R, class... A>
struct Noted<R(A...)> {
  // `f` with the same parameters, so nanobind converts the arguments as it
  // would for `f`; the note costs nothing unless an error passes.
  template <class F>
  static auto wrap(F f, Site site) {
    return [f = std::move(f), site = std::move(site)](A... args) mutable -> R {
      const nb::handle first = first_handle(args...);  // the call's arguments outlive the call
      try {
        return f(std::forward<A>(args)...);
      } catch (nb::python_error& e) {
        note_error(e, site, first);
        throw;
      }
    };
  }
};

template <class Func>
auto noted(Site site, Func&& f) {
  using F = std::decay_t<Func>;
  static_assert(!std::is_member_function_pointer_v<F>, "bind a lambda that takes the instance instead");
  return Noted<typename signature_of<F>::type>::wrap(F(std::forward<Func>(f)), std::move(site));
}

template <class T>
void take_name(const T& extra, std::string& name) {
  if constexpr (std::is_same_v<T, nb::name>) name = extra.value;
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
// when it is a method (nb::is_method) or is called with a class.
template <class Func, class... Extra>
nb::object function(Func&& f, const Extra&... extra) {
  detail::Site site{{}, {}, (std::is_same_v<Extra, nb::is_method> || ...)};
  (detail::take_name(extra, site.name), ...);
  return nb::cpp_function(detail::noted(std::move(site), std::forward<Func>(f)), detail::any_value(extra)...);
}

// Adds a C++ function as a method (bound to the instance on attribute access).
template <class Func, class... Extra>
void add_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(detail::noted({detail::qualname(cls), name, true}, std::forward<Func>(f)),
                                   nb::name(name), nb::is_method(), detail::any_value(extra)...);
  nb::setattr(cls, name, fn);
}

// Adds a C++ function as a static method (a staticmethod object on the class).
template <class Func, class... Extra>
void add_static_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(detail::noted({detail::qualname(cls), name}, std::forward<Func>(f)), nb::name(name),
                                   detail::any_value(extra)...);
  nb::setattr(cls, name, nb::steal(PyStaticMethod_New(fn.ptr())));
}

}  // namespace py
}  // namespace halvern
