// halvern.ksx_layers: loading binds torch, probes the optional GPU back-ends
// once, defines the tuning constants and creates the module's functions and
// classes in their order. Every constant and flag stays a plain module
// attribute that the code looks up when it uses it.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "halvern/py/module.hpp"
#include "ksx_layers.hpp"
#include "layers.hpp"

namespace halvern::ksx_layers {

namespace {

nb::handle g_module;

// One attempt at the outside streaming GPU extension.
void probe_streaming_cuda(nb::module_& m, const char* module_name) {
  nb::object mod = hp::import(module_name);
  m.attr("_has_streaming_cuda") = from_import(mod, "has_cuda_kernel");
  m.attr("ksx_grad_compress_cuda") = from_import(mod, "ksx_grad_compress_cuda");
  m.attr("_STREAMING_CUDA_AVAILABLE") = m.attr("_has_streaming_cuda")();
}

// Runs the package-relative attempt, then the plain-name one; only import
// errors move on, and the second one's is dropped.
template <class Probe>
void probe_twice(nb::module_& m, const char* sibling, Probe probe) {
  // halvern.ksx_layers -> halvern.<sibling>
  std::string package_name = hp::str(m.attr("__name__"));
  package_name = package_name.substr(0, package_name.rfind('.') + 1) + sibling;
  try {
    probe(m, package_name.c_str());
    return;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  try {
    probe(m, sibling);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
}

void define_constants(nb::module_& m) {
  m.attr("GROUP_SIZE_KSX_GRAD") = 64;
  m.attr("SIGN_MOMENTUM_BOOST") = 1.3;
  m.attr("SIGN_MOMENTUM_BRAKE") = 0.7;
  m.attr("CREDIT_BOOST") = 1.0;
  m.attr("CREDIT_DAMP") = 1.0;
  m.attr("KSX_LR_SCALE") = 15.0;
  m.attr("KSX_GRAD_CLIP") = 1.0;
  m.attr("LAZY_EF_ENABLED") = true;
  m.attr("LAZY_EF_DECAY") = 0.95;
  m.attr("SCALE_ADAPTIVE_ENABLED") = false;
  m.attr("SCALE_ADAPTIVE_MIN") = 0.5;
  m.attr("SCALE_ADAPTIVE_MAX") = 1.5;
  m.attr("GRAD_PRESCALE_ENABLED") = true;
  m.attr("GRAD_PRESCALE_MIN") = 0.5;
  m.attr("GRAD_PRESCALE_MAX") = 3.0;
  m.attr("GRAD_MOMENTUM_ENABLED") = true;
  m.attr("GRAD_MOMENTUM") = 0.9;
  m.attr("LR_SCALED_MOMENTUM") = false;
  m.attr("SCALE_HEADROOM") = 1.0;
  m.attr("LR_ACCUM_ENABLED") = true;
  m.attr("LR_ACCUM_BOOST") = 1.02;
  m.attr("LR_ACCUM_REDUCE") = 0.99;
  m.attr("LR_ACCUM_MAX") = 10.0;
  m.attr("LR_ACCUM_MIN") = 0.5;
  m.attr("LR_ACCUM_EMA") = 0.9;
  m.attr("LR_ACCUM_GLOBAL") = true;
  m.attr("VARIANCE_TRACKING") = true;
  m.attr("VARIANCE_BETA") = 0.999;
  m.attr("VARIANCE_EPS") = 1e-8;
}

void probe_conv1d(nb::module_& m) {
  try {
    nb::object conv1d = from_import(hp::import("transformers.pytorch_utils"), "Conv1D");
    m.attr("Conv1D") = conv1d;
    m.attr("HAS_CONV1D") = true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("HAS_CONV1D") = false;
    m.attr("Conv1D") = nb::none();
  }
}

}  // namespace

nb::handle module() { return g_module; }

// `from <module> import <name>`: a missing name is an ImportError, as there.
nb::object from_import(nb::handle mod, const char* name) {
  if (!nb::hasattr(mod, name)) {
    hp::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                     hp::str(mod.attr("__name__")) + "'");
  }
  return mod.attr(name);
}

nb::object module_attr(const char* name) { return g_module.attr(name); }

std::size_t group_size() {
  nb::object g = module_attr("GROUP_SIZE_KSX_GRAD");
  if (PyLong_Check(g.ptr()) && !PyBool_Check(g.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(g.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // The bound keeps group counts times the group size far inside size_t.
    if (overflow == 0 && v >= 1 && v <= (1LL << 31)) return static_cast<std::size_t>(v);
  }
  hp::raise(PyExc_ValueError, "GROUP_SIZE_KSX_GRAD must be an integer from 1 to 2**31, got " + hp::repr(g));
}

}  // namespace halvern::ksx_layers

namespace kl = halvern::ksx_layers;
namespace nb = nanobind;

HALVERN_MODULE(ksx_layers, m) {
  kl::g_module = m;  // the module outlives every use from its own functions
  namespace hp = halvern::py;
  hp::document_module(m,
                      "Low-bit (KSX) layers: linear, embedding and convolution layers whose weights are kept as\n"
                      "one signed 8-bit code per weight with a half-precision scale per row, plus a 2-bit (by\n"
                      "default) code of the quantisation residual.\n\n"
                      "The linear and embedding layers train through a float16 shadow weight or in streaming\n"
                      "mode, where the backward pass leaves a sign-compressed gradient that update_from_gradient\n"
                      "applies to the codes; the convolution layers keep their weights frozen.\n"
                      "make_ksx_trainable converts the layers of an existing model.");

  // 1. The tensor library, typing names of the annotations, the collector.
  m.attr("torch") = hp::torch();
  m.attr("nn") = hp::import("torch.nn");
  m.attr("F") = hp::import("torch.nn.functional");
  m.attr("Function") = hp::import_attr("torch.autograd", "Function");
  for (const char* name : {"Optional", "Tuple", "List", "Dict", "Any"}) m.attr(name) = hp::import_attr("typing", name);
  m.attr("gc") = hp::import("gc");

  // 2. Flags before any probe.
  m.attr("_STREAMING_CUDA_AVAILABLE") = false;
  m.attr("_CUPY_AVAILABLE") = false;
  m.attr("_cupy_kernels") = nb::none();

  // 3. GPU kernel module; 4. the streaming extension, only without the kernel object.
  kl::probe_twice(m, "ksx_gpu_ops", kl::probe_gpu_ops);
  if (!hp::truth(m.attr("_CUPY_AVAILABLE"))) kl::probe_twice(m, "ksx_streaming_cuda", kl::probe_streaming_cuda);

  // 5. Tuning constants, in their order.
  kl::define_constants(m);

  // 6. Accumulation, the autograd functions and the sign code's decoder.
  kl::define_accumulation(m);
  kl::define_linear_function(m);
  kl::define_sign_code(m);
  kl::define_embedding_function(m);

  // 7. Optional transformers layer type.
  kl::probe_conv1d(m);

  // 8. Lazy GPU quantiser binding; 9. the quantiser and the layers.
  kl::define_init_cuda_quant(m);
  kl::define_quantizer(m);
  kl::define_trainable_linear(m);
  kl::define_trainable_embedding(m);
  kl::define_conv_layers(m);
  kl::define_conversion(m);
}
