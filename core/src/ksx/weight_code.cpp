#include "halvern/core/ksx/weight_code.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "ksx/arith.hpp"

namespace halvern::core::ksx {

namespace {

using detail::code_fast;
using detail::fold8;

using detail::max_abs;

float start_scale(float amax) noexcept { return amax / kCodeLimit + kScaleFloor; }

float refined(float s, double qq, double rq) noexcept {
  const float denom = static_cast<float>(qq) * s + kScaleFloor;
  const float adj = 1.0F + static_cast<float>(rq) / denom;
  if (adj != adj) return s;  // 0/0: a zero row keeps its scale
  const float f = adj < kRefineMin ? kRefineMin : (adj > kRefineMax ? kRefineMax : adj);
  return s * f;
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
  for (int k = 0; i < n; ++i, ++k) {
    const float q = code_fast(x[i] / s, kCodeLimit);
    const float r = x[i] - q * s;
    qq[k] += static_cast<double>(q * q);
    rq[k] += static_cast<double>(r * q);
  }
  *qq_out = fold8(qq);
  *rq_out = fold8(rq);
}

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

#if defined(HALVERN_KSX_AVX2)
// Eight values per instruction. The operations and their order are those of
// code_fast and the refinement sums above: true division, clamp, round by the
// 1.5 * 2^23 constant, NaN to 0; products rounded to float before they widen.
struct Avx2 {
  [[gnu::target("avx2")]] static inline __m256 code(__m256 q) noexcept {
    const __m256 lim = _mm256_set1_ps(kCodeLimit), nlim = _mm256_set1_ps(-kCodeLimit);
    const __m256 magic = _mm256_set1_ps(12582912.0F);
    q = _mm256_blendv_ps(q, nlim, _mm256_cmp_ps(q, nlim, _CMP_LT_OQ));
    q = _mm256_blendv_ps(q, lim, _mm256_cmp_ps(q, lim, _CMP_GT_OQ));
    q = _mm256_sub_ps(_mm256_add_ps(q, magic), magic);
    return _mm256_and_ps(q, _mm256_cmp_ps(q, q, _CMP_ORD_Q));
  }

  // x / s, or x * (1 / s) where that is provably the same float after
  // rounding to an integer: with 1/s normal, the product is within 1.5 * 2^-23
  // relative of the true quotient, so the two can round to different integers
  // (or clamp differently) only within 1.5 * 2^-16 of a half-integer when
  // |x / s| <= 128. Lanes within 2^-13 of one are divided; others give the
  // same code as the division. Beyond 128 both clamp to the same limit.
  [[gnu::target("avx2")]] static inline __m256 quotient(__m256 v, __m256 sv, __m256 inv, bool by_inverse) noexcept {
    if (!by_inverse) return _mm256_div_ps(v, sv);
    const __m256 y = _mm256_mul_ps(v, inv);
    const __m256 nearest = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 off = _mm256_and_ps(_mm256_sub_ps(_mm256_and_ps(_mm256_sub_ps(y, nearest), mask), _mm256_set1_ps(0.5F)), mask);
    const __m256 near_half = _mm256_cmp_ps(off, _mm256_set1_ps(1.0F / 8192.0F), _CMP_LE_OQ);
    if (_mm256_movemask_ps(near_half) == 0) return y;
    return _mm256_blendv_ps(y, _mm256_div_ps(v, sv), near_half);
  }

  // Whether the inverse of s may stand for the division (both normal).
  static bool inverse_usable(float s, float inv) noexcept { return std::isnormal(s) && std::isnormal(inv); }

  [[gnu::target("avx2")]] static void refine_sums(const float* x, std::size_t n, float s, double* qq_out,
                                                  double* rq_out) noexcept {
    const __m256 sv = _mm256_set1_ps(s);
    const float inv_s = 1.0F / s;
    const __m256 inv = _mm256_set1_ps(inv_s);
    const bool by_inverse = inverse_usable(s, inv_s);
    __m256d qq_lo = _mm256_setzero_pd(), qq_hi = _mm256_setzero_pd();
    __m256d rq_lo = _mm256_setzero_pd(), rq_hi = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      const __m256 q = code(quotient(v, sv, inv, by_inverse));
      const __m256 r = _mm256_sub_ps(v, _mm256_mul_ps(q, sv));
      const __m256 qq = _mm256_mul_ps(q, q);
      const __m256 rq = _mm256_mul_ps(r, q);
      qq_lo = _mm256_add_pd(qq_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(qq)));
      qq_hi = _mm256_add_pd(qq_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(qq, 1)));
      rq_lo = _mm256_add_pd(rq_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(rq)));
      rq_hi = _mm256_add_pd(rq_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(rq, 1)));
    }
    alignas(32) double qq[8], rq[8];
    _mm256_store_pd(qq, qq_lo);
    _mm256_store_pd(qq + 4, qq_hi);
    _mm256_store_pd(rq, rq_lo);
    _mm256_store_pd(rq + 4, rq_hi);
    for (int k = 0; i < n; ++i, ++k) {
      const float q = code_fast(x[i] / s, kCodeLimit);
      const float r = x[i] - q * s;
      qq[k] += static_cast<double>(q * q);
      rq[k] += static_cast<double>(r * q);
    }
    *qq_out = fold8(qq);
    *rq_out = fold8(rq);
  }

  [[gnu::target("avx2")]] static void code_row(const float* x, std::size_t n, float s, std::int8_t* codes,
                                               float* residual) noexcept {
    const __m256 sv = _mm256_set1_ps(s);
    const float inv_s = 1.0F / s;
    const __m256 inv = _mm256_set1_ps(inv_s);
    const bool by_inverse = inverse_usable(s, inv_s);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      const __m256 q = code(quotient(v, sv, inv, by_inverse));
      _mm256_storeu_ps(residual + i, _mm256_sub_ps(v, _mm256_mul_ps(q, sv)));
      const __m256i qi = _mm256_cvtps_epi32(q);
      const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(qi), _mm256_extracti128_si256(qi, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(w, w));
    }
    for (; i < n; ++i) {
      const float q = code_fast(x[i] / s, kCodeLimit);
      residual[i] = x[i] - q * s;
      codes[i] = static_cast<std::int8_t>(static_cast<int>(q));
    }
  }
};

#endif

void refine_dispatch(const float* x, std::size_t n, float s, double* qq, double* rq) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2::refine_sums(x, n, s, qq, rq);
#endif
  refine_sums_fast(x, n, s, qq, rq);
}

void code_dispatch(const float* x, std::size_t n, float s, std::int8_t* codes, float* residual) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2::code_row(x, n, s, codes, residual);
#endif
  code_row_fast(x, n, s, codes, residual);
}

}  // namespace

float code_of_ref(float quotient, float limit) noexcept {
  if (std::isnan(quotient)) return 0.0F;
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
                    float* residual, std::size_t threads) noexcept {
  common::parallel_for(threads, rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) code_dispatch(x + r * cols, cols, scale.at(r), codes + r * cols, residual + r * cols);
  });
}

void quantize_ref(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
                  std::int8_t* codes, float* residual) noexcept {
  // Start scales.
  if (per_row) {
    for (std::size_t r = 0; r < rows; ++r) scale[r] = start_scale(max_abs(x + r * cols, cols));
  } else {
    const float s = start_scale(max_abs(x, rows * cols));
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
  quantize_fixed_ref(x, rows, cols, RowScales{scale, true}, codes, residual);
}

void quantize(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
              std::int8_t* codes, float* residual, std::size_t threads) noexcept {
  float global = 0.0F;
  if (!per_row) global = start_scale(detail::max_abs_fast(x, rows * cols));
  // Row by row, so that every pass over a row reads it from cache.
  common::parallel_for(threads, rows, [&](std::size_t r0, std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r) {
    const float* row = x + r * cols;
    float s = per_row ? start_scale(detail::max_abs_fast(row, cols)) : global;
    for (int step = 0; refine && step < kRefineSteps; ++step) {
      double qq = 0.0, rq = 0.0;
      refine_dispatch(row, cols, s, &qq, &rq);
      s = refined(s, qq, rq);
    }
    scale[r] = s;
    code_dispatch(row, cols, s, codes + r * cols, residual + r * cols);
  }
  });
}

void dequantize_codes_ref(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                          float* out) noexcept {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = static_cast<float>(codes[r * cols + c]) * scale.at(r);
  }
}

void dequantize_codes(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                      float* out, std::size_t threads) noexcept {
  common::parallel_for(threads, rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) dequantize_row_fast(codes + r * cols, cols, scale.at(r), out + r * cols);
  });
}

OutlierBounds outlier_bounds_ref(const float* x, std::size_t n, float sigma) noexcept {
  OutlierBounds b;
  if (n < 2) return b;
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) lanes[i % 8] += static_cast<double>(x[i]);
  const double mean = fold8(lanes) / static_cast<double>(n);
  for (double& l : lanes) l = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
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

void split_outliers_ref(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                        std::uint16_t* values, std::int32_t* index) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    if (v < bounds.lo || v > bounds.hi) {
      values[k] = common::double_to_half_bits(static_cast<double>(v));
      index[k] = static_cast<std::int32_t>(i);
      ++k;
      clamped[i] = v < bounds.lo ? bounds.lo : bounds.hi;
    } else {
      clamped[i] = v;
    }
  }
}

namespace {

// The two sums of the outlier statistics with the lanes of the reference
// (value i in lane i % 8), eight values a step so that the lanes vectorise;
// each lane still adds its values in their order.
HALVERN_MULTIVERSION double lane_sum_fast(const float* x, std::size_t n) noexcept {
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] += static_cast<double>(x[i + k]);
  }
  for (int k = 0; i < n; ++i, ++k) lanes[k] += static_cast<double>(x[i]);
  return fold8(lanes);
}

HALVERN_MULTIVERSION double lane_square_sum_fast(const float* x, std::size_t n, double mean) noexcept {
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const double d = static_cast<double>(x[i + k]) - mean;
      lanes[k] += d * d;
    }
  }
  for (int k = 0; i < n; ++i, ++k) {
    const double d = static_cast<double>(x[i]) - mean;
    lanes[k] += d * d;
  }
  return fold8(lanes);
}

HALVERN_MULTIVERSION std::size_t count_outside_fast(const float* x, std::size_t n, float lo, float hi) noexcept {
  std::uint32_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t i = 0;
  // Lane counters stay far below 2^32: flushed every 2^20 steps.
  while (i + 8 <= n) {
    const std::size_t stop = std::min(n - n % 8, i + (std::size_t{8} << 20));
    for (; i < stop; i += 8) {
      for (int k = 0; k < 8; ++k) lanes[k] += static_cast<std::uint32_t>((x[i + k] < lo) | (x[i + k] > hi));
    }
    for (std::uint32_t& l : lanes) {
      count += l;
      l = 0;
    }
  }
  for (; i < n; ++i) count += static_cast<std::size_t>(x[i] < lo || x[i] > hi);
  return count;
}

HALVERN_MULTIVERSION void clamp_copy_fast(const float* __restrict x, std::size_t n, float lo, float hi,
                                          float* __restrict out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    out[i] = v < lo ? lo : (v > hi ? hi : v);
  }
}

// The outliers in ascending order. They are few: blocks of eight that lie
// inside the bounds are skipped after one vector test.
HALVERN_MULTIVERSION void collect_outliers_fast(const float* x, std::size_t n, float lo, float hi,
                                                std::uint16_t* values, std::int32_t* index) noexcept {
  std::size_t k = 0;
  std::size_t i = 0;
  for (; i < n; i += 8) {
    const std::size_t len = n - i < 8 ? n - i : 8;
    if (len == 8) {
      unsigned any = 0;
      for (int j = 0; j < 8; ++j) any |= static_cast<unsigned>((x[i + j] < lo) | (x[i + j] > hi));
      if (any == 0) continue;
    }
    for (std::size_t j = i; j < i + len; ++j) {
      const float v = x[j];
      if (v < lo || v > hi) {
        values[k] = common::double_to_half_bits(static_cast<double>(v));
        index[k] = static_cast<std::int32_t>(j);
        ++k;
      }
    }
  }
}

constexpr std::size_t kOutlierPiece = std::size_t{1} << 14;  // values a thread takes at a time

}  // namespace

OutlierBounds outlier_bounds(const float* x, std::size_t n, float sigma, std::size_t threads) noexcept {
  OutlierBounds b;
  if (n < 2) return b;
  const double mean = lane_sum_fast(x, n) / static_cast<double>(n);
  const double dev = std::sqrt(lane_square_sum_fast(x, n, mean) / static_cast<double>(n - 1));
  const float m = static_cast<float>(mean);
  const float d = static_cast<float>(dev);
  b.lo = m - sigma * d;
  b.hi = m + sigma * d;
  if (!(b.lo == b.lo) || !(b.hi == b.hi)) return b;  // NaN bounds: nothing lies outside
  std::vector<std::size_t> counts(common::ceil_div(n, kOutlierPiece));
  common::parallel_for(threads, counts.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t lo = p * kOutlierPiece;
      counts[p] = count_outside_fast(x + lo, std::min(n - lo, kOutlierPiece), b.lo, b.hi);
    }
  });
  for (const std::size_t c : counts) b.count += c;
  return b;
}

void split_outliers(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                    std::uint16_t* values, std::int32_t* index, std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, n, kOutlierPiece, [&](std::size_t lo, std::size_t hi) {
    clamp_copy_fast(x + lo, hi - lo, bounds.lo, bounds.hi, clamped + lo);
  });
  collect_outliers_fast(x, n, bounds.lo, bounds.hi, values, index);
}

void use_portable_kernels(bool portable) noexcept { detail::portable_only = portable; }

}  // namespace halvern::core::ksx
