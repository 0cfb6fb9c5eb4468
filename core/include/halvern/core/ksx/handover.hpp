// Kernels of a KSX layer's streaming hand-over: the backward pass adds a new
// weight gradient to the one already pending on the layer as a sign code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::ksx {

// True when no value of x[0..n) is NaN or infinite.
bool all_finite(const float* x, std::size_t n) noexcept;

// Adds the coded value of a pending sign code to grad[0..n): value i is
// scales[i / g] with the sign of bit i mod 8 of byte i / 8 (set: +, clear: -),
// in float32, added as (+-scale) + grad[i]. Unlike decoding for an update, no
// gain is applied: a gradient accumulated over k passes counts each pass once.
// The caller checks that ceil(n / g) scales and ceil(n / 8) sign bytes exist.
void add_sign_code_ref(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t n,
                       float* grad) noexcept;
void add_sign_code(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t n, float* grad) noexcept;

}  // namespace halvern::core::ksx
