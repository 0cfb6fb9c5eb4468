/*
 * Checks the kernel that adds a sign code to a gradient in place, and the test for non-finite
 * values. Each group shares one scale, and a value's bit decides whether that scale is added or
 * subtracted. The fast kernel must leave the same bytes as the reference, including for NaN scales
 * and short last groups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/ksx/handover.hpp"

namespace ksx = halvern::core::ksx;

namespace {

TEST(KsxHandover, AddsThePendingCodeAtItsCodedValue) {
  // Group of 4: scale 2 then 0.5; bits 1,0,1,0 | 0,0,1,1 (least significant first).
  const float scales[] = {2.0F, 0.5F};
  const std::uint8_t signs[] = {0xC5};
  std::vector<float> grad = {1.0F, 1.0F, 1.0F, 1.0F, 0.25F, 0.0F, -0.5F, 3.0F};
  ksx::add_sign_code(scales, signs, 4, grad.size(), grad.data());
  EXPECT_EQ(grad, (std::vector<float>{3.0F, -1.0F, 3.0F, -1.0F, -0.25F, -0.5F, 0.0F, 3.5F}));
}

TEST(KsxHandover, FastMatchesReference) {
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  for (std::size_t g : {64U, 8U, 3U, 1U}) {
    for (std::size_t n : {0U, 1U, 7U, 64U, 100U, 1000U}) {
      // Rounds up so a partial last group has a scale: 100 values in groups of 64 need 2.
      const std::size_t groups = g == 0 ? 0 : (n + g - 1) / g;
      std::vector<float> scales(groups);
      for (auto& s : scales) s = std::fabs(normal(rng));
      if (!scales.empty()) scales[0] = std::numeric_limits<float>::quiet_NaN();
      std::vector<std::uint8_t> signs((n + 7) / 8);
      for (auto& b : signs) b = static_cast<std::uint8_t>(rng());
      std::vector<float> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = normal(rng);
      ksx::add_sign_code_ref(scales.data(), signs.data(), g, n, a.data());
      ksx::add_sign_code(scales.data(), signs.data(), g, n, b.data());
      // With n = 0 the vectors may hand out null pointers, which memcmp must not be given.
      EXPECT_TRUE(n == 0 || std::memcmp(a.data(), b.data(), n * sizeof(float)) == 0) << "g " << g << " n " << n;
    }
  }
}

TEST(KsxHandover, AllFinite) {
  std::vector<float> x(37, 1.5F);
  EXPECT_TRUE(ksx::all_finite(x.data(), x.size()));
  EXPECT_TRUE(ksx::all_finite(x.data(), 0));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // The last of 37 places lies beyond the whole blocks of 4 or 8, so the tail has to be checked
    // too.
    x[36] = bad;
    EXPECT_FALSE(ksx::all_finite(x.data(), x.size()));
    x[36] = std::numeric_limits<float>::max();
    EXPECT_TRUE(ksx::all_finite(x.data(), x.size()));
  }
}

}  // namespace
