#include "halvern/core/ksx/dequantize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "ksx/arith.hpp"
#include "ksx/residual_fields.hpp"

namespace halvern::core::ksx {

std::size_t out_type_size(OutType type) noexcept {
  switch (type) {
    case OutType::kFloat32: return 4;
    case OutType::kFloat16:
    case OutType::kBFloat16: return 2;
    case OutType::kFloat64: return 8;
  }
  return 0;
}

LayoutStatus check_layout(const QuantizedMatrix& m) noexcept {
  if (residual_limit(m.bits) == 0) return LayoutStatus::kUnsupportedBits;
  if (m.cols != 0 && m.rows > std::numeric_limits<std::size_t>::max() / 8 / m.cols) return LayoutStatus::kTooLarge;
  const std::size_t n = m.rows * m.cols;
  if (m.codes_len < n) return LayoutStatus::kCodesShort;
  if (m.residual_len < residual_bytes(n, m.bits)) return LayoutStatus::kResidualShort;
  if (m.weight_scale_len != 1 && m.weight_scale_len != m.rows) return LayoutStatus::kWeightScaleLength;
  if (m.residual_scale_len != 1 && m.residual_scale_len != m.rows) return LayoutStatus::kResidualScaleLength;
  return LayoutStatus::kOk;
}

std::uint16_t float_to_bfloat16_bits(float value) noexcept {
  if (value != value) return 0x7fc0U;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t bias = 0x7fffU + ((bits >> 16) & 1U);
  return static_cast<std::uint16_t>((bits + bias) >> 16);
}

namespace {

// The stored level of element j (flat, row-major) of the residual code. The
// one-bit level is 2 * bit - 1, not a choice of +1 and -1: the compiler may
// turn a multiplication by a constant -1 into a sign flip, which differs from
// the vector kernels for a NaN residual scale.
inline int residual_level(const std::uint8_t* code, std::size_t j, int bits) noexcept {
  switch (bits) {
    case 8: return static_cast<std::int8_t>(code[j]);
    case 4: return ((j & 1U) ? (code[j >> 1] & 15) : (code[j >> 1] >> 4)) - 8;
    case 2: return ((code[j >> 2] >> (6 - 2 * (j & 3U))) & 3) - 2;
    default: return 2 * ((code[j >> 3] >> (7 - (j & 7U))) & 1) - 1;
  }
}

inline void store(void* out, std::size_t i, float v, OutType type) noexcept {
  switch (type) {
    case OutType::kFloat32: static_cast<float*>(out)[i] = v; break;
    case OutType::kFloat16: static_cast<std::uint16_t*>(out)[i] = common::double_to_half_bits(v); break;
    case OutType::kBFloat16: static_cast<std::uint16_t*>(out)[i] = float_to_bfloat16_bits(v); break;
    case OutType::kFloat64: static_cast<double*>(out)[i] = v; break;
  }
}

inline float row_scale(const float* scale, std::size_t len, std::size_t row) noexcept {
  return len == 1 ? scale[0] : scale[row];
}

}  // namespace

void dequantize_rows_ref(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                         void* out) noexcept {
  std::size_t i = 0;
  for (std::size_t r = row_begin; r < row_end; ++r) {
    const float s = row_scale(m.weight_scale, m.weight_scale_len, r);
    const float es = row_scale(m.residual_scale, m.residual_scale_len, r);
    for (std::size_t c = 0; c < m.cols; ++c, ++i) {
      const std::size_t j = r * m.cols + c;
      const float base = static_cast<float>(m.codes[j]) * s;
      const float residual = static_cast<float>(residual_level(m.residual, j, m.bits)) * es;
      store(out, i, base + residual, type);
    }
  }
}

namespace {

// One row segment [j0, j1) of flat positions, written from out index i0. The
// width is a template argument so that the inner loop has no branch on it.
template <int Bits, OutType Type>
void segment_portable(const std::int8_t* codes, const std::uint8_t* residual, std::size_t j0, std::size_t j1, float s,
                      float es, void* out, std::size_t i0) noexcept {
  for (std::size_t j = j0, i = i0; j < j1; ++j, ++i) {
    const float base = static_cast<float>(codes[j]) * s;
    const float level = static_cast<float>(residual_level(residual, j, Bits)) * es;
    store(out, i, base + level, Type);
  }
}

// Runs f.template operator()<Bits, Type>() for the width and the output type,
// so that each kernel is compiled once per pair, with no branch on either in
// its loops.
template <class F>
void with_layout(int bits, OutType type, F&& f) noexcept {
  const auto typed = [&]<int Bits>() {
    switch (type) {
      case OutType::kFloat32: f.template operator()<Bits, OutType::kFloat32>(); break;
      case OutType::kFloat16: f.template operator()<Bits, OutType::kFloat16>(); break;
      case OutType::kBFloat16: f.template operator()<Bits, OutType::kBFloat16>(); break;
      case OutType::kFloat64: f.template operator()<Bits, OutType::kFloat64>(); break;
    }
  };
  switch (bits) {
    case 8: typed.template operator()<8>(); break;
    case 4: typed.template operator()<4>(); break;
    case 2: typed.template operator()<2>(); break;
    default: typed.template operator()<1>(); break;
  }
}

// segment(j0, j1, scale, residual scale, i0) for each row of [row_begin, row_end).
template <class Segment>
void for_rows(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, Segment&& segment) noexcept {
  for (std::size_t r = row_begin; r < row_end; ++r) {
    segment(r * m.cols, (r + 1) * m.cols, row_scale(m.weight_scale, m.weight_scale_len, r),
            row_scale(m.residual_scale, m.residual_scale_len, r), (r - row_begin) * m.cols);
  }
}

#if defined(HALVERN_KSX_AVX2)
template <OutType Type>
[[gnu::target("avx2,f16c")]] inline void store8(void* out, std::size_t i, __m256 v) noexcept {
  if constexpr (Type == OutType::kFloat32) {
    _mm256_storeu_ps(static_cast<float*>(out) + i, v);
  } else if constexpr (Type == OutType::kFloat16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<std::uint16_t*>(out) + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  } else if constexpr (Type == OutType::kBFloat16) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(bits, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7fff))), 16);
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    r = _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7fc0), nan);
    // Pack the eight 32-bit lanes (values below 2^16) to 16 bits, in order.
    const __m128i lo = _mm256_castsi256_si128(r);
    const __m128i hi = _mm256_extracti128_si256(r, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<std::uint16_t*>(out) + i), _mm_packus_epi32(lo, hi));
  } else {
    double* d = static_cast<double*>(out) + i;
    _mm256_storeu_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    _mm256_storeu_pd(d + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }
}

// The residual part of a row, level x residual scale, looked up rather than
// computed: a row has at most 16 levels, so their products are worked out
// once per row, by the same vector multiplication that the per-weight form
// uses (same bits, NaN payloads included), and picked per weight with a
// permutation. The lookup uses the low 3 bits of each lane, so the fields
// need no masking: the tables repeat with the field's period.
template <int Bits>
struct ResidualTable {
  __m256 lo, hi;  // hi: levels 0..7 of the 4-bit code (fields 8..15)

  [[gnu::target("avx2")]] explicit ResidualTable(float es) noexcept {
    const __m256 ves = _mm256_set1_ps(es);
    if constexpr (Bits == 4) {
      lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_setr_epi32(-8, -7, -6, -5, -4, -3, -2, -1)), ves);
      hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), ves);
    } else if constexpr (Bits == 2) {
      lo = hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_setr_epi32(-2, -1, 0, 1, -2, -1, 0, 1)), ves);
    } else {
      lo = hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_setr_epi32(-1, 1, -1, 1, -1, 1, -1, 1)), ves);
    }
  }

  // The residual parts of the eight weights from flat position j on (j a
  // multiple of 8). The code bytes are broadcast straight from memory; bits of
  // a neighbouring copy that a shift brings in sit above the field, where the
  // tables repeat.
  [[gnu::target("avx2")]] __m256 at(const std::uint8_t* code, std::size_t j) const noexcept {
    if constexpr (Bits == 4) {
      const __m256i f = _mm256_srlv_epi32(_mm256_broadcastd_epi32(_mm_loadu_si32(code + j / 2)),
                                          _mm256_setr_epi32(4, 0, 12, 8, 20, 16, 28, 24));
      // Bit 3 of the field, moved to the sign, picks the upper half.
      return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, f), _mm256_permutevar8x32_ps(hi, f),
                              _mm256_castsi256_ps(_mm256_slli_epi32(f, 28)));
    } else if constexpr (Bits == 2) {
      // Each 32-bit lane holds the little-endian pair twice: the first byte's fields in bits 7..0.
      const __m256i v = _mm256_broadcastw_epi16(_mm_loadu_si16(code + j / 4));
      return _mm256_permutevar8x32_ps(lo, _mm256_srlv_epi32(v, _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8)));
    } else {
      const __m256i v = _mm256_set1_epi32(code[j / 8]);
      return _mm256_permutevar8x32_ps(lo, _mm256_srlv_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)));
    }
  }
};

// A segment may start inside a residual byte: the positions up to the next
// multiple of 8, and the tail, go through the portable loop.
template <int Bits, OutType Type>
[[gnu::target("avx2,f16c")]] void segment_avx2(const std::int8_t* codes, const std::uint8_t* residual, std::size_t j0,
                                               std::size_t j1, float s, float es, void* out, std::size_t i0) noexcept {
  const std::size_t head = std::min(j1, (j0 + 7) / 8 * 8);
  segment_portable<Bits, Type>(codes, residual, j0, head, s, es, out, i0);
  const __m256 vs = _mm256_set1_ps(s);
  std::size_t j = head;
  if constexpr (Bits == 8) {
    const __m256 ves = _mm256_set1_ps(es);
    for (; j + 8 <= j1; j += 8) store8<Type>(out, i0 + (j - j0), detail::rebuild8<Bits>(codes, residual, j, vs, ves));
  } else {
    const ResidualTable<Bits> table(es);
    for (; j + 8 <= j1; j += 8) {
      const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + j));
      const __m256 base = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), vs);
      store8<Type>(out, i0 + (j - j0), _mm256_add_ps(base, table.at(residual, j)));
    }
  }
  segment_portable<Bits, Type>(codes, residual, j, j1, s, es, out, i0 + (j - j0));
}

#endif

}  // namespace

void dequantize_rows_portable(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                              void* out) noexcept {
  with_layout(m.bits, type, [&]<int Bits, OutType Type>() {
    for_rows(m, row_begin, row_end, [&](std::size_t j0, std::size_t j1, float s, float es, std::size_t i0) {
      segment_portable<Bits, Type>(m.codes, m.residual, j0, j1, s, es, out, i0);
    });
  });
}

void dequantize_rows(const QuantizedMatrix& m, std::size_t row_begin, std::size_t row_end, OutType type,
                     void* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::cpu_has_avx2_f16c()) {
    with_layout(m.bits, type, [&]<int Bits, OutType Type>() {
      for_rows(m, row_begin, row_end, [&](std::size_t j0, std::size_t j1, float s, float es, std::size_t i0) {
        segment_avx2<Bits, Type>(m.codes, m.residual, j0, j1, s, es, out, i0);
      });
    });
    return;
  }
#endif
  dequantize_rows_portable(m, row_begin, row_end, type, out);
}

void dequantize_span(const std::int8_t* codes, const std::uint8_t* residual, int bits, std::size_t first,
                     std::size_t count, float scale, float residual_scale, float* out) noexcept {
  with_layout(bits, OutType::kFloat32, [&]<int Bits, OutType Type>() {
#if defined(HALVERN_KSX_AVX2)
    if (detail::f16c_enabled()) {
      segment_avx2<Bits, Type>(codes, residual, first, first + count, scale, residual_scale, out, 0);
      return;
    }
#endif
    segment_portable<Bits, Type>(codes, residual, first, first + count, scale, residual_scale, out, 0);
  });
}

void widen_halves_ref(const std::uint16_t* in, std::size_t n, float* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(common::half_bits_to_double(in[i]));
}

#if defined(HALVERN_KSX_AVX2)
namespace {
[[gnu::target("avx2,f16c")]] void widen_halves_f16c(const std::uint16_t* in, std::size_t n, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  widen_halves_ref(in + i, n - i, out + i);
}
}  // namespace
#endif

void widen_halves(const std::uint16_t* in, std::size_t n, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (detail::cpu_has_avx2_f16c() && !detail::portable_only.load(std::memory_order_relaxed)) {
    widen_halves_f16c(in, n, out);
    return;
  }
#endif
  widen_halves_ref(in, n, out);
}

namespace {
template <class Index>
std::size_t first_outside(const Index* index, std::size_t k, std::size_t n) noexcept {
  for (std::size_t i = 0; i < k; ++i) {
    if (index[i] < 0 || static_cast<std::uint64_t>(index[i]) >= n) return i;
  }
  return k;
}

template <class Index>
std::size_t scatter(void* out, std::size_t elem_size, std::size_t n, const Index* index, const void* values,
                    std::size_t k) noexcept {
  if (const std::size_t bad = first_outside(index, k, n); bad != k) return bad;
  auto* dst = static_cast<unsigned char*>(out);
  const auto* src = static_cast<const unsigned char*>(values);
  for (std::size_t i = 0; i < k; ++i) {
    std::memcpy(dst + static_cast<std::size_t>(index[i]) * elem_size, src + i * elem_size, elem_size);
  }
  return k;
}
}  // namespace

std::size_t first_position_outside(const std::int64_t* index, std::size_t k, std::size_t n) noexcept {
  return first_outside(index, k, n);
}

std::size_t first_position_outside(const std::int32_t* index, std::size_t k, std::size_t n) noexcept {
  return first_outside(index, k, n);
}

std::size_t scatter_outliers(void* out, std::size_t elem_size, std::size_t n, const std::int64_t* index,
                             const void* values, std::size_t k) noexcept {
  return scatter(out, elem_size, n, index, values, k);
}

std::size_t scatter_outliers(void* out, std::size_t elem_size, std::size_t n, const std::int32_t* index,
                             const void* values, std::size_t k) noexcept {
  return scatter(out, elem_size, n, index, values, k);
}

namespace {

template <class Index>
bool positions_fit(const Index* positions, std::size_t count, std::size_t n) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (positions[i] < 0 || static_cast<std::uint64_t>(positions[i]) >= n) return false;
    if (i > 0 && positions[i] < positions[i - 1]) return false;
  }
  return true;
}

// Elements are rebuilt this many at a time into a buffer that stays in the
// first-level cache, and go from there to the total.
constexpr std::size_t kStoreErrorBlock = 2048;

template <class Index>
bool accum_store_error_impl(const QuantizedMatrix& m, const Index* positions, const float* values, std::size_t count,
                            const float* acc, const float* err, const float* wanted, float* acc_out, float* err_out,
                            std::size_t threads) noexcept {
  const std::size_t n = m.rows * m.cols;
  if (!positions_fit(positions, count, n)) return false;
  common::parallel_for_blocks(threads, n, kStoreErrorBlock, [&](std::size_t begin, std::size_t end) {
    alignas(64) float rebuilt[kStoreErrorBlock];
    // The first outlier at or after `begin`.
    std::size_t next = static_cast<std::size_t>(
        std::lower_bound(positions, positions + count, begin,
                         [](Index p, std::size_t v) { return static_cast<std::size_t>(p) < v; }) -
        positions);
    for (std::size_t first = begin; first < end; first += kStoreErrorBlock) {
      const std::size_t last = std::min(end, first + kStoreErrorBlock);
      for (std::size_t at = first; at < last;) {
        const std::size_t r = at / m.cols;
        const std::size_t stop = std::min(last, (r + 1) * m.cols);
        dequantize_span(m.codes, m.residual, m.bits, at, stop - at, row_scale(m.weight_scale, m.weight_scale_len, r),
                        row_scale(m.residual_scale, m.residual_scale_len, r), rebuilt + (at - first));
        at = stop;
      }
      for (; next < count && static_cast<std::size_t>(positions[next]) < last; ++next) {
        rebuilt[static_cast<std::size_t>(positions[next]) - first] = values[next];
      }
      accum_difference(acc + first, err + first, wanted + first, rebuilt, last - first, acc_out + first,
                       err_out + first);
    }
  });
  return true;
}

}  // namespace

bool accum_store_error_ref(const QuantizedMatrix& m, const std::int64_t* positions, const float* values,
                           std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                           float* err_out) noexcept {
  const std::size_t n = m.rows * m.cols;
  if (!positions_fit(positions, count, n)) return false;
  std::vector<float> rebuilt(n);
  dequantize_rows_ref(m, 0, m.rows, OutType::kFloat32, rebuilt.data());
  for (std::size_t i = 0; i < count; ++i) rebuilt[static_cast<std::size_t>(positions[i])] = values[i];
  accum_difference_ref(acc, err, wanted, rebuilt.data(), n, acc_out, err_out);
  return true;
}

bool accum_store_error(const QuantizedMatrix& m, const std::int64_t* positions, const float* values,
                       std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                       float* err_out, std::size_t threads) noexcept {
  return accum_store_error_impl(m, positions, values, count, acc, err, wanted, acc_out, err_out, threads);
}

bool accum_store_error(const QuantizedMatrix& m, const std::int32_t* positions, const float* values,
                       std::size_t count, const float* acc, const float* err, const float* wanted, float* acc_out,
                       float* err_out, std::size_t threads) noexcept {
  return accum_store_error_impl(m, positions, values, count, acc, err, wanted, acc_out, err_out, threads);
}

}  // namespace halvern::core::ksx
