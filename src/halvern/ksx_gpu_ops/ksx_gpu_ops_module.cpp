// halvern.ksx_gpu_ops: optional CUDA kernels for int8 quantisation, gradient
// sign compression and the fused int8 weight update, compiled at run time by
// CuPy. Loading probes for CuPy and records the outcome in CUPY_AVAILABLE.
#include <nanobind/nanobind.h>

#include <Python.h>

#include "halvern/py/support.hpp"
#include "kernel_set.hpp"
#include "kernel_texts.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;

namespace halvern::ksx_gpu_ops {
namespace {

nb::handle g_module;  // the module lives as long as the process

// `import cupy` then `from cupyx import jit`. An ImportError of either leaves
// CuPy unavailable; any other error aborts the load.
nb::object probe_cupy() {
  try {
    nb::object cupy = hp::import("cupy");
    nb::tuple fromlist = nb::make_tuple("jit");
    PyObject* cupyx = PyImport_ImportModuleLevel("cupyx", nullptr, nullptr, fromlist.ptr(), 0);
    if (!cupyx) throw nb::python_error();
    nb::object owner = nb::steal(cupyx);
    if (!nb::hasattr(owner, "jit")) return nb::none();  // `from cupyx import jit` raises ImportError
    return cupy;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return nb::none();
  }
}

nb::str text(const char* bytes, std::size_t size) { return nb::str(bytes, size); }

// Hands the four texts out once per process: later calls return None.
nb::object get_kernel_sources() {
  nb::object cache = g_module.attr("_kernel_cache");
  nb::object first = cache[0];
  if (first.ptr() == Py_False) return nb::none();
  cache[0] = nb::bool_(false);
  return nb::make_tuple(text(kKernelText_int8_quantize, sizeof kKernelText_int8_quantize),
                        text(kKernelText_int8_dequantize, sizeof kKernelText_int8_dequantize),
                        text(kKernelText_grad_compress, sizeof kKernelText_grad_compress),
                        text(kKernelText_fused_update, sizeof kKernelText_fused_update));
}

}  // namespace

nb::handle module_handle() { return g_module; }

}  // namespace halvern::ksx_gpu_ops

HALVERN_MODULE(ksx_gpu_ops, m) {
  namespace k = halvern::ksx_gpu_ops;
  k::g_module = m.inc_ref();
  hp::document_module(m,
                      "Optional CUDA kernels of the KSX layers, compiled at run time by CuPy: row-wise int8\n"
                      "quantisation and its inverse, group-wise gradient sign compression, and the fused int8\n"
                      "weight update.\n\n"
                      "Loading the module only probes for CuPy and records the outcome in CUPY_AVAILABLE;\n"
                      "KSXCuPyKernels() compiles the kernels.");

  m.attr("sys") = hp::import("sys");
  m.attr("torch") = hp::import("torch");
  m.attr("np") = hp::import("numpy");

  nb::object cp = k::probe_cupy();
  const bool available = !cp.is_none();
  m.attr("cp") = cp;
  m.attr("CUPY_AVAILABLE") = nb::bool_(available);
  if (available) hp::print("KSX INT8: CuPy CUDA kernels loaded");

  nb::list cache;
  cache.append(nb::none());
  m.attr("_kernel_cache") = cache;
  hp::def(m, "_get_kernel_sources", &k::get_kernel_sources,
          "The four CUDA C kernel texts, handed out once per process; None afterwards.");

  k::define_kernel_set(m);
}
