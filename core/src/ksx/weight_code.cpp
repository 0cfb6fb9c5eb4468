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
    // max(nlim, q) is nlim > q ? nlim : q, so a NaN q passes through as in code_fast.
    q = _mm256_min_ps(lim, _mm256_max_ps(nlim, q));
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
    // |y - nearest| <= 0.5, so being within 2^-13 of a half-integer is
    // |y - nearest| >= 0.5 - 2^-13 (a NaN is never near one).
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 off = _mm256_and_ps(_mm256_sub_ps(y, nearest), mask);
    const __m256 near_half = _mm256_cmp_ps(off, _mm256_set1_ps(0.5F - 1.0F / 8192.0F), _CMP_GE_OQ);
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
    // 32 codes a step: the four vectors of integers narrow to bytes together
    // instead of three shuffles each.
    for (; i + 32 <= n; i += 32) {
      __m256i qi[4];
      for (int k = 0; k < 4; ++k) {
        const __m256 v = _mm256_loadu_ps(x + i + 8 * k);
        const __m256 q = code(quotient(v, sv, inv, by_inverse));
        _mm256_storeu_ps(residual + i + 8 * k, _mm256_sub_ps(v, _mm256_mul_ps(q, sv)));
        qi[k] = _mm256_cvtps_epi32(q);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i), detail::narrow32(qi[0], qi[1], qi[2], qi[3]));
    }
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

// Writes the outlier at position `at` (of the whole tensor) as entry k.
inline void put_outlier(float v, std::size_t at, std::size_t k, std::uint16_t* values, std::int32_t* index) noexcept {
  values[k] = common::double_to_half_bits(static_cast<double>(v));
  index[k] = static_cast<std::int32_t>(at);
}

// The outliers of x[0, n) in ascending order, as entries from 0 of values and
// index; `first` is the position of x[0] in the tensor. They are few: blocks
// of eight with none are skipped after one count that vectorises.
HALVERN_MULTIVERSION std::size_t collect_outliers_fast(const float* x, std::size_t n, float lo, float hi,
                                                       std::size_t first, std::uint16_t* values,
                                                       std::int32_t* index) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t len = n - i < 8 ? n - i : 8;
    if (len == 8) {
      int any = 0;
      for (int j = 0; j < 8; ++j) any += static_cast<int>(x[i + j] < lo) + static_cast<int>(x[i + j] > hi);
      if (any == 0) continue;
    }
    for (std::size_t j = i; j < i + len; ++j) {
      if (x[j] < lo || x[j] > hi) put_outlier(x[j], first + j, k++, values, index);
    }
  }
  return k;
}

#if defined(HALVERN_KSX_AVX2)
// The outlier statistics and split, eight values per instruction. The tests
// are ordered compares, so a NaN is inside, as with `v < lo || v > hi`.
struct Avx2Outliers {
  // Value i goes to lane i % 8 (lanes 0-3 in `a`, 4-7 in `b`), each lane adding
  // in element order: two chains of adds, so the loop runs at their latency.
  [[gnu::target("avx2")]] static double lane_sum(const float* x, std::size_t n) noexcept {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      a = _mm256_add_pd(a, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
      b = _mm256_add_pd(b, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, a);
    _mm256_store_pd(lanes + 4, b);
    for (int k = 0; i < n; ++i, ++k) lanes[k] += static_cast<double>(x[i]);
    return fold8(lanes);
  }

  [[gnu::target("avx2")]] static double lane_square_sum(const float* x, std::size_t n, double mean) noexcept {
    const __m256d m = _mm256_set1_pd(mean);
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      const __m256d da = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), m);
      const __m256d db = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), m);
      a = _mm256_add_pd(a, _mm256_mul_pd(da, da));
      b = _mm256_add_pd(b, _mm256_mul_pd(db, db));
    }
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, a);
    _mm256_store_pd(lanes + 4, b);
    for (int k = 0; i < n; ++i, ++k) {
      const double d = static_cast<double>(x[i]) - mean;
      lanes[k] += d * d;
    }
    return fold8(lanes);
  }

  // All ones in the lanes of v outside [lo, hi].
  [[gnu::target("avx2")]] static inline __m256 outside(__m256 v, __m256 lo, __m256 hi) noexcept {
    return _mm256_or_ps(_mm256_cmp_ps(v, lo, _CMP_LT_OQ), _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
  }

  // v < lo ? lo : (v > hi ? hi : v), lane by lane.
  [[gnu::target("avx2")]] static inline __m256 clamp(__m256 v, __m256 lo, __m256 hi) noexcept {
    const __m256 r = _mm256_blendv_ps(v, hi, _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
    return _mm256_blendv_ps(r, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
  }

  static std::size_t tail_count(const float* x, std::size_t i, std::size_t n, float lo, float hi) noexcept {
    std::size_t count = 0;
    for (; i < n; ++i) count += static_cast<std::size_t>(x[i] < lo || x[i] > hi);
    return count;
  }

  // Counts from the compare masks (-1 per lane outside), 32 values a step;
  // a lane counter gains at most 4 a step and is emptied every 2^24 steps.
  [[gnu::target("avx2")]] static std::size_t count_outside(const float* x, std::size_t n, float lo_s,
                                                           float hi_s) noexcept {
    const __m256 lo = _mm256_set1_ps(lo_s), hi = _mm256_set1_ps(hi_s);
    std::size_t count = 0, i = 0;
    while (i + 32 <= n) {
      const std::size_t stop = std::min(n - n % 32, i + (std::size_t{32} << 24));
      __m256i acc = _mm256_setzero_si256();
      for (; i < stop; i += 32) {
        const __m256 o0 = outside(_mm256_loadu_ps(x + i), lo, hi);
        const __m256 o1 = outside(_mm256_loadu_ps(x + i + 8), lo, hi);
        const __m256 o2 = outside(_mm256_loadu_ps(x + i + 16), lo, hi);
        const __m256 o3 = outside(_mm256_loadu_ps(x + i + 24), lo, hi);
        const __m256i s01 = _mm256_add_epi32(_mm256_castps_si256(o0), _mm256_castps_si256(o1));
        const __m256i s23 = _mm256_add_epi32(_mm256_castps_si256(o2), _mm256_castps_si256(o3));
        acc = _mm256_sub_epi32(acc, _mm256_add_epi32(s01, s23));
      }
      alignas(32) std::uint32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
      for (const std::uint32_t l : lanes) count += l;
    }
    return count + tail_count(x, i, n, lo_s, hi_s);
  }

  // The clamped copy of x[0, n), and how many values lay outside.
  [[gnu::target("avx2")]] static std::size_t clamp_count(const float* x, std::size_t n, float lo_s, float hi_s,
                                                         float* out) noexcept {
    const __m256 lo = _mm256_set1_ps(lo_s), hi = _mm256_set1_ps(hi_s);
    std::size_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      const int mask = _mm256_movemask_ps(outside(v, lo, hi));
      _mm256_storeu_ps(out + i, clamp(v, lo, hi));
      count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    }
    for (; i < n; ++i) out[i] = x[i] < lo_s ? lo_s : (x[i] > hi_s ? hi_s : x[i]);
    return count + tail_count(x, n - n % 8, n, lo_s, hi_s);
  }

  // As collect_outliers_fast: 32 values tested at once, then the blocks of eight.
  [[gnu::target("avx2")]] static std::size_t collect(const float* x, std::size_t n, float lo_s, float hi_s,
                                                     std::size_t first, std::uint16_t* values,
                                                     std::int32_t* index) noexcept {
    const __m256 lo = _mm256_set1_ps(lo_s), hi = _mm256_set1_ps(hi_s);
    std::size_t k = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256 o0 = outside(_mm256_loadu_ps(x + i), lo, hi);
      const __m256 o1 = outside(_mm256_loadu_ps(x + i + 8), lo, hi);
      const __m256 o2 = outside(_mm256_loadu_ps(x + i + 16), lo, hi);
      const __m256 o3 = outside(_mm256_loadu_ps(x + i + 24), lo, hi);
      if (_mm256_testz_ps(_mm256_or_ps(_mm256_or_ps(o0, o1), _mm256_or_ps(o2, o3)), _mm256_castsi256_ps(_mm256_set1_epi32(-1)))) continue;
      const std::uint32_t mask = static_cast<std::uint32_t>(_mm256_movemask_ps(o0)) |
                                 static_cast<std::uint32_t>(_mm256_movemask_ps(o1)) << 8 |
                                 static_cast<std::uint32_t>(_mm256_movemask_ps(o2)) << 16 |
                                 static_cast<std::uint32_t>(_mm256_movemask_ps(o3)) << 24;
      k = put_mask(x + i, mask, first + i, k, values, index);
    }
    for (; i < n; ++i) {
      if (x[i] < lo_s || x[i] > hi_s) put_outlier(x[i], first + i, k++, values, index);
    }
    return k;
  }

  // With one thread: the clamped copy and the outliers in one pass.
  [[gnu::target("avx2")]] static std::size_t clamp_collect(const float* x, std::size_t n, float lo_s, float hi_s,
                                                           float* out, std::uint16_t* values,
                                                           std::int32_t* index) noexcept {
    const __m256 lo = _mm256_set1_ps(lo_s), hi = _mm256_set1_ps(hi_s);
    std::size_t k = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      _mm256_storeu_ps(out + i, clamp(v, lo, hi));
      const auto mask = static_cast<std::uint32_t>(_mm256_movemask_ps(outside(v, lo, hi)));
      if (mask != 0) k = put_mask(x + i, mask, i, k, values, index);
    }
    for (; i < n; ++i) {
      out[i] = x[i] < lo_s ? lo_s : (x[i] > hi_s ? hi_s : x[i]);
      if (x[i] < lo_s || x[i] > hi_s) put_outlier(x[i], i, k++, values, index);
    }
    return k;
  }

  // The outliers of a block whose bit j of `mask` marks x[j], lowest first.
  static std::size_t put_mask(const float* x, std::uint32_t mask, std::size_t at, std::size_t k,
                              std::uint16_t* values, std::int32_t* index) noexcept {
    for (; mask != 0; mask &= mask - 1) {
      const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
      put_outlier(x[j], at + j, k++, values, index);
    }
    return k;
  }
};
#endif

double lane_sum_dispatch(const float* x, std::size_t n) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::lane_sum(x, n);
#endif
  return lane_sum_fast(x, n);
}

double lane_square_sum_dispatch(const float* x, std::size_t n, double mean) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::lane_square_sum(x, n, mean);
#endif
  return lane_square_sum_fast(x, n, mean);
}

std::size_t count_dispatch(const float* x, std::size_t n, float lo, float hi) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::count_outside(x, n, lo, hi);
#endif
  return count_outside_fast(x, n, lo, hi);
}

std::size_t clamp_count_dispatch(const float* x, std::size_t n, float lo, float hi, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::clamp_count(x, n, lo, hi, out);
#endif
  clamp_copy_fast(x, n, lo, hi, out);
  return count_outside_fast(x, n, lo, hi);
}

std::size_t collect_dispatch(const float* x, std::size_t n, float lo, float hi, std::size_t first,
                             std::uint16_t* values, std::int32_t* index) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::collect(x, n, lo, hi, first, values, index);
#endif
  return collect_outliers_fast(x, n, lo, hi, first, values, index);
}

std::size_t clamp_collect_dispatch(const float* x, std::size_t n, float lo, float hi, float* out,
                                   std::uint16_t* values, std::int32_t* index) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) return Avx2Outliers::clamp_collect(x, n, lo, hi, out, values, index);
#endif
  clamp_copy_fast(x, n, lo, hi, out);
  return collect_outliers_fast(x, n, lo, hi, 0, values, index);
}

constexpr std::size_t kOutlierPiece = std::size_t{1} << 14;  // values a thread takes at a time

// Values from which a pass is worth waking the team: a wake costs some
// microseconds, and far more on a busy machine. The count runs at about
// 0.1 ns a value, the clamp and the collection at about 0.2 ns. The team is
// woken whole or not at all: a region on fewer threads than torch's makes its
// OpenMP runtime re-form the team, which costs more than the pass.
constexpr std::size_t kCountParallelFrom = std::size_t{1} << 19;
constexpr std::size_t kSplitParallelFrom = std::size_t{1} << 17;

std::size_t threads_for(std::size_t threads, std::size_t n, std::size_t parallel_from) noexcept {
  return n >= parallel_from ? threads : 1;
}

}  // namespace

OutlierBounds outlier_bounds(const float* x, std::size_t n, float sigma, std::size_t threads) noexcept {
  OutlierBounds b;
  if (n < 2) return b;
  const double mean = lane_sum_dispatch(x, n) / static_cast<double>(n);
  const double dev = std::sqrt(lane_square_sum_dispatch(x, n, mean) / static_cast<double>(n - 1));
  const float m = static_cast<float>(mean);
  const float d = static_cast<float>(dev);
  b.lo = m - sigma * d;
  b.hi = m + sigma * d;
  if (!(b.lo == b.lo) || !(b.hi == b.hi)) return b;  // NaN bounds: nothing lies outside
  std::vector<std::size_t> counts(common::ceil_div(n, kOutlierPiece));
  common::parallel_for(threads_for(threads, n, kCountParallelFrom), counts.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t lo = p * kOutlierPiece;
      counts[p] = count_dispatch(x + lo, std::min(n - lo, kOutlierPiece), b.lo, b.hi);
    }
  });
  for (const std::size_t c : counts) b.count += c;
  return b;
}

void split_outliers(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                    std::uint16_t* values, std::int32_t* index, std::size_t threads) noexcept {
  const std::size_t pieces = common::ceil_div(n, kOutlierPiece);
  threads = threads_for(threads, n, kSplitParallelFrom);
  if (threads <= 1 || pieces <= 1) {
    clamp_collect_dispatch(x, n, bounds.lo, bounds.hi, clamped, values, index);
    return;
  }
  // Each piece counts its outliers while it clamps; the counts place each
  // piece's outliers in the output, so the pieces then collect side by side.
  std::vector<std::size_t> offset(pieces + 1, 0);
  common::parallel_for(threads, pieces, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t lo = p * kOutlierPiece;
      offset[p + 1] = clamp_count_dispatch(x + lo, std::min(n - lo, kOutlierPiece), bounds.lo, bounds.hi, clamped + lo);
    }
  });
  for (std::size_t p = 0; p < pieces; ++p) offset[p + 1] += offset[p];
  common::parallel_for(threads, pieces, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      if (offset[p + 1] == offset[p]) continue;
      const std::size_t lo = p * kOutlierPiece;
      collect_dispatch(x + lo, std::min(n - lo, kOutlierPiece), bounds.lo, bounds.hi, lo, values + offset[p],
                       index + offset[p]);
    }
  });
}

void use_portable_kernels(bool portable) noexcept { detail::portable_only = portable; }

}  // namespace halvern::core::ksx
