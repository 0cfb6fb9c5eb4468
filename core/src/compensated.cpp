/*
 * Sums doubles with four running limbs per total, so that rounding errors are carried along
 * instead of lost, and takes means from them. Inputs are flushed first, then accumulate cascades
 * each value through the limbs and fold collapses them to one double. Accumulator4 does this for
 * one stream of values, the two mean functions for each element across several inputs. Both mean
 * functions apply the same operations in the same input order, which keeps their results equal.
 */
#include "halvern/core/compensated.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace halvern::core {

namespace {

inline double flush_for_mean(double x) noexcept {
  // NaN fails both comparisons and infinity fails the first: both become +0.0,
  // as do subnormals and -0.0.
  return (std::fabs(x) >= kDblMin && std::fabs(x) <= 1.7976931348623157e308) ? x : 0.0;
}

inline double input_at(const MeanInput& in, std::size_t i) noexcept {
  const std::size_t j = in.length == 1 ? 0 : i;
  return in.is_float32 ? static_cast<double>(static_cast<const float*>(in.data)[j])
                       : static_cast<const double*>(in.data)[j];
}

// Each limb takes in the rounding error of the limb before it, and only the error of the last is
// dropped. Adding 1e100, 1 and -1e100 leaves l0 = 0 and l1 = 1, where a plain sum would give 0.
inline void accumulate(double& l0, double& l1, double& l2, double& l3, double g) noexcept {
  const TwoSum r0 = two_sum(l0, g);
  const TwoSum r1 = two_sum(l1, r0.e);
  const TwoSum r2 = two_sum(l2, r1.e);
  const TwoSum r3 = two_sum(l3, r2.e);
  l0 = r0.s;
  l1 = r1.s;
  l2 = r2.s;
  l3 = r3.s;
}

// Adds from the smallest limb up, then puts back the errors f1.e and f0.e. The order fixes the
// last bits, so all callers share this one function.
inline double fold(double l0, double l1, double l2, double l3) noexcept {
  const TwoSum f0 = two_sum(l2, l3);
  const TwoSum f1 = two_sum(l1, f0.s);
  const TwoSum f2 = two_sum(l0, f1.s);
  return (f2.s + f1.e) + f0.e;
}

// x already points at the block's first element, or at the single value of a broadcast input,
// which is flushed once.
template <class T>
void accumulate_block(const T* x, bool broadcast, std::size_t len, double* l0, double* l1, double* l2,
                      double* l3) noexcept {
  if (broadcast) {
    const double g = flush_for_mean(static_cast<double>(x[0]));
    for (std::size_t i = 0; i < len; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], g);
  } else {
    for (std::size_t i = 0; i < len; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], flush_for_mean(static_cast<double>(x[i])));
  }
}

}  // namespace

void Accumulator4::add(double value) noexcept {
  // A non-finite value is not counted either: 1, NaN, 3 has mean 2 here, while the mean functions
  // below count the NaN as 0 and give 4/3.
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
    if (std::fabs(r) < kDblMin) r = 0.0;
    // With count 0 this is 0/0, a NaN, unlike Accumulator4::mean.
    out[i] = r / static_cast<double>(count);
  }
}

void compensated_mean(const MeanInput* inputs, std::size_t count, std::size_t n, double* out) noexcept {
  constexpr std::size_t kBlock = 1024;  // four limb blocks of 8 KiB each stay in L1/L2
  alignas(64) double l0[kBlock], l1[kBlock], l2[kBlock], l3[kBlock];
  const double divisor = static_cast<double>(count);
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    std::fill_n(l0, len, 0.0);
    std::fill_n(l1, len, 0.0);
    std::fill_n(l2, len, 0.0);
    std::fill_n(l3, len, 0.0);
    for (std::size_t t = 0; t < count; ++t) {
      const MeanInput& in = inputs[t];
      const bool broadcast = in.length == 1;
      // A broadcast input stays at its only element while the others move on with the block. For n
      // = 2500 the blocks hold 1024, 1024 and 452 elements.
      const std::size_t offset = broadcast ? 0 : start;
      if (in.is_float32) {
        accumulate_block(static_cast<const float*>(in.data) + offset, broadcast, len, l0, l1, l2, l3);
      } else {
        accumulate_block(static_cast<const double*>(in.data) + offset, broadcast, len, l0, l1, l2, l3);
      }
    }
    for (std::size_t i = 0; i < len; ++i) {
      double r = fold(l0[i], l1[i], l2[i], l3[i]);
      r = std::fabs(r) < kDblMin ? 0.0 : r;
      out[start + i] = r / divisor;
    }
  }
}

}  // namespace halvern::core
