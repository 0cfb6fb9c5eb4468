/*
 * Codes float matrices as small signed integers with one scale per row, keeps what the codes lose
 * in a residual, and turns codes back into floats. A scale starts from the largest magnitude, may
 * be refined by least-squares steps, and then drives a final coding pass. The plain loops with the
 * _ref suffix spell out the arithmetic; their counterparts use eight-lane or vectorizable row
 * kernels. A separate pair first derives bounds from mean and deviation, then pulls the values
 * beyond them out of the data.
 */
#include "halvern/core/ksx_weight_code.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "halvern/core/half.hpp"
#include "ksx_arith.hpp"

namespace halvern::core::ksx {

namespace {

using detail::code_fast;
using detail::fold8;

// A NaN fails a > m and would vanish from the maximum, so a flag carries it to the result. An
// empty range gives 0.
float row_amax(const float* x, std::size_t n) noexcept {
  float m = 0.0F;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    nan |= (a != a);
    m = a > m ? a : m;
  }
  return nan ? std::numeric_limits<float>::quiet_NaN() : m;
}

// Places the largest magnitude near kCodeLimit. For an all-zero row the scale is kScaleFloor
// alone.
float start_scale(float amax) noexcept { return amax / kCodeLimit + kScaleFloor; }

// For fixed codes the least-squares scale is s + rq / qq, written here as the factor 1 + rq / (qq
// * s). With the single value 2.2 and s = 1, the code is 2 and the remainder 0.2, so qq = 4, rq =
// 0.4 and the factor is about 1.1 if the clamp admits it; 2 * 1.1 gives 2.2 back.
float refined(float s, double qq, double rq) noexcept {
  const float denom = static_cast<float>(qq) * s + kScaleFloor;
  const float adj = 1.0F + static_cast<float>(rq) / denom;
  if (adj != adj) return s;  // 0/0: a zero row keeps its scale
  const float f = adj < kRefineMin ? kRefineMin : (adj > kRefineMax ? kRefineMax : adj);
  return s * f;
}

// Eight independent maxima suit vector lanes. A maximum does not depend on order, so the result
// equals that of row_amax.
HALVERN_MULTIVERSION float row_amax_fast(const float* x, std::size_t n) noexcept {
  float m[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int nan[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const float a = std::fabs(x[i + k]);
      nan[k] |= (a != a);
      m[k] = a > m[k] ? a : m[k];
    }
  }
  float best = 0.0F;
  int any_nan = 0;
  for (int k = 0; k < 8; ++k) {
    best = m[k] > best ? m[k] : best;
    any_nan |= nan[k];
  }
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    any_nan |= (a != a);
    best = a > best ? a : best;
  }
  return any_nan ? std::numeric_limits<float>::quiet_NaN() : best;
}

// One refinement pass over a row: the two sums of the least-squares step.
HALVERN_MULTIVERSION void refine_sums_fast(const float* x, std::size_t n, float s, double* qq_out, double* rq_out) noexcept {
  double qq[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double rq[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const float q = code_fast(x[i + k] / s, kCodeLimit);
      const float r = x[i + k] - q * s;
      qq[k] += static_cast<double>(q * q);
      rq[k] += static_cast<double>(r * q);
    }
  }
  // The tail starts at a multiple of 8, so k equals i % 8 and an element lands in the lane
  // quantize_ref picks with c % 8. For n = 10, elements 8 and 9 go to lanes 0 and 1. Another
  // placement would change the order of addition and so the rounding.
  for (int k = 0; i < n; ++i, ++k) {
    const float q = code_fast(x[i] / s, kCodeLimit);
    const float r = x[i] - q * s;
    qq[k] += static_cast<double>(q * q);
    rq[k] += static_cast<double>(r * q);
  }
  *qq_out = fold8(qq);
  *rq_out = fold8(rq);
}

// The __restrict pointers promise that input, codes and residual do not overlap, so the residual
// cannot be written over x.
HALVERN_MULTIVERSION void code_row_fast(const float* __restrict x, std::size_t n, float s, std::int8_t* __restrict codes,
                                        float* __restrict residual) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float q = code_fast(x[i] / s, kCodeLimit);
    residual[i] = x[i] - q * s;
    codes[i] = static_cast<std::int8_t>(static_cast<int>(q));
  }
}

HALVERN_MULTIVERSION void dequantize_row_fast(const std::int8_t* __restrict codes, std::size_t n, float s,
                                              float* __restrict out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(codes[i]) * s;
}

}  // namespace

float code_of_ref(float quotient, float limit) noexcept {
  // NaN fails both limit tests below and would reach the int8 cast in quantize_fixed_ref, which is
  // undefined for it.
  if (std::isnan(quotient)) return 0.0F;
  // In the default rounding mode ties go to the even integer: 2.5 becomes 2 and 3.5 becomes 4.
  const float r = std::nearbyint(quotient);
  return r < -limit ? -limit : (r > limit ? limit : r);
}

void quantize_fixed_ref(const float* x, std::size_t rows, std::size_t cols, RowScales scale, std::int8_t* codes,
                        float* residual) noexcept {
  for (std::size_t r = 0; r < rows; ++r) {
    const float s = scale.at(r);
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t j = r * cols + c;
      const float q = code_of_ref(x[j] / s, kCodeLimit);
      codes[j] = static_cast<std::int8_t>(q);
      residual[j] = x[j] - q * s;
    }
  }
}

void quantize_fixed(const float* x, std::size_t rows, std::size_t cols, RowScales scale, std::int8_t* codes,
                    float* residual) noexcept {
  for (std::size_t r = 0; r < rows; ++r) code_row_fast(x + r * cols, cols, scale.at(r), codes + r * cols, residual + r * cols);
}

// scale must hold rows entries even when per_row is false. The rows then share only their start
// value: refinement sums are kept per row, so the scales can drift apart.
void quantize_ref(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
                  std::int8_t* codes, float* residual) noexcept {
  // Start scales.
  if (per_row) {
    for (std::size_t r = 0; r < rows; ++r) scale[r] = start_scale(row_amax(x + r * cols, cols));
  } else {
    const float s = start_scale(row_amax(x, rows * cols));
    for (std::size_t r = 0; r < rows; ++r) scale[r] = s;
  }
  // Three least-squares steps, each over every row.
  for (int step = 0; refine && step < kRefineSteps; ++step) {
    for (std::size_t r = 0; r < rows; ++r) {
      const float s = scale[r];
      double qq[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      double rq[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (std::size_t c = 0; c < cols; ++c) {
        const float v = x[r * cols + c];
        const float q = code_of_ref(v / s, kCodeLimit);
        const float res = v - q * s;
        qq[c % 8] += static_cast<double>(q * q);
        rq[c % 8] += static_cast<double>(res * q);
      }
      scale[r] = refined(s, fold8(qq), fold8(rq));
    }
  }
  // The codes of the last step belonged to the scale before its update, so the matrix is coded
  // again with the final scales.
  quantize_fixed_ref(x, rows, cols, RowScales{scale, true}, codes, residual);
}

void quantize(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
              std::int8_t* codes, float* residual) noexcept {
  float global = 0.0F;
  // The shared start needs the maximum of the whole matrix before the first row is coded.
  if (!per_row) global = start_scale(row_amax_fast(x, rows * cols));
  // Row by row, so that every pass over a row reads it from cache.
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    float s = per_row ? start_scale(row_amax_fast(row, cols)) : global;
    // Once its start scale is known a row depends on no other row, so finishing its steps here
    // takes the same sequence of updates as the step-by-step sweep in quantize_ref.
    for (int step = 0; refine && step < kRefineSteps; ++step) {
      double qq = 0.0, rq = 0.0;
      refine_sums_fast(row, cols, s, &qq, &rq);
      s = refined(s, qq, rq);
    }
    scale[r] = s;
    code_row_fast(row, cols, s, codes + r * cols, residual + r * cols);
  }
}

void dequantize_codes_ref(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                          float* out) noexcept {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<float>(codes[r * cols + c]) * scale.at(r);
  }
}

void dequantize_codes(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                      float* out) noexcept {
  for (std::size_t r = 0; r < rows; ++r) dequantize_row_fast(codes + r * cols, cols, scale.at(r), out + r * cols);
}

// The bounds are the mean plus and minus sigma sample deviations. For {1, 3} and sigma 0.5 the
// mean is 2 and the deviation about 1.414, giving about 1.293 to 2.707, so both values count as
// outside.
OutlierBounds outlier_bounds(const float* x, std::size_t n, float sigma) noexcept {
  OutlierBounds b;
  // A single value would make the divisor n - 1 zero.
  if (n < 2) return b;
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) lanes[i % 8] += static_cast<double>(x[i]);
  const double mean = fold8(lanes) / static_cast<double>(n);
  for (double& l : lanes) l = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // An infinite input makes the mean infinite or NaN and its own d NaN, which then reaches both
    // bounds.
    const double d = static_cast<double>(x[i]) - mean;
    lanes[i % 8] += d * d;
  }
  const double dev = std::sqrt(fold8(lanes) / static_cast<double>(n - 1));
  const float m = static_cast<float>(mean);
  const float d = static_cast<float>(dev);
  b.lo = m - sigma * d;
  b.hi = m + sigma * d;
  if (!(b.lo == b.lo) || !(b.hi == b.hi)) return b;  // NaN bounds: nothing lies outside
  for (std::size_t i = 0; i < n; ++i) b.count += static_cast<std::size_t>(x[i] < b.lo || x[i] > b.hi);
  return b;
}

// values and index need room for bounds.count entries: the tests match those in outlier_bounds, so
// for the same x, k ends at that count. Outliers keep input order and their positions must fit in
// int32. A NaN fails both tests and stays in clamped.
void split_outliers(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                    std::uint16_t* values, std::int32_t* index) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (v < bounds.lo || v > bounds.hi) {
      values[k] = double_to_half_bits(static_cast<double>(v));
      index[k] = static_cast<std::int32_t>(i);
      ++k;
      clamped[i] = v < bounds.lo ? bounds.lo : bounds.hi;
    } else {
      clamped[i] = v;
    }
  }
}

}  // namespace halvern::core::ksx
