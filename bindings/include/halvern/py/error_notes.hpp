// Errors that say where they happened. A traceback shows no frame of the C++
// code, so an error leaving a function made with the helpers of support.hpp
// (def, function, add_method, add_static_method and the class, property and
// async helpers built on them) gets a note naming it:
// "in KSXTrainableLinear.forward (in_features=8, out_features=4)". Its type and
// message stay as they are, since callers match on them. Each function an error
// passes adds its note once, innermost first. Only errors (Exception) are
// noted; StopIteration and StopAsyncIteration end iterations and pass bare.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

namespace nb = nanobind;

// How instances of a class describe themselves in those notes, briefly (a
// layer's sizes, a stage's position). Asked only when an error passes; an
// error of its own drops the description, never the note or the error.
using Describe = std::function<std::string(nb::handle self)>;
// Registers `describe` for instances of `cls` and of its subclasses.
void describe_in_errors(nb::handle cls, Describe describe);
// "a=<repr>, b=<repr>" of the named attributes: the common description.
std::string describe_attributes(nb::handle self, std::initializer_list<const char*> names);

// A module whose body failed while loading. An ImportError (a library the
// module needs is missing) gets a note naming the module and the extra of the
// package that installs its libraries:
//   halvern.trainer could not be loaded: pip install "halvern[trainer]" installs the libraries it needs
// Other errors pass without it: installing does not mend them. Type, message
// and cause stay as they are. Never raises. HALVERN_MODULE (module.hpp) calls it.
void note_load_failure(nb::python_error& e, nb::handle module) noexcept;

// A library that a loaded module calls only in some operations (aiohttp for
// the stage runner's requests, the storage library for a bucket connection),
// missing when one of them runs. Its ImportError gets the same kind of note:
//   halvern.stage_runner needs a library that is not installed: pip install "halvern[stage-runner]" installs the libraries it needs
// Other errors pass without it; type, message and cause stay as they are.
// Never raises. Every operation that loads a library when it runs calls it,
// through import_library and raise_missing_library (support.hpp) or on an
// ImportError of its own.
void note_missing_library(nb::python_error& e, nb::handle module) noexcept;

namespace detail {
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
    return [f = std::move(f), site = std::move(site)](A... args) -> R {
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

}  // namespace py
}  // namespace halvern
