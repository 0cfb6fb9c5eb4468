// Test support, built only with the tests: host runs of the CUDA kernel texts
// (core/cuda_host) on NumPy arrays, so the Python tests can hold the texts
// against torch and against the NumPy references of the fake CuPy.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "halvern/cuda_host/kernels.hpp"
#include "halvern/cuda_host/launch.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hc = halvern::cuda_host;
using namespace nb::literals;

namespace {

// C order is required because the kernels receive a bare pointer and index it as flat memory. A
// const T also admits read-only arrays.
template <class T>
using Array = nb::ndarray<T, nb::c_contig, nb::device::cpu>;

// `order` picks one of the launcher's standard thread orders.
hc::Launch config(unsigned grid, unsigned block, unsigned order) {
  // Takes a copy, so setting grid and block leaves the shared table alone. The remainder keeps the
  // index in bounds: any unsigned order selects an existing entry.
  hc::Launch l = hc::kOrders[order % std::size(hc::kOrders)];
  l.grid = grid;
  l.block = block;
  return l;
}

// The kernel callback runs without the GIL, so it may use only raw pointers and numbers. The
// lambdas below capture the arrays by reference, which works because the launch is finished before
// run returns.
void run(const hc::Launch& l, const std::function<void()>& kernel) {
  nb::gil_scoped_release release;
  hc::launch(l, kernel);
}

}  // namespace

HALVERN_MODULE(_host_kernels, m) {
  // Turns a launcher failure into RuntimeError. Other exception types are not caught here and
  // leave the translator, so nanobind can offer them to the next one.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const hc::LaunchError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
  m.def(
      "int8_quantize",
      [](unsigned grid, unsigned block, Array<const float> input, Array<signed char> output, Array<float> scales,
         int rows, int cols, unsigned order) {
        // The pointers carry no lengths, so the caller must pass arrays that fit rows and cols.
        run(config(grid, block, order),
            [&] { int8_quantize(input.data(), output.data(), scales.data(), rows, cols); });
      },
      "grid"_a, "block"_a, "input"_a, "output"_a, "scales"_a, "rows"_a, "cols"_a, "order"_a = 0);
  m.def(
      "int8_dequantize",
      [](unsigned grid, unsigned block, Array<const signed char> input, Array<const float> scales,
         Array<float> output, int rows, int cols, unsigned order) {
        run(config(grid, block, order),
            [&] { int8_dequantize(input.data(), scales.data(), output.data(), rows, cols); });
      },
      "grid"_a, "block"_a, "input"_a, "scales"_a, "output"_a, "rows"_a, "cols"_a, "order"_a = 0);
  m.def(
      "grad_compress",
      [](unsigned grid, unsigned block, Array<const float> grad, Array<unsigned char> packed_signs,
         Array<float> scales, int n_elements, int group_size, unsigned order) {
        // The kernel takes the signs before the scales, the reverse of the pair compress_gradient
        // returns.
        run(config(grid, block, order),
            [&] { grad_compress(grad.data(), packed_signs.data(), scales.data(), n_elements, group_size); });
      },
      "grid"_a, "block"_a, "grad"_a, "packed_signs"_a, "scales"_a, "n_elements"_a, "group_size"_a, "order"_a = 0);
  m.def(
      "fused_update",
      [](unsigned grid, unsigned block, Array<signed char> weight_int8, Array<float> weight_scale,
         Array<const float> grad_scales, Array<const unsigned char> grad_signs, Array<signed char> prev_signs,
         Array<float> variance, int rows, int cols, int group_size, float lr, float sign_boost, float sign_brake,
         float var_beta, float var_eps, unsigned order) {
        run(config(grid, block, order), [&] {
          // The arrays without const in the signature can be changed by the kernel, and the caller
          // sees the changes in its own arrays. The gradient's scales and signs are read only.
          fused_update(weight_int8.data(), weight_scale.data(), grad_scales.data(), grad_signs.data(),
                       prev_signs.data(), variance.data(), rows, cols, group_size, lr, sign_boost, sign_brake,
                       var_beta, var_eps);
        });
      },
      "grid"_a, "block"_a, "weight_int8"_a, "weight_scale"_a, "grad_scales"_a, "grad_signs"_a, "prev_signs"_a,
      "variance"_a, "rows"_a, "cols"_a, "group_size"_a, "lr"_a, "sign_boost"_a, "sign_brake"_a, "var_beta"_a,
      "var_eps"_a, "order"_a = 0);
}
