#include "halvern/core/common/half.hpp"

#include <bit>
#include <cstdint>

namespace halvern::core::common {

namespace {
constexpr std::uint64_t kAbsMask = 0x7fffffffffffffffULL;
constexpr std::uint64_t kExpAllOnes = 0x7ff0000000000000ULL;
constexpr std::uint64_t kMantMask = (1ULL << 52) - 1;
// 65520 is halfway between the largest finite half (65504) and 2^16; ties go
// to the even neighbour, which is the infinity encoding.
constexpr std::uint64_t kHalfOverflow = 0x40effe0000000000ULL;  // 65520.0

std::uint64_t round_shift_even(std::uint64_t value, unsigned shift) noexcept {
  const std::uint64_t kept = value >> shift;
  const std::uint64_t rest = value & ((1ULL << shift) - 1);
  const std::uint64_t halfway = 1ULL << (shift - 1);
  return kept + ((rest > halfway || (rest == halfway && (kept & 1U))) ? 1U : 0U);
}
}  // namespace

std::uint16_t double_to_half_bits(double value) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000U);
  const std::uint64_t abs = bits & kAbsMask;

  if (abs >= kExpAllOnes) {
    if (abs == kExpAllOnes) return sign | 0x7c00U;
    // NaN: keep the top payload bits and make sure the result stays a NaN.
    return static_cast<std::uint16_t>(sign | 0x7e00U | ((abs & kMantMask) >> 42));
  }
  if (abs >= kHalfOverflow) return sign | 0x7c00U;

  const auto biased = static_cast<int>(abs >> 52);
  const std::uint64_t mant = abs & kMantMask;
  if (biased >= 1023 - 14) {
    // Normal half. A carry out of the mantissa moves into the exponent field,
    // which is the correctly rounded result (at most 0x7bff below 65520).
    const std::uint64_t head = (static_cast<std::uint64_t>(biased - 1023 + 15) << 10) | (mant >> 42);
    const std::uint64_t rest = mant & ((1ULL << 42) - 1);
    constexpr std::uint64_t halfway = 1ULL << 41;
    const std::uint64_t rounded = head + ((rest > halfway || (rest == halfway && (head & 1U))) ? 1U : 0U);
    return static_cast<std::uint16_t>(sign | rounded);
  }
  // Below 2^-25 (half of the smallest subnormal, 2^-24) everything rounds to
  // zero; 2^-25 itself is a tie and goes to the even neighbour, zero.
  if (biased < 1023 - 25) return sign;
  // Half subnormal: count units of 2^-24. The shift is 43..53 here.
  const std::uint64_t significand = (1ULL << 52) | mant;
  const unsigned shift = static_cast<unsigned>(1023 + 52 - 24 - biased);
  return static_cast<std::uint16_t>(sign | round_shift_even(significand, shift));
}

double half_bits_to_double(std::uint16_t h) noexcept {
  const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000U) << 48;
  const unsigned exp = (h >> 10) & 0x1fU;
  const std::uint64_t mant = h & 0x3ffU;
  std::uint64_t bits;
  if (exp == 0x1fU) {
    bits = sign | kExpAllOnes | (mant << 42);
  } else if (exp != 0) {
    bits = sign | (static_cast<std::uint64_t>(exp - 15 + 1023) << 52) | (mant << 42);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a double exponent.
    const int lead = std::bit_width(mant) - 1;  // 0..9
    const std::uint64_t frac = (mant << (52 - lead)) & kMantMask;
    bits = sign | (static_cast<std::uint64_t>(1023 - 24 + lead) << 52) | frac;
  }
  return std::bit_cast<double>(bits);
}

}  // namespace halvern::core::common
