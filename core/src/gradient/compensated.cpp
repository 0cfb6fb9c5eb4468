/*
 * Averages several inputs position by position, carrying the rounding errors of each sum in three
 * further doubles so that cancelling terms do not swallow small ones. Accumulator4 does this for
 * one stream of scalars, compensated_mean_ref for whole arrays in the plainest form, and
 * compensated_mean for arrays in blocks split over threads. Both array paths put values through
 * the same limb steps in input order, so neither block size nor thread count enters the
 * arithmetic. They count a non-finite value as 0.0, while Accumulator4 leaves it out of both sum
 * and count.
 */
#include "halvern/core/gradient/compensated.hpp"

#include "gradient/compensated_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "halvern/core/common/parallel.hpp"

namespace halvern::core::gradient {

using namespace detail;

namespace {

inline double input_at(const MeanInput& in, std::size_t i) noexcept {
  // Padding is tested before broadcasting: a padded input of length 1 gives its value at position
  // 0 and 0.0 after it, while an unpadded one repeats its value everywhere. An unpadded input of
  // another length must hold at least n elements, since i is not checked.
  if (in.padded && i >= in.length) return 0.0;
  const std::size_t j = in.length == 1 && !in.padded ? 0 : i;
  return in.is_float32 ? static_cast<double>(static_cast<const float*>(in.data)[j])
                       : static_cast<const double*>(in.data)[j];
}

}  // namespace

void Accumulator4::add(double value) noexcept {
  // A skipped value does not raise count: 1, NaN, 3 has mean 2 here, whereas the array functions
  // divide by all three inputs and give 4/3.
  if (!std::isfinite(value)) return;
  if (std::fabs(value) < kDblMin) value = 0.0;
  double l0 = limb[0], l1 = limb[1], l2 = limb[2], l3 = limb[3];
  accumulate(l0, l1, l2, l3, value);
  limb[0] = l0;
  limb[1] = l1;
  limb[2] = l2;
  limb[3] = l3;
  ++count;
}

double Accumulator4::sum() const noexcept {
  const double result = fold(limb[0], limb[1], limb[2], limb[3]);
  return std::fabs(result) < kDblMin ? 0.0 : result;
}

double Accumulator4::mean() const noexcept {
  if (count == 0) return 0.0;
  return sum() / static_cast<double>(count);
}

void compensated_mean_ref(const MeanInput* inputs, std::size_t count, std::size_t n, double* out) {
  std::vector<double> l0(n, 0.0), l1(n, 0.0), l2(n, 0.0), l3(n, 0.0);
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<double> grads(n);
    for (std::size_t i = 0; i < n; ++i) {
      double g = input_at(inputs[t], i);
      if (std::fabs(g) < kDblMin) g = 0.0;
      if (!std::isfinite(g)) g = 0.0;
      grads[i] = g;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each limb passes its rounding error to the next, and the error of the last is dropped. For
      // 1e16, 1, -1e16 the 1 is lost from l0 but kept in l1, so the fold returns 1 where a plain
      // sum returns 0.
      const TwoSum r0 = two_sum(l0[i], grads[i]);
      const TwoSum r1 = two_sum(l1[i], r0.e);
      const TwoSum r2 = two_sum(l2[i], r1.e);
      const TwoSum r3 = two_sum(l3[i], r2.e);
      l0[i] = r0.s;
      l1[i] = r1.s;
      l2[i] = r2.s;
      l3[i] = r3.s;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double r = fold(l0[i], l1[i], l2[i], l3[i]);
    // The flush comes before the division, so the mean itself may still be subnormal.
    if (std::fabs(r) < kDblMin) r = 0.0;
    out[i] = r / static_cast<double>(count);
  }
}

namespace {

constexpr std::size_t kBlock = 1024;  // four limb blocks of 8 KiB each stay in L1/L2

// Positions [begin, end) of the mean, block by block. Inlined into each
// variant below, so the accumulation is compiled for that variant's
// instruction set; the arithmetic and its order are the same.
[[gnu::always_inline]] inline void mean_range(const MeanInput* inputs, std::size_t count, std::size_t begin,
                                              std::size_t end, double* out) noexcept {
  alignas(64) double l0[kBlock], l1[kBlock], l2[kBlock], l3[kBlock];
  const double divisor = static_cast<double>(count);
  for (std::size_t start = begin; start < end; start += kBlock) {
    const std::size_t len = std::min(kBlock, end - start);
    clear_limbs(len, l0, l1, l2, l3);
    for (std::size_t t = 0; t < count; ++t) {
      const MeanInput& in = inputs[t];
      if (in.padded) {
        // The comparison keeps the unsigned subtraction from wrapping. With length 1500, the block
        // at 1024 has 476 real values and the block at 2048 has none.
        const std::size_t have = start < in.length ? std::min(len, in.length - start) : 0;
        if (have > 0) {
          if (in.is_float32) {
            accumulate_block(static_cast<const float*>(in.data) + start, false, have, l0, l1, l2, l3);
          } else {
            accumulate_block(static_cast<const double*>(in.data) + start, false, have, l0, l1, l2, l3);
          }
        }
        accumulate_zeros(have, len, l0, l1, l2, l3);
        continue;
      }
      const bool broadcast = in.length == 1;
      const std::size_t offset = broadcast ? 0 : start;
      if (in.is_float32) {
        accumulate_block(static_cast<const float*>(in.data) + offset, broadcast, len, l0, l1, l2, l3);
      } else {
        accumulate_block(static_cast<const double*>(in.data) + offset, broadcast, len, l0, l1, l2, l3);
      }
    }
    fold_block(len, l0, l1, l2, l3, divisor, out + start);
  }
}

void mean_range_baseline(const MeanInput* inputs, std::size_t count, std::size_t begin, std::size_t end,
                         double* out) noexcept {
  mean_range(inputs, count, begin, end, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Call it only where cpu_has_avx2 returned true; elsewhere its instructions may be illegal.
[[gnu::target("avx2")]] void mean_range_avx2(const MeanInput* inputs, std::size_t count, std::size_t begin,
                                             std::size_t end, double* out) noexcept {
  mean_range(inputs, count, begin, end, out);
}

bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }
#else
void mean_range_avx2(const MeanInput* inputs, std::size_t count, std::size_t begin, std::size_t end,
                     double* out) noexcept {
  mean_range(inputs, count, begin, end, out);
}

bool cpu_has_avx2() noexcept { return false; }
#endif

}  // namespace

void compensated_mean(const MeanInput* inputs, std::size_t count, std::size_t n, double* out,
                      std::size_t threads) noexcept {
  // Positions are independent: pieces of whole blocks, one per thread.
  static const bool avx2 = cpu_has_avx2();
  common::parallel_for_blocks(threads, n, kBlock, [&](std::size_t begin, std::size_t end) {
    (avx2 ? mean_range_avx2 : mean_range_baseline)(inputs, count, begin, end, out);
  });
}

}  // namespace halvern::core::gradient
