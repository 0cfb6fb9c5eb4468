/*
 * Checks error-free addition, the running accumulator built for long sums, and the elementwise
 * mean over several arrays. Hand-computed cases come first and fix the treatment of NaN, infinity,
 * subnormals and overflow. Random inputs then go through both compensated_mean_ref and
 * compensated_mean, and the two results must agree bit for bit, whatever the thread count. Inputs
 * are passed as pointer, is-float flag and length, so the arrays must outlive the call.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/gradient/compensated.hpp"

using namespace halvern::core::gradient;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TwoSum, ErrorTermIsExact) {
  const TwoSum r = two_sum(1e16, 1.0);
  EXPECT_EQ(r.s, 1e16);
  EXPECT_EQ(r.e, 1.0);
  const TwoSum q = two_sum(0.1, 0.2);
  EXPECT_EQ(q.s, 0.1 + 0.2);
  EXPECT_NE(q.e, 0.0);
}

TEST(Accumulator4, RecoversWhatAPlainSumLoses) {
  Accumulator4 acc;
  acc.add(1e16);
  acc.add(1.0);
  acc.add(-1e16);
  // volatile makes the plain sum run on loaded values instead of being folded: the 1.0 is rounded
  // away, leaving 0.
  volatile double big = 1e16;
  EXPECT_EQ(big + 1.0 - big, 0.0);
  EXPECT_EQ(acc.sum(), 1.0);
  EXPECT_EQ(acc.count, 3U);
}

TEST(Accumulator4, FlushAndSkipRules) {
  Accumulator4 fresh;
  EXPECT_EQ(fresh.sum(), 0.0);
  EXPECT_EQ(fresh.mean(), 0.0);

  Accumulator4 nan_only;
  nan_only.add(kNaN);
  EXPECT_EQ(nan_only.count, 0U);
  EXPECT_EQ(nan_only.mean(), 0.0);

  // A subnormal is flushed to zero but still counted, unlike NaN, which leaves the count alone.
  // The bit comparison also rejects -0.0 in a limb.
  Accumulator4 sub;
  sub.add(5e-324);
  EXPECT_EQ(sub.count, 1U);
  for (double l : sub.limb) EXPECT_EQ(std::bit_cast<std::uint64_t>(l), 0U);
  EXPECT_EQ(sub.mean(), 0.0);

  // Both terms are normal, but their sum, 1e-308, lies below DBL_MIN (about 2.2e-308), so the
  // flush has to happen on the result too.
  Accumulator4 tiny_sum;
  tiny_sum.add(5e-308);
  tiny_sum.add(-4e-308);
  EXPECT_EQ(tiny_sum.sum(), 0.0);

  // The mean is 5 / 2; counting the infinity would give 5 / 3.
  Accumulator4 inf_skipped;
  inf_skipped.add(2.0);
  inf_skipped.add(3.0);
  inf_skipped.add(kInf);
  EXPECT_EQ(inf_skipped.count, 2U);
  EXPECT_EQ(inf_skipped.mean(), 2.5);

  Accumulator4 overflow;
  overflow.add(1e308);
  overflow.add(1e308);
  EXPECT_TRUE(std::isnan(overflow.sum()));
  EXPECT_TRUE(std::isnan(overflow.mean()));
}

std::vector<double> mean_of(const std::vector<std::vector<double>>& arrays, bool fast) {
  std::vector<MeanInput> in;
  std::size_t n = 0;
  for (const auto& a : arrays) {
    in.push_back({a.data(), false, a.size()});
    n = std::max(n, a.size());
  }
  std::vector<double> out(n);
  if (fast) compensated_mean(in.data(), in.size(), n, out.data());
  else compensated_mean_ref(in.data(), in.size(), n, out.data());
  return out;
}

TEST(CompensatedMean, ExactSumsDividedByCount) {
  for (bool fast : {false, true}) {
    // Element 0 sums to exactly 1 across the three arrays, so the expected mean is 1/3 rounded
    // once.
    const auto out = mean_of({{1e16, 1.0}, {1.0, 1.0}, {-1e16, 1.0}}, fast);
    EXPECT_EQ(out[0], 1.0 / 3.0);
    EXPECT_EQ(out[1], 1.0);
    // Here the divisor is the number of arrays: (0 + 2) / 2 = 1. Accumulator4 would leave the NaN
    // out of its count.
    const auto nan_counts_as_zero = mean_of({{kNaN}, {2.0}}, fast);
    EXPECT_EQ(nan_counts_as_zero[0], 1.0);
    // One input is not simply copied through: -0.0, the subnormal and infinity must all come out
    // as +0.0.
    const auto single = mean_of({{-0.0, 5e-324, kInf, -7.5}}, fast);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(single[0]), 0U);  // +0.0
    EXPECT_EQ(std::bit_cast<std::uint64_t>(single[1]), 0U);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(single[2]), 0U);
    EXPECT_EQ(single[3], -7.5);
    EXPECT_TRUE(std::isnan(mean_of({{1e308}, {1e308}}, fast)[0]));
  }
}

TEST(CompensatedMean, QuotientMayBeSubnormal) {
  // 3 * DBL_MIN / 4 is subnormal; only the sum is flushed, not the mean.
  const double sum = 3 * kDblMin;
  // The three zeros raise the divisor to 4 and leave the sum at 3 * DBL_MIN, which is normal and
  // so survives the flush.
  const auto out = mean_of({{sum}, {0.0}, {0.0}, {0.0}}, true);
  EXPECT_EQ(out[0], sum / 4);
  EXPECT_LT(out[0], kDblMin);
}

TEST(CompensatedMean, FastMatchesReferenceBitForBit) {
  std::mt19937_64 rng(1234);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Both bounds are inclusive, so 11 must stay the last index of hostile.
  std::uniform_int_distribution<int> pick(0, 11);
  const double hostile[] = {0.0, -0.0, kNaN, kInf, -kInf, 5e-324, -5e-324, kDblMin, 1e308, -1e308, 1e16, -1e16};
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 1 + (rng() % 3000);
    const std::size_t count = 1 + (rng() % 9);
    std::vector<std::vector<double>> f64(count);
    std::vector<std::vector<float>> f32(count);
    std::vector<MeanInput> in;
    for (std::size_t t = 0; t < count; ++t) {
      // Length 1 marks an input whose single value applies to all n elements.
      const bool broadcast = (rng() % 7) == 0;
      const std::size_t len = broadcast ? 1 : n;
      if (t % 2 == 0) {
        f64[t].resize(len);
        // The exponents run from -40 to 39, so terms of very different size meet in one sum.
        for (auto& v : f64[t]) v = (rng() % 5 == 0) ? hostile[pick(rng)] : normal(rng) * std::ldexp(1.0, static_cast<int>(rng() % 80) - 40);
        in.push_back({f64[t].data(), false, len});
      } else {
        f32[t].resize(len);
        for (auto& v : f32[t]) v = static_cast<float>((rng() % 5 == 0) ? hostile[pick(rng)] : normal(rng));
        in.push_back({f32[t].data(), true, len});
      }
    }
    std::vector<double> ref(n), fast(n);
    compensated_mean_ref(in.data(), in.size(), n, ref.data());
    const std::size_t threads = std::size_t{1} + trial % 4;
    compensated_mean(in.data(), in.size(), n, fast.data(), threads);
    for (std::size_t i = 0; i < n; ++i) {
      // Comparing bits tells +0.0 from -0.0 and lets equal NaNs match, which == would not.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(ref[i]), std::bit_cast<std::uint64_t>(fast[i]))
          << "trial " << trial << " i " << i << ", " << threads << " threads";
    }
  }
}

TEST(CompensatedMean, LargeMeansAreTheSameOnAnyNumberOfThreads) {
  std::mt19937_64 rng(77);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = (1u << 18) + 517;  // a ragged last block
  std::vector<std::vector<double>> f64(3, std::vector<double>(n));
  std::vector<float> f32(n);
  const double broadcast = 0.5;
  for (auto& v : f64) {
    // About one value in 13 is scaled by 1e16, so a sum that dropped low-order parts would differ
    // from the reference.
    for (auto& x : v) x = rng() % 13 == 0 ? 1e16 * normal(rng) : normal(rng);
  }
  for (auto& x : f32) x = static_cast<float>(normal(rng));
  std::vector<MeanInput> in = {{f64[0].data(), false, n}, {f32.data(), true, n}, {f64[1].data(), false, n},
                               {&broadcast, false, 1}, {f64[2].data(), false, n}};
  std::vector<double> ref(n);
  compensated_mean_ref(in.data(), in.size(), n, ref.data());
  for (std::size_t threads : {1u, 2u, 3u, 8u, 64u}) {
    // The 42.0 fill makes an element that no thread wrote show up as a mismatch.
    std::vector<double> fast(n, 42.0);
    compensated_mean(in.data(), in.size(), n, fast.data(), threads);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(ref[i]), std::bit_cast<std::uint64_t>(fast[i]))
          << "i " << i << ", " << threads << " threads";
    }
  }
}

}  // namespace
