#include "halvern/core/ksx/residual_code.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/parallel.hpp"
#include "ksx/arith.hpp"
#include "ksx/residual_fields.hpp"

namespace halvern::core::ksx {

namespace {

using detail::field_mask;
using detail::field_of;
using detail::shift_of;

// Fills the places after element `end` - 1 in its byte.
void fill_tail(std::size_t end, int bits, TailFill tail, std::uint8_t* out) noexcept {
  const std::size_t per = residual_per_byte(bits);
  if (end % per == 0) return;
  const unsigned fill = tail == TailFill::kLevelZero ? field_of(0, bits) : 0U;
  std::uint8_t& byte = out[end / per];
  unsigned b = byte;
  for (std::size_t j = end; j % per != 0; ++j) {
    const unsigned sh = shift_of(j, bits);
    b = (b & ~(field_mask(bits) << sh)) | (fill << sh);
  }
  byte = static_cast<std::uint8_t>(b);
}

HALVERN_MULTIVERSION void levels_fast(const float* __restrict e, std::size_t n, float s, float limit, int bits,
                                      std::int8_t* __restrict level) noexcept {
  if (bits == 1) {
    for (std::size_t i = 0; i < n; ++i) level[i] = static_cast<std::int8_t>(e[i] > 0.0F);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) level[i] = static_cast<std::int8_t>(static_cast<int>(detail::code_fast(e[i] / s, limit)));
}

// Packs whole bytes of levels (count a multiple of the values per byte), the
// first level at the top of out[0].
HALVERN_MULTIVERSION void pack_bytes_fast(const std::int8_t* __restrict level, std::size_t count, int bits,
                                          std::uint8_t* __restrict out) noexcept {
  switch (bits) {
    case 8:
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(level[i]);
      break;
    case 4:
      for (std::size_t k = 0; k < count / 2; ++k) {
        out[k] = static_cast<std::uint8_t>(((level[2 * k] + 8) << 4) | (level[2 * k + 1] + 8));
      }
      break;
    case 2:
      for (std::size_t k = 0; k < count / 4; ++k) {
        const std::int8_t* l = level + 4 * k;
        out[k] = static_cast<std::uint8_t>(((l[0] + 2) << 6) | ((l[1] + 2) << 4) | ((l[2] + 2) << 2) | (l[3] + 2));
      }
      break;
    default:
      for (std::size_t k = 0; k < count / 8; ++k) {
        const std::int8_t* l = level + 8 * k;
        unsigned b = 0;
        for (int i = 0; i < 8; ++i) b |= static_cast<unsigned>(l[i]) << (7 - i);
        out[k] = static_cast<std::uint8_t>(b);
      }
      break;
  }
}

#if defined(HALVERN_KSX_AVX2)
// Levels of 8 values as int32, as levels_fast makes them: e / s clamped to
// the limit, rounded half to even, NaN to 0; one bit keeps e > 0.
template <int Bits>
[[gnu::target("avx2")]] inline __m256i levels8(const float* e, __m256 s, __m256 limit) noexcept {
  const __m256 v = _mm256_loadu_ps(e);
  if constexpr (Bits == 1) {
    return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ)), 31);
  } else {
    const __m256 magic = _mm256_set1_ps(12582912.0F);  // as round_small
    __m256 q = _mm256_div_ps(v, s);
    // max(a, b) and min(a, b) return b when either is NaN: q stays NaN here.
    q = _mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), limit), q);
    q = _mm256_min_ps(limit, q);
    q = _mm256_sub_ps(_mm256_add_ps(q, magic), magic);
    q = _mm256_and_ps(q, _mm256_cmp_ps(q, q, _CMP_ORD_Q));
    return _mm256_cvtps_epi32(q);
  }
}

// Two bits without dividing. The level is +1 exactly when e / s, rounded to
// float32, exceeds 0.5 (0.5 itself rounds to the even 0), that is when the
// exact quotient exceeds 0.5 + 2^-25, the midpoint above 0.5: for s >= +0 when
// e > (0.5 + 2^-25) * s, a product exact in double (49 significant bits). For
// a float32 e that is e > t, t the largest float32 not above the product; -1
// mirrors it. NaN e passes neither test, as NaN codes as 0; s = +0 and +inf
// give the levels of the division (e / 0 = +-inf, e / inf = 0, 0 / 0 = NaN).
bool two_bit_threshold(float s, float* t) noexcept {
  if (std::isnan(s) || std::signbit(s)) return false;
  const double bound = (0.5 + 0x1p-25) * static_cast<double>(s);
  float below = static_cast<float>(bound);
  if (static_cast<double>(below) > bound) below = std::nextafter(below, 0.0F);
  *t = below;
  return true;
}

[[gnu::target("avx2")]] inline __m256i two_bit8(const float* e, __m256 above, __m256 below) noexcept {
  const __m256 v = _mm256_loadu_ps(e);
  const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(v, above, _CMP_GT_OQ));
  const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(v, below, _CMP_LT_OQ));
  return _mm256_sub_epi32(down, up);  // masks are -1: +1 above, -1 below
}

// Levels of the n values of one row (one scale) into level[0..n).
template <int Bits>
[[gnu::target("avx2")]] void levels_avx2(const float* e, std::size_t n, float s, float limit,
                                         std::int8_t* level) noexcept {
  const __m256 sv = _mm256_set1_ps(s), lv = _mm256_set1_ps(limit);
  std::size_t i = 0;
  float t = 0.0F;
  if (Bits == 2 && two_bit_threshold(s, &t)) {
    const __m256 above = _mm256_set1_ps(t), below = _mm256_set1_ps(-t);
    for (; i + 32 <= n; i += 32) {
      const __m256i l = detail::narrow32(two_bit8(e + i, above, below), two_bit8(e + i + 8, above, below),
                                 two_bit8(e + i + 16, above, below), two_bit8(e + i + 24, above, below));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(level + i), l);
    }
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i l = detail::narrow32(levels8<Bits>(e + i, sv, lv), levels8<Bits>(e + i + 8, sv, lv),
                               levels8<Bits>(e + i + 16, sv, lv), levels8<Bits>(e + i + 24, sv, lv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(level + i), l);
  }
  for (; i < n; ++i) {
    level[i] = Bits == 1 ? static_cast<std::int8_t>(e[i] > 0.0F)
                         : static_cast<std::int8_t>(static_cast<int>(detail::code_fast(e[i] / s, limit)));
  }
}

// pack_bytes_fast 32 levels at a time: the fields of a byte are summed with
// their place values by the byte multiply-add (they cover disjoint bits).
template <int Bits>
[[gnu::target("avx2")]] void pack_bytes_avx2(const std::int8_t* level, std::size_t count, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(level + i));
    if constexpr (Bits == 4) {
      const __m256i f = _mm256_add_epi8(l, _mm256_set1_epi8(8));
      const __m256i pairs = _mm256_maddubs_epi16(f, _mm256_set1_epi16(0x0110));  // 16 * first + second
      const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), _mm256_castsi256_si128(b));
    } else if constexpr (Bits == 2) {
      const __m256i f = _mm256_add_epi8(l, _mm256_set1_epi8(2));
      const __m256i pairs = _mm256_maddubs_epi16(f, _mm256_set1_epi32(0x01041040));  // 64, 16, 4, 1
      const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
      const __m256i w = _mm256_packus_epi32(quads, quads);
      const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
      const std::int64_t eight = _mm_cvtsi128_si64(_mm256_castsi256_si128(b));
      std::memcpy(out + i / 4, &eight, 8);
    } else {
      // The first of 8 levels is the top bit: reverse each run of 8, then the
      // byte sign bits (level 1 shifted to the top) in order.
      const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                           15, 14, 13, 12, 11, 10, 9, 8);
      const __m256i top = _mm256_slli_epi16(_mm256_shuffle_epi8(l, rev), 7);
      const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(top));
      std::memcpy(out + i / 8, &bits, 4);
    }
  }
  pack_bytes_fast(level + i, count - i, Bits, out + i / residual_per_byte(Bits));
}

#endif

// Levels of a row by the widest kernel allowed; the same levels by every path.
void levels_any(const float* e, std::size_t n, float s, float limit, int bits, std::int8_t* level) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) {
    switch (bits) {
      case 8: return levels_avx2<8>(e, n, s, limit, level);
      case 4: return levels_avx2<4>(e, n, s, limit, level);
      case 2: return levels_avx2<2>(e, n, s, limit, level);
      default: return levels_avx2<1>(e, n, s, limit, level);
    }
  }
#endif
  levels_fast(e, n, s, limit, bits, level);
}

// Whole bytes of levels by the widest kernel allowed.
void pack_bytes_any(const std::int8_t* level, std::size_t count, int bits, std::uint8_t* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::avx2_enabled()) {
    switch (bits) {
      case 4: return pack_bytes_avx2<4>(level, count, out);
      case 2: return pack_bytes_avx2<2>(level, count, out);
      case 1: return pack_bytes_avx2<1>(level, count, out);
      default: break;  // a plain copy
    }
  }
#endif
  pack_bytes_fast(level, count, bits, out);
}

// Decoded levels of every byte value, for the narrow widths.
struct LevelTables {
  std::array<std::array<float, 2>, 256> four{};
  std::array<std::array<float, 4>, 256> two{};
  std::array<std::array<float, 8>, 256> one{};
  LevelTables() noexcept {
    for (unsigned b = 0; b < 256; ++b) {
      for (std::size_t j = 0; j < 2; ++j) four[b][j] = static_cast<float>(detail::level_of_field((b >> shift_of(j, 4)) & 15U, 4));
      for (std::size_t j = 0; j < 4; ++j) two[b][j] = static_cast<float>(detail::level_of_field((b >> shift_of(j, 2)) & 3U, 2));
      for (std::size_t j = 0; j < 8; ++j) one[b][j] = static_cast<float>(detail::level_of_field((b >> shift_of(j, 1)) & 1U, 1));
    }
  }
};

const LevelTables& tables() noexcept {
  static const LevelTables t;
  return t;
}

inline float level_at(const std::uint8_t* packed, std::size_t j, int bits) noexcept {
  return static_cast<float>(detail::level_at(packed, j, bits));
}

// Decodes levels of elements [j, j + n) into out, times s; fast in whole bytes.
HALVERN_MULTIVERSION void unpack_span_fast(const std::uint8_t* __restrict packed, int bits, std::size_t j,
                                           std::size_t n, float s, float* __restrict out) noexcept {
  const std::size_t per = residual_per_byte(bits);
  std::size_t k = 0;
  for (; k < n && (j + k) % per != 0; ++k) out[k] = level_at(packed, j + k, bits) * s;
  const std::uint8_t* p = packed + (j + k) / per;
  const LevelTables& t = tables();
  switch (bits) {
    case 8:
      for (; k < n; ++k, ++p) out[k] = static_cast<float>(static_cast<std::int8_t>(*p)) * s;
      break;
    case 4:
      for (; k + 2 <= n; k += 2, ++p) {
        out[k] = t.four[*p][0] * s;
        out[k + 1] = t.four[*p][1] * s;
      }
      break;
    case 2:
      for (; k + 4 <= n; k += 4, ++p) {
        const float* l = t.two[*p].data();
        for (int i = 0; i < 4; ++i) out[k + i] = l[i] * s;
      }
      break;
    default:
      for (; k + 8 <= n; k += 8, ++p) {
        const float* l = t.one[*p].data();
        for (int i = 0; i < 8; ++i) out[k + i] = l[i] * s;
      }
      break;
  }
  for (; k < n; ++k) out[k] = level_at(packed, j + k, bits) * s;
}

}  // namespace

int residual_limit(int bits) noexcept {
  switch (bits) {
    case 8: return 127;
    case 4: return 7;
    case 2: return 1;
    case 1: return 1;
    default: return 0;
  }
}

std::size_t residual_per_byte(int bits) noexcept { return bits == 8 ? 1 : bits == 4 ? 2 : bits == 2 ? 4 : 8; }

std::size_t residual_bytes(std::size_t n, int bits) noexcept {
  const std::size_t per = residual_per_byte(bits);
  return common::ceil_div(n, per);
}

std::int8_t residual_level_ref(float e, float s, int bits) noexcept {
  if (bits == 1) return e > 0.0F ? 1 : 0;
  return static_cast<std::int8_t>(code_of_ref(e / s, static_cast<float>(residual_limit(bits))));
}

void residual_scales(const float* e, std::size_t rows, std::size_t cols, bool per_row, int bits,
                     float* scale) noexcept {
  const float limit = static_cast<float>(residual_limit(bits));
  if (per_row) {
    for (std::size_t r = 0; r < rows; ++r) scale[r] = detail::max_abs_fast(e + r * cols, cols) / limit + kScaleFloor;
  } else {
    const float s = detail::max_abs_fast(e, rows * cols) / limit + kScaleFloor;
    for (std::size_t r = 0; r < rows; ++r) scale[r] = s;
  }
}

void pack_residual_ref(const float* e, std::size_t rows, std::size_t cols, RowScales scale, int bits,
                       std::size_t first, TailFill tail, std::uint8_t* out) noexcept {
  const std::size_t per = residual_per_byte(bits);
  const std::size_t n = rows * cols;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = first + k;
    const int level = residual_level_ref(e[k], scale.at(k / cols), bits);
    const unsigned sh = shift_of(j, bits);
    unsigned b = out[j / per];
    b = (b & ~(field_mask(bits) << sh)) | (field_of(level, bits) << sh);
    out[j / per] = static_cast<std::uint8_t>(b);
  }
  if (n > 0) fill_tail(first + n, bits, tail, out);
}

void pack_residual(const float* e, std::size_t rows, std::size_t cols, RowScales scale, int bits, std::size_t first,
                   TailFill tail, std::uint8_t* out) noexcept {
  const std::size_t per = residual_per_byte(bits);
  const std::size_t n = rows * cols;
  if (n == 0) return;
  const float limit = static_cast<float>(residual_limit(bits));
  // Levels in blocks that stay in cache; whole bytes are packed at once and
  // the few elements of a byte shared with the block before go one by one.
  constexpr std::size_t kBlock = 4096;
  std::int8_t level[kBlock];
  std::size_t k = 0;
  while (k < n) {
    const std::size_t len = std::min(kBlock, n - k);
    for (std::size_t done = 0; done < len;) {
      const std::size_t row = (k + done) / cols;
      const std::size_t in_row = std::min(len - done, (row + 1) * cols - (k + done));
      levels_any(e + k + done, in_row, scale.at(row), limit, bits, level + done);
      done += in_row;
    }
    std::size_t i = 0;
    std::size_t j = first + k;
    for (; i < len && j % per != 0; ++i, ++j) {
      const unsigned sh = shift_of(j, bits);
      out[j / per] = static_cast<std::uint8_t>((out[j / per] & ~(field_mask(bits) << sh)) | (field_of(level[i], bits) << sh));
    }
    const std::size_t whole = (len - i) / per * per;
    pack_bytes_any(level + i, whole, bits, out + j / per);
    i += whole;
    j += whole;
    for (; i < len; ++i, ++j) {
      const unsigned sh = shift_of(j, bits);
      out[j / per] = static_cast<std::uint8_t>((out[j / per] & ~(field_mask(bits) << sh)) | (field_of(level[i], bits) << sh));
    }
    k += len;
  }
  fill_tail(first + n, bits, tail, out);
}

void unpack_residual_ref(const std::uint8_t* packed, int bits, std::size_t first, std::size_t rows,
                         std::size_t cols, RowScales scale, float* out) noexcept {
  for (std::size_t k = 0; k < rows * cols; ++k) out[k] = level_at(packed, first + k, bits) * scale.at(k / cols);
}

void unpack_residual(const std::uint8_t* packed, int bits, std::size_t first, std::size_t rows, std::size_t cols,
                     RowScales scale, float* out, std::size_t threads) noexcept {
  common::parallel_for(threads, rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) unpack_span_fast(packed, bits, first + r * cols, cols, scale.at(r), out + r * cols);
  });
}

}  // namespace halvern::core::ksx
