// The inner steps of the compensated mean, shared by the kernels that feed it
// from plain arrays and from compressed gradients. IEEE double arithmetic in a
// fixed order: compile without contraction or reassociation.
#pragma once

#include <cmath>
#include <cstddef>

#include "halvern/core/gradient/compensated.hpp"

namespace halvern::core::gradient::detail {

inline double flush_for_mean(double x) noexcept {
  // NaN fails both comparisons and infinity fails the first: both become +0.0,
  // as do subnormals and -0.0.
  return (std::fabs(x) >= kDblMin && std::fabs(x) <= 1.7976931348623157e308) ? x : 0.0;
}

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

inline double fold(double l0, double l1, double l2, double l3) noexcept {
  const TwoSum f0 = two_sum(l2, l3);
  const TwoSum f1 = two_sum(l1, f0.s);
  const TwoSum f2 = two_sum(l0, f1.s);
  return (f2.s + f1.e) + f0.e;
}

// Always inlined, so that it is compiled for the instruction set of the kernel
// variant that calls it. The limbs never overlap the input.
template <class T>
[[gnu::always_inline]] inline void accumulate_block(const T* __restrict x, bool broadcast, std::size_t len,
                                                    double* __restrict l0, double* __restrict l1,
                                                    double* __restrict l2, double* __restrict l3) noexcept {
  if (broadcast) {
    const double g = flush_for_mean(static_cast<double>(x[0]));
    for (std::size_t i = 0; i < len; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], g);
  } else {
    for (std::size_t i = 0; i < len; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], flush_for_mean(static_cast<double>(x[i])));
  }
}

// The padding of a shorter input: +0.0 at positions [from, to). Added, not
// skipped, so that limbs that already hold an infinity or a NaN change exactly
// as they do when the zeros are real values.
inline void accumulate_zeros(std::size_t from, std::size_t to, double* l0, double* l1, double* l2,
                             double* l3) noexcept {
  for (std::size_t i = from; i < to; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], 0.0);
}

inline void clear_limbs(std::size_t len, double* l0, double* l1, double* l2, double* l3) noexcept {
  for (std::size_t i = 0; i < len; ++i) l0[i] = l1[i] = l2[i] = l3[i] = 0.0;
}

// out[i] = the folded sum of position i, flushed, divided by the input count.
inline void fold_block(std::size_t len, const double* l0, const double* l1, const double* l2, const double* l3,
                       double divisor, double* out) noexcept {
  for (std::size_t i = 0; i < len; ++i) {
    double r = fold(l0[i], l1[i], l2[i], l3[i]);
    r = std::fabs(r) < kDblMin ? 0.0 : r;
    out[i] = r / divisor;
  }
}

}  // namespace halvern::core::gradient::detail
