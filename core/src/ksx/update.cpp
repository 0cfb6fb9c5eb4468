/*
 * Applies a sign-coded gradient to weights in two ways. The row-chunked step works in place on
 * packed weights: it rebuilds each element from code and residual level, decays it, subtracts the
 * scaled gradient and codes the result again with the row's existing scales. The whole step works
 * on float weights: statistics give the clip factor, a first pass gives the mean for prescaling,
 * and a second pass changes weights and state. The _ref functions spell out the arithmetic over
 * whole arrays; the threaded forms repeat it block by block, with the same order of roundings, so
 * block and lane boundaries are part of the result.
 */
#include "halvern/core/ksx/update.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"
#include "halvern/core/common/parallel.hpp"
#include "ksx/arith.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace halvern::core::ksx {

namespace {

constexpr std::size_t kBlock = 512;  // elements per block of the portable step: whole groups of 64 and whole bytes
// Near M neighbouring floats are 1 apart, so the addition itself does the rounding: 2.5 + M is
// halfway between 12582914 and 12582915, goes to the even one, and subtracting M leaves 2, while
// 3.5 gives 4. Both operations must stay as written; folding them to x would remove the rounding.
constexpr float kRoundMagic = 12582912.0F;  // 1.5 * 2^23: x + M - M rounds |x| <= 2^22 to an integer, ties to even

// The scale pointer is untyped and half_scales alone decides how it is read. The value comes back
// without the decode gain, so callers that use it in place of decode multiply by 1.25 themselves.
float group_scale(const SignGradient& grad, std::size_t k) noexcept {
  if (grad.half_scales) {
    return static_cast<float>(common::half_bits_to_double(static_cast<const std::uint16_t*>(grad.scales)[k]));
  }
  return static_cast<const float*>(grad.scales)[k];
}

// Elements [first, first + count) of the decoded gradient.
void decode(const SignGradient& grad, std::size_t first, std::size_t count, float* out) noexcept {
  if (grad.half_scales) {
    ksx::decode_sign(static_cast<const std::uint16_t*>(grad.scales), grad.signs, grad.group_size, first, count, out);
  } else {
    ksx::decode_sign(static_cast<const float*>(grad.scales), grad.signs, grad.group_size, first, count, out);
  }
}

// Rebuilding multiplies by residual, while coding divides by residual_div. Swapping them would
// change results for small scales: a residual scale of 0 still gives a divisor of 1e-10, whereas
// at 0.01 the addend is below half a unit in the last place and both fields are equal.
struct RowScalars {
  float weight;
  float residual;
  float residual_div;  // residual scale + 1e-10: the denominator of the residual level
};

// The scales are read with a stride: a scale_step of 1 gives each row its own entry, and 0 makes
// every row read entry 0. They are inputs here and stay unchanged when the codes are rewritten.
RowScalars row_scalars(const Store& s, std::size_t row) noexcept {
  const float r = s.residual_scale[row * s.scale_step];
  return {s.weight_scale[row * s.scale_step], r, r + 1e-10F};
}

// The residual packer fills the places after its last element in that byte;
// inside the weight those places belong to the next row, so they are put back.
// Past the last weight they stay zero bits.
class TailKeeper {
 public:
  // Must be constructed before the packer runs, because it saves the byte as the next row left it.
  // With 2-bit levels and end = 5, the byte is 1, one field (2 bits) is used and keep_ is 0x3f,
  // the three places of elements 5 to 7. When end falls on a byte boundary or at the end of the
  // weight, byte_ stays null and nothing is put back.
  TailKeeper(const Store& s, std::size_t end) noexcept {
    const std::size_t per = ksx::residual_per_byte(s.bits);
    if (end % per == 0 || end == s.rows * s.cols) return;
    byte_ = s.residual + end / per;
    saved_ = *byte_;
    // The places of elements end, end + 1, ... are the low bits after element end - 1's field.
    const unsigned used = static_cast<unsigned>(end % per) * static_cast<unsigned>(s.bits);
    keep_ = static_cast<std::uint8_t>((1U << (8U - used)) - 1U);
  }
  // Runs when the enclosing scope ends, thus after the packing call that follows the declaration.
  // It merges the new fields in the high bits with the saved low bits.
  ~TailKeeper() {
    if (byte_ != nullptr) *byte_ = static_cast<std::uint8_t>((*byte_ & ~keep_) | (saved_ & keep_));
  }
  // A copy would restore the saved bits a second time, possibly over fields written since, so the
  // object is tied to one scope.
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
  // The piece has to lie inside one row, since a single pair of scales serves all of it. The first
  // call writes the codes and leaves in residual what they fail to cover; the second turns that
  // remainder into levels, so the two can't be swapped. The residual buffer needs room for b - a
  // floats.
  const RowScalars rs = row_scalars(s, row);
  const std::size_t len = b - a;
  ksx::quantize_fixed(x, 1, len, ksx::RowScales{&rs.weight, false}, s.codes + a, residual);
  TailKeeper keep(s, b);
  ksx::pack_residual(residual, 1, len, ksx::RowScales{&rs.residual_div, false}, s.bits, a, ksx::TailFill::kZeroBits,
                     s.residual);
}

// The elements [lo, hi) split at row ends; f(row, a, b) for each piece.
template <class F>
void for_row_pieces(const Store& s, std::size_t lo, std::size_t hi, F&& f) {
  // Positions are flat, so the row follows from a division once and then counts up with the
  // pieces. With 100 columns, [50, 250) gives (0, 50, 100), (1, 100, 200) and (2, 200, 250). An
  // empty range calls f not at all, but cols must be nonzero even then.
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
  // One block of scratch is enough because a piece never exceeds its block, however long the row
  // is. Each row piece starts again at index 0 of these buffers.
  alignas(64) float w[kBlock];
  alignas(64) float r[kBlock];
  alignas(64) float g[kBlock];
  for (std::size_t lo = e0; lo < e1;) {
    // Blocks are cut at absolute multiples of 512, not at distances from e0: a range starting at
    // 700 first runs to 1024 and then in full blocks. Later blocks therefore start on whole
    // residual and sign bytes.
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
      const RowScalars rs = row_scalars(s, row);
      const std::size_t len = b - a;
      ksx::dequantize_codes(s.codes + a, 1, len, ksx::RowScales{&rs.weight, false}, w);
      ksx::unpack_residual(s.residual, s.bits, a, 1, len, ksx::RowScales{&rs.residual, false}, r);
      // Code product and level product are each rounded before this sum. A fused multiply-add
      // would round once and could give another weight than the other paths.
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] + r[i];
      if (step.decay) {
        for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * step.decay_factor;
      }
      decode(grad, a, len, g);
      // The gradient is scaled by the learning rate first, rounded, and then subtracted, after the
      // decay. plain_step_ref does the same in two separate loops.
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i] * step.lr;
      // The old residual in r has already been added to w, so its buffer can serve as scratch for
      // the new remainder.
      quantize_piece(s, row, a, b, w, r);
    });
    lo = hi;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define HALVERN_KSX_AVX2 1
// The processor is asked once, but portable_only is read on each call, so a change of that flag
// takes effect at the next piece of work. Relaxed order suffices because no other data is
// published through the flag.
bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !detail::portable_only.load(std::memory_order_relaxed);
}

// The eight factors (+1 for a set bit, -1 for a clear one) of each sign byte.
struct SignTable {
  // Bit 0 belongs to the first element, so byte 0x05 gives +1, -1, +1 and then five times -1. Each
  // row of eight floats fills 32 bytes, which keeps every row aligned for the aligned load in
  // two_bit_unit.
  alignas(32) float value[256][8];
  constexpr SignTable() : value() {
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned t = 0; t < 8; ++t) value[b][t] = ((b >> t) & 1U) != 0 ? 1.0F : -1.0F;
    }
  }
};
constexpr SignTable kSignTable;

// Threshold for the three-level (2-bit) residual code of a row: with d > 0
// finite, round(r / d) clamped to [-1, 1] is +1 exactly when the float32
// quotient exceeds 0.5, that is when the exact quotient exceeds the midpoint
// 0.5 + 2^-25 (the midpoint itself rounds to 0.5, which rounds to 0): r >
// d x (0.5 + 2^-25), exact in double. For a float r that is r >= t, t the
// smallest float above that product; -1 likewise for r <= -t. So the level
// takes two comparisons instead of a division and gives the same result.
bool two_bit_threshold(float d, float* t) noexcept {
  // Zero, negative, infinite and NaN divisors are refused, since the argument above needs a
  // positive finite d. The caller then sends that row through the generic step, which does the
  // actual division.
  if (!(d > 0.0F && d <= 3.4028234663852886e38F)) return false;
  const double exact = static_cast<double>(d) * (0.5 + 0x1p-25);
  float f = static_cast<float>(exact);
  // The conversion to float can land on or below the product, and such an r must still give level
  // 0. For d = 1 the product 0.5 + 2^-25 rounds to 0.5, so the threshold moves up to the next
  // float, 0.5 + 2^-24.
  if (static_cast<double>(f) <= exact) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  *t = f;
  return true;
}

// 32 elements of a row from element e on (e a multiple of 32): rebuild,
// decay, step and re-code with 2-bit residuals, eight values per register.
// The arithmetic is the reference's, operation for operation.
struct TwoBitRow {
  // ws, es and the two thresholds change with each row; decay and lr are set once per call. decay
  // is applied only when has_decay is set, so a step without decay performs no extra
  // multiplication.
  __m256 ws, es, t_pos, t_neg, decay, lr;
  bool has_decay;
};

// The pack instructions work within each 128-bit half, which leaves the groups of four in the
// order a, b, c, d of the low halves and then of the high halves. The final permutation
// interleaves them back to element order. Inputs are codes in -127..127 or fields in 0..3, so the
// saturation changes no value.
[[gnu::target("avx2")]] inline __m256i pack_bytes32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packs_epi32(a, b);
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = _mm256_packs_epi16(ab, cd);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// All 32 elements must lie in one row, and gscale[j] must hold for elements e + 8j to e + 8j + 7.
// The unit reads and writes exactly 32 code bytes and 8 whole residual bytes, so no neighbouring
// row's bits are touched and no TailKeeper is needed.
[[gnu::target("avx2")]] void two_bit_unit(const Store& s, const TwoBitRow& row, const float* gscale,
                                          const std::uint8_t* signs, std::size_t e) {
  const __m256i shifts = _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256 two = _mm256_set1_ps(2.0F);
  const __m256 lim = _mm256_set1_ps(127.0F);
  const __m256 nlim = _mm256_set1_ps(-127.0F);
  const __m256 magic = _mm256_set1_ps(kRoundMagic);
  const __m256i q_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.codes + e));
  // Eight bytes hold the 32 two-bit fields; for e = 64 they are bytes 16 to 23. Both codes and
  // residuals are loaded before the stores at the end, as the step overwrites them in place.
  std::uint64_t res_bytes;
  std::memcpy(&res_bytes, s.residual + e / 4, 8);
  __m256i code_i[4];
  __m256i field_i[4];
  for (int j = 0; j < 4; ++j) {
    const __m128i q8 = j < 2 ? _mm256_castsi256_si128(q_bytes) : _mm256_extracti128_si256(q_bytes, 1);
    const __m128i q8j = (j % 2 == 0) ? q8 : _mm_srli_si128(q8, 8);
    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q8j));
    const auto u16 = static_cast<int>((res_bytes >> (16 * j)) & 0xffffU);
    // Little-endian pair: the first byte's fields sit in bits 7..0, the second's in 15..8.
    const __m256i fields = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(u16), shifts), three);
    const __m256 level = _mm256_sub_ps(_mm256_cvtepi32_ps(fields), two);
    __m256 w = _mm256_add_ps(_mm256_mul_ps(q, row.ws), _mm256_mul_ps(level, row.es));
    if (row.has_decay) w = _mm256_mul_ps(w, row.decay);
    // One sign byte covers the eight values of this register. Multiplying the scale by +1 or -1 is
    // exact, so the table adds no rounding.
    const __m256 sign = _mm256_load_ps(kSignTable.value[signs[e / 8 + static_cast<std::size_t>(j)]]);
    const __m256 g = _mm256_mul_ps(_mm256_set1_ps(gscale[j]), sign);
    w = _mm256_sub_ps(w, _mm256_mul_ps(g, row.lr));
    __m256 c = _mm256_div_ps(w, row.ws);
    // This must come before the clamp: max with a NaN first operand returns the second one, so a
    // NaN quotient would otherwise become code -127 instead of 0.
    c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));  // NaN -> 0
    c = _mm256_max_ps(c, nlim);
    c = _mm256_min_ps(c, lim);
    // The clamp has brought c within 127 of zero, far inside the range where adding and
    // subtracting the constant rounds properly. The later truncating conversion therefore sees a
    // whole number.
    c = _mm256_sub_ps(_mm256_add_ps(c, magic), magic);
    code_i[j] = _mm256_cvttps_epi32(c);
    // The remainder is measured against the rounded code, not the quotient. With row scale 0.5 and
    // w = 1.3, the quotient 2.6 gives code 3 and r is about -0.2; with a residual divisor of 0.25
    // the threshold is just above 0.125, so the level is -1 and the stored field 1.
    const __m256 r = _mm256_sub_ps(w, _mm256_mul_ps(c, row.ws));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(r, row.t_pos, _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(r, row.t_neg, _CMP_LE_OQ));
    // level + 2: 2, minus -1 for up (all ones), plus -1 for down.
    field_i[j] = _mm256_add_epi32(_mm256_sub_epi32(_mm256_set1_epi32(2), up), down);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.codes + e), pack_bytes32(code_i[0], code_i[1], code_i[2], code_i[3]));
  // Four fields a byte: f0 x 64 + f1 x 16 + f2 x 4 + f3, byte k from fields 4k..4k+3.
  const __m256i fb = pack_bytes32(field_i[0], field_i[1], field_i[2], field_i[3]);
  // The first element of a byte gets the highest weight, to match the field order used for
  // reading. Fields 2, 2, 3, 1 give 128 + 32 + 12 + 1 = 173. Even four fields of 3 sum to 255, so
  // neither the 16-bit sums nor the final byte overflow.
  const __m256i pairs = _mm256_maddubs_epi16(fb, _mm256_setr_epi8(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1,
                                                                 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  // Each 32-bit sum fits in its lowest byte. The shuffle gathers those four bytes at the start of
  // each 128-bit half, and the two halves are joined below into the eight bytes to store.
  const __m256i lows = _mm256_shuffle_epi8(quads, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, -1, -1));
  const std::uint64_t out = static_cast<std::uint32_t>(_mm256_extract_epi32(lows, 0)) |
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_extract_epi32(lows, 4))) << 32);
  std::memcpy(s.residual + e / 4, &out, 8);
}

// Handles the 2-bit case whose groups are whole sign bytes; other layouts go entirely to the
// generic step. Within a row, only the stretch between multiples of 32 runs in registers, and both
// paths round alike, so where the split falls doesn't show in the result.
[[gnu::target("avx2")]] void plain_step_avx2(const Store& s, const SignGradient& grad, const PlainStep& step,
                                             std::size_t e0, std::size_t e1) {
  if (s.bits != 2 || grad.group_size % 8 != 0) {
    plain_step_generic(s, grad, step, e0, e1);
    return;
  }
  TwoBitRow row{};
  row.decay = _mm256_set1_ps(step.decay_factor);
  row.lr = _mm256_set1_ps(step.lr);
  row.has_decay = step.decay;
  std::size_t cached_group = static_cast<std::size_t>(-1);
  float cached_scale = 0.0F;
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
    row.es = _mm256_set1_ps(rs.residual);
    row.t_pos = _mm256_set1_ps(t);
    row.t_neg = _mm256_set1_ps(-t);
    // The bounds are absolute multiples of 32, so the body starts on whole residual and sign
    // bytes. For a = 100 and b = 300, head is 128 and body_end is 288; the generic step takes 100
    // to 128 and 288 to 300. A stretch too short to reach a full unit leaves the body empty.
    const std::size_t head = std::min(b, (a + 31) / 32 * 32);
    const std::size_t body_end = head + (b - head) / 32 * 32;
    if (a < head) plain_step_generic(s, grad, step, a, head);
    // The group of element e, followed without a division per element: the
    // group size is a multiple of 8, so each 8 values share one scale.
    std::size_t group = head / grad.group_size;
    std::size_t group_end = (group + 1) * grad.group_size;
    if (group != cached_group) {
      cached_group = group;
      cached_scale = group_scale(grad, group) * 1.25F;
    }
    for (std::size_t e = head; e < body_end; e += 32) {
      float gscale[4];
      for (std::size_t j = 0; j < 4; ++j) {
        // A single step forward is enough, because a group holds at least eight values. With
        // groups of 16, offsets 0 and 8 of a unit share one scale and 16 and 24 take the next. The
        // signs are read directly here instead of through decode, so the gain is folded into the
        // scale.
        if (e + 8 * j >= group_end) {
          ++group;
          group_end += grad.group_size;
          cached_group = group;
          cached_scale = group_scale(grad, group) * 1.25F;
        }
        gscale[j] = cached_scale;
      }
      two_bit_unit(s, row, gscale, grad.signs, e);
    }
    if (body_end < b) plain_step_generic(s, grad, step, body_end, b);
  }
}
#endif

// --- whole step ------------------------------------------------------------------------------

// Block scratch of the whole step: the gradient and its sign flags. The
// stages run as separate loops over the block, each branch-free, so that
// every loop vectorises.
struct ShapeScratch {
  alignas(64) float g[kSumBlock];
  alignas(64) std::int8_t flag[kSumBlock];
};

[[gnu::always_inline]] inline void prescale_block(float* g, std::size_t len, const ShapeParams& p) noexcept {
  // The factor falls from min + span for a zero gradient to min for magnitudes of twice the mean
  // or more. prescale_twice_mean must be set beforehand from the sum over the whole gradient,
  // which is why a separate pass comes first. A NaN passes both comparisons unchanged and stays
  // NaN.
  if (!p.prescale) return;
  for (std::size_t i = 0; i < len; ++i) {
    float gn = std::fabs(g[i]) / p.prescale_twice_mean;
    gn = gn < 0.0F ? 0.0F : gn;
    gn = gn > 1.0F ? 1.0F : gn;
    g[i] = g[i] * (p.prescale_min + p.prescale_span * (1.0F - gn));
  }
}

// Sum of |v[0..len)| in double by the fixed lane rule of one block.
[[gnu::always_inline]] inline double lane_abs_sum(const float* v, std::size_t len) noexcept {
  // Value i goes to lane i mod 8, whether it is reached by the main loop or the tail: of 10
  // values, lanes 0 and 1 get two each. Floating-point sums depend on order, so this assignment
  // keeps vector, portable and reference sums equal.
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lane[j] += static_cast<double>(std::fabs(v[i + j]));
  }
  for (std::size_t j = 0; i < len; ++i, ++j) lane[j] += static_cast<double>(std::fabs(v[i]));
  return ksx::detail::fold8(lane);
}

// The chain for elements [lo, hi): s.g ends as the gradient after variance
// scaling, s.flag holds the sign flags; the combined gradient and the new
// variance estimate go to `combined` and `var` (block-sized) when those stages run.
[[gnu::always_inline]] inline void shape_block(const SignGradient& grad, std::size_t lo, std::size_t hi,
                                               const ShapeState& st, const ShapeParams& p, ShapeScratch& s,
                                               float* combined, float* var) noexcept {
  const std::size_t len = hi - lo;
  float* g = s.g;
  decode(grad, lo, len, g);
  // The flags are taken from the decoded gradient, before any scaling. Zero of either sign counts
  // as non-negative and gives 1; a NaN gives 0.
  for (std::size_t i = 0; i < len; ++i) s.flag[i] = g[i] >= 0.0F ? 1 : 0;
  if (p.clip) {
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * p.clip_factor;
  }
  // With no earlier signs the stage is skipped, which equals a factor of 1. The old flags are read
  // for the whole block before the caller stores the new ones, so both may live in the same array.
  if (st.last_signs != nullptr) {
    const std::int8_t* last = st.last_signs + lo;
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * (s.flag[i] == last[i] ? p.boost : p.brake);
  }
  for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * p.credit;
  // The variance estimate takes the gradient as it is here, before momentum.
  if (p.variance) {
    if (st.variance != nullptr) {
      const float* old = st.variance + lo;
      for (std::size_t i = 0; i < len; ++i) var[i] = p.var_beta * old[i] + p.var_rest * (g[i] * g[i]);
    } else {
      // A missing variance state acts as an array filled with 0.001.
      for (std::size_t i = 0; i < len; ++i) var[i] = p.var_beta * 0.001F + p.var_rest * (g[i] * g[i]);
    }
  }
  if (p.momentum) {
    if (st.momentum != nullptr) {
      const float* buf = st.momentum + lo;
      for (std::size_t i = 0; i < len; ++i) g[i] = g[i] + p.momentum_coef * buf[i];
    } else {
      // Adding a zero product is not always a no-op: -0.0 + 0.0 is +0.0. Keeping the addition
      // gives the same bits as a momentum buffer full of zeros.
      for (std::size_t i = 0; i < len; ++i) g[i] = g[i] + p.momentum_coef * 0.0F;
    }
    // The copy is taken before the variance scaling below, so the next step's momentum builds on
    // the unscaled gradient.
    std::memcpy(combined, g, len * sizeof(float));
  }
  if (p.variance) {
    // The reciprocal is rounded first and then multiplied, which can differ in the last bit from a
    // direct division. With a variance of 0.04 and a negligible epsilon, the factor is about 5.
    for (std::size_t i = 0; i < len; ++i) g[i] = g[i] * (1.0F / (std::sqrt(var[i]) + p.var_eps));
  }
}

// Sign agreement of the blocks [first, last) of kSumBlock values, one count per block.
template <int Isa>
[[gnu::always_inline]] inline void same_signs_impl(const SignGradient& grad, std::size_t n,
                                                   const std::int8_t* last_signs, std::size_t first, std::size_t last,
                                                   std::uint64_t* count) {
  alignas(64) float g[kSumBlock];
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t len = std::min(n, lo + kSumBlock) - lo;
    decode(grad, lo, len, g);
    const std::int8_t* prev = last_signs + lo;
    // A 32-bit count is ample for one block; the widening to 64 bits happens when it is stored.
    std::uint32_t same = 0;
    for (std::size_t i = 0; i < len; ++i) same += ((g[i] >= 0.0F ? 1 : 0) == prev[i]) ? 1U : 0U;
    count[k] = same;
  }
}

// The passes below work on the blocks [first, last) of kSumBlock values and
// leave one partial sum per block, which the caller adds in block order.
template <int Isa>
[[gnu::always_inline]] inline void shaped_abs_sum_impl(const SignGradient& grad, std::size_t n,
                                                       const ShapeState& st, const ShapeParams& p,
                                                       std::size_t first, std::size_t last, double* partial) {
  // The new momentum and variance go to scratch and are dropped, so this pass leaves the state as
  // it was. It can therefore run ahead of shape_and_step, which computes the same chain again and
  // stores it.
  ShapeScratch s;
  alignas(64) float combined[kSumBlock];
  alignas(64) float var[kSumBlock];
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t hi = std::min(n, lo + kSumBlock);
    shape_block(grad, lo, hi, st, p, s, combined, var);
    partial[k] = lane_abs_sum(s.g, hi - lo);
  }
}

template <int Isa>
[[gnu::always_inline]] inline void shape_and_step_impl(const SignGradient& grad, std::size_t n,
                                                       const ShapeState& st, const ShapeParams& p,
                                                       const ShapeOut& out, std::size_t first, std::size_t last,
                                                       double* partial, unsigned char* bad) {
  ShapeScratch s;
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t hi = std::min(n, lo + kSumBlock);
    const std::size_t len = hi - lo;
    // The offset is added only when the stage runs, because the output pointer may be null
    // otherwise. The stored momentum and variance are complete here and don't include the
    // prescaling that follows.
    shape_block(grad, lo, hi, st, p, s, out.momentum + (p.momentum ? lo : 0), out.variance + (p.variance ? lo : 0));
    std::memcpy(out.last_signs + lo, s.flag, len);
    float* g = s.g;
    prescale_block(g, len, p);
    float* w = out.weight + lo;
    if (p.decay) {
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * p.decay_factor;
    }
    unsigned not_finite = 0;
    for (std::size_t i = 0; i < len; ++i) {
      w[i] = w[i] - g[i] * p.lr;
      // The negated comparison is true for both infinities and for NaN, which compares false with
      // everything. Collecting it with OR keeps the loop free of branches.
      not_finite |= static_cast<unsigned>(!(std::fabs(w[i]) <= 3.4028234663852886e38F));
    }
    bad[k] = not_finite != 0 ? 1 : 0;
    partial[k] = lane_abs_sum(g, len);
  }
}

template <int Isa>
[[gnu::always_inline]] inline void shaped_magnitudes_impl(const SignGradient& grad, std::size_t n,
                                                          const ShapeState& st, const ShapeParams& p, float mean,
                                                          float* out, std::size_t first, std::size_t last) {
  // Recomputes the chain, so st must still hold the state from before the step. If shape_and_step
  // has already overwritten those arrays, momentum and variance would be applied twice and the
  // signs compared with themselves.
  ShapeScratch s;
  alignas(64) float combined[kSumBlock];
  alignas(64) float var[kSumBlock];
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t lo = k * kSumBlock;
    const std::size_t hi = std::min(n, lo + kSumBlock);
    shape_block(grad, lo, hi, st, p, s, combined, var);
    prescale_block(s.g, hi - lo, p);
    for (std::size_t i = 0; i < hi - lo; ++i) out[lo + i] = std::fabs(s.g[i]) / mean;
  }
}

#if defined(HALVERN_KSX_AVX2)
// The always-inline body takes on the instruction set of the function it is inlined into, so this
// wrapper is what lets the shared loops use AVX2 registers. The template argument merely keeps its
// instance apart from the portable one. The three wrappers below work the same way.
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
[[gnu::target("avx2")]] void shaped_magnitudes_avx2(const SignGradient& g, std::size_t n, const ShapeState& st,
                                                    const ShapeParams& p, float mean, float* out, std::size_t first,
                                                    std::size_t last) {
  shaped_magnitudes_impl<1>(g, n, st, p, mean, out, first, last);
}
#endif

// Rounds up without the usual n + kSumBlock - 1, which could overflow; n = 0 gives no blocks.
std::size_t sum_blocks(std::size_t n) noexcept { return n / kSumBlock + (n % kSumBlock != 0 ? 1 : 0); }

// The element range [e0, e1) cut at multiples of kPiece (whole residual and
// sign bytes, so that no two threads write one byte), on up to `threads` threads.
constexpr std::size_t kPiece = 8192;
template <class Body>
void for_pieces(std::size_t threads, std::size_t e0, std::size_t e1, Body&& body) noexcept {
  if (e0 >= e1) return;
  // Starting from the multiple at or below e0 keeps the cuts absolute. For [10000, 20000) the base
  // is 8192 and the possible pieces are [10000, 16384) and [16384, 20000); the max below trims the
  // first one back to e0.
  const std::size_t base = e0 / kPiece * kPiece;
  common::parallel_for_blocks(threads, e1 - base, kPiece,
                              [&](std::size_t begin, std::size_t end) { body(std::max(e0, base + begin), base + end); });
}

}  // namespace

bool group_scales_finite(const SignGradient& grad, std::size_t groups) noexcept {
  if (grad.half_scales) {
    const auto* h = static_cast<const std::uint16_t*>(grad.scales);
    unsigned bad = 0;
    // A binary16 value with all exponent bits set is infinite or NaN. The largest finite value,
    // 65504, is 0x7bff and passes; the sign bit is masked out. No groups at all count as finite.
    for (std::size_t k = 0; k < groups; ++k) bad |= static_cast<unsigned>((h[k] & 0x7c00U) == 0x7c00U);
    return bad == 0;
  }
  const auto* f = static_cast<const float*>(grad.scales);
  unsigned bad = 0;
  for (std::size_t k = 0; k < groups; ++k) bad |= static_cast<unsigned>(!(std::fabs(f[k]) <= 3.4028234663852886e38F));
  return bad == 0;
}

// --- row-chunked step ----------------------------------------------------------------------------

void quantize_rows_ref(const Store& s, std::size_t row_start, std::size_t row_end, const float* w) {
  const std::size_t len = (row_end - row_start) * s.cols;
  if (len == 0) return;
  std::vector<float> residual(len);
  // The scales are copied into dense arrays, one entry per row, because the store may hold them
  // with another stride than the per-row form passed below.
  std::vector<float> weight_scale(row_end - row_start), residual_div(row_end - row_start);
  for (std::size_t r = row_start; r < row_end; ++r) {
    const RowScalars rs = row_scalars(s, r);
    weight_scale[r - row_start] = rs.weight;
    residual_div[r - row_start] = rs.residual_div;
  }
  ksx::quantize_fixed_ref(w, row_end - row_start, s.cols, ksx::RowScales{weight_scale.data(), true},
                          s.codes + row_start * s.cols, residual.data());
  TailKeeper keep(s, row_end * s.cols);
  ksx::pack_residual_ref(residual.data(), row_end - row_start, s.cols, ksx::RowScales{residual_div.data(), true}, s.bits,
                         row_start * s.cols, ksx::TailFill::kZeroBits, s.residual);
}

void quantize_rows(const Store& s, std::size_t row_start, std::size_t row_end, const float* w,
                   std::size_t threads) noexcept {
  const std::size_t e0 = row_start * s.cols;
  for_pieces(threads, e0, row_end * s.cols, [&](std::size_t p0, std::size_t p1) {
    alignas(64) float residual[kBlock];
    for (std::size_t lo = p0; lo < p1;) {
      const std::size_t hi = std::min(p1, (lo / kBlock + 1) * kBlock);
      for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
        // w begins at the first element of row_start, while a counts from the start of the weight.
        // With 100 columns and row_start = 2, element 250 is read from w[50].
        quantize_piece(s, row, a, b, w + (a - e0), residual);
      });
      lo = hi;
    }
  });
}

void plain_step_ref(const Store& s, const SignGradient& grad, const PlainStep& step,
                    std::size_t chunk_rows) {
  const std::size_t n = s.rows * s.cols;
  const std::size_t groups = n / grad.group_size + (n % grad.group_size != 0 ? 1 : 0);
  std::vector<float> scales(groups);
  for (std::size_t k = 0; k < groups; ++k) scales[k] = group_scale(grad, k);
  std::vector<float> w, r, g, ws, es;
  // chunk_rows must be above zero or the loop would not advance. Each chunk is rebuilt, stepped
  // and coded before the next is read, so the working arrays hold one chunk at most.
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
    ksx::dequantize_codes_ref(s.codes + row_start * s.cols, row_end - row_start, s.cols, ksx::RowScales{ws.data(), true},
                              w.data());
    ksx::unpack_residual_ref(s.residual, s.bits, row_start * s.cols, row_end - row_start, s.cols,
                             ksx::RowScales{es.data(), true}, r.data());
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] + r[i];
    if (step.decay) {
      for (float& x : w) x = x * step.decay_factor;
    }
    ksx::decode_sign_ref(scales.data(), grad.signs, grad.group_size, row_start * s.cols, len, g.data());
    for (float& x : g) x = x * step.lr;
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i];
    quantize_rows_ref(s, row_start, row_end, w.data());
  }
}

void plain_step(const Store& s, const SignGradient& grad, const PlainStep& step, std::size_t chunk_rows,
                std::size_t threads) noexcept {
  // Each element depends only on its own code, level, sign and scales, so the chunk size affects
  // the order of work and not the result. Chunks run one after another: a chunk may end inside a
  // residual byte that the next one continues, and two threads must not write that byte together.
  for (std::size_t row_start = 0; row_start < s.rows; row_start += chunk_rows) {
    const std::size_t row_end = std::min(row_start + chunk_rows, s.rows);
    for_pieces(threads, row_start * s.cols, row_end * s.cols, [&](std::size_t a, std::size_t b) {
#if defined(HALVERN_KSX_AVX2)
      if (cpu_has_avx2()) {
        plain_step_avx2(s, grad, step, a, b);
        return;
      }
#endif
      plain_step_generic(s, grad, step, a, b);
    });
  }
}

// --- whole step --------------------------------------------------------------------------------------

GradientStats gradient_stats(const SignGradient& grad, std::size_t n, const std::int8_t* last_signs,
                             std::size_t threads) noexcept {
  GradientStats stats;
  const std::size_t gs = grad.group_size;
  const std::size_t groups = n / gs + (n % gs != 0 ? 1 : 0);
  for (std::size_t k = 0; k < groups; ++k) {
    // All values of a group share one magnitude, so the sum needs one square per group and no
    // decoding. The product is rounded to float first, as in the decoded value, and widened
    // afterwards. For n = 100 and groups of 64 the counts are 64 and 36, leaving out the padding.
    const double a = static_cast<double>(group_scale(grad, k) * 1.25F);
    const std::size_t count = std::min(n, (k + 1) * gs) - k * gs;
    stats.sum_squares += static_cast<double>(count) * (a * a);
  }
  if (last_signs != nullptr) {
    std::vector<std::uint64_t> counts(sum_blocks(n));
    common::parallel_for(threads, counts.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
      if (cpu_has_avx2()) {
        same_signs_avx2(grad, n, last_signs, first, last, counts.data());
        return;
      }
#endif
      same_signs_impl<0>(grad, n, last_signs, first, last, counts.data());
    });
    // These are integer counts, so the total is exact whatever the number of threads.
    for (const std::uint64_t c : counts) stats.same_signs += c;
  }
  return stats;
}

Clip compute_clip(double sum_squares, double clip_val) noexcept {
  Clip clip;
  clip.norm = static_cast<float>(std::sqrt(sum_squares));
  const auto clip32 = static_cast<float>(clip_val);
  // The comparison is made in float32, after rounding the root once. A sum of 100 with a limit of
  // 5 gives norm 10 and a factor of about 0.5. A NaN norm compares false, so no clipping is
  // applied and the factor keeps its initial value.
  clip.apply = clip.norm > clip32;
  if (clip.apply) clip.factor = clip32 / (clip.norm + 1e-6F);
  return clip;
}

float mean_plus_eps(double sum, std::size_t n) noexcept {
  // An empty gradient would divide zero by zero. In the other case the added 1e-8 keeps the
  // divisor above zero when all magnitudes are zero.
  if (n == 0) return 1e-8F;
  const auto mean = static_cast<float>(sum / static_cast<double>(n));
  return mean + 1e-8F;
}

double shaped_abs_sum(const SignGradient& grad, std::size_t n, const ShapeState& st,
                      const ShapeParams& p, std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (cpu_has_avx2()) {
      shaped_abs_sum_avx2(grad, n, st, p, first, last, partial.data());
      return;
    }
#endif
    shaped_abs_sum_impl<0>(grad, n, st, p, first, last, partial.data());
  });
  // Adding the partial sums in block order, after the parallel part, makes the result independent
  // of the thread count. This sum is taken before prescaling; through mean_plus_eps, doubled, it
  // supplies prescale_twice_mean for the next pass.
  double total = 0.0;
  for (const double x : partial) total += x;
  return total;
}

StepResult shape_and_step(const SignGradient& grad, std::size_t n, const ShapeState& st,
                          const ShapeParams& p, const ShapeOut& out, std::size_t threads) noexcept {
  std::vector<double> partial(sum_blocks(n));
  // One byte per block lets threads set neighbouring entries independently, which a packed vector
  // of bool would not allow.
  std::vector<unsigned char> bad(partial.size());
  common::parallel_for(threads, partial.size(), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (cpu_has_avx2()) {
      shape_and_step_avx2(grad, n, st, p, out, first, last, partial.data(), bad.data());
      return;
    }
#endif
    shape_and_step_impl<0>(grad, n, st, p, out, first, last, partial.data(), bad.data());
  });
  StepResult result;
  for (std::size_t k = 0; k < partial.size(); ++k) {
    result.abs_sum += partial[k];
    result.finite = result.finite && bad[k] == 0;
  }
  return result;
}

void shaped_magnitudes(const SignGradient& grad, std::size_t n, const ShapeState& st,
                       const ShapeParams& p, float mean_plus_eps, float* out, std::size_t threads) noexcept {
  common::parallel_for(threads, sum_blocks(n), [&](std::size_t first, std::size_t last) {
#if defined(HALVERN_KSX_AVX2)
    if (cpu_has_avx2()) {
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
    // The lane index restarts with each block, as in lane_abs_sum. Running lanes across the whole
    // array would add the same numbers in another order and could change the last bits.
    for (std::size_t i = lo; i < hi; ++i) lane[(i - lo) % 8] += static_cast<double>(std::fabs(v[i]));
    total += ksx::detail::fold8(lane);
  }
  return total;
}
}  // namespace

ReferenceResult shape_and_step_ref(const SignGradient& grad, std::size_t n, const ShapeState& st,
                                   ShapeParams p, double clip_val, const ShapeOut& out,
                                   float* magnitudes) {
  // p is a private copy, so the clip and prescale values filled in below don't reach the caller's
  // parameters; the prescale divisor is returned in the result instead.
  ReferenceResult result;
  // Decode; the norm and the sign agreement of the decoded gradient.
  const std::size_t groups = n / grad.group_size + (n % grad.group_size != 0 ? 1 : 0);
  std::vector<float> scales(groups);
  for (std::size_t k = 0; k < groups; ++k) scales[k] = group_scale(grad, k);
  std::vector<float> g(n);
  ksx::decode_sign_ref(scales.data(), grad.signs, grad.group_size, 0, n, g.data());
  const std::size_t gs = grad.group_size;
  for (std::size_t k = 0; k * gs < n; ++k) {
    // The first element of a group stands for the whole group, since its values differ only in
    // sign.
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
  // Holds the factor for sign agreement, not the momentum buffer; it stays 1 when there are no
  // earlier signs.
  std::vector<float> momentum(n, 1.0F);
  if (st.last_signs != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool same = flags[i] == st.last_signs[i];
      result.stats.same_signs += same ? 1U : 0U;
      momentum[i] = same ? p.boost : p.brake;
    }
  }
  std::memcpy(out.last_signs, flags.data(), n);
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * momentum[i];
  for (float& x : g) x = x * p.credit;
  // The variance is fed from this copy because g gains the momentum term next, and squaring the
  // combined gradient would give another estimate.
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
    // The mean covers the gradient after variance scaling, so it can't be computed any earlier in
    // the chain.
    p.prescale_twice_mean = 2.0F * mean_plus_eps(blocked_abs_sum(mag), n);
    result.prescale_twice_mean = p.prescale_twice_mean;
    for (std::size_t i = 0; i < n; ++i) {
      const float gn = std::min(std::max(mag[i] / p.prescale_twice_mean, 0.0F), 1.0F);
      g[i] = g[i] * (p.prescale_min + p.prescale_span * (1.0F - gn));
    }
  }
  std::vector<float> mag(n);
  for (std::size_t i = 0; i < n; ++i) mag[i] = std::fabs(g[i]);
  result.step.abs_sum = blocked_abs_sum(mag);
  if (magnitudes != nullptr) {
    const float mean = mean_plus_eps(result.step.abs_sum, n);
    for (std::size_t i = 0; i < n; ++i) magnitudes[i] = mag[i] / mean;
  }
  // The decay acts on the old weight before the gradient is subtracted, so the new step itself is
  // not shrunk.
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
