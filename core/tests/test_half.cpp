/*
 * Checks the conversion of doubles to binary16 bit patterns and back, with rounding to nearest and
 * ties to even. A table pins hand-picked boundary values, and a separate test covers NaN, which
 * has no single expected pattern. The last two tests sweep the 16-bit patterns: one sends each
 * non-NaN pattern through both conversions, the other derives the rounding boundaries from the
 * decoder, so it relies on the decoded values being exact.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "halvern/core/common/half.hpp"

using halvern::core::common::double_to_half_bits;
using halvern::core::common::half_bits_to_double;

namespace {

struct RoundCase {
  double value;
  std::uint16_t bits;
  const char* why;
};

TEST(HalfRounding, BoundaryValues) {
  const double sub = std::ldexp(1.0, -24);  // smallest half subnormal
  const RoundCase cases[] = {
      {0.0, 0x0000, "zero"},
      {-0.0, 0x8000, "negative zero keeps its sign"},
      {1.0, 0x3c00, "one"},
      {0.5, 0x3800, "half"},
      {3.0, 0x4200, "three"},
      {65504.0, 0x7bff, "largest finite"},
      {65510.0, 0x7bff, "below the overflow tie"},
      {std::nextafter(65520.0, 0.0), 0x7bff, "just below the overflow tie"},
      {65520.0, 0x7c00, "overflow tie rounds to even: infinity"},
      {70000.0, 0x7c00, "overflow"},
      {std::numeric_limits<double>::infinity(), 0x7c00, "infinity"},
      {std::ldexp(1.0, -25), 0x0000, "half the smallest subnormal is a tie: even is zero"},
      {std::nextafter(std::ldexp(1.0, -25), 1.0), 0x0001, "just above that tie"},
      {sub, 0x0001, "smallest subnormal"},
      {1.5 * sub, 0x0002, "subnormal tie rounds to even (up)"},
      {2.5 * sub, 0x0002, "subnormal tie rounds to even (down)"},
      {std::ldexp(1.0, -14), 0x0400, "smallest normal"},
      {std::ldexp(1.0, -14) - sub / 2, 0x0400, "rounding up into the smallest normal"},
      {1.0 + std::ldexp(1.0, -11), 0x3c00, "normal tie to even (down)"},
      {1.0 + 3 * std::ldexp(1.0, -11), 0x3c02, "normal tie to even (up)"},
      // Rounded through float this would first lose the 2^-40 and then tie down
      // to 0x3c00; rounded directly it lies above the tie.
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3c01, "no double rounding"},
      {1e-300, 0x0000, "tiny normal double"},
      {std::numeric_limits<double>::denorm_min(), 0x0000, "subnormal double"},
  };
  for (const auto& c : cases) {
    // Comparing bit patterns rather than values tells -0.0 (0x8000) from 0.0, which compare equal
    // as doubles.
    EXPECT_EQ(double_to_half_bits(c.value), c.bits) << c.why << " (" << c.value << ")";
  }
}

TEST(HalfRounding, NaNStaysNaN) {
  const std::uint16_t h = double_to_half_bits(std::numeric_limits<double>::quiet_NaN());
  // An exponent of all ones is shared with infinity; only a nonzero mantissa makes the pattern a
  // NaN. The payload and sign are left open.
  EXPECT_EQ(h & 0x7c00, 0x7c00);
  EXPECT_NE(h & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(half_bits_to_double(h)));
}

TEST(HalfRounding, EveryHalfRoundTripsExactly) {
  // The counter is wider than the pattern because a 16-bit one would wrap after 0xffff and never
  // end the loop.
  for (std::uint32_t b = 0; b < 0x10000; ++b) {
    const auto h = static_cast<std::uint16_t>(b);
    const double d = half_bits_to_double(h);
    if (std::isnan(d)) continue;
    EXPECT_EQ(double_to_half_bits(d), h) << std::hex << b;
  }
}

TEST(HalfRounding, MidpointsBetweenNeighboursGoToEven) {
  // Every midpoint between consecutive positive finite halves rounds to the
  // neighbour with an even mantissa; one ulp of double either side decides.
  for (std::uint16_t b = 0; b < 0x7bff; ++b) {
    const double lo = half_bits_to_double(b);
    const double hi = half_bits_to_double(static_cast<std::uint16_t>(b + 1));
    // Halves carry at most 11 significant bits, so the midpoint is exact in a double. For b =
    // 0x3c01 it is 1 + 3 * 2^-11, and the even neighbour is 0x3c02.
    const double mid = lo + (hi - lo) / 2;
    const std::uint16_t even = (b & 1U) ? static_cast<std::uint16_t>(b + 1) : b;
    ASSERT_EQ(double_to_half_bits(mid), even) << std::hex << b;
    ASSERT_EQ(double_to_half_bits(std::nextafter(mid, 0.0)), b) << std::hex << b;
    ASSERT_EQ(double_to_half_bits(std::nextafter(mid, 1e9)), b + 1) << std::hex << b;
  }
}

}  // namespace
