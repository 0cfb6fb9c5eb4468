#include "halvern/core/ksx/handover.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksx/arith.hpp"

namespace halvern::core::ksx {

HALVERN_MULTIVERSION bool all_finite(const float* x, std::size_t n) noexcept {
  // A value is NaN or infinite exactly when its exponent bits are all set;
  // the OR of that integer test vectorises without a branch per value.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000U) == 0x7f800000U);
  }
  return bad == 0;
}

void add_sign_code_ref(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t n,
                       float* grad) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float s = scales[i / g];
    const bool set = (signs[i / 8] >> (i % 8)) & 1U;
    // s * (+1.0 or -1.0): written as a multiplication so that a NaN scale keeps
    // its sign as IEEE multiplication gives it.
    const float coded = s * (set ? 1.0F : -1.0F);
    grad[i] = coded + grad[i];
  }
}

void add_sign_code(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t n, float* grad) noexcept {
  // Whole groups of 8 share one sign byte; the sign is applied with a
  // multiplication by +-1, which the compiler vectorises.
  std::size_t i = 0;
  if (g % 8 == 0) {
    for (; i + 8 <= n; i += 8) {
      const float s = scales[i / g];
      const unsigned byte = signs[i / 8];
      for (unsigned k = 0; k < 8; ++k) {
        const float coded = s * (((byte >> k) & 1U) ? 1.0F : -1.0F);
        grad[i + k] = coded + grad[i + k];
      }
    }
  }
  for (; i < n; ++i) {
    const float coded = scales[i / g] * (((signs[i / 8] >> (i % 8)) & 1U) ? 1.0F : -1.0F);
    grad[i] = coded + grad[i];
  }
}

}  // namespace halvern::core::ksx
