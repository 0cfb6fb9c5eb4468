// Classes that must be real Python subclasses of torch types (torch.nn.Module,
// torch.autograd.Function), created at module initialisation with C++ methods
// (added with the helpers of support.hpp): autograd forward/backward with
// their ctx, and module buffers. The classes carry the module's name as
// __module__ and their own name as __qualname__, so pickle, torch.save and
// copy.deepcopy find them again.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "halvern/py/support.hpp"

namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

// A subclass of torch.nn.Module named `name` in `module`, documented by `doc`.
nb::object make_torch_module_class(nb::module_& module, const char* name, const char* doc = nullptr);

// A subclass of torch.autograd.Function named `name` in `module` whose static
// forward(ctx, *inputs) and backward(ctx, *grad_outputs) are the given
// functions (made with halvern::py::function). The ctx object is the autograd
// engine's: save tensors with ctx.save_for_backward and keep anything else as
// its attributes.
nb::object make_autograd_function(nb::module_& module, const char* name, nb::object forward, nb::object backward,
                                  const char* doc = nullptr);

// module.register_buffer(name, tensor) (persistent); None keeps the slot with
// no entry in the saved state. `name` must be a string literal.
void register_buffer(nb::handle torch_module, const char* name, nb::handle tensor);

// register_buffer for several names at once: where the fast path of
// register_buffer applies to all of them, they change together, with no
// Python code run in between, so that a reader on another thread sees either
// all the old tensors or all the new ones (a pair of buffers that only make
// sense together); otherwise one after another. Each name must be a string literal.
void register_buffers(nb::handle torch_module, std::initializer_list<std::pair<const char*, nb::handle>> buffers);

// setattr(module, name, value) for a torch.nn.Module, as Module.__setattr__
// would do it; a plain attribute (not a parameter, buffer or submodule, and a
// value of none of those kinds) is set without the Python-level checks, which
// cost microseconds on every per-step field. `name` must be a string literal.
void set_module_field(nb::handle torch_module, const char* name, nb::handle value);

// getattr(obj, name, None): an absent attribute reads as None.
nb::object attr_or_none(nb::handle obj, const char* name);

// getattr(module, name, None) for a torch.nn.Module, without the exception that
// Module.__getattr__ raises for an absent name (several microseconds, which a
// per-call read of an optional field cannot afford). Same answer as getattr:
// names the class defines take the ordinary lookup. `name` must be a string
// literal (one interned str is kept per literal).
nb::object module_member_or_none(nb::handle module, const char* name);

}  // namespace py
}  // namespace halvern
