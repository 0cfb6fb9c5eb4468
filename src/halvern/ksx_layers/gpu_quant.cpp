// Lazy binding of the outside GPU weight quantiser: tried on every call until
// it is bound, then never again.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "ksx_layers.hpp"

namespace halvern::ksx_layers {

namespace {

bool init_cuda_quant() {
  nb::handle m = module();
  if (!m.attr("_cuda_quantize").is_none()) return hp::truth(m.attr("_HAS_CUDA_QUANT"));
  try {
    nb::object ext = hp::import_sibling(m.attr("__name__"), "ksx_cuda");
    nb::object has_kernel = ext.attr("has_cuda_kernel");
    nb::object quantize = ext.attr("ksx_quantize_gpu");
    if (hp::truth(has_kernel())) {
      m.attr("_cuda_quantize") = quantize;
      m.attr("_HAS_CUDA_QUANT") = true;
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt or exit request goes on
    m.attr("_HAS_CUDA_QUANT") = false;
  }
  return hp::truth(m.attr("_HAS_CUDA_QUANT"));
}

}  // namespace

void define_init_cuda_quant(nb::module_& m) {
  m.attr("_HAS_CUDA_QUANT") = false;
  m.attr("_cuda_quantize") = nb::none();
  hp::def(m, "_init_cuda_quant", &init_cuda_quant, "Binds the optional GPU quantiser; true when it is bound and usable.");
}

}  // namespace halvern::ksx_layers
