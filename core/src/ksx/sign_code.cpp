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
// One group's lane sums (lane = index in group mod 8, as abs_sum_fast) and
// its sign bytes, g a multiple of 8. No flag for inf or NaN is kept: a sum of
// float32 magnitudes in double is finite exactly when every value is.
struct GroupSums {
  __m256d lo, hi;
};

[[gnu::target("avx2")]] inline void start_group(GroupSums& s) noexcept {
  s.lo = _mm256_setzero_pd();
  s.hi = _mm256_setzero_pd();
}

[[gnu::target("avx2")]] inline void add_eight(GroupSums& s, const float* p, std::uint8_t* sign) noexcept {
  const __m256 v = _mm256_loadu_ps(p);
  const __m256 a = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  s.lo = _mm256_add_pd(s.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
  s.hi = _mm256_add_pd(s.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
  *sign = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ)));
}

// (l0+l1)+(l2+l3) and (l4+l5)+(l6+l7) of two groups: [a0, a1, b0, b1].
[[gnu::target("avx2")]] inline __m256d fold_pair(const GroupSums& a, const GroupSums& b) noexcept {
  const __m256d pa = _mm256_hadd_pd(a.lo, a.hi);  // l0+l1, l4+l5, l2+l3, l6+l7
  const __m256d pb = _mm256_hadd_pd(b.lo, b.hi);
  return _mm256_add_pd(_mm256_permute2f128_pd(pa, pb, 0x20), _mm256_permute2f128_pd(pa, pb, 0x31));
}

// Four groups side by side: each sum keeps the reference's order, and the
// four chains of adds hide each other's latency. The four means are folded,
// divided and rounded to binary16 together (F16C rounds float32 to binary16
// once, as the double path does for a float32 mean).
[[gnu::target("avx2,f16c")]] void encode_quads_avx2(const float* x, std::size_t quads, std::size_t g,
                                                    std::uint16_t* scales, std::uint8_t* signs) noexcept {
  const __m128 gf = _mm_set1_ps(static_cast<float>(g));
  const std::size_t bytes = g / 8;
  for (std::size_t q = 0; q < quads; ++q) {
    const float* p = x + 4 * q * g;
    std::uint8_t* b = signs + 4 * q * bytes;
    GroupSums s[4];
    for (auto& one : s) start_group(one);
    for (std::size_t i = 0; i < g; i += 8) {
      for (std::size_t k = 0; k < 4; ++k) add_eight(s[k], p + k * g + i, b + k * bytes + i / 8);
    }
    // hadd gives q0, q2, q1, q3: the sums of groups 0, 2, 1, 3.
    const __m256d sums = _mm256_hadd_pd(fold_pair(s[0], s[1]), fold_pair(s[2], s[3]));
    const __m256d magnitude = _mm256_and_pd(sums, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
    const int finite = _mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(HUGE_VAL), _CMP_LT_OQ));
    __m128 means = _mm_div_ps(_mm256_cvtpd_ps(sums), gf);
    means = _mm_shuffle_ps(means, means, _MM_SHUFFLE(3, 1, 2, 0));
    alignas(16) std::uint16_t h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), _mm_cvtps_ph(means, _MM_FROUND_TO_NEAREST_INT));
    for (std::size_t k = 0; k < 4; ++k) {
      const bool finite_k = ((finite >> (k == 1 ? 2 : k == 2 ? 1 : k)) & 1) != 0;  // flags of groups 0, 2, 1, 3
      scales[4 * q + k] = finite_k && (h[k] & 0x7fffU) == 0x7c00U ? kHalfMaxBits : h[k];
    }
  }
}

// Whole groups, one at a time (what is left after the groups of four).
[[gnu::target("avx2")]] void encode_groups_avx2(const float* x, std::size_t groups, std::size_t g,
                                                std::uint16_t* scales, std::uint8_t* signs) noexcept {
  for (std::size_t k = 0; k < groups; ++k) {
    GroupSums s;
    start_group(s);
    for (std::size_t i = 0; i < g; i += 8) add_eight(s, x + k * g + i, signs + (k * g + i) / 8);
    alignas(32) double lanes[8];
    _mm256_store_pd(lanes, s.lo);
    _mm256_store_pd(lanes + 4, s.hi);
    const double sum = detail::fold8(lanes);
    scales[k] = group_scale(sum, std::isfinite(sum), g);
  }
}

// Decodes whole sign bytes b0 .. b1 - 1, g a multiple of 8 (a byte never
// straddles two groups). Eight groups' values and negations are made at once;
// a byte picks between them lane by lane.
template <bool kHalf>
[[gnu::target("avx2,f16c")]] void decode_bytes_avx2(const void* scales, const std::uint8_t* signs, std::size_t g,
                                                    std::size_t b0, std::size_t b1, float* out) noexcept {
  const std::size_t bytes = g / 8;
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000U)));
  const __m256 gain = _mm256_set1_ps(kSignDecodeGain);
  std::size_t b = b0;
  while (b < b1) {
    const std::size_t k0 = b / bytes;
    const std::size_t kn = std::min<std::size_t>(8, (b1 - 1) / bytes + 1 - k0);
    alignas(32) float wide[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if constexpr (kHalf) {
      const auto* h = static_cast<const std::uint16_t*>(scales) + k0;
      if (kn == 8) {
        _mm256_store_ps(wide, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))));
      } else {
        for (std::size_t k = 0; k < kn; ++k) wide[k] = _cvtsh_ss(h[k]);
      }
    } else {
      std::copy_n(static_cast<const float*>(scales) + k0, kn, wide);
    }
    const __m256 v = _mm256_mul_ps(gain, _mm256_load_ps(wide));
    // -v, except that a NaN keeps its sign (as the reference's branch does).
    const __m256 neg = _mm256_blendv_ps(v, _mm256_xor_ps(v, sign), _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    alignas(32) float pos_of[8], neg_of[8];
    _mm256_store_ps(pos_of, v);
    _mm256_store_ps(neg_of, neg);
    for (std::size_t k = 0; k < kn; ++k) {
      const __m256 p = _mm256_set1_ps(pos_of[k]), n = _mm256_set1_ps(neg_of[k]);
      const std::size_t end = std::min(b1, (k0 + k + 1) * bytes);
      for (; b < end; ++b) {
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(signs[b]), bit);
        const __m256 keep = _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, bit));
        _mm256_storeu_ps(out + 8 * (b - b0), _mm256_blendv_ps(n, p, keep));
      }
    }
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
    const std::size_t quads = detail::f16c_enabled() ? whole / 4 : 0;
    encode_quads_avx2(x, quads, g, scales, signs);
    encode_groups_avx2(x + 4 * quads * g, whole - 4 * quads, g, scales + 4 * quads, signs + 4 * quads * g / 8);
    if (whole == groups) return;
    // The last, partial group: its scale and its bytes (padding bits set).
    bool finite = true;
    const double sum = abs_sum_fast(x + whole * g, n - whole * g, &finite);  // sets finite: read it after
    scales[whole] = group_scale(sum, finite, g);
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

namespace {

// Elements [first, first + count): the head and tail bytes shared with the
// neighbours one by one, the whole bytes between by the AVX2 kernel.
template <bool kHalf, class ScaleAt>
void decode_range(const void* scales, ScaleAt scale_at, const std::uint8_t* signs, std::size_t g, std::size_t first,
                  std::size_t count, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (g % 8 == 0 && detail::f16c_enabled()) {
    const std::size_t head = std::min(count, (8 - first % 8) % 8);
    decode_fast(scale_at, signs, g, first, head, out);
    const std::size_t b0 = (first + head) / 8, b1 = (first + count) / 8;
    if (b1 > b0) decode_bytes_avx2<kHalf>(scales, signs, g, b0, b1, out + head);
    const std::size_t done = b1 > b0 ? head + 8 * (b1 - b0) : head;
    decode_fast(scale_at, signs, g, first + done, count - done, out + done);
    return;
  }
#endif
  (void)scales;
  decode_fast(scale_at, signs, g, first, count, out);
}

}  // namespace

void decode_sign(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t first, std::size_t count,
                 float* out, std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, count, 4096, [&](std::size_t b, std::size_t e) {
    decode_range<false>(scales, [scales](std::size_t k) { return scales[k]; }, signs, g, first + b, e - b, out + b);
  });
}

void decode_sign(const std::uint16_t* scales, const std::uint8_t* signs, std::size_t g, std::size_t first,
                 std::size_t count, float* out, std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, count, 4096, [&](std::size_t b, std::size_t e) {
    decode_range<true>(
        scales, [scales](std::size_t k) { return static_cast<float>(common::half_bits_to_double(scales[k])); }, signs,
        g, first + b, e - b, out + b);
  });
}

}  // namespace halvern::core::ksx
