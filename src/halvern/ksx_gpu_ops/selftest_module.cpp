// The self-test that `python -m halvern.ksx_gpu_ops` runs. Its values become
// names of the running program's namespace, as they would in a script.
#include <nanobind/nanobind.h>

#include "halvern/py/support.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace hp = halvern::py;

namespace {

// When `sys.exit` raises, the call itself throws nb::python_error, so control leaves on the first
// line. The throw after it means that no path can return from a function declared [[noreturn]],
// which would be undefined behaviour.
[[noreturn]] void exit_with(int status) {
  hp::import_attr("sys", "exit")(status);
  throw nb::python_error();  // sys.exit always raises SystemExit
}

// Each value goes into `ns` right after it is computed, so when a later kernel raises, the earlier
// results can still be inspected in the caller's namespace.
void run(nb::dict ns) {
  nb::object ops = hp::import("halvern.ksx_gpu_ops");
  nb::object torch = ops.attr("torch");

  hp::print("KSX CuPy Kernels Test");
  hp::print(std::string(50, '='));
  // Both probes come before KSXCuPyKernels() because constructing it compiles the kernels. Either
  // failure ends the run with exit status 1.
  if (!hp::truth(ops.attr("CUPY_AVAILABLE"))) {
    hp::print("CuPy not available. Install with: pip install cupy-cuda12x");
    exit_with(1);
  }
  if (!hp::truth(torch.attr("cuda").attr("is_available")())) {
    hp::print("CUDA not available");
    exit_with(1);
  }

  nb::object kernels = ops.attr("KSXCuPyKernels")();
  ns["kernels"] = kernels;
  hp::print("Kernels compiled successfully!");

  nb::object x = torch.attr("randn")(256, 768, "device"_a = "cuda");
  ns["x"] = x;
  nb::tuple quantized = nb::cast<nb::tuple>(kernels.attr("quantize_int8")(x));
  nb::object int8_data = quantized[0];
  nb::object scales = quantized[1];
  ns["int8_data"] = int8_data;
  ns["scales"] = scales;
  hp::print("Quantize: " + hp::str(x.attr("shape")) + " -> int8 " + hp::str(int8_data.attr("shape")) + ", scales " +
            hp::str(scales.attr("shape")));

  nb::object x_recon = kernels.attr("dequantize_int8")(int8_data, scales, nb::getattr(x, "shape"));
  ns["x_recon"] = x_recon;
  // Mean absolute round-trip error. `item()` turns the one-element GPU tensor into a Python
  // number, which the fixed-point format below needs.
  nb::object error = (x - x_recon).attr("abs")().attr("mean")().attr("item")();
  ns["error"] = error;
  hp::print("Dequantize error: " + hp::format(error, ".6f"));

  nb::object grad = torch.attr("randn")(256, 768, "device"_a = "cuda");
  ns["grad"] = grad;
  nb::tuple compressed = nb::cast<nb::tuple>(kernels.attr("compress_gradient")(grad));
  nb::object g_scales = compressed[0];
  nb::object g_signs = compressed[1];
  ns["g_scales"] = g_scales;
  ns["g_signs"] = g_signs;
  hp::print("Grad compress: " + hp::str(grad.attr("shape")) + " -> scales " + hp::str(g_scales.attr("shape")) +
            ", signs " + hp::str(g_signs.attr("shape")));

  // Fixed figures: float32 values against int8 codes plus one float32 scale per row.
  const long long orig_bytes = 786432;
  // For the 256 x 768 input: 196608 values x 4 bytes = 786432, against 196608 codes + 256 scales x
  // 4 bytes = 197632. The ratio 3.979 prints as "4.0x". Neither figure is derived from `x`, so a
  // new test shape needs new constants.
  const long long int8_bytes = 197632;
  ns["orig_bytes"] = orig_bytes;
  ns["int8_bytes"] = int8_bytes;
  hp::print("\nMemory: " + std::to_string(orig_bytes) + " -> " + std::to_string(int8_bytes) + " bytes (" +
            hp::format_float(static_cast<double>(orig_bytes) / static_cast<double>(int8_bytes), ".1f") + "x)");
  hp::print("\nAll kernels working!");
}

}  // namespace

HALVERN_MODULE(_selftest, m) { hp::def(m, "run", &run, "namespace"_a); }
