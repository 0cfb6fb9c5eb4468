// Pieces of halvern.stage_runner. The records are dataclasses and the runner a
// plain Python class; their methods are C++ functions, one group per file.
#pragma once

#include "halvern/py/coroutine.hpp"
#include "halvern/py/support.hpp"

namespace halvern::stage_runner {

namespace nb = nanobind;
namespace hp = halvern::py;

// The loaded module. TORCH_AVAILABLE and the bound libraries are read from it
// at every use, like a Python module's globals.
void set_module(nb::handle m);
nb::handle module();
inline nb::object global(const char* name) { return module().attr(name); }
bool torch_available();

// codec.cpp: CompressedTensor, compress_tensor, decompress_tensor.
void bind_codec(nb::module_& m);
nb::object compress_tensor(nb::handle tensor, nb::handle group_size, nb::handle is_backward);

// runner.cpp: LayerAssignment; the runner's constructor, device choice,
// memory figure and compression statistics.
void bind_layer_assignment(nb::module_& m);
void bind_runner_object(nb::module_& m, nb::handle cls);

// compute.cpp: forward_stage, backward_stage, update_layers.
void bind_compute(nb::module_& m, nb::handle cls);

}  // namespace halvern::stage_runner
