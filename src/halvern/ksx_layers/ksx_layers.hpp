// Internal interface of halvern.ksx_layers, shared by the module's source
// files. Python-facing pieces (module state, the quantiser's converters, the
// sign code) are declared here; the arithmetic lives in halvern/core/ksx/.
//
// Loading order (module_body.cpp): imports and flags, GPU back-end probes, the
// tuning constants, then each file's define_* function in the order the module
// creates its names. A file that adds names gets a define_* function here and
// one call at its place in module_body.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halvern/py/support.hpp"
#include "halvern/py/tensor.hpp"

namespace halvern::ksx_layers {

namespace nb = nanobind;
namespace hp = halvern::py;

// Passes over a whole weight or its gradient (rebuild, update, store, sign
// code, error feedback) run every step of training and cost from a fraction
// of a nanosecond to tens of nanoseconds a value: from 64K values they gain
// from the thread team, as torch's own optimisers use every thread.
constexpr std::size_t kWeightPassParallelFrom = std::size_t{1} << 16;

// --- module state ------------------------------------------------------------------
// The module object (set once at loading, kept for the process).
nb::handle module();
// A module attribute as it is now: the constants and flags are looked up at
// every use, so a value assigned after loading counts from the next use.
nb::object module_attr(const char* name);
// GROUP_SIZE_KSX_GRAD, read now; ValueError unless it is an integer >= 1.
std::size_t group_size();

// `from <module> import <name>`: a missing name is an ImportError, as there.
nb::object from_import(nb::handle mod, const char* name);

// --- loading steps ---------------------------------------------------------------
// One attempt at the GPU kernel module `module_name` (gpu_kernels_loading.cpp).
void probe_gpu_ops(nb::module_& m, const char* module_name);

// --- creation steps (each defined in its own file) -----------------------------
void define_accumulation(nb::module_& m);   // _exact_add, _accum_precise, KSX4Accumulator
void define_sign_code(nb::module_& m);      // _decompress_orvek_grad, _compress_orvek_grad
void define_init_cuda_quant(nb::module_& m);  // _HAS_CUDA_QUANT, _cuda_quantize, _init_cuda_quant
void define_quantizer(nb::module_& m);      // KSXQuantizer
void define_conv_layers(nb::module_& m);    // KSXTrainableConv2d, KSXTrainableConv1d, KSXTrainableConvTranspose2d
void define_conversion(nb::module_& m);     // make_ksx_trainable, get_ksx_layers

// --- weight and residual codes (KSXQuantizer's operations) -------------------------
// Each takes and returns what the static method of the same name does; the
// layers call these directly instead of going through the class.
nb::tuple quantize_int4(nb::handle tensor, bool per_channel, bool mse_refine, double outlier_sigma,
                        nb::handle fixed_scale, long long chunk_size);
nb::tuple quantize_int4_chunked(nb::handle tensor, nb::handle fixed_scale, long long chunk_size);
nb::object dequantize_int4(nb::handle packed, nb::handle scale, nb::handle shape);
nb::tuple quantize_error(nb::handle error, long long bits, bool per_channel);
nb::object dequantize_error(nb::handle packed, nb::handle scale, nb::handle shape, long long bits);

// "Unsupported bits: {bits}" (ValueError) unless bits is 8, 4, 2 or 1.
void check_bits(long long bits);
// A shape argument: exactly a tuple of ints, each >= 0, product within int64.
// TypeError naming `arg` for another type, ValueError for a bad entry.
std::vector<std::int64_t> shape_arg(nb::handle shape, const char* func, const char* arg);
// The sizes of any sequence of ints (a tuple, a torch.Size), each >= 0, their
// product within int64: TypeError for an entry that is not an int, else
// ValueError naming `what` and showing the shape.
std::vector<std::int64_t> checked_sizes(nb::handle shape, const std::string& what);

// --- sign-coded gradient --------------------------------------------------------------
// The tensor encoder: (float16 scales [n_groups], uint8 signs [(G*n_groups+7)/8])
// of a float32 gradient of any shape, on its device; G read now.
nb::tuple compress_orvek_grad(nb::handle grad);
// The decoder: float32 [min(n, G*n_groups)] on `device`.
nb::object decompress_orvek_grad(nb::handle scales, nb::handle packed_signs, nb::handle n, nb::handle n_groups,
                                 nb::handle device);

// --- compensated accumulation -----------------------------------------------------------
nb::tuple exact_add(nb::handle a, nb::handle b);
nb::tuple accum_precise(nb::handle acc, nb::handle acc_err, nb::handle val);
// accumulator.accumulate(wanted - stored) in one pass, for a KSX4Accumulator
// (not a subclass) over float32 CPU tensors of one shape; false (and nothing
// done) otherwise.
bool accumulate_difference(nb::handle accumulator, nb::handle wanted, nb::handle stored);
// The general form: for a KSX4Accumulator (not a subclass) whose pair and the
// `with` tensors are float32 CPU tensors of one shape, step(views of acc,
// acc_err and the `with` tensors in order, their element count, the new acc,
// the new acc_err, the threads for a pass over them) runs without the GIL
// and, when it returns true, the new pair is kept. False, and the accumulator
// unchanged, otherwise.
using AccumulatorStep =
    std::function<bool(const std::vector<const float*>&, std::size_t, float*, float*, std::size_t)>;
bool accumulate_with(nb::handle accumulator, std::initializer_list<nb::handle> with, const AccumulatorStep& step);

}  // namespace halvern::ksx_layers
