// Loading's attempt at the GPU kernel module: take over its class and flag and,
// with CuPy and CUDA both present, build the process's one kernel set.
//
// The kernel texts are handed out once per process, so a kernel set that a
// user built before this module loads makes a second construction fail. When
// the kernel module's _kernel_cache shows the texts were handed out, loading
// goes on without a kernel set (and says so in one RuntimeWarning) instead of
// failing; every other error of the construction still aborts the load.
#include <Python.h>

#include "ksx_layers.hpp"

namespace halvern::ksx_layers {
namespace {

constexpr const char* kLoadLine = "KSX INT8: CuPy CUDA kernels loaded";
constexpr const char* kAlreadyBuilt =
    "KSX INT8: the CuPy kernel set was already built in this process (one per process); "
    "ksx_layers continues without CuPy kernels";

bool texts_handed_out(nb::handle kernel_module) {
  if (!nb::hasattr(kernel_module, "_kernel_cache")) return false;
  nb::object cache = kernel_module.attr("_kernel_cache");
  if (PyObject_Length(cache.ptr()) < 1) {
    PyErr_Clear();
    return false;
  }
  return nb::object(cache[0]).ptr() == Py_False;
}

}  // namespace

void probe_gpu_ops(nb::module_& m, const char* module_name) {
  nb::object mod = hp::import(module_name);
  m.attr("KSXCuPyKernels") = from_import(mod, "KSXCuPyKernels");
  m.attr("CUPY_AVAILABLE") = from_import(mod, "CUPY_AVAILABLE");
  if (!hp::truth(m.attr("CUPY_AVAILABLE"))) return;
  if (!hp::truth(hp::torch().attr("cuda").attr("is_available")())) return;
  if (texts_handed_out(mod)) {
    hp::warn(PyExc_RuntimeWarning, kAlreadyBuilt);
    return;
  }
  m.attr("_cupy_kernels") = m.attr("KSXCuPyKernels")();
  m.attr("_CUPY_AVAILABLE") = true;
  hp::print(kLoadLine);
}

}  // namespace halvern::ksx_layers
