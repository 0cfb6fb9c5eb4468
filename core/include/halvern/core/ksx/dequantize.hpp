// Rebuilding a low-bit KSX weight from its stored code: one signed 8-bit code
// per weight with a row scale, plus the residual coded in 8, 4, 2 or 1 bits per
// value with its own row scale. Every layer kind (linear, embedding,
// convolution) keeps its weight as such a row-major rows x cols matrix.
//
// The arithmetic is fixed so that the result equals the tensor library's
// element-wise version bit for bit: in float32, base = code x scale, then
// residual = level x residual scale, then base + residual, then one rounding to
// the output type (nearest, ties to even). No fused multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvern::core::ksx {

enum class OutType { kFloat32, kFloat16, kBFloat16, kFloat64 };

std::size_t out_type_size(OutType type) noexcept;

// The stored code of one rows x cols weight, as raw buffers. A scale array holds
// either one value per row or a single value that every row uses.
struct QuantizedMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  int bits = 2;
  const std::int8_t* codes = nullptr;         // rows * cols
  std::size_t codes_len = 0;
  const float* weight_scale = nullptr;        // rows, or 1
  std::size_t weight_scale_len = 0;
  const std::uint8_t* residual = nullptr;     // residual_bytes(rows * cols, bits) (residual_code.hpp)
  std::size_t residual_len = 0;
  const float* residual_scale = nullptr;      // rows, or 1
  std::size_t residual_scale_len = 0;
};

enum class LayoutStatus {
  kOk,
  kUnsupportedBits,
  kTooLarge,            // rows * cols overflows
  kCodesShort,
  kResidualShort,
  kWeightScaleLength,   // neither 1 nor rows
  kResidualScaleLength, // neither 1 nor rows
};

// Checks the lengths against the dimensions and the width, before any read.
// Buffers longer than needed are accepted; their surplus is never read.
LayoutStatus check_layout(const QuantizedMatrix& m) noexcept;

// Writes rows [row_begin, row_end) of the weight, row-major, into out (which
// holds (row_end - row_begin) * cols values of `type`). The matrix must have
// passed check_layout and row_begin <= row_end <= rows.
void dequantize_rows_ref(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                         void* out) noexcept;
void dequantize_rows(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                     void* out) noexcept;
// The portable kernel dequantize_rows falls back to on CPUs without AVX2/F16C;
// exposed so that it is checked against the reference on every machine.
void dequantize_rows_portable(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                              void* out) noexcept;

// The error of a store added to a compensated float32 total in one pass:
// (acc, err) plus (wanted - rebuilt), where rebuilt is the weight m holds,
// rebuilt as float32 with `count` outliers written over it (values already
// float32, at flat row-major positions in ascending order, the later of equal
// positions winning). Gives what dequantize_rows, scatter_outliers and
// accum_difference (compensated.hpp) give one after another, bit for bit,
// without the rebuilt weight in memory. m must have passed check_layout.
// Returns false, having written nothing, when a position is out of order or
// outside the weight.
bool accum_store_error_ref(const QuantizedMatrix& m, const std::int64_t* positions, const float* values,
                           std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                           float* err_out) noexcept;
bool accum_store_error(const QuantizedMatrix& m, const std::int64_t* positions, const float* values,
                       std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                       float* err_out, std::size_t threads = 1) noexcept;
bool accum_store_error(const QuantizedMatrix& m, const std::int32_t* positions, const float* values,
                       std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                       float* err_out, std::size_t threads = 1) noexcept;

// Elements [first, first + count) of one row of a stored weight (flat
// row-major positions), rebuilt with that row's scales into out[0..count) as
// float32: code x scale + level x residual_scale, as dequantize_rows gives them.
// The caller checks that the codes and residual bytes exist and bits is supported.
void dequantize_span(const std::int8_t* codes, const std::uint8_t* residual, int bits, std::size_t first,
                     std::size_t count, float scale, float residual_scale, float* out) noexcept;

// The first i whose index[i] lies outside [0, n) (flat positions in a weight
// of n elements), or k when all are in range.
std::size_t first_position_outside(const std::int64_t* index, std::size_t k, std::size_t n) noexcept;
std::size_t first_position_outside(const std::int32_t* index, std::size_t k, std::size_t n) noexcept;

// Writes values[i] (each elem_size bytes, already of the output type) at flat
// position index[i] of out (n elements). Returns first_position_outside(index,
// k, n); nothing is written unless all are in range.
std::size_t scatter_outliers(void* out, std::size_t elem_size, std::size_t n, const std::int64_t* index,
                             const void* values, std::size_t k) noexcept;
std::size_t scatter_outliers(void* out, std::size_t elem_size, std::size_t n, const std::int32_t* index,
                             const void* values, std::size_t k) noexcept;

// Float16 scales (as bits) widened to float32, exactly as
// float(half_bits_to_double(h)) gives them, NaNs included (made quiet, payload
// kept). The _ref form states it one value at a time; the other uses F16C where
// the CPU has it.
void widen_halves_ref(const std::uint16_t* in, std::size_t n, float* out) noexcept;
void widen_halves(const std::uint16_t* in, std::size_t n, float* out) noexcept;

// Float32 to bfloat16 bits, nearest with ties to even; NaN stays a quiet NaN.
std::uint16_t float_to_bfloat16_bits(float value) noexcept;

}  // namespace halvern::core::ksx
