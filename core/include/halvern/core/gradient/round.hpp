// One aggregation round of compressed gradients: their compensated mean, and
// the write of a mean's slices into parameter gradients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvern/core/gradient/codec.hpp"

namespace halvern::core::gradient {

// One compressed gradient that plan_gradient_decode accepted.
struct CodeInput {
  const std::uint8_t* data = nullptr;
  DecodePlan plan;
};

// out[0..n) = the compensated mean (compensated_mean) of the decoded codes,
// each zero-padded to n; every code holds at most n elements.
//
// The reference is the plain composition: decode each code in full, then the
// padded mean. The fast version decodes each code block by block straight into
// the accumulation, so no decoded vector is kept and each code is read once;
// it gives identical bits, also split over `threads` threads (common/parallel.hpp).
void compressed_gradient_mean_ref(const CodeInput* inputs, std::size_t count, std::size_t n, double* out);
void compressed_gradient_mean(const CodeInput* inputs, std::size_t count, std::size_t n, double* out,
                              std::size_t threads = 1) noexcept;
// The variant compressed_gradient_mean uses on CPUs without AVX2; exposed so
// that it is checked against the reference on every machine.
void compressed_gradient_mean_portable(const CodeInput* inputs, std::size_t count, std::size_t n, double* out,
                                       std::size_t threads = 1) noexcept;

// Replaces NaN and infinities with +0.0; every finite value keeps its bits.
void zero_non_finite(double* x, std::size_t n) noexcept;

// dst[i] = src[i] * scale in the parameter's element type, rounded as the
// tensor library rounds `tensor(src, dtype) * scale`: the value is converted
// to the element type first (to binary16 by way of float32, as it does), and
// for float32 and binary16 the product is taken in float32 with the scale
// rounded to float32, then rounded to the element type.
void write_scaled_gradient(const double* src, std::size_t n, double scale, double* dst) noexcept;
void write_scaled_gradient(const double* src, std::size_t n, double scale, float* dst) noexcept;
void write_scaled_gradient_f16(const double* src, std::size_t n, double scale, std::uint16_t* dst) noexcept;

}  // namespace halvern::core::gradient
