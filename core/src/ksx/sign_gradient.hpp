// A pending sign-coded gradient as the update kernels read it (private to
// the core): its group scales and its decoded values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvern/core/common/half.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/update.hpp"

namespace halvern::core::ksx::detail {

inline float group_scale(const SignGradient& grad, std::size_t k) noexcept {
  if (grad.half_scales) {
    return static_cast<float>(common::half_bits_to_double(static_cast<const std::uint16_t*>(grad.scales)[k]));
  }
  return static_cast<const float*>(grad.scales)[k];
}

// Elements [first, first + count) of the decoded gradient.
inline void decode(const SignGradient& grad, std::size_t first, std::size_t count, float* out) noexcept {
  if (grad.half_scales) {
    decode_sign(static_cast<const std::uint16_t*>(grad.scales), grad.signs, grad.group_size, first, count, out);
  } else {
    decode_sign(static_cast<const float*>(grad.scales), grad.signs, grad.group_size, first, count, out);
  }
}

}  // namespace halvern::core::ksx::detail
