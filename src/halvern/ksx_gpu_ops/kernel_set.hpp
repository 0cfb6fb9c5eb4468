// The kernel set `KSXCuPyKernels`: four CUDA kernels built with CuPy's run-time
// compiler and offered as operations on torch tensors.
#pragma once

#include <nanobind/nanobind.h>

namespace halvern::ksx_gpu_ops {

namespace nb = nanobind;

// The loaded module; operations look its globals (cp, np, torch, CUPY_AVAILABLE,
// _get_kernel_sources) up at the time of the call.
nb::handle module_handle();

// Creates the class in `m`.
void define_kernel_set(nb::module_& m);

}  // namespace halvern::ksx_gpu_ops
