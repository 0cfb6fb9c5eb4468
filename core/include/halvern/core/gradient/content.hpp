// What a compressed gradient holds, whatever bytes it is written in.
//
// Two accepted codes hold the same gradient when they decode to the same
// float64 values, +0.0 and -0.0 counting as one value: the same element count
// and, element by element, the same magnitude and, where the magnitude is
// neither zero nor NaN, the same sign (a NaN decodes to the scale's own bits
// whatever the element's sign bit). The bytes of two such codes may differ in
//   - the group size (groups of 32 with pairwise equal scales decode like
//     groups of 64),
//   - a scale's sign bit: the decoder multiplies by the scale, so a negative
//     scale with its group's sign bits inverted decodes to the same values,
//   - the sign bits of a group whose scale is zero or NaN,
//   - the unused high bits of the last sign byte, and bytes after the code.
//
// The sample and the fingerprint are the same for codes that hold the same
// gradient. Both are keyed 64-bit hashes, so codes that differ may share
// them: same_gradient_content settles it. The sample reads a few elements
// that the key picks and the first and last 64 signs, so it costs nothing
// next to the code and tells most different gradients apart; the fingerprint
// and the comparison read each scale once and the sign bits a word at a time.
#pragma once

#include <cstdint>

#include "halvern/core/gradient/codec.hpp"

namespace halvern::core::gradient {

// Codes that plan_gradient_decode accepted.
std::uint64_t gradient_content_sample(const std::uint8_t* data, const DecodePlan& plan, std::uint64_t key) noexcept;
std::uint64_t gradient_content_fingerprint(const std::uint8_t* data, const DecodePlan& plan,
                                           std::uint64_t key) noexcept;
bool same_gradient_content(const std::uint8_t* a, const DecodePlan& plan_a, const std::uint8_t* b,
                           const DecodePlan& plan_b) noexcept;

}  // namespace halvern::core::gradient
