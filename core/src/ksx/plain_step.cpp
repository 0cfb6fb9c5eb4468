// The row-chunked step of the low-bit update: the stored codes moved in place
// with the stored row scales, element by element.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/update.hpp"
#include "halvern/core/ksx/weight_code.hpp"
#include "ksx/arith.hpp"
#include "ksx/residual_fields.hpp"
#include "ksx/sign_gradient.hpp"

namespace halvern::core::ksx {

namespace {

constexpr std::size_t kBlock = 512;  // elements per block of the portable step: whole groups of 64 and whole bytes
// Elements per piece of work: whole residual and sign bytes, so that no two
// threads write one byte.
constexpr std::size_t kPiece = 8192;

struct RowScalars {
  float weight;
  float residual;
  float residual_div;  // residual scale + 1e-10: the denominator of the residual level
};

RowScalars row_scalars(const Store& s, std::size_t row) noexcept {
  const float r = s.residual_scale[row * s.scale_step];
  return {s.weight_scale[row * s.scale_step], r, r + 1e-10F};
}

// The residual packer fills the places after its last element in that byte;
// inside the weight those places belong to the next row, so they are put back.
// Past the last weight they stay zero bits.
class TailKeeper {
 public:
  TailKeeper(const Store& s, std::size_t end) noexcept {
    const std::size_t per = residual_per_byte(s.bits);
    if (end % per == 0 || end == s.rows * s.cols) return;
    byte_ = s.residual + end / per;
    saved_ = *byte_;
    keep_ = detail::places_after(end, s.bits);
  }
  ~TailKeeper() {
    if (byte_ != nullptr) *byte_ = static_cast<std::uint8_t>((*byte_ & ~keep_) | (saved_ & keep_));
  }
  TailKeeper(const TailKeeper&) = delete;
  TailKeeper& operator=(const TailKeeper&) = delete;

 private:
  std::uint8_t* byte_ = nullptr;
  std::uint8_t saved_ = 0;
  std::uint8_t keep_ = 0;
};

// Codes the elements [a, b) of one row from x[0 .. b - a): codes, then residual levels.
void quantize_piece(const Store& s, std::size_t row, std::size_t a, std::size_t b, const float* x,
                    float* residual) noexcept {
  const RowScalars rs = row_scalars(s, row);
  const std::size_t len = b - a;
  quantize_fixed(x, 1, len, RowScales{&rs.weight, false}, s.codes + a, residual);
  TailKeeper keep(s, b);
  pack_residual(residual, 1, len, RowScales{&rs.residual_div, false}, s.bits, a, TailFill::kZeroBits, s.residual);
}

// The elements [lo, hi) split at row ends; f(row, a, b) for each piece.
template <class F>
void for_row_pieces(const Store& s, std::size_t lo, std::size_t hi, F&& f) {
  std::size_t row = lo / s.cols;
  for (std::size_t a = lo; a < hi; ++row) {
    const std::size_t b = std::min(hi, (row + 1) * s.cols);
    f(row, a, b);
    a = b;
  }
}

// The plain step over elements [e0, e1) a block at a time, through the code's
// own kernels: rebuild, decay, decode, step, re-code.
void plain_step_generic(const Store& s, const SignGradient& grad, const PlainStep& step, std::size_t e0,
                        std::size_t e1) noexcept {
  alignas(64) float w[kBlock];
  alignas(64) float r[kBlock];
  alignas(64) float g[kBlock];
  for (std::size_t lo = e0; lo < e1;) {
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
      const RowScalars rs = row_scalars(s, row);
      const std::size_t len = b - a;
      dequantize_span(s.codes, s.residual, s.bits, a, len, rs.weight, rs.residual, w);
      if (step.decay) {
        for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * step.decay_factor;
      }
      detail::decode(grad, a, len, g);
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i] * step.lr;
      quantize_piece(s, row, a, b, w, r);
    });
    lo = hi;
  }
}

#if defined(HALVERN_KSX_AVX2)
// The sign-bit mask of each element of a sign byte: a set bit decodes to +v,
// whose step is subtracted as it is; a clear bit to -v, so the step's sign
// bit is flipped. (-v) x lr is -(v x lr) exactly, so flipping the sign of the
// one product per group gives the reference's products.
struct SignMasks {
  alignas(32) std::uint32_t value[256][8];
  constexpr SignMasks() : value() {
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned t = 0; t < 8; ++t) value[b][t] = ((b >> t) & 1U) != 0 ? 0U : 0x80000000U;
    }
  }
};
constexpr SignMasks kSignMasks;

// Threshold for the three-level (2-bit) residual code of a row: with d > 0
// finite, round(r / d) clamped to [-1, 1] is +1 exactly when the float32
// quotient exceeds 0.5, that is when the exact quotient exceeds the midpoint
// 0.5 + 2^-25 (the midpoint itself rounds to 0.5, which rounds to 0): r >
// d x (0.5 + 2^-25), exact in double. For a float r that is r >= t, t the
// smallest float above that product; -1 likewise for r <= -t. So the level
// takes two comparisons instead of a division and gives the same result.
bool two_bit_threshold(float d, float* t) noexcept {
  if (!(d > 0.0F && d <= 3.4028234663852886e38F)) return false;
  const double exact = static_cast<double>(d) * (0.5 + 0x1p-25);
  float f = static_cast<float>(exact);
  if (static_cast<double>(f) <= exact) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  *t = f;
  return true;
}

// The constants of one row for the 2-bit kernel.
struct TwoBitRow {
  __m256 ws;        // weight scale
  __m256 levels;    // level x residual scale for the fields 0..3 (levels -2..1), in both halves
  __m256 t_pos, t_neg;
  __m256 decay;
};


// The bits that a 2-bit level of +1 adds to, and -1 takes from, the packed
// fields of eight elements, 0b10 each for level 0 (0xAAAA): element t of the
// eight (bit t of a comparison mask) sits in byte t / 4, bits 6 - 2 (t % 4)
// up, so it is 1 << that. Fields are 1..3, so no sum carries into the next.
struct FieldSteps {
  std::uint16_t value[256];
  constexpr FieldSteps() : value() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned v = 0;
      for (unsigned t = 0; t < 8; ++t) {
        if (((m >> t) & 1U) != 0) v += 1U << (8 * (t / 4) + 6 - 2 * (t % 4));
      }
      value[m] = static_cast<std::uint16_t>(v);
    }
  }
};
constexpr FieldSteps kFieldSteps;

// 32 elements of a row from element e on (e a multiple of 32): rebuild,
// decay, step and re-code, eight values per register, with the reference's
// arithmetic operation for operation. step8[j] is the step (1.25 x group
// scale x lr) of the eight elements e + 8j...; with kOneGroup all 32 share
// step8[0]. kTame: no value can be NaN (see plain_step_avx2).
template <bool kDecay, bool kTame, bool kOneGroup>
[[gnu::target("avx2")]] inline void two_bit_unit(const Store& s, const TwoBitRow& row, const float* step8,
                                                 const std::uint8_t* signs, std::size_t e) {
  const __m256 lim = _mm256_set1_ps(127.0F);
  const __m256 nlim = _mm256_set1_ps(-127.0F);
  std::uint32_t raw[2];  // the 32 fields: element e + k in byte k / 4, from the top bits down
  std::memcpy(raw, s.residual + e / 4, 8);
  // Lane t of register j takes element e + 8j + t: byte 2j + t / 4 of the
  // eight, bits 6 - 2 (t % 4) up. The permute below reads the low two bits.
  const __m256i lo_shifts = _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8);
  const __m256i hi_shifts = _mm256_setr_epi32(22, 20, 18, 16, 30, 28, 26, 24);
  const __m256 one_step = _mm256_broadcast_ss(step8);
  __m256i code_pairs[2];  // codes of registers 0 and 1, then 2 and 3, as int16
  __m256i code_i = _mm256_setzero_si256();
  std::uint64_t fields_out = 0;
  // Every value is read before the stores below overwrite the codes and residual bytes.
  for (int j = 0; j < 4; ++j) {
    std::int64_t raw_codes;
    std::memcpy(&raw_codes, s.codes + e + 8 * static_cast<std::size_t>(j), 8);
    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(raw_codes)));
    const __m256i fields = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(raw[j / 2])),
                                             (j % 2) == 0 ? lo_shifts : hi_shifts);
    __m256 w = _mm256_add_ps(_mm256_mul_ps(q, row.ws), _mm256_permutevar_ps(row.levels, fields));
    if constexpr (kDecay) w = _mm256_mul_ps(w, row.decay);
    const __m256 mask = _mm256_load_ps(reinterpret_cast<const float*>(kSignMasks.value[signs[e / 8 + static_cast<std::size_t>(j)]]));
    const __m256 step = kOneGroup ? one_step : _mm256_broadcast_ss(step8 + j);
    w = _mm256_sub_ps(w, _mm256_xor_ps(step, mask));
    __m256 c = _mm256_div_ps(w, row.ws);
    if constexpr (!kTame) c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));  // NaN -> 0
    c = _mm256_max_ps(c, nlim);
    c = _mm256_min_ps(c, lim);
    c = _mm256_round_ps(c, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);  // ties to even, as nearbyint
    if (j % 2 == 0) {
      code_i = _mm256_cvttps_epi32(c);
    } else {
      code_pairs[j / 2] = _mm256_packs_epi32(code_i, _mm256_cvttps_epi32(c));
    }
    const __m256 r = _mm256_sub_ps(w, _mm256_mul_ps(c, row.ws));
    const auto up = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(r, row.t_pos, _CMP_GE_OQ)));
    const auto down = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(r, row.t_neg, _CMP_LE_OQ)));
    const std::uint64_t bytes2 = 0xAAAAU + kFieldSteps.value[up] - kFieldSteps.value[down];
    fields_out |= bytes2 << (16 * j);
  }
  const __m256i code_bytes = _mm256_packs_epi16(code_pairs[0], code_pairs[1]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.codes + e),
                      _mm256_permutevar8x32_epi32(code_bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  std::memcpy(s.residual + e / 4, &fields_out, 8);
}

// The step of each group of eight elements in [e0, e1) (e0 a multiple of 8),
// (1.25 x group scale) x lr as the reference rounds it, one per group.
// Returns whether every step is finite.
bool steps_of_eights(const SignGradient& grad, float lr, std::size_t e0, std::size_t e1, float* step8) noexcept {
  std::size_t group = e0 / grad.group_size;
  std::size_t group_end = (group + 1) * grad.group_size;
  float v = (kSignDecodeGain * detail::group_scale(grad, group)) * lr;
  bool tame = true;
  for (std::size_t e = e0; e < e1; e += 8) {
    if (e >= group_end) {
      group = e / grad.group_size;
      group_end = (group + 1) * grad.group_size;
      v = (kSignDecodeGain * detail::group_scale(grad, group)) * lr;
    }
    *step8++ = v;
    tame = tame && std::isfinite(v);
  }
  return tame;
}

// The units [lo, hi) of a row; step8 holds the steps from lo on.
template <bool kDecay, bool kTame, bool kOneGroup>
[[gnu::target("avx2")]] void run_units(const Store& s, const TwoBitRow& row, const float* step8,
                                       const std::uint8_t* signs, std::size_t lo, std::size_t hi) {
  for (std::size_t e = lo; e < hi; e += 32) two_bit_unit<kDecay, kTame, kOneGroup>(s, row, step8 + (e - lo) / 8, signs, e);
}

[[gnu::target("avx2")]] void plain_step_avx2(const Store& s, const SignGradient& grad, const PlainStep& step,
                                             std::size_t e0, std::size_t e1) {
  if (s.bits != 2 || grad.group_size % 8 != 0) {
    plain_step_generic(s, grad, step, e0, e1);
    return;
  }
  TwoBitRow row{};
  row.decay = _mm256_set1_ps(step.decay_factor);
  alignas(32) float step8[kPiece / 8];
  for (std::size_t r = e0 / s.cols; r * s.cols < e1; ++r) {
    const std::size_t a = std::max(e0, r * s.cols);
    const std::size_t b = std::min(e1, (r + 1) * s.cols);
    const RowScalars rs = row_scalars(s, r);
    float t = 0.0F;
    if (!two_bit_threshold(rs.residual_div, &t)) {
      plain_step_generic(s, grad, step, a, b);
      continue;
    }
    row.ws = _mm256_set1_ps(rs.weight);
    row.levels = _mm256_setr_ps(-2.0F * rs.residual, -1.0F * rs.residual, 0.0F * rs.residual, 1.0F * rs.residual,
                                -2.0F * rs.residual, -1.0F * rs.residual, 0.0F * rs.residual, 1.0F * rs.residual);
    // No value of a tame row is NaN, so no quotient needs coding as 0: with
    // these scales the rebuilt values are finite, decay and step may take
    // them to one infinity but never to inf - inf, and the quotient of a
    // number by a finite non-zero scale is a number.
    const bool row_tame = rs.weight != 0.0F && std::fabs(rs.weight) <= 0x1p120F && std::fabs(rs.residual) <= 0x1p120F &&
                          (!step.decay || std::isfinite(step.decay_factor));
    row.t_pos = _mm256_set1_ps(t);
    row.t_neg = _mm256_set1_ps(-t);
    const std::size_t head = std::min(b, (a + 31) / 32 * 32);
    const std::size_t body_end = head + (b - head) / 32 * 32;
    if (a < head) plain_step_generic(s, grad, step, a, head);
    for (std::size_t lo = head; lo < body_end; lo += kPiece) {
      const std::size_t hi = std::min(body_end, lo + kPiece);
      const bool tame = steps_of_eights(grad, step.lr, lo, hi, step8) && row_tame;
      const float* st = step8;
      const std::uint8_t* sg = grad.signs;
      if (grad.group_size % 32 == 0) {
        if (step.decay && tame) run_units<true, true, true>(s, row, st, sg, lo, hi);
        else if (tame) run_units<false, true, true>(s, row, st, sg, lo, hi);
        else if (step.decay) run_units<true, false, true>(s, row, st, sg, lo, hi);
        else run_units<false, false, true>(s, row, st, sg, lo, hi);
      } else {
        if (step.decay && tame) run_units<true, true, false>(s, row, st, sg, lo, hi);
        else if (tame) run_units<false, true, false>(s, row, st, sg, lo, hi);
        else if (step.decay) run_units<true, false, false>(s, row, st, sg, lo, hi);
        else run_units<false, false, false>(s, row, st, sg, lo, hi);
      }
    }
    if (body_end < b) plain_step_generic(s, grad, step, body_end, b);
  }
}
#endif

// The element range [e0, e1) cut at multiples of kPiece, on up to `threads` threads.
template <class Body>
void for_pieces(std::size_t threads, std::size_t e0, std::size_t e1, Body&& body) noexcept {
  if (e0 >= e1) return;
  const std::size_t base = e0 / kPiece * kPiece;
  common::parallel_for_blocks(threads, e1 - base, kPiece,
                              [&](std::size_t begin, std::size_t end) { body(std::max(e0, base + begin), base + end); });
}

}  // namespace

void quantize_rows_ref(const Store& s, std::size_t row_start, std::size_t row_end, const float* w) {
  const std::size_t len = (row_end - row_start) * s.cols;
  if (len == 0) return;
  std::vector<float> residual(len);
  std::vector<float> weight_scale(row_end - row_start), residual_div(row_end - row_start);
  for (std::size_t r = row_start; r < row_end; ++r) {
    const RowScalars rs = row_scalars(s, r);
    weight_scale[r - row_start] = rs.weight;
    residual_div[r - row_start] = rs.residual_div;
  }
  quantize_fixed_ref(w, row_end - row_start, s.cols, RowScales{weight_scale.data(), true},
                     s.codes + row_start * s.cols, residual.data());
  TailKeeper keep(s, row_end * s.cols);
  pack_residual_ref(residual.data(), row_end - row_start, s.cols, RowScales{residual_div.data(), true}, s.bits,
                    row_start * s.cols, TailFill::kZeroBits, s.residual);
}

void quantize_rows(const Store& s, std::size_t row_start, std::size_t row_end, const float* w,
                   std::size_t threads) noexcept {
  const std::size_t e0 = row_start * s.cols;
  for_pieces(threads, e0, row_end * s.cols, [&](std::size_t p0, std::size_t p1) {
    alignas(64) float residual[kBlock];
    for (std::size_t lo = p0; lo < p1;) {
      const std::size_t hi = std::min(p1, (lo / kBlock + 1) * kBlock);
      for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
        quantize_piece(s, row, a, b, w + (a - e0), residual);
      });
      lo = hi;
    }
  });
}

void plain_step_ref(const Store& s, const SignGradient& grad, const PlainStep& step,
                    std::size_t chunk_rows) {
  const std::size_t n = s.rows * s.cols;
  const std::size_t groups = common::ceil_div(n, grad.group_size);
  std::vector<float> scales(groups);
  for (std::size_t k = 0; k < groups; ++k) scales[k] = detail::group_scale(grad, k);
  std::vector<float> w, r, g, ws, es;
  for (std::size_t row_start = 0; row_start < s.rows; row_start += chunk_rows) {
    const std::size_t row_end = std::min(row_start + chunk_rows, s.rows);
    const std::size_t len = (row_end - row_start) * s.cols;
    w.resize(len);
    r.resize(len);
    g.resize(len);
    ws.clear();
    es.clear();
    for (std::size_t row = row_start; row < row_end; ++row) {
      ws.push_back(row_scalars(s, row).weight);
      es.push_back(row_scalars(s, row).residual);
    }
    // The rows as stored: code x row scale, plus residual level x residual scale.
    dequantize_codes_ref(s.codes + row_start * s.cols, row_end - row_start, s.cols, RowScales{ws.data(), true},
                         w.data());
    unpack_residual_ref(s.residual, s.bits, row_start * s.cols, row_end - row_start, s.cols,
                        RowScales{es.data(), true}, r.data());
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] + r[i];
    if (step.decay) {
      for (float& x : w) x = x * step.decay_factor;
    }
    decode_sign_ref(scales.data(), grad.signs, grad.group_size, row_start * s.cols, len, g.data());
    for (float& x : g) x = x * step.lr;
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i];
    quantize_rows_ref(s, row_start, row_end, w.data());
  }
}

void plain_step(const Store& s, const SignGradient& grad, const PlainStep& step, std::size_t /*chunk_rows*/,
                std::size_t threads) noexcept {
  // Each element moves on its own, so the chunks of the reference need no
  // order: one parallel region covers the whole weight, each piece rebuilt,
  // stepped and re-coded while it is in cache.
  for_pieces(threads, 0, s.rows * s.cols, [&](std::size_t a, std::size_t b) {
#if defined(HALVERN_KSX_AVX2)
    if (detail::avx2_enabled()) {
      plain_step_avx2(s, grad, step, a, b);
      return;
    }
#endif
    plain_step_generic(s, grad, step, a, b);
  });
}

}  // namespace halvern::core::ksx
