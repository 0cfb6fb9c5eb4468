#include "halvern/core/ksx/sign_code.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "ksx/arith.hpp"

namespace halvern::core::ksx {

namespace {

// float32 mean of a group's magnitudes (sum in double, rounded once) as binary16.
std::uint16_t group_scale(double sum, bool finite, std::size_t g) noexcept {
  const float mean = static_cast<float>(sum) / static_cast<float>(g);
  std::uint16_t bits = common::double_to_half_bits(static_cast<double>(mean));
  if (finite && (bits & 0x7fffU) == 0x7c00U) bits = kHalfMaxBits;  // a finite mean past 65504
  return bits;
}

// -v written out: a compiler may turn v * -1 into a sign flip, which differs for NaN.
inline float signed_value(float v, unsigned bit) noexcept {
  if (bit != 0U || v != v) return v;
  return -v;
}

HALVERN_MULTIVERSION double abs_sum_fast(const float* x, std::size_t n, bool* finite) noexcept {
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int bad[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const float a = std::fabs(x[i + k]);
      bad[k] |= !(a <= 3.4028234663852886e38F);
      lanes[k] += static_cast<double>(a);
    }
  }
  int any_bad = 0;
  for (int k = 0; i < n; ++i, ++k) {
    const float a = std::fabs(x[i]);
    any_bad |= !(a <= 3.4028234663852886e38F);
    lanes[k] += static_cast<double>(a);
  }
  for (int k = 0; k < 8; ++k) any_bad |= bad[k];
  *finite = any_bad == 0;
  return detail::fold8(lanes);
}

HALVERN_MULTIVERSION void sign_bytes_fast(const float* __restrict x, std::size_t nbytes, std::uint8_t* __restrict out) noexcept {
  for (std::size_t b = 0; b < nbytes; ++b) {
    unsigned v = 0;
    for (unsigned k = 0; k < 8; ++k) v |= static_cast<unsigned>(x[8 * b + k] >= 0.0F) << k;
    out[b] = static_cast<std::uint8_t>(v);
  }
}

#if defined(HALVERN_KSX_AVX2)
// Groups of a multiple of 8 values, whole groups only: one pass gives each
// group's lane sums (lane = index in group mod 8, as abs_sum_fast) and its sign bytes.
[[gnu::target("avx2")]] void encode_groups_avx2(const float* x, std::size_t groups, std::size_t g,
                                                std::uint16_t* scales, std::uint8_t* signs) noexcept {
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 fmax = _mm256_set1_ps(3.4028234663852886e38F);
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t k = 0; k < groups; ++k) {
    const float* p = x + k * g;
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    __m256 bad = _mm256_setzero_ps();
    for (std::size_t i = 0; i < g; i += 8) {
      const __m256 v = _mm256_loadu_ps(p + i);
      const __m256 a = _mm256_and_ps(v, mask);
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, fmax, _CMP_NLE_UQ));
      lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
      hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
      signs[(k * g + i) / 8] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ)));
    }
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, lo);
    _mm256_store_pd(lanes + 4, hi);
    scales[k] = group_scale(detail::fold8(lanes), _mm256_movemask_ps(bad) == 0, g);
  }
}

#endif

template <class ScaleAt>
void decode_fast(ScaleAt scale_at, const std::uint8_t* signs, std::size_t g, std::size_t first, std::size_t count,
                 float* out) noexcept {
  std::size_t k = 0;
  while (k < count) {
    const std::size_t i = first + k;
    const std::size_t group = i / g;
    const float v = kSignDecodeGain * scale_at(group);
    const float values[2] = {signed_value(v, 0), v};
    const std::size_t end = std::min(count, (group + 1) * g - first);
    for (; k < end && (first + k) % 8 != 0; ++k) out[k] = values[(signs[(first + k) / 8] >> ((first + k) % 8)) & 1U];
    for (; k + 8 <= end; k += 8) {
      const unsigned byte = signs[(first + k) / 8];
      for (unsigned j = 0; j < 8; ++j) out[k + j] = values[(byte >> j) & 1U];
    }
    for (; k < end; ++k) out[k] = values[(signs[(first + k) / 8] >> ((first + k) % 8)) & 1U];
  }
}

}  // namespace

std::size_t sign_group_count(std::size_t n, std::size_t g) noexcept { return common::ceil_div(n, g); }

std::size_t sign_byte_count(std::size_t groups, std::size_t g) noexcept {
  const std::size_t bits = groups * g;
  return common::ceil_div(bits, 8);
}

void encode_sign_ref(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales, std::uint8_t* signs) noexcept {
  const std::size_t groups = sign_group_count(n, g);
  const std::size_t padded = groups * g;
  for (std::size_t k = 0; k < groups; ++k) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool finite = true;
    for (std::size_t i = k * g; i < std::min(n, k * g + g); ++i) {
      const float a = std::fabs(x[i]);
      finite = finite && std::isfinite(a);
      lanes[(i - k * g) % 8] += static_cast<double>(a);
    }
    scales[k] = group_scale(detail::fold8(lanes), finite, g);
  }
  if (padded == 0) return;  // an empty output may have no address at all
  std::memset(signs, 0, sign_byte_count(groups, g));
  for (std::size_t i = 0; i < padded; ++i) {
    const bool set = i < n ? x[i] >= 0.0F : true;  // padding values are +0.0
    if (set) signs[i / 8] = static_cast<std::uint8_t>(signs[i / 8] | (1U << (i % 8)));
  }
}

namespace {
void encode_sign_range(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales, std::uint8_t* signs) noexcept;
}  // namespace

void encode_sign(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales, std::uint8_t* signs,
                 std::size_t threads) noexcept {
  // Pieces of whole groups that also end on whole sign bytes (8 groups always do).
  const std::size_t unit = 8 * g;
  if (threads <= 1 || n <= unit) return encode_sign_range(x, n, g, scales, signs);
  common::parallel_for_blocks(threads, n, unit, [&](std::size_t begin, std::size_t end) {
    encode_sign_range(x + begin, end - begin, g, scales + begin / g, signs + begin / 8);
  });
}

namespace {
void encode_sign_range(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales, std::uint8_t* signs) noexcept {
  const std::size_t groups = sign_group_count(n, g);
#if defined(HALVERN_KSX_AVX2)
  if (g % 8 == 0 && detail::avx2_enabled()) {
    const std::size_t whole = n / g;
    encode_groups_avx2(x, whole, g, scales, signs);
    if (whole == groups) return;
    // The last, partial group: its scale and its bytes (padding bits set).
    bool finite = true;
    scales[whole] = group_scale(abs_sum_fast(x + whole * g, n - whole * g, &finite), finite, g);
    for (std::size_t b = whole * g / 8; b < groups * g / 8; ++b) {
      unsigned v = 0;
      for (std::size_t i = 8 * b; i < 8 * b + 8; ++i) v |= static_cast<unsigned>(i < n ? x[i] >= 0.0F : true) << (i % 8);
      signs[b] = static_cast<std::uint8_t>(v);
    }
    return;
  }
#endif
  for (std::size_t k = 0; k < groups; ++k) {
    bool finite = true;
    const double sum = abs_sum_fast(x + k * g, std::min(n, k * g + g) - k * g, &finite);
    scales[k] = group_scale(sum, finite, g);
  }
  const std::size_t whole = n / 8;
  sign_bytes_fast(x, whole, signs);
  const std::size_t padded = groups * g;
  const std::size_t total = sign_byte_count(groups, g);
  for (std::size_t b = whole; b < total; ++b) {
    unsigned v = 0;
    for (std::size_t i = 8 * b; i < std::min(8 * b + 8, padded); ++i) {
      const bool set = i < n ? x[i] >= 0.0F : true;
      v |= static_cast<unsigned>(set) << (i % 8);
    }
    signs[b] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace

void decode_sign_ref(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t first,
                     std::size_t count, float* out) noexcept {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = first + k;
    const float v = kSignDecodeGain * scales[i / g];
    const unsigned bit = (signs[i / 8] >> (i % 8)) & 1U;
    out[k] = signed_value(v, bit);
  }
}

void decode_sign(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t first, std::size_t count,
                 float* out, std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, count, 4096, [&](std::size_t b, std::size_t e) {
    decode_fast([scales](std::size_t k) { return scales[k]; }, signs, g, first + b, e - b, out + b);
  });
}

void decode_sign(const std::uint16_t* scales, const std::uint8_t* signs, std::size_t g, std::size_t first,
                 std::size_t count, float* out, std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, count, 4096, [&](std::size_t b, std::size_t e) {
    decode_fast([scales](std::size_t k) { return static_cast<float>(common::half_bits_to_double(scales[k])); }, signs, g,
                first + b, e - b, out + b);
  });
}

}  // namespace halvern::core::ksx
