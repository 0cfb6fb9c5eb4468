/*
 * Averages compressed gradients of possibly different lengths, and cleans and scales arrays of
 * doubles for output. compressed_gradient_mean picks an instruction-set variant, split_mean hands
 * out ranges of positions, and mean_of_codes decodes one block of one input at a time into a stack
 * buffer, adding it to the limbs before the next input reuses the buffer. The reference version
 * instead decodes every input whole and leaves the sum to compensated_mean_ref.
 */
#include "halvern/core/gradient/round.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/gradient/compensated.hpp"
#include "gradient/compensated_kernels.hpp"

namespace halvern::core::gradient {

using namespace detail;

void compressed_gradient_mean_ref(const CodeInput* inputs, std::size_t count, std::size_t n, double* out) {
  std::vector<std::vector<double>> decoded(count);
  std::vector<MeanInput> views(count);
  for (std::size_t t = 0; t < count; ++t) {
    decoded[t].resize(inputs[t].plan.num_gradients);
    decompress_gradient_ref(inputs[t].data, inputs[t].plan, decoded[t].data());
    // The last field marks the view as padded, so a code of one element is followed by zeros
    // instead of being broadcast. The view points into decoded[t], which must keep its size and
    // stay alive until the mean is written.
    views[t] = MeanInput{decoded[t].data(), false, decoded[t].size(), true};
  }
  compensated_mean_ref(views.data(), count, n, out);
}

namespace {

// The limbs and the decoded block never overlap; saying so lets the compiler
// keep the loop vectorised without run-time alias checks.
[[gnu::always_inline]] inline void add_block(const double* __restrict x, std::size_t len, double* __restrict l0,
                                             double* __restrict l1, double* __restrict l2,
                                             double* __restrict l3) noexcept {
  for (std::size_t i = 0; i < len; ++i) accumulate(l0[i], l1[i], l2[i], l3[i], flush_for_mean(x[i]));
}

constexpr std::size_t kBlock = 1024;

// Positions [begin, end) of the mean (begin a multiple of kBlock). Inlined
// into each variant below, so the accumulation is compiled for that variant's
// instruction set; the arithmetic and its order are the same.
[[gnu::always_inline]] inline void mean_of_codes(const CodeInput* inputs, std::size_t count, std::size_t begin,
                                                 std::size_t end, double* out) noexcept {
  alignas(64) double l0[kBlock], l1[kBlock], l2[kBlock], l3[kBlock], values[kBlock];
  const double divisor = static_cast<double>(count);
  for (std::size_t start = begin; start < end; start += kBlock) {
    const std::size_t len = std::min(kBlock, end - start);
    clear_limbs(len, l0, l1, l2, l3);
    for (std::size_t t = 0; t < count; ++t) {
      const CodeInput& in = inputs[t];
      const std::size_t length = in.plan.num_gradients;
      // An input that ends before this block gives 0, and testing start first keeps the unsigned
      // difference from wrapping: length 1100 gives 1024, then 76, then 0.
      const std::size_t have = start < length ? std::min(len, length - start) : 0;
      if (have > 0) {
        decompress_gradient_range(in.data, in.plan, start, start + have, values);
        // Stops at have, because later entries of values are left from an earlier input or were
        // never set.
        add_block(values, have, l0, l1, l2, l3);
      }
      // A shorter input still counts in the divisor, so 6 from one input and padding from another
      // average to 3.
      accumulate_zeros(have, len, l0, l1, l2, l3);
    }
    fold_block(len, l0, l1, l2, l3, divisor, out + start);
  }
}

[[gnu::target("avx2")]] void mean_of_codes_avx2(const CodeInput* inputs, std::size_t count, std::size_t begin,
                                                std::size_t end, double* out) noexcept {
  mean_of_codes(inputs, count, begin, end, out);
}

void mean_of_codes_baseline(const CodeInput* inputs, std::size_t count, std::size_t begin, std::size_t end,
                            double* out) noexcept {
  mean_of_codes(inputs, count, begin, end, out);
}

// Positions are independent: pieces of whole blocks, one per thread.
template <class Variant>
void split_mean(Variant variant, const CodeInput* inputs, std::size_t count, std::size_t n, double* out,
                std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, n, kBlock,
                              [&](std::size_t begin, std::size_t end) { variant(inputs, count, begin, end, out); });
}

}  // namespace

void compressed_gradient_mean_portable(const CodeInput* inputs, std::size_t count, std::size_t n, double* out,
                                       std::size_t threads) noexcept {
  split_mean(mean_of_codes_baseline, inputs, count, n, out, threads);
}

void compressed_gradient_mean(const CodeInput* inputs, std::size_t count, std::size_t n, double* out,
                              std::size_t threads) noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  split_mean(avx2 ? mean_of_codes_avx2 : mean_of_codes_baseline, inputs, count, n, out, threads);
}

// Works in place and leaves subnormals and -0.0 as they are, unlike flush_for_mean.
void zero_non_finite(double* x, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) x[i] = 0.0;
  }
}

void write_scaled_gradient(const double* src, std::size_t n, double scale, double* dst) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * scale;
}

// Both factors are narrowed before multiplying, so the result can differ in the last bit from a
// narrowed double product, and a src of 1e39 becomes infinite even when scale is 0.1.
void write_scaled_gradient(const double* src, std::size_t n, double scale, float* dst) noexcept {
  const float s = static_cast<float>(scale);
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * s;
}

void write_scaled_gradient_f16(const double* src, std::size_t n, double scale, std::uint16_t* dst) noexcept {
  const float s = static_cast<float>(scale);
  for (std::size_t i = 0; i < n; ++i) {
    // The value is rounded to half precision before scaling, and the product is rounded again. For
    // src 0.1 and scale 7, h holds 0.0999755859375 and the product is about 0.69983, not 0.7.
    const std::uint16_t h = common::double_to_half_bits(static_cast<float>(src[i]));
    const float product = static_cast<float>(common::half_bits_to_double(h)) * s;
    dst[i] = common::double_to_half_bits(product);
  }
}

}  // namespace halvern::core::gradient
