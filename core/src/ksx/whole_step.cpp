// The whole step of the low-bit update: the gradient shaped through norm
// clipping, sign momentum, credit, heavy-ball momentum, variance
// normalisation and a magnitude prescale before it moves a float32 weight.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/update.hpp"
#include "ksx/arith.hpp"
#include "ksx/sign_gradient.hpp"

namespace halvern::core::ksx {

namespace {

// Block scratch of the whole step: the gradient and its sign flags, and the
// combined gradient and variance estimate of a pass that does not keep them.
// The stages run as separate loops over the block, each branch-free, so that
// every loop vectorises.
struct ShapeScratch {
  // The chain works on this array in place, and a pass may go on changing it, as the step does
  // when it prescales.
  alignas(64) float g[kSumBlock];
  // Set from the decoded gradient, before any stage has scaled it: 1 for zero or positive, 0
  // otherwise.
  alignas(64) std::int8_t flag[kSumBlock];
  // Written on a pass that only measures; a pass that updates the state points the chain at the
  // output array instead.
  alignas(64) float combined[kSumBlock];
  alignas(64) float var[kSumBlock];
};

// Scales each value by a factor that falls linearly with its magnitude: prescale_min +
// prescale_span at zero, down to prescale_min at prescale_twice_mean and beyond. With a twice-mean
// of 2.0, a value of 0.5 gives gn = 0.25 and the factor prescale_min + 0.75 * prescale_span. The
// divisor is a mean over the whole array, so the caller has to set it before any block reaches
// this stage.
[[gnu::always_inline]] inline void prescale_block(float* g, std::size_t len, const ShapeParams& p) noexcept {
  if (!p.prescale) return;
  for (std::size_t i = 0; i < len; ++i) {
    float gn = std::fabs(g[i]) / p.prescale_twice_mean;
    // Both clamps are plain selects, which keeps the loop branch-free. A NaN fails both
    // comparisons and passes through unchanged.
    gn = gn < 0.0F ? 0.0F : gn;
    gn = gn > 1.0F ? 1.0F : gn;
    g[i] = g[i] * (p.prescale_min + p.prescale_span * (1.0F - gn));
  }
}

// Sum of |v[0..len)| in double by the fixed lane rule of one block.
[[gnu::always_inline]] inline double lane_abs_sum(const float* v, std::size_t len) noexcept {
  // Floating-point addition is not associative, so the assignment of elements to lanes is part of
  // the result. Changing it here without changing blocked_abs_sum can make the two sums differ in
  // their last bits.
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lane[j] += static_cast<double>(std::fabs(v[i + j]));
  }
  // The tail starts again at lane 0, so element i still lands in lane i % 8. With len = 11,
  // elements 8, 9 and 10 go to lanes 0, 1 and 2.
  for (std::size_t j = 0; i < len; ++i, ++j) lane[j] += static_cast<double>(std::fabs(v[i]));
  return detail::fold8(lane);
}

// The chain for elements [lo, hi): s.g ends as the gradient after variance
// scaling, s.flag holds the sign flags; the combined gradient and the new
// variance estimate go to `combined` and `var` (block-sized) when those stages run.
[[gnu::always_inline]] inline void shape_block(const SignGradient& grad, std::size_t lo, std::size_t hi,
                                               const ShapeState& st, const ShapeParams& p, ShapeScratch& s,
                                               float* combined, float* var) noexcept {
  // The range must not exceed kSumBlock elements, because the scratch arrays have that fixed size.
  const std::size_t len = hi - lo;
  float* g = s.g;
  detail::decode(grad, lo, len, g);
  // The flags have to be taken before the scaling stages, since they describe the incoming
  // gradient and become the next step's last_signs. Negative zero compares equal to zero and so
  // counts as 1.
  for (std::size_t i = 0; i < len; ++i) s.flag[i] = g[i] >= 0.0F ? 1 : 0;
  if (p.clip) {
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * p.clip_factor;
  }
  // Without signs from an earlier step there is nothing to agree with, and the stage is left out;
  // the reference gets the same effect by multiplying by 1.0.
  if (st.last_signs != nullptr) {
    const std::int8_t* last = st.last_signs + lo;
    // The comparison is on the 0/1 encoding, so last_signs must hold flags made by the same rule.
    // Agreement multiplies by boost, a change of sign by brake.
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * (s.flag[i] == last[i] ? p.boost : p.brake);
  }
  for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * p.credit;
  // The variance estimate takes the gradient as it is here, before momentum.
  if (p.variance) {
    // Each old value is read before the new one at the same index is written, so the estimate can
    // be updated in place.
    if (st.variance != nullptr) {
      const float* old = st.variance + lo;
      for (std::size_t i = 0; i < len; ++i) var[i] = p.var_beta * old[i] + p.var_rest * (g[i] * g[i]);
    } else {
      // With no stored estimate, every element starts from 0.001. For var_beta = 0.9 and a zero
      // gradient the new estimate is 0.0009, so it does not start at zero.
      for (std::size_t i = 0; i < len; ++i) var[i] = p.var_beta * 0.001F + p.var_rest * (g[i] * g[i]);
    }
  }
  if (p.momentum) {
    if (st.momentum != nullptr) {
      const float* buf = st.momentum + lo;
      for (std::size_t i = 0; i < len; ++i) g[i] = g[i] + p.momentum_coef * buf[i];
    } else {
      // The addition stays although its term is zero, so that the arithmetic is the same as in the
      // reference, which uses a zero buffer here. It can matter for a negative zero, which becomes
      // positive zero when a positive zero is added.
      for (std::size_t i = 0; i < len; ++i) g[i] = g[i] + p.momentum_coef * 0.0F;
    }
    // The new momentum buffer is the gradient before variance scaling. Copying after the loop
    // below would feed normalised values into the next step's momentum. The old buffer has been
    // read in full for this block by now, so source and destination state may be the same array.
    std::memcpy(combined, g, len * sizeof(float));
  }
  // The estimate came from the gradient before momentum, but it divides the gradient after
  // momentum. Computing var at this point instead would change the result whenever momentum is on.
  // The reciprocal is formed first and then multiplied, as in the reference, because a direct
  // division can round differently.
  if (p.variance) {
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * (1.0F / (std::sqrt(var[i]) + p.var_eps));
  }
}

// Sign agreement of the blocks [first, last) of kSumBlock values, one count per block.
template <int Isa>
[[gnu::always_inline]] inline void same_signs_impl(const SignGradient& grad, std::size_t n,
                                                   const std::int8_t* last_signs, std::size_t first, std::size_t last,
                                                   std::uint64_t* count) {
  // Only the decoded gradient is needed here: the stages after decoding do not enter the sign
  // comparison.
  alignas(64) float g[kSumBlock];
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    // The last block may be short. If blocks held 4 values and n were 10, block 2 would start at 8
    // and have length 2.
    const std::size_t len = std::min(n, lo + kSumBlock) - lo;
    detail::decode(grad, lo, len, g);
    const std::int8_t* prev = last_signs + lo;
    std::uint32_t same = 0;
    // The same zero-counts-as-positive test as in shape_block; the two must stay alike, or the
    // agreement count would not match the boosts and brakes applied.
    for (std::size_t i = 0; i < len; ++i) same += ((g[i] >= 0.0F ? 1 : 0) == prev[i]) ? 1U : 0U;
    count[k] = same;
  }
}

// The passes below work on the blocks [first, last) of kSumBlock values and
// leave one partial sum per block, which the caller adds in block order.
// for_shaped_blocks shapes each block, then calls pass(k, lo, len, scratch);
// the combined gradient and the variance estimate go to `momentum` and
// `variance` at the block's offset when given, else to the scratch.
template <class Pass>
[[gnu::always_inline]] inline void for_shaped_blocks(const SignGradient& grad, std::size_t n, const ShapeState& st,
                                                     const ShapeParams& p, float* momentum, float* variance,
                                                     std::size_t first, std::size_t last, Pass&& pass) {
  // One scratch on the stack serves all blocks of this call, so parallel calls share no scratch
  // memory. Its contents are valid only until the next block is shaped.
  ShapeScratch s;
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t hi = std::min(n, lo + kSumBlock);
    // Offsetting by lo gives each block its own slice of the output, so ranges running on
    // different threads never write the same element.
    shape_block(grad, lo, hi, st, p, s, momentum != nullptr ? momentum + lo : s.combined,
                variance != nullptr ? variance + lo : s.var);
    pass(k, lo, hi - lo, s);
  }
}

// Isa is not read in the body. It gives the baseline and the AVX2 wrapper separate instantiations,
// and forced inlining lets the body be compiled with the target of the function that calls it.
template <int Isa>
[[gnu::always_inline]] inline void shaped_abs_sum_impl(const SignGradient& grad, std::size_t n,
                                                       const ShapeState& st, const ShapeParams& p,
                                                       std::size_t first, std::size_t last, double* partial) {
  // Two null outputs send the new momentum and variance to the scratch. The stored state is left
  // as it was, so a later pass can run the same chain again from the same starting point.
  for_shaped_blocks(grad, n, st, p, nullptr, nullptr, first, last,
                    [&](std::size_t k, std::size_t, std::size_t len, ShapeScratch& s) __attribute__((always_inline)) {
                      // This sum is taken before the prescale, because it supplies the mean that
                      // the prescale divides by.
                      partial[k] = lane_abs_sum(s.g, len);
                    });
}

// Prescale, decay and step over one block of the shaped gradient g (changed
// in place); returns the block's magnitude sum, flags a non-finite weight.
[[gnu::always_inline]] inline double step_block(float* g, std::size_t len, const ShapeParams& p, float* w,
                                                unsigned char* bad) noexcept {
  prescale_block(g, len, p);
  // Decay acts on the old weight, before the step is subtracted, so the step itself is not
  // decayed. With w = 1, decay_factor = 0.99, g = 0.5 and lr = 0.1 the result is 0.99 - 0.05 =
  // 0.94.
  if (p.decay) {
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * p.decay_factor;
  }
  unsigned not_finite = 0;
  for (std::size_t i = 0; i < len; ++i) {
    w[i] = w[i] - g[i] * p.lr;
    // The negated comparison against the largest finite float catches infinities and NaN alike,
    // since a NaN compares false. OR-ing the outcomes avoids an early exit; the weights are
    // already written when the flag is reported.
    not_finite |= static_cast<unsigned>(!(std::fabs(w[i]) <= 3.4028234663852886e38F));
  }
  *bad = not_finite != 0 ? 1 : 0;
  // Taken after the prescale and before the learning rate, so it measures the gradient that was
  // applied, not the change in the weights.
  return lane_abs_sum(g, len);
}

// First half of the split step: it stores the shaped gradient and new state without touching the
// weights, so step_from_shaped can finish without running the chain again. The prescale is left to
// that second half because its mean needs the whole array.
template <int Isa>
[[gnu::always_inline]] inline void shape_into_impl(const SignGradient& grad, std::size_t n, const ShapeState& st,
                                                   const ShapeParams& p, const ShapeOut& out, float* shaped,
                                                   std::size_t first, std::size_t last, double* partial,
                                                   std::uint64_t* same) {
  // The outputs are forwarded only when their stage is on, so a disabled stage never forms a
  // pointer into its output array.
  for_shaped_blocks(grad, n, st, p, p.momentum ? out.momentum : nullptr, p.variance ? out.variance : nullptr, first,
                    last, [&](std::size_t k, std::size_t lo, std::size_t len, ShapeScratch& s) __attribute__((always_inline)) {
                      std::memcpy(out.last_signs + lo, s.flag, len);
                      std::memcpy(shaped + lo, s.g, len * sizeof(float));
                      if (st.last_signs != nullptr) {
                        const std::int8_t* prev = st.last_signs + lo;
                        std::uint32_t count = 0;
                        for (std::size_t i = 0; i < len; ++i) count += s.flag[i] == prev[i] ? 1U : 0U;
                        same[k] = count;
                      }
                      partial[k] = lane_abs_sum(s.g, len);
                    });
}

// Second half of the split step. The prescale works in place, so `shaped` holds the prescaled
// gradient afterwards and cannot be passed in again for the same step.
template <int Isa>
[[gnu::always_inline]] inline void step_from_shaped_impl(float* shaped, std::size_t n, const ShapeParams& p,
                                                         float* weight, std::size_t first, std::size_t last,
                                                         double* partial, unsigned char* bad) {
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t len = std::min(n, lo + kSumBlock) - lo;
    partial[k] = step_block(shaped + lo, len, p, weight + lo, bad + k);
  }
}

// Shapes and steps in one traversal, so the clip factor and, if used, the prescale mean must
// already be in p.
template <int Isa>
[[gnu::always_inline]] inline void shape_and_step_impl(const SignGradient& grad, std::size_t n,
                                                       const ShapeState& st, const ShapeParams& p,
                                                       const ShapeOut& out, std::size_t first, std::size_t last,
                                                       double* partial, unsigned char* bad) {
  for_shaped_blocks(grad, n, st, p, p.momentum ? out.momentum : nullptr, p.variance ? out.variance : nullptr, first,
                    last, [&](std::size_t k, std::size_t lo, std::size_t len, ShapeScratch& s) __attribute__((always_inline)) {
                      std::memcpy(out.last_signs + lo, s.flag, len);
                      partial[k] = step_block(s.g, len, p, out.weight + lo, bad + k);
                    });
}

// Reruns the chain and the prescale, then divides each magnitude by the mean. It agrees with a
// step only if st still holds the state that step started from.
template <int Isa>
[[gnu::always_inline]] inline void shaped_magnitudes_impl(const SignGradient& grad, std::size_t n,
                                                          const ShapeState& st, const ShapeParams& p, float mean,
                                                          float* out, std::size_t first, std::size_t last) {
  for_shaped_blocks(grad, n, st, p, nullptr, nullptr, first, last,
                    [&](std::size_t, std::size_t lo, std::size_t len, ShapeScratch& s) __attribute__((always_inline)) {
                      prescale_block(s.g, len, p);
                      for (std::size_t i = 0; i < len; ++i) out[lo + i] = std::fabs(s.g[i]) / mean;
                    });
}

#if defined(HALVERN_KSX_AVX2)
// The target attribute allows AVX2 instructions in this function alone. This and the wrappers
// below may be called only after detail::avx2_enabled() has returned true.
[[gnu::target("avx2")]] void same_signs_avx2(const SignGradient& g, std::size_t n, const std::int8_t* last,
                                             std::size_t first, std::size_t end, std::uint64_t* count) {
  same_signs_impl<1>(g, n, last, first, end, count);
}
[[gnu::target("avx2")]] void shaped_abs_sum_avx2(const SignGradient& g, std::size_t n, const ShapeState& st,
                                                 const ShapeParams& p, std::size_t first, std::size_t last,
                                                 double* partial) {
  shaped_abs_sum_impl<1>(g, n, st, p, first, last, partial);
}
[[gnu::target("avx2")]] void shape_and_step_avx2(const SignGradient& g, std::size_t n, const ShapeState& st,
                                                 const ShapeParams& p, const ShapeOut& out, std::size_t first,
                                                 std::size_t last, double* partial, unsigned char* bad) {
  shape_and_step_impl<1>(g, n, st, p, out, first, last, partial, bad);
}
[[gnu::target("avx2")]] void shape_into_avx2(const SignGradient& g, std::size_t n, const ShapeState& st,
                                             const ShapeParams& p, const ShapeOut& out, float* shaped,
                                             std::size_t first, std::size_t last, double* partial,
                                             std::uint64_t* same) {
  shape_into_impl<1>(g, n, st, p, out, shaped, first, last, partial, same);
}
[[gnu::target("avx2")]] void step_from_shaped_avx2(float* shaped, std::size_t n, const ShapeParams& p, float* weight,
                                                   std::size_t first, std::size_t last, double* partial,
                                                   unsigned char* bad) {
  step_from_shaped_impl<1>(shaped, n, p, weight, first, last, partial, bad);
}
[[gnu::target("avx2")]] void shaped_magnitudes_avx2(const SignGradient& g, std::size_t n, const ShapeState& st,
                                                    const ShapeParams& p, float mean, float* out, std::size_t first,
                                                    std::size_t last) {
  shaped_magnitudes_impl<1>(g, n, st, p, mean, out, first, last);
}
#endif

// The number of partial results depends on n and not on the thread count. Together with adding
// them in block order, this makes the floating-point totals independent of how blocks are shared
// among threads.
std::size_t sum_blocks(std::size_t n) noexcept { return common::ceil_div(n, kSumBlock); }

}  // namespace

bool group_scales_finite(const SignGradient& grad, std::size_t groups) noexcept {
  if (grad.half_scales) {
    const auto* h = static_cast<const std::uint16_t*>(grad.scales);
    unsigned bad = 0;
    // In a half float, exponent bits that are all ones mean infinity or NaN, whatever the sign and
    // mantissa. 0x7bff, the largest finite value, passes, while 0x7c00 does not.
    for (std::size_t k = 0; k < groups; ++k) bad |= static_cast<unsigned>((h[k] & 0x7c00U) == 0x7c00U);
    return bad == 0;
  }
  const auto* f = static_cast<const float*>(grad.scales);
  unsigned bad = 0;
  for (std::size_t k = 0; k < groups; ++k) bad |= static_cast<unsigned>(!(std::fabs(f[k]) <= 3.4028234663852886e38F));
  return bad == 0;
}

// The squared norm needs no decoding: all elements of a group share one magnitude, so each group
// adds its element count times that magnitude squared. With n = 10 and groups of 4, the counts are
// 4, 4 and 2.
GradientStats gradient_stats(const SignGradient& grad, std::size_t n, const std::int8_t* last_signs,
                             std::size_t threads) noexcept {
  GradientStats stats;
  const std::size_t gs = grad.group_size;
  const std::size_t groups = common::ceil_div(n, gs);
  for (std::size_t k = 0; k < groups; ++k) {
    // The product is formed in float and only then widened, so it carries float rounding like the
    // decoded values the reference squares.
    const double a = static_cast<double>(detail::group_scale(grad, k) * 1.25F);
    const std::size_t count = std::min(n, (k + 1) * gs) - k * gs;
    stats.sum_squares += static_cast<double>(count) * (a * a);
  }
  if (last_signs != nullptr) {
    std::vector<std::uint64_t> counts(sum_blocks(n));
    common::parallel_for(threads, counts.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
      if (detail::avx2_enabled()) {
        same_signs_avx2(grad, n, last_signs, first, last, counts.data());
        return;
      }
#endif
      same_signs_impl<0>(grad, n, last_signs, first, last, counts.data());
    });
    // These are integer counts, so unlike the magnitude sums their total does not depend on the
    // order of addition.
    for (const std::uint64_t c : counts) stats.same_signs += c;
  }
  return stats;
}

// The norm is narrowed to float before it is compared, so the decision is made at float precision.
// For sum_squares = 25 and clip_val = 1 the norm is 5 and the factor about 0.2. A NaN norm
// compares false and leaves clipping off.
Clip compute_clip(double sum_squares, double clip_val) noexcept {
  Clip clip;
  clip.norm = static_cast<float>(std::sqrt(sum_squares));
  const auto clip32 = static_cast<float>(clip_val);
  clip.apply = clip.norm > clip32;
  if (clip.apply) clip.factor = clip32 / (clip.norm + 1e-6F);
  return clip;
}

// The added term keeps the result above zero for an all-zero array, which matters because callers
// divide by it. An empty array returns that term alone and avoids 0 / 0.
float mean_plus_eps(double sum, std::size_t n) noexcept {
  if (n == 0) return 1e-8F;
  const auto mean = static_cast<float>(sum / static_cast<double>(n));
  return mean + 1e-8F;
}

// Measuring pass for the prescale. The divisor is twice mean_plus_eps of this sum, as the
// reference computes it, and has to be stored in p.prescale_twice_mean before the stepping pass.
double shaped_abs_sum(const SignGradient& grad, std::size_t n, const ShapeState& st,
                      const ShapeParams& p, std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      shaped_abs_sum_avx2(grad, n, st, p, first, last, partial.data());
      return;
    }
#endif
    shaped_abs_sum_impl<0>(grad, n, st, p, first, last, partial.data());
  });
  double total = 0.0;
  for (const double x : partial) total += x;
  return total;
}

StepResult shape_and_step(const SignGradient& grad, std::size_t n, const ShapeState& st,
                          const ShapeParams& p, const ShapeOut& out, std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  std::vector<unsigned char> bad(partial.size());
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      shape_and_step_avx2(grad, n, st, p, out, first, last, partial.data(), bad.data());
      return;
    }
#endif
    shape_and_step_impl<0>(grad, n, st, p, out, first, last, partial.data(), bad.data());
  });
  StepResult result;
  for (std::size_t k = 0; k < partial.size(); ++k) {
    result.abs_sum += partial[k];
    // One bad block makes the whole result non-finite, but the loop goes on so that abs_sum still
    // covers every block.
    result.finite = result.finite && bad[k] == 0;
  }
  return result;
}

ShapedSums shape_into(const SignGradient& grad, std::size_t n, const ShapeState& st, const ShapeParams& p,
                      const ShapeOut& out, float* shaped, std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  std::vector<std::uint64_t> same(partial.size());
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      shape_into_avx2(grad, n, st, p, out, shaped, first, last, partial.data(), same.data());
      return;
    }
#endif
    shape_into_impl<0>(grad, n, st, p, out, shaped, first, last, partial.data(), same.data());
  });
  ShapedSums sums;
  for (std::size_t k = 0; k < partial.size(); ++k) {
    sums.abs_sum += partial[k];
    // Blocks keep their initial zero when there were no previous signs, so the count is then
    // unaffected.
    sums.same_signs += same[k];
  }
  return sums;
}

StepResult step_from_shaped(float* shaped, std::size_t n, const ShapeParams& p, float* weight,
                            std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  std::vector<unsigned char> bad(partial.size());
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      step_from_shaped_avx2(shaped, n, p, weight, first, last, partial.data(), bad.data());
      return;
    }
#endif
    step_from_shaped_impl<0>(shaped, n, p, weight, first, last, partial.data(), bad.data());
  });
  StepResult result;
  for (std::size_t k = 0; k < partial.size(); ++k) {
    result.abs_sum += partial[k];
    result.finite = result.finite && bad[k] == 0;
  }
  return result;
}

// The mean must be that of the prescaled magnitudes, such as the abs_sum returned by the step, and
// not of the sum from shaped_abs_sum, which is taken before the prescale.
void shaped_magnitudes(const SignGradient& grad, std::size_t n, const ShapeState& st,
                       const ShapeParams& p, float mean_plus_eps, float* out, std::size_t threads) noexcept {
  common::parallel_for(threads, sum_blocks(n), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      shaped_magnitudes_avx2(grad, n, st, p, mean_plus_eps, out, first, last);
      return;
    }
#endif
    shaped_magnitudes_impl<0>(grad, n, st, p, mean_plus_eps, out, first, last);
  });
}

namespace {
// The fixed-order sum of |v| over a whole array (blocks of kSumBlock, lanes of 8).
double blocked_abs_sum(const std::vector<float>& v) {
  double total = 0.0;
  for (std::size_t lo = 0; lo < v.size(); lo += kSumBlock) {
    const std::size_t hi = std::min(v.size(), lo + kSumBlock);
    double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Lanes are counted from the start of the block, which reproduces the grouping of lane_abs_sum
    // in a single loop.
    for (std::size_t i = lo; i < hi; ++i) lane[(i - lo) % 8] += static_cast<double>(std::fabs(v[i]));
    total += detail::fold8(lane);
  }
  return total;
}
}  // namespace

// Runs each stage over the whole array before the next, on one thread, as a plain statement of the
// arithmetic the block passes must reproduce. p is taken by value because the clip settings and
// the prescale divisor are worked out here and overwrite what the caller passed.
ReferenceResult shape_and_step_ref(const SignGradient& grad, std::size_t n, const ShapeState& st,
                                   ShapeParams p, double clip_val, const ShapeOut& out,
                                   float* magnitudes) {
  ReferenceResult result;
  // Decode; the norm and the sign agreement of the decoded gradient.
  const std::size_t groups = common::ceil_div(n, grad.group_size);
  std::vector<float> scales(groups);
  for (std::size_t k = 0; k < groups; ++k) scales[k] = detail::group_scale(grad, k);
  std::vector<float> g(n);
  decode_sign_ref(scales.data(), grad.signs, grad.group_size, 0, n, g.data());
  const std::size_t gs = grad.group_size;
  for (std::size_t k = 0; k * gs < n; ++k) {
    // The first element of a group stands for all of it, since its members differ only in sign.
    const double a = std::fabs(static_cast<double>(g[k * gs]));
    const std::size_t count = std::min(n, (k + 1) * gs) - k * gs;
    result.stats.sum_squares += static_cast<double>(count) * (a * a);
  }
  std::vector<std::int8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) flags[i] = g[i] >= 0.0F ? 1 : 0;
  const Clip clip = compute_clip(result.stats.sum_squares, clip_val);
  p.clip = clip.apply;
  p.clip_factor = clip.factor;
  if (p.clip) {
    for (float& x : g) x = x * p.clip_factor;
  }
  // Despite its name this holds the boost or brake factor of each element, not the heavy-ball
  // buffer; 1.0 leaves the gradient unchanged when there are no previous signs.
  std::vector<float> momentum(n, 1.0F);
  if (st.last_signs != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool same = flags[i] == st.last_signs[i];
      result.stats.same_signs += same ? 1U : 0U;
      momentum[i] = same ? p.boost : p.brake;
    }
  }
  // Copied only after the loop above has read the previous signs, so the old and new arrays may be
  // the same.
  std::memcpy(out.last_signs, flags.data(), n);
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * momentum[i];
  for (float& x : g) x = x * p.credit;
  // Momentum overwrites g, so the variance update further down needs this copy of the earlier
  // gradient.
  const std::vector<float> raw = g;
  if (p.momentum) {
    for (std::size_t i = 0; i < n; ++i) {
      const float buf = st.momentum != nullptr ? st.momentum[i] : 0.0F;
      g[i] = g[i] + p.momentum_coef * buf;
    }
    std::memcpy(out.momentum, g.data(), n * sizeof(float));
  }
  if (p.variance) {
    for (std::size_t i = 0; i < n; ++i) {
      const float old = st.variance != nullptr ? st.variance[i] : 0.001F;
      out.variance[i] = p.var_beta * old + p.var_rest * (raw[i] * raw[i]);
    }
    for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * (1.0F / (std::sqrt(out.variance[i]) + p.var_eps));
  }
  if (p.prescale) {
    std::vector<float> mag(n);
    for (std::size_t i = 0; i < n; ++i) mag[i] = std::fabs(g[i]);
    // The mean comes from magnitudes before the prescale. For magnitudes 1 and 3 it is 2, the
    // divisor is 4, and gn becomes 0.25 and 0.75.
    p.prescale_twice_mean = 2.0F * mean_plus_eps(blocked_abs_sum(mag), n);
    result.prescale_twice_mean = p.prescale_twice_mean;
    for (std::size_t i = 0; i < n; ++i) {
      const float gn = std::min(std::max(mag[i] / p.prescale_twice_mean, 0.0F), 1.0F);
      g[i] = g[i] * (p.prescale_min + p.prescale_span * (1.0F - gn));
    }
  }
  // Magnitudes are taken afresh because the prescale has changed g; the step's sum and the
  // optional output both refer to these.
  std::vector<float> mag(n);
  for (std::size_t i = 0; i < n; ++i) mag[i] = std::fabs(g[i]);
  result.step.abs_sum = blocked_abs_sum(mag);
  if (magnitudes != nullptr) {
    const float mean = mean_plus_eps(result.step.abs_sum, n);
    for (std::size_t i = 0; i < n; ++i) magnitudes[i] = mag[i] / mean;
  }
  if (p.decay) {
    for (std::size_t i = 0; i < n; ++i) out.weight[i] = out.weight[i] * p.decay_factor;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out.weight[i] = out.weight[i] - g[i] * p.lr;
    result.step.finite = result.step.finite && std::isfinite(out.weight[i]);
  }
  return result;
}

}  // namespace halvern::core::ksx
