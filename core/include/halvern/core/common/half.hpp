// IEEE 754 binary16 conversions used by the gradient code.
#pragma once

#include <cstdint>

namespace halvern::core::common {

// Rounds a double straight to the nearest binary16 value, ties to even. Going
// through float first would round twice and can land on the other neighbour.
std::uint16_t double_to_half_bits(double value) noexcept;

// Widens a binary16 value to double; exact for every input, NaN payloads kept.
double half_bits_to_double(std::uint16_t bits) noexcept;

}  // namespace halvern::core::common
