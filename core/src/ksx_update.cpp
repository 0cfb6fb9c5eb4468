/*
 * Updates weights from a gradient stored as one sign bit per element and one scale per group. One
 * path rebuilds weights from 8-bit codes plus a packed residual, applies decay and the step, and
 * codes them again in place under unchanged row scales. The other shapes the gradient through
 * clipping, sign agreement, momentum, variance and prescaling, then steps plain float weights.
 * Scalar reference routines spell out the arithmetic, and block kernels repeat it in the same
 * order, with an AVX2 build picked at run time. The shaped path needs its calls in order: gradient
 * statistics, clip factor, absolute sum for the prescale mean, then the step.
 */
#include "halvern/core/ksx_update.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "halvern/core/half.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace halvern::core {

namespace {

// --- residual fields -------------------------------------------------------------
// The stored field of element e sits in byte e / per_byte at bit `field_shift`;
// for 2 and 4 bits the earlier element takes the higher bits, for 1 bit the
// first element of a byte is its most significant bit.

unsigned field_mask(int bits) noexcept { return bits == 8 ? 0xffU : (1U << bits) - 1U; }

// Element 5 at 2 bits is place 1 of byte 1, so its shift is 6 - 2 = 4. The 8-bit case falls to the
// default, as a field then fills its whole byte.
unsigned field_shift(std::size_t e, int bits) noexcept {
  switch (bits) {
    case 2: return 6U - 2U * static_cast<unsigned>(e % 4);
    case 4: return e % 2 == 0 ? 4U : 0U;
    case 1: return 7U - static_cast<unsigned>(e % 8);
    default: return 0U;
  }
}

// The width must be 1, 2, 4 or 8. For another width the fields-per-byte count is 0 and the
// division has no meaning.
unsigned get_field(const std::uint8_t* bytes, std::size_t e, int bits) noexcept {
  const std::size_t per = static_cast<std::size_t>(ksx_residual_per_byte(bits));
  return (bytes[e / per] >> field_shift(e, bits)) & field_mask(bits);
}

// Read-modify-write of one byte, so neighbouring fields survive. Writing 3 to element 1 at 2 bits
// keeps mask 0xCF and ors in 0x30. Two ranges that meet inside a byte must therefore not be
// written from different threads at once.
void set_field(std::uint8_t* bytes, std::size_t e, int bits, unsigned field) noexcept {
  const std::size_t per = static_cast<std::size_t>(ksx_residual_per_byte(bits));
  const unsigned shift = field_shift(e, bits);
  const unsigned keep = ~(field_mask(bits) << shift) & 0xffU;
  bytes[e / per] = static_cast<std::uint8_t>((bytes[e / per] & keep) | ((field & field_mask(bits)) << shift));
}

// The residual level a stored field stands for.
float field_level(unsigned field, int bits) noexcept {
  // At 4 bits, field 8 is level 0, field 15 is +7 and field 1 is -7. Field 0 would be -8, which
  // the coder does not produce because levels are clamped to -7. At 8 bits the byte is two's
  // complement, so 0xFF is -1.
  switch (bits) {
    case 8: return static_cast<float>(static_cast<std::int8_t>(field));
    case 4: return static_cast<float>(static_cast<int>(field) - 8);
    case 2: return static_cast<float>(static_cast<int>(field) - 2);
    default: return static_cast<float>(2 * static_cast<int>(field) - 1);
  }
}

// The field that stores a level (an integer in [-limit, limit]); one bit
// stores whether the residual was above zero.
unsigned level_field(float level, bool positive, int bits) noexcept {
  const int v = static_cast<int>(level);
  switch (bits) {
    case 8: return static_cast<unsigned>(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
    case 4: return static_cast<unsigned>(v + 8);
    case 2: return static_cast<unsigned>(v + 2);
    default: return positive ? 1U : 0U;
  }
}

// round(x) to nearest, ties to even, clamped to [-limit, limit]; NaN gives 0.
float round_clamp_ref(float x, float limit) noexcept {
  if (std::isnan(x)) return 0.0F;
  const float r = std::nearbyint(x);
  return std::min(std::max(r, -limit), limit);
}

// A half-precision value fits in a float exactly, so the narrowing from double adds no rounding.
float half_to_float(std::uint16_t bits) noexcept { return static_cast<float>(half_bits_to_double(bits)); }

// The scale array is untyped and half_scales alone decides how it is read, so the flag must match
// the type of the elements behind the pointer.
float group_scale(const KsxSignGradient& grad, std::size_t k) noexcept {
  if (grad.half_scales) return half_to_float(static_cast<const std::uint16_t*>(grad.scales)[k]);
  return static_cast<const float*>(grad.scales)[k];
}

// Gradient signs run from the least significant bit up, the reverse of the 1-bit residual order.
// Element 10 is bit 2 of byte 1.
unsigned sign_bit(const KsxSignGradient& grad, std::size_t e) noexcept { return (grad.signs[e / 8] >> (e % 8)) & 1U; }

// Decoded value of an element: (scale x 1.25) x (+1 or -1), as the decoder
// multiplies it (a NaN scale keeps its own sign).
float decoded(float scale125, unsigned bit) noexcept { return scale125 * (bit != 0 ? 1.0F : -1.0F); }

// --- fast building blocks --------------------------------------------------------

constexpr std::size_t kBlock = 512;  // elements per block: whole groups of 64 and whole bytes
constexpr float kRoundMagic = 12582912.0F;  // 1.5 * 2^23: x + M - M rounds |x| <= 2^22 to an integer

// round_clamp_ref for limit <= 127, written so that it vectorises: NaN to 0,
// clamp (the bounds are integers, so clamping first rounds the same), then
// round by the float adder.
[[gnu::always_inline]] inline float round_clamp_fast(float x, float limit) noexcept {
  // NaN is replaced before the clamps because it fails both comparisons and would otherwise reach
  // the conversion to int.
  x = x == x ? x : 0.0F;
  x = x < -limit ? -limit : x;
  x = x > limit ? limit : x;
  // At this magnitude neighbouring floats are 1 apart, so the addition does the rounding: 2.5
  // becomes 12582914 and gives 2, while 3.5 becomes 12582916 and gives 4. A build that lets the
  // compiler reassociate float arithmetic would cancel the two operations and lose the rounding.
  return (x + kRoundMagic) - kRoundMagic;
}

// Fields of elements [lo, hi) into fld[0 .. hi - lo).
[[gnu::always_inline]] inline void unpack_fields(const std::uint8_t* bytes, int bits, std::size_t lo, std::size_t hi,
                                                 std::uint8_t* fld) noexcept {
  const std::size_t per = static_cast<std::size_t>(ksx_residual_per_byte(bits));
  std::size_t e = lo;
  // Elements before the first byte boundary go one at a time, since the loops below read whole
  // bytes.
  for (; e < hi && e % per != 0; ++e) fld[e - lo] = static_cast<std::uint8_t>(get_field(bytes, e, bits));
  // With 2 bits, lo = 6 and hi = 19, the head takes 6 and 7, whole bytes cover 8 to 15, and the
  // tail takes 16 to 18. If the range ends inside the head, whole_end equals e and both later
  // loops are empty.
  const std::size_t whole_end = e + (hi - e) / per * per;
  switch (bits) {
    case 8:
      std::memcpy(fld + (e - lo), bytes + e, whole_end - e);
      break;
    case 4:
      for (std::size_t b = e / 2; b < whole_end / 2; ++b) {
        // The index is relative to lo and cannot go below zero, because b starts at the first byte
        // boundary at or after lo.
        fld[2 * b - lo] = static_cast<std::uint8_t>(bytes[b] >> 4);
        fld[2 * b + 1 - lo] = static_cast<std::uint8_t>(bytes[b] & 15U);
      }
      break;
    case 2:
      for (std::size_t b = e / 4; b < whole_end / 4; ++b) {
        const unsigned v = bytes[b];
        std::uint8_t* o = fld + (4 * b - lo);
        o[0] = static_cast<std::uint8_t>(v >> 6);
        o[1] = static_cast<std::uint8_t>((v >> 4) & 3U);
        o[2] = static_cast<std::uint8_t>((v >> 2) & 3U);
        o[3] = static_cast<std::uint8_t>(v & 3U);
      }
      break;
    default:
      for (std::size_t b = e / 8; b < whole_end / 8; ++b) {
        const unsigned v = bytes[b];
        std::uint8_t* o = fld + (8 * b - lo);
        for (unsigned t = 0; t < 8; ++t) o[t] = static_cast<std::uint8_t>((v >> (7U - t)) & 1U);
      }
      break;
  }
  for (e = whole_end; e < hi; ++e) fld[e - lo] = static_cast<std::uint8_t>(get_field(bytes, e, bits));
}

// Writes the fields of elements [lo, hi); fields of other elements in the same
// bytes keep their value, fields at or past n (the last byte's spare places)
// become zero.
[[gnu::always_inline]] inline void pack_fields(std::uint8_t* bytes, int bits, std::size_t n, std::size_t lo,
                                               std::size_t hi, const std::uint8_t* fld) noexcept {
  const std::size_t per = static_cast<std::size_t>(ksx_residual_per_byte(bits));
  std::size_t e = lo;
  // Head and tail fields go through set_field because their bytes may also hold elements outside
  // the range. The whole-byte loops can overwrite without reading first.
  for (; e < hi && e % per != 0; ++e) set_field(bytes, e, bits, fld[e - lo]);
  const std::size_t whole_end = e + (hi - e) / per * per;
  switch (bits) {
    case 8:
      std::memcpy(bytes + e, fld + (e - lo), whole_end - e);
      break;
    case 4:
      for (std::size_t b = e / 2; b < whole_end / 2; ++b) {
        // The fields must already lie within their width, as nothing is masked here. A field of 16
        // or more in the low place would spill into its neighbour.
        bytes[b] = static_cast<std::uint8_t>((fld[2 * b - lo] << 4) | fld[2 * b + 1 - lo]);
      }
      break;
    case 2:
      for (std::size_t b = e / 4; b < whole_end / 4; ++b) {
        const std::uint8_t* f = fld + (4 * b - lo);
        bytes[b] = static_cast<std::uint8_t>((f[0] << 6) | (f[1] << 4) | (f[2] << 2) | f[3]);
      }
      break;
    default:
      for (std::size_t b = e / 8; b < whole_end / 8; ++b) {
        const std::uint8_t* f = fld + (8 * b - lo);
        unsigned v = 0;
        for (unsigned t = 0; t < 8; ++t) v |= static_cast<unsigned>(f[t]) << (7U - t);
        bytes[b] = static_cast<std::uint8_t>(v);
      }
      break;
  }
  for (e = whole_end; e < hi; ++e) set_field(bytes, e, bits, fld[e - lo]);
  // Zeroing the spare places makes the last byte depend on stored elements alone, so equal weights
  // give equal bytes. With n = 10 at 2 bits, places 10 and 11 are cleared.
  if (hi == n && n % per != 0) {
    for (std::size_t pad = n; pad % per != 0; ++pad) set_field(bytes, pad, bits, 0U);
  }
}

// The eight factors (+1 for a set bit, -1 for a clear one) of each sign byte.
struct SignTable {
  // The 32-byte alignment is required by the aligned vector load in two_bit_unit, and each row of
  // eight floats is exactly 32 bytes, so every row keeps it.
  alignas(32) float value[256][8];
  constexpr SignTable() : value() {
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned t = 0; t < 8; ++t) value[b][t] = ((b >> t) & 1U) != 0 ? 1.0F : -1.0F;
    }
  }
};
// Index t of a row is bit t of the byte, which matches the bit order sign_bit reads.
constexpr SignTable kSignTable;

// Decoded gradient of elements [lo, hi) into g[0 .. hi - lo).
[[gnu::always_inline]] inline void decode_block(const KsxSignGradient& grad, std::size_t lo, std::size_t hi,
                                                float* g) noexcept {
  const std::size_t gs = grad.group_size;
  // The first pass lays down the scaled magnitude of each group and the later loops multiply in
  // the signs. Splitting the work this way lets a group end anywhere, even inside a sign byte. The
  // group size must not be zero.
  for (std::size_t e = lo; e < hi;) {
    const std::size_t k = e / gs;
    const std::size_t end = std::min(hi, (k + 1) * gs);
    const float a = group_scale(grad, k) * 1.25F;
    for (; e < end; ++e) g[e - lo] = a;
  }
  std::size_t e = lo;
  for (; e < hi && e % 8 != 0; ++e) g[e - lo] = decoded(g[e - lo], sign_bit(grad, e));
  const std::size_t whole_end = e + (hi - e) / 8 * 8;
  for (; e < whole_end; e += 8) {
    const float* sign = kSignTable.value[grad.signs[e / 8]];
    float* o = g + (e - lo);
    // Multiplying by +1 or -1 yields the same value as decoded() does, including -0.0 for a zero
    // scale with a clear bit.
    for (unsigned t = 0; t < 8; ++t) o[t] = o[t] * sign[t];
  }
  for (; e < hi; ++e) g[e - lo] = decoded(g[e - lo], sign_bit(grad, e));
}

// The weight scale has no added epsilon. With a scale of 0, a zero value divides to NaN and gets
// code 0, while a positive value divides to infinity and gets code 127.
struct RowScales {
  float weight;
  float residual;
  // The epsilon keeps a zero residual scale from dividing by zero. At 0.01 it is less than half a
  // float step and changes nothing. Rebuilding uses the plain residual scale, not this one.
  float residual_div;  // residual scale + 1e-10, as the division's denominator
};

RowScales row_scales(const KsxStore& s, std::size_t row) noexcept {
  // The stride lets one layout serve both cases: 1 reads a scale per row, and 0 makes each row
  // read the same first scale.
  const float w = s.weight_scale[row * s.scale_step];
  const float r = s.residual_scale[row * s.scale_step];
  return {w, r, r + 1e-10F};
}

// The elements [lo, hi) split at row ends; f(row, a, b) for each piece.
template <class F>
[[gnu::always_inline]] inline void for_row_pieces(const KsxStore& s, std::size_t lo, std::size_t hi, F&& f) {
  // With 300 columns, the range 512 to 1024 splits into 512 to 600 in row 1, 600 to 900 in row 2
  // and 900 to 1024 in row 3.
  std::size_t row = lo / s.cols;
  for (std::size_t a = lo; a < hi; ++row) {
    const std::size_t b = std::min(hi, (row + 1) * s.cols);
    f(row, a, b);
    a = b;
  }
}

[[gnu::always_inline]] inline void dequantize_block(const KsxStore& s, std::size_t lo, std::size_t hi, float* w,
                                                    std::uint8_t* fld) noexcept {
  // All fields of the block are widened to bytes first, so the row loops below can index them
  // directly even when a row starts in the middle of a packed byte.
  unpack_fields(s.residual, s.bits, lo, hi, fld);
  const int bits = s.bits;
  for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
    const RowScales rs = row_scales(s, row);
    const std::int8_t* q = s.codes + a;
    const std::uint8_t* f = fld + (a - lo);
    float* o = w + (a - lo);
    const std::size_t len = b - a;
    // The width is tested once per row piece rather than per element, which leaves each loop free
    // of branches. At 4 bits, code 3 with weight scale 0.1 and field 10 with residual scale 0.01
    // rebuild to 0.3 + 0.02 = 0.32.
    switch (bits) {
      case 8:
        for (std::size_t i = 0; i < len; ++i) {
          o[i] = static_cast<float>(q[i]) * rs.weight + static_cast<float>(static_cast<std::int8_t>(f[i])) * rs.residual;
        }
        break;
      case 4:
        for (std::size_t i = 0; i < len; ++i) {
          o[i] = static_cast<float>(q[i]) * rs.weight + static_cast<float>(static_cast<int>(f[i]) - 8) * rs.residual;
        }
        break;
      case 2:
        for (std::size_t i = 0; i < len; ++i) {
          o[i] = static_cast<float>(q[i]) * rs.weight + static_cast<float>(static_cast<int>(f[i]) - 2) * rs.residual;
        }
        break;
      default:
        for (std::size_t i = 0; i < len; ++i) {
          o[i] = static_cast<float>(q[i]) * rs.weight +
                 static_cast<float>(2 * static_cast<int>(f[i]) - 1) * rs.residual;
        }
        break;
    }
  });
}

// Codes x[0 .. len) of one row piece into q[] and fields f[] (the width fixed,
// so the loop vectorises).
template <int Bits>
[[gnu::always_inline]] inline void quantize_piece(const RowScales& rs, const float* x, std::size_t len, std::int8_t* q,
                                                  std::uint8_t* f) noexcept {
  // Gives 127, 7 and 1 for 8, 4 and 2 bits. The 1-bit branch does not use it, since that field
  // records just whether the residual is above zero.
  constexpr float limit = Bits > 1 ? static_cast<float>((1 << (Bits - 1)) - 1) : 1.0F;
  if constexpr (Bits == 2) {
    // Three levels: round(r / d) clamped to [-1, 1] is +1 exactly when the
    // float32 quotient is above 0.5, that is when the exact quotient is above
    // the midpoint 0.5 + 2^-25 (the midpoint itself rounds down to 0.5, which
    // rounds to 0). d x (0.5 + 2^-25) and the comparison are exact in double,
    // so no division is needed for a positive finite d.
    const float d = rs.residual_div;
    // A zero, negative, infinite or NaN divisor fails this test and drops to the dividing loop
    // below, because the threshold argument holds for positive finite values alone.
    if (d > 0.0F && d <= 3.4028234663852886e38F) {
      const double t = static_cast<double>(d) * (0.5 + 0x1p-25);
      for (std::size_t i = 0; i < len; ++i) {
        const float c = round_clamp_fast(x[i] / rs.weight, 127.0F);
        q[i] = static_cast<std::int8_t>(static_cast<int>(c));
        // The residual is computed in float and widened afterwards. Computing it in double would
        // keep bits that the reference rounds away and could change the chosen level.
        const double r = static_cast<double>(x[i] - c * rs.weight);
        // A NaN residual fails both comparisons and gets field 2, level 0, the same result as NaN
        // through the rounding path.
        f[i] = static_cast<std::uint8_t>(2 + (r > t ? 1 : 0) - (r < -t ? 1 : 0));
      }
      return;
    }
  }
  for (std::size_t i = 0; i < len; ++i) {
    const float c = round_clamp_fast(x[i] / rs.weight, 127.0F);
    q[i] = static_cast<std::int8_t>(static_cast<int>(c));
    // The residual is taken against the clamped code, so a value beyond 127 steps leaves a large
    // remainder that saturates the residual as well. With scales 0.1 and 0.01 at 4 bits, the
    // largest value that can be stored is 12.7 + 0.07 = 12.77.
    const float r = x[i] - c * rs.weight;
    int field;
    if constexpr (Bits == 1) {
      field = r > 0.0F ? 1 : 0;
    } else {
      const float v = round_clamp_fast(r / rs.residual_div, limit);
      // Masking keeps the two's complement byte: level -3 is stored as 253 and read back through
      // int8_t as -3.
      if constexpr (Bits == 8) field = static_cast<int>(v) & 0xff;
      else if constexpr (Bits == 4) field = static_cast<int>(v) + 8;
      else field = static_cast<int>(v) + 2;
    }
    f[i] = static_cast<std::uint8_t>(field);
  }
}

// Codes w[0 .. hi - lo) into codes and fields of elements [lo, hi).
[[gnu::always_inline]] inline void quantize_block(const KsxStore& s, std::size_t lo, std::size_t hi, const float* w,
                                                  std::uint8_t* fld) noexcept {
  const int bits = s.bits;
  // The store is passed as const, but the arrays it points to are written: codes here, residual
  // bytes in the pack step after the last row piece. Those old fields must already have been read
  // by then.
  for_row_pieces(s, lo, hi, [&](std::size_t row, std::size_t a, std::size_t b) {
    const RowScales rs = row_scales(s, row);
    std::int8_t* q = s.codes + a;
    std::uint8_t* f = fld + (a - lo);
    const float* x = w + (a - lo);
    switch (bits) {
      case 8: quantize_piece<8>(rs, x, b - a, q, f); break;
      case 4: quantize_piece<4>(rs, x, b - a, q, f); break;
      case 2: quantize_piece<2>(rs, x, b - a, q, f); break;
      default: quantize_piece<1>(rs, x, b - a, q, f); break;
    }
  });
  pack_fields(s.residual, s.bits, s.rows * s.cols, lo, hi, fld);
}

// The body does not read Isa. It gives the portable and AVX2 callers separate instantiations, and
// forced inlining compiles each body with the instruction set of its caller.
template <int Isa>
[[gnu::always_inline]] inline void dequantize_range_impl(const KsxStore& s, std::size_t e0, std::size_t e1, float* out) {
  alignas(64) std::uint8_t fld[kBlock];
  for (std::size_t lo = e0; lo < e1;) {
    // Blocks end at absolute multiples of 512, not at multiples counted from e0. A range starting
    // at 700 first runs to 1024, so later blocks start on whole bytes and a piece cannot exceed
    // the 512-entry buffer.
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    dequantize_block(s, lo, hi, out + (lo - e0), fld);
    lo = hi;
  }
}

template <int Isa>
[[gnu::always_inline]] inline void decode_range_impl(const KsxSignGradient& g, std::size_t e0, std::size_t e1, float* out) {
  for (std::size_t lo = e0; lo < e1;) {
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    decode_block(g, lo, hi, out + (lo - e0));
    lo = hi;
  }
}

// The float input is indexed from e0, while codes and fields are addressed by absolute element
// number, so w[0] belongs to element e0.
template <int Isa>
[[gnu::always_inline]] inline void quantize_range_impl(const KsxStore& s, std::size_t e0, std::size_t e1, const float* w) {
  alignas(64) std::uint8_t fld[kBlock];
  for (std::size_t lo = e0; lo < e1;) {
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    quantize_block(s, lo, hi, w + (lo - e0), fld);
    lo = hi;
  }
}

// One pass over elements [e0, e1): rebuild, decay, step, re-code, a block at a time.
template <int Isa>
[[gnu::always_inline]] inline void plain_step_impl(const KsxStore& s, const KsxSignGradient& grad,
                                                   const KsxPlainStep& step, std::size_t e0, std::size_t e1) {
  alignas(64) std::uint8_t fld[kBlock];
  alignas(64) float w[kBlock];
  alignas(64) float g[kBlock];
  for (std::size_t lo = e0; lo < e1;) {
    const std::size_t hi = std::min(e1, (lo / kBlock + 1) * kBlock);
    const std::size_t len = hi - lo;
    // The whole block is rebuilt into w before anything is stored, because the coding step at the
    // end overwrites the same codes and residual bytes.
    dequantize_block(s, lo, hi, w, fld);
    if (step.decay) {
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * step.decay_factor;
    }
    decode_block(grad, lo, hi, g);
    // Each product is rounded before the subtraction, as in the reference, which scales the
    // gradient in a loop of its own. Decay has already been applied, so it acts on the old weight
    // and not on the step.
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i] * step.lr;
    quantize_block(s, lo, hi, w, fld);
    lo = hi;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define HALVERN_KSX_AVX2 1
// Relaxed ordering is enough because the flag publishes no other data. A change affects kernels
// chosen after it is seen, not one that is already running.
std::atomic<bool> portable_only{false};
bool cpu_has_avx2() noexcept {
  // The processor is queried once and the answer kept, while the override is read on each call so
  // that it can be switched back and forth.
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !portable_only.load(std::memory_order_relaxed);
}
// The target names avx2 without fma. Allowing fma would let the compiler fuse a multiply and an
// add into one rounding, and results could then differ from the reference in the last bit.
[[gnu::target("avx2")]] void dequantize_range_avx2(const KsxStore& s, std::size_t e0, std::size_t e1, float* out) {
  dequantize_range_impl<1>(s, e0, e1, out);
}
[[gnu::target("avx2")]] void decode_range_avx2(const KsxSignGradient& g, std::size_t e0, std::size_t e1, float* out) {
  decode_range_impl<1>(g, e0, e1, out);
}
[[gnu::target("avx2")]] void quantize_range_avx2(const KsxStore& s, std::size_t e0, std::size_t e1, const float* w) {
  quantize_range_impl<1>(s, e0, e1, w);
}

// Threshold for the three-level (2-bit) residual code of a row: with d > 0
// finite, round(r / d) clamped to [-1, 1] is +1 exactly when the float32
// quotient exceeds 0.5, that is when the exact quotient exceeds the midpoint
// 0.5 + 2^-25 (the midpoint itself rounds to 0.5, which rounds to 0): r >
// d x (0.5 + 2^-25), exact in double. For a float r that is r >= t, t the
// smallest float above that product; -1 likewise for r <= -t. So the level
// takes two comparisons instead of a division and gives the same result.
bool two_bit_threshold(float d, float* t) noexcept {
  // Written as a negated test so that a NaN divisor is refused too. The caller then sends the row
  // through the generic code.
  if (!(d > 0.0F && d <= 3.4028234663852886e38F)) return false;
  const double exact = static_cast<double>(d) * (0.5 + 0x1p-25);
  float f = static_cast<float>(exact);
  // For d = 1 the product is 0.5 + 2^-25, which narrows to 0.5. That is not above the product, so
  // the next float, 0.5 + 2^-24, becomes the threshold.
  if (static_cast<double>(f) <= exact) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  *t = f;
  return true;
}

// 32 elements of a row from element e on (e a multiple of 32): rebuild,
// decay, step and re-code with 2-bit residuals, eight values per register.
// The arithmetic is the reference's, operation for operation.
struct TwoBitRow {
  // Each field is one value repeated across eight lanes. Decay and lr are set once per call. The
  // others change with each row, and t_neg is the negation of t_pos.
  __m256 ws, es, t_pos, t_neg, decay, lr;
  bool has_decay;
};

[[gnu::target("avx2")]] inline __m256i pack_bytes32(__m256i a, __m256i b, __m256i c, __m256i d) {
  // The saturating packs cannot alter a value here, because codes stay within [-127, 127] and
  // fields within [1, 3].
  const __m256i ab = _mm256_packs_epi32(a, b);
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = _mm256_packs_epi16(ab, cd);
  // The packs work inside each 128-bit half, leaving four-byte runs in the order a, b, c, d for
  // the low halves and then for the high halves. The permutation interleaves them back to a0 to
  // a7, b0 to b7 and so on.
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// One call covers 32 codes, 8 residual bytes and 4 sign bytes. The signs pointer is the start of
// the whole array, and gscale holds one scale, already times 1.25, for each run of eight elements.
[[gnu::target("avx2")]] void two_bit_unit(const KsxStore& s, const TwoBitRow& row, const float* gscale,
                                          const std::uint8_t* signs, std::size_t e) {
  const __m256i shifts = _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256 two = _mm256_set1_ps(2.0F);
  const __m256 lim = _mm256_set1_ps(127.0F);
  const __m256 nlim = _mm256_set1_ps(-127.0F);
  const __m256 magic = _mm256_set1_ps(kRoundMagic);
  // Codes and residual bytes are both loaded in full before the loop, so storing the results at
  // the end can reuse the same memory.
  const __m256i q_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.codes + e));
  std::uint64_t res_bytes;
  std::memcpy(&res_bytes, s.residual + e / 4, 8);
  __m256i code_i[4];
  __m256i field_i[4];
  for (int j = 0; j < 4; ++j) {
    const __m128i q8 = j < 2 ? _mm256_castsi256_si128(q_bytes) : _mm256_extracti128_si256(q_bytes, 1);
    const __m128i q8j = (j % 2 == 0) ? q8 : _mm_srli_si128(q8, 8);
    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q8j));
    // Each pass takes two residual bytes, which hold its eight 2-bit fields.
    const auto u16 = static_cast<int>((res_bytes >> (16 * j)) & 0xffffU);
    // Little-endian pair: the first byte's fields sit in bits 7..0, the second's in 15..8.
    const __m256i fields = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(u16), shifts), three);
    const __m256 level = _mm256_sub_ps(_mm256_cvtepi32_ps(fields), two);
    __m256 w = _mm256_add_ps(_mm256_mul_ps(q, row.ws), _mm256_mul_ps(level, row.es));
    if (row.has_decay) w = _mm256_mul_ps(w, row.decay);
    const __m256 sign = _mm256_load_ps(kSignTable.value[signs[e / 8 + static_cast<std::size_t>(j)]]);
    const __m256 g = _mm256_mul_ps(_mm256_set1_ps(gscale[j]), sign);
    w = _mm256_sub_ps(w, _mm256_mul_ps(g, row.lr));
    __m256 c = _mm256_div_ps(w, row.ws);
    // This has to come before the clamp: the max instruction returns its second operand when the
    // first is NaN, which would turn NaN into -127 instead of 0.
    c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));  // NaN -> 0
    c = _mm256_max_ps(c, nlim);
    c = _mm256_min_ps(c, lim);
    c = _mm256_sub_ps(_mm256_add_ps(c, magic), magic);
    // The value is already a whole number, so truncation loses nothing.
    code_i[j] = _mm256_cvttps_epi32(c);
    const __m256 r = _mm256_sub_ps(w, _mm256_mul_ps(c, row.ws));
    // Greater-or-equal is right here, since t_pos is itself the first float past the rounding
    // midpoint. Both comparisons are false for NaN, which leaves field 2.
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(r, row.t_pos, _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(r, row.t_neg, _CMP_LE_OQ));
    // level + 2: 2, minus -1 for up (all ones), plus -1 for down.
    field_i[j] = _mm256_add_epi32(_mm256_sub_epi32(_mm256_set1_epi32(2), up), down);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.codes + e), pack_bytes32(code_i[0], code_i[1], code_i[2], code_i[3]));
  // Four fields a byte: f0 x 64 + f1 x 16 + f2 x 4 + f3, byte k from fields 4k..4k+3.
  const __m256i fb = pack_bytes32(field_i[0], field_i[1], field_i[2], field_i[3]);
  // Fields 3, 2, 1, 2 become 192 + 32 = 224 and 4 + 2 = 6 here, and the next step adds them to
  // 230, or 0xE6, the same byte set_field would build. A pair reaches at most 240, so the 16-bit
  // sums cannot saturate.
  const __m256i pairs = _mm256_maddubs_epi16(fb, _mm256_setr_epi8(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1,
                                                                 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  // Each 32-bit sum is at most 255, so its low byte holds all of it. The shuffle gathers four such
  // bytes at the bottom of each half, and the two halves are then joined into eight bytes.
  const __m256i lows = _mm256_shuffle_epi8(quads, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, -1, -1));
  const std::uint64_t out = static_cast<std::uint32_t>(_mm256_extract_epi32(lows, 0)) |
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_extract_epi32(lows, 4))) << 32);
  std::memcpy(s.residual + e / 4, &out, 8);
}

[[gnu::target("avx2")]] void plain_step_avx2(const KsxStore& s, const KsxSignGradient& grad, const KsxPlainStep& step,
                                             std::size_t e0, std::size_t e1) {
  // The vector unit gives eight consecutive elements one scale, which holds when groups are
  // multiples of 8 long. Other widths and group sizes take the generic block code, still compiled
  // for AVX2.
  if (s.bits != 2 || grad.group_size % 8 != 0) {
    plain_step_impl<1>(s, grad, step, e0, e1);
    return;
  }
  TwoBitRow row{};
  row.decay = _mm256_set1_ps(step.decay_factor);
  row.lr = _mm256_set1_ps(step.lr);
  row.has_decay = step.decay;
  std::size_t cached_group = static_cast<std::size_t>(-1);
  float cached_scale = 0.0F;
  for (std::size_t r = e0 / s.cols; r * s.cols < e1; ++r) {
    // The range may start or end inside a row, so each row is cut to it before the scales are
    // applied.
    const std::size_t a = std::max(e0, r * s.cols);
    const std::size_t b = std::min(e1, (r + 1) * s.cols);
    const RowScales rs = row_scales(s, r);
    float t = 0.0F;
    // The fallback applies to this row alone. Later rows can still use the vector path.
    if (!two_bit_threshold(rs.residual_div, &t)) {
      plain_step_impl<1>(s, grad, step, a, b);
      continue;
    }
    row.ws = _mm256_set1_ps(rs.weight);
    row.es = _mm256_set1_ps(rs.residual);
    row.t_pos = _mm256_set1_ps(t);
    row.t_neg = _mm256_set1_ps(-t);
    // For a row from 300 to 600, the head runs to 320, whole units of 32 cover 320 to 576, and the
    // rest is 576 to 600. Starting units at multiples of 32 puts them on whole residual and sign
    // bytes. A short row may have no whole unit at all.
    const std::size_t head = std::min(b, (a + 31) / 32 * 32);
    const std::size_t body_end = head + (b - head) / 32 * 32;
    if (a < head) plain_step_impl<1>(s, grad, step, a, head);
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
        // Moving on by eight elements can cross at most one group end, so a single test suffices.
        // With groups of 24, the first three runs share a scale and the fourth takes the next one.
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
    if (body_end < b) plain_step_impl<1>(s, grad, step, body_end, b);
  }
}
#endif

// --- whole step: the per-element chain --------------------------------------------

// The gradient of one element after clipping, sign momentum and credit (the
// variance snapshot), then after heavy-ball momentum and variance scaling.
struct Shaped {
  float flag;      // 1 where the decoded value is >= 0, else 0
  float raw;       // snapshot
  float combined;  // new momentum buffer value
  float var;       // new variance estimate
  float g;         // after variance scaling
};

[[gnu::always_inline]] inline float shape_element(float d, std::int8_t last, bool has_last, float buf, float var_old,
                                                  const KsxShapeParams& p, float* flag_out, float* combined_out,
                                                  float* var_out) noexcept {
  // Tested on the decoded value, not the stored bit. A zero scale with a clear bit decodes to
  // -0.0, which counts as non-negative, and NaN counts as negative.
  const bool flag = d >= 0.0F;
  *flag_out = flag ? 1.0F : 0.0F;
  float g = d;
  if (p.clip) g = g * p.clip_factor;
  // Agreement with the previous flag selects boost and disagreement selects brake. Without a
  // history the factor is 1, so a first step is neither raised nor lowered.
  const float mom = has_last ? ((flag ? 1 : 0) == last ? p.boost : p.brake) : 1.0F;
  g = g * mom;
  g = g * p.credit;
  // Captured before momentum is added, so the variance estimate follows the gradient itself and
  // not the accumulated buffer.
  const float raw = g;
  if (p.momentum) {
    // The combined value is stored as the next buffer before variance scaling. The output is left
    // unwritten when momentum is off, so callers must copy it under the same condition.
    g = g + p.momentum_coef * buf;
    *combined_out = g;
  }
  if (p.variance) {
    const float v = p.var_beta * var_old + p.var_rest * (raw * raw);
    *var_out = v;
    // Taking the reciprocal and then multiplying rounds twice. The reference does the same, and a
    // direct division could differ in the last bit.
    g = g * (1.0F / (std::sqrt(v) + p.var_eps));
  }
  return g;
}

[[gnu::always_inline]] inline float prescale_element(float g, const KsxShapeParams& p) noexcept {
  if (!p.prescale) return g;
  // A magnitude equal to the mean gives 0.5, and twice the mean or more is capped at 1. With
  // minimum 1, span 1 and divisor 2, g = 0.5 gives 0.25, a factor of 1.75 and a result of 0.875,
  // while g = 3 keeps a factor of 1.
  float gn = std::fabs(g) / p.prescale_twice_mean;
  gn = gn < 0.0F ? 0.0F : gn;
  gn = gn > 1.0F ? 1.0F : gn;
  const float amplify = p.prescale_min + p.prescale_span * (1.0F - gn);
  return g * amplify;
}

// Sum of v[0..len) in double by the fixed lane rule of one block.
[[gnu::always_inline]] inline double lane_sum(const float* v, std::size_t len) noexcept {
  // Element i goes to lane i % 8 and the lanes are joined in a fixed tree, so the order of
  // additions is the same at any register width. For 10 values, the last two go to lanes 0 and 1.
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lane[j] += static_cast<double>(v[i + j]);
  }
  for (std::size_t j = 0; i < len; ++i, ++j) lane[j] += static_cast<double>(v[i]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// The chain for elements [lo, hi) of one block: flags, combined, var and g
// (after variance scaling) into the block arrays.
[[gnu::always_inline]] inline void shape_block(const KsxSignGradient& grad, std::size_t lo, std::size_t hi,
                                               const KsxShapeState& st, const KsxShapeParams& p, float* g,
                                               float* flag, float* combined, float* var) noexcept {
  const std::size_t len = hi - lo;
  decode_block(grad, lo, hi, g);
  const bool has_last = st.last_signs != nullptr;
  const std::int8_t* last = has_last ? st.last_signs + lo : nullptr;
  const float* buf = st.momentum != nullptr ? st.momentum + lo : nullptr;
  const float* vold = st.variance != nullptr ? st.variance + lo : nullptr;
  for (std::size_t i = 0; i < len; ++i) {
    // Missing state is replaced rather than skipped: the momentum buffer starts at 0 and the old
    // variance at 0.001. The reference uses the same starting values, so the two must change
    // together.
    g[i] = shape_element(g[i], has_last ? last[i] : std::int8_t{0}, has_last, buf != nullptr ? buf[i] : 0.0F,
                         vold != nullptr ? vold[i] : 0.001F, p, flag + i, combined + i, var + i);
  }
}

// Reads the state without changing it, so a step can follow with the same inputs. The sum is taken
// before prescaling, because it supplies the mean that prescaling divides by.
template <int Isa>
[[gnu::always_inline]] inline double shaped_abs_sum_impl(const KsxSignGradient& grad, std::size_t n,
                                                         const KsxShapeState& st, const KsxShapeParams& p) {
  alignas(64) float g[kKsxSumBlock];
  alignas(64) float flag[kKsxSumBlock];
  alignas(64) float combined[kKsxSumBlock];
  alignas(64) float var[kKsxSumBlock];
  double total = 0.0;
  for (std::size_t lo = 0; lo < n; lo += kKsxSumBlock) {
    const std::size_t hi = std::min(n, lo + kKsxSumBlock);
    shape_block(grad, lo, hi, st, p, g, flag, combined, var);
    for (std::size_t i = 0; i < hi - lo; ++i) g[i] = std::fabs(g[i]);
    // Block totals are added in order, so kKsxSumBlock is part of the result's rounding and not
    // just a buffer size.
    total += lane_sum(g, hi - lo);
  }
  return total;
}

template <int Isa>
[[gnu::always_inline]] inline KsxStepResult shape_and_step_impl(const KsxSignGradient& grad, std::size_t n,
                                                                const KsxShapeState& st, const KsxShapeParams& p,
                                                                const KsxShapeOut& out) {
  alignas(64) float g[kKsxSumBlock];
  alignas(64) float flag[kKsxSumBlock];
  alignas(64) float combined[kKsxSumBlock];
  alignas(64) float var[kKsxSumBlock];
  KsxStepResult result;
  bool finite = true;
  for (std::size_t lo = 0; lo < n; lo += kKsxSumBlock) {
    const std::size_t hi = std::min(n, lo + kKsxSumBlock);
    const std::size_t len = hi - lo;
    // The old state for the block is consumed into local arrays before the lines below write the
    // new state. The output arrays may therefore be the very arrays st points to.
    shape_block(grad, lo, hi, st, p, g, flag, combined, var);
    for (std::size_t i = 0; i < len; ++i) out.last_signs[lo + i] = static_cast<std::int8_t>(flag[i]);
    if (p.momentum) std::memcpy(out.momentum + lo, combined, len * sizeof(float));
    if (p.variance) std::memcpy(out.variance + lo, var, len * sizeof(float));
    float* w = out.weight + lo;
    for (std::size_t i = 0; i < len; ++i) g[i] = prescale_element(g[i], p);
    if (p.decay) {
      for (std::size_t i = 0; i < len; ++i) w[i] = w[i] * p.decay_factor;
    }
    bool block_finite = true;
    for (std::size_t i = 0; i < len; ++i) {
      w[i] = w[i] - g[i] * p.lr;
      // Both infinity and NaN fail this comparison. The results are gathered without a branch and
      // the loop does not stop early, so weights and state are fully written even when finite
      // comes back false.
      block_finite &= std::fabs(w[i]) <= 3.4028234663852886e38F;
    }
    finite &= block_finite;
    // Unlike the earlier sum, this one is taken after prescaling, so it describes the gradient
    // that was really applied.
    for (std::size_t i = 0; i < len; ++i) g[i] = std::fabs(g[i]);
    result.abs_sum += lane_sum(g, len);
  }
  result.finite = finite;
  return result;
}

// Recomputes the shaped gradient from st, which must be the state the step read and not the state
// it wrote. A caller that updates in place has to run this first or keep a copy.
template <int Isa>
[[gnu::always_inline]] inline void shaped_magnitudes_impl(const KsxSignGradient& grad, std::size_t n,
                                                          const KsxShapeState& st, const KsxShapeParams& p, float mean,
                                                          float* out) {
  alignas(64) float g[kKsxSumBlock];
  alignas(64) float flag[kKsxSumBlock];
  alignas(64) float combined[kKsxSumBlock];
  alignas(64) float var[kKsxSumBlock];
  for (std::size_t lo = 0; lo < n; lo += kKsxSumBlock) {
    const std::size_t hi = std::min(n, lo + kKsxSumBlock);
    shape_block(grad, lo, hi, st, p, g, flag, combined, var);
    for (std::size_t i = 0; i < hi - lo; ++i) out[lo + i] = std::fabs(prescale_element(g[i], p)) / mean;
  }
}

#if defined(HALVERN_KSX_AVX2)
[[gnu::target("avx2")]] double shaped_abs_sum_avx2(const KsxSignGradient& g, std::size_t n, const KsxShapeState& st,
                                                   const KsxShapeParams& p) {
  return shaped_abs_sum_impl<1>(g, n, st, p);
}
[[gnu::target("avx2")]] KsxStepResult shape_and_step_avx2(const KsxSignGradient& g, std::size_t n,
                                                          const KsxShapeState& st, const KsxShapeParams& p,
                                                          const KsxShapeOut& out) {
  return shape_and_step_impl<1>(g, n, st, p, out);
}
[[gnu::target("avx2")]] void shaped_magnitudes_avx2(const KsxSignGradient& g, std::size_t n, const KsxShapeState& st,
                                                    const KsxShapeParams& p, float mean, float* out) {
  shaped_magnitudes_impl<1>(g, n, st, p, mean, out);
}
#endif

}  // namespace

// The setting is shared by the whole process. In builds without the AVX2 kernels it has no effect.
void ksx_use_portable_kernels(bool on) noexcept {
#if defined(HALVERN_KSX_AVX2)
  portable_only.store(on, std::memory_order_relaxed);
#else
  (void)on;
#endif
}

// Zero marks an unsupported width. ksx_residual_bytes checks for it, but the field routines divide
// by the result directly.
int ksx_residual_per_byte(int bits) noexcept {
  switch (bits) {
    case 8: return 1;
    case 4: return 2;
    case 2: return 4;
    case 1: return 8;
    default: return 0;
  }
}

// The range is symmetric, 7 for 4 bits and 1 for 2 bits, which leaves the most negative level
// unused. One bit also reports 1, as its levels are -1 and +1.
int ksx_residual_limit(int bits) noexcept { return bits > 1 ? (1 << (bits - 1)) - 1 : 1; }

std::size_t ksx_residual_bytes(std::size_t n, int bits) noexcept {
  const int per = ksx_residual_per_byte(bits);
  if (per == 0) return 0;
  // Ten elements at 2 bits need 2 full bytes and one more for the rest, so 3. Adding the remainder
  // test after dividing cannot overflow, even for a very large n.
  return n / static_cast<std::size_t>(per) + (n % static_cast<std::size_t>(per) != 0 ? 1 : 0);
}

// --- row-chunked step: references ---------------------------------------------------

void ksx_dequantize_rows_ref(const KsxStore& s, std::size_t row_start, std::size_t row_end, float* out) noexcept {
  for (std::size_t row = row_start; row < row_end; ++row) {
    const RowScales rs = row_scales(s, row);
    for (std::size_t c = 0; c < s.cols; ++c) {
      const std::size_t e = row * s.cols + c;
      const float base = static_cast<float>(s.codes[e]) * rs.weight;
      const float residual = field_level(get_field(s.residual, e, s.bits), s.bits) * rs.residual;
      // The output starts at the first requested row, while codes and residuals are indexed from
      // the start of the store.
      out[e - row_start * s.cols] = base + residual;
    }
  }
}

void ksx_decode_gradient_range_ref(const KsxSignGradient& grad, std::size_t e0, std::size_t e1, float* out) noexcept {
  for (std::size_t e = e0; e < e1; ++e) {
    const float scale125 = group_scale(grad, e / grad.group_size) * 1.25F;
    out[e - e0] = decoded(scale125, sign_bit(grad, e));
  }
}

void ksx_quantize_rows_ref(const KsxStore& s, std::size_t row_start, std::size_t row_end, const float* w) noexcept {
  const float limit = static_cast<float>(ksx_residual_limit(s.bits));
  for (std::size_t row = row_start; row < row_end; ++row) {
    const RowScales rs = row_scales(s, row);
    for (std::size_t c = 0; c < s.cols; ++c) {
      const std::size_t e = row * s.cols + c;
      const float x = w[e - row_start * s.cols];
      const float q = round_clamp_ref(x / rs.weight, 127.0F);
      s.codes[e] = static_cast<std::int8_t>(q);
      const float residual = x - q * rs.weight;
      const float level = round_clamp_ref(residual / rs.residual_div, limit);
      // At 1 bit the level is ignored and the sign of the residual decides, so a residual of
      // exactly zero is stored as 0 and read back as -1.
      set_field(s.residual, e, s.bits, level_field(level, residual > 0.0F, s.bits));
    }
  }
  const std::size_t n = s.rows * s.cols;
  const std::size_t per = static_cast<std::size_t>(ksx_residual_per_byte(s.bits));
  // The spare places belong to the last row, so they are cleared when the call includes it. An
  // empty range leaves them alone.
  if (row_end == s.rows && row_start < row_end) {
    for (std::size_t pad = n; pad % per != 0; ++pad) set_field(s.residual, pad, s.bits, 0U);
  }
}

void ksx_plain_step_ref(const KsxStore& s, const KsxSignGradient& grad, const KsxPlainStep& step,
                        std::size_t chunk_rows) {
  std::vector<float> w;
  std::vector<float> g;
  // chunk_rows must be at least 1, or the loop would not advance. Its size limits the two buffers
  // but not the result, since an element depends on its own stored value, row scales and gradient.
  for (std::size_t row_start = 0; row_start < s.rows; row_start += chunk_rows) {
    const std::size_t row_end = std::min(row_start + chunk_rows, s.rows);
    const std::size_t len = (row_end - row_start) * s.cols;
    w.resize(len);
    g.resize(len);
    ksx_dequantize_rows_ref(s, row_start, row_end, w.data());
    if (step.decay) {
      for (float& x : w) x = x * step.decay_factor;
    }
    ksx_decode_gradient_range_ref(grad, row_start * s.cols, row_end * s.cols, g.data());
    for (float& x : g) x = x * step.lr;
    for (std::size_t i = 0; i < len; ++i) w[i] = w[i] - g[i];
    ksx_quantize_rows_ref(s, row_start, row_end, w.data());
  }
}

// --- row-chunked step: fast ------------------------------------------------------------

void ksx_dequantize_rows(const KsxStore& s, std::size_t row_start, std::size_t row_end, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  // Rows become element ranges here, because the kernels handle any start and split the range at
  // row ends themselves.
  if (cpu_has_avx2()) return dequantize_range_avx2(s, row_start * s.cols, row_end * s.cols, out);
#endif
  dequantize_range_impl<0>(s, row_start * s.cols, row_end * s.cols, out);
}

void ksx_decode_gradient_range(const KsxSignGradient& grad, std::size_t e0, std::size_t e1, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (cpu_has_avx2()) return decode_range_avx2(grad, e0, e1, out);
#endif
  decode_range_impl<0>(grad, e0, e1, out);
}

void ksx_quantize_rows(const KsxStore& s, std::size_t row_start, std::size_t row_end, const float* w) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (cpu_has_avx2()) return quantize_range_avx2(s, row_start * s.cols, row_end * s.cols, w);
#endif
  quantize_range_impl<0>(s, row_start * s.cols, row_end * s.cols, w);
}

void ksx_plain_step(const KsxStore& s, const KsxSignGradient& grad, const KsxPlainStep& step,
                    std::size_t chunk_rows) noexcept {
  // As in the reference, chunk_rows must not be zero. No heap memory is used, as the kernels work
  // in small stack blocks, which is what allows noexcept here.
  for (std::size_t row_start = 0; row_start < s.rows; row_start += chunk_rows) {
    const std::size_t row_end = std::min(row_start + chunk_rows, s.rows);
#if defined(HALVERN_KSX_AVX2)
    if (cpu_has_avx2()) {
      plain_step_avx2(s, grad, step, row_start * s.cols, row_end * s.cols);
      continue;
    }
#endif
    plain_step_impl<0>(s, grad, step, row_start * s.cols, row_end * s.cols);
  }
}

// --- whole step --------------------------------------------------------------------------

KsxGradientStats ksx_gradient_stats(const KsxSignGradient& grad, std::size_t n, const std::int8_t* last_signs) noexcept {
  KsxGradientStats stats;
  const std::size_t gs = grad.group_size;
  const std::size_t groups = n / gs + (n % gs != 0 ? 1 : 0);
  for (std::size_t k = 0; k < groups; ++k) {
    // Scaled by 1.25 in float first and widened afterwards, so the squared value is exactly the
    // magnitude the decoder produces.
    const double a = static_cast<double>(group_scale(grad, k) * 1.25F);
    // All elements of a group have the same magnitude, so one square times the count replaces a
    // sum over them. With n = 100 and groups of 64, the counts are 64 and 36.
    const std::size_t count = std::min(n, (k + 1) * gs) - k * gs;
    stats.sum_squares += static_cast<double>(count) * (a * a);
  }
  if (last_signs != nullptr) {
    alignas(64) float g[kBlock];
    std::uint64_t same = 0;
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
      const std::size_t hi = std::min(n, lo + kBlock);
      decode_block(grad, lo, hi, g);
      // The history holds 1 for non-negative and 0 for negative. The gradient is decoded again
      // because the stored bits alone would misjudge zero and NaN scales.
      for (std::size_t i = 0; i < hi - lo; ++i) same += static_cast<std::uint64_t>((g[i] >= 0.0F ? 1 : 0) == last_signs[lo + i]);
    }
    stats.same_signs = same;
  }
  return stats;
}

KsxClip ksx_clip(double sum_squares, double clip_val) noexcept {
  KsxClip clip;
  // Narrowed to float before the comparison, so both the decision and the factor use float values.
  clip.norm = static_cast<float>(std::sqrt(sum_squares));
  const auto clip32 = static_cast<float>(clip_val);
  // A norm equal to the limit is not clipped, and a NaN norm compares false and leaves the
  // gradient as it is. A square sum of 25 with limit 1 gives norm 5 and a factor just under 0.2.
  clip.apply = clip.norm > clip32;
  if (clip.apply) clip.factor = clip32 / (clip.norm + 1e-6F);
  return clip;
}

float ksx_mean_plus_eps(double sum, std::size_t n) noexcept {
  // The result is used as a divisor, so an empty input returns the epsilon alone instead of 0 / 0.
  if (n == 0) return 1e-8F;
  const auto mean = static_cast<float>(sum / static_cast<double>(n));
  return mean + 1e-8F;
}

double ksx_shaped_abs_sum(const KsxSignGradient& grad, std::size_t n, const KsxShapeState& st,
                          const KsxShapeParams& p) noexcept {
#if defined(HALVERN_KSX_AVX2)
  // This separate pass is what prescaling costs: the mean over all elements must be known before
  // the first one can be scaled. The caller doubles that mean, epsilon included, into
  // prescale_twice_mean.
  if (cpu_has_avx2()) return shaped_abs_sum_avx2(grad, n, st, p);
#endif
  return shaped_abs_sum_impl<0>(grad, n, st, p);
}

KsxStepResult ksx_shape_and_step(const KsxSignGradient& grad, std::size_t n, const KsxShapeState& st,
                                 const KsxShapeParams& p, const KsxShapeOut& out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  // The clip factor and prescale_twice_mean are taken from p as given. This call does not derive
  // them, unlike the reference.
  if (cpu_has_avx2()) return shape_and_step_avx2(grad, n, st, p, out);
#endif
  return shape_and_step_impl<0>(grad, n, st, p, out);
}

void ksx_shaped_magnitudes(const KsxSignGradient& grad, std::size_t n, const KsxShapeState& st,
                           const KsxShapeParams& p, float mean_plus_eps, float* out) noexcept {
#if defined(HALVERN_KSX_AVX2)
  if (cpu_has_avx2()) return shaped_magnitudes_avx2(grad, n, st, p, mean_plus_eps, out);
#endif
  shaped_magnitudes_impl<0>(grad, n, st, p, mean_plus_eps, out);
}

namespace {
// The fixed-order sum over a whole array (blocks of kKsxSumBlock, lanes of 8).
double blocked_sum(const std::vector<float>& v) {
  double total = 0.0;
  for (std::size_t lo = 0; lo < v.size(); lo += kKsxSumBlock) {
    // Uses the same block and lane order as the fast kernels, so equal inputs give the same double
    // and not merely a close one.
    total += lane_sum(v.data() + lo, std::min(v.size(), lo + kKsxSumBlock) - lo);
  }
  return total;
}
}  // namespace

// Takes p by value because the clip and prescale fields are worked out here and replace whatever
// the caller set. It runs stage by stage over whole arrays, where the fast kernels run the full
// chain one block at a time.
KsxReferenceResult ksx_shape_and_step_ref(const KsxSignGradient& grad, std::size_t n, const KsxShapeState& st,
                                          KsxShapeParams p, double clip_val, const KsxShapeOut& out,
                                          float* magnitudes) {
  KsxReferenceResult result;
  // Decode; the norm and the sign agreement of the decoded gradient.
  std::vector<float> g(n);
  ksx_decode_gradient_range_ref(grad, 0, n, g.data());
  const std::size_t gs = grad.group_size;
  for (std::size_t k = 0; k * gs < n; ++k) {
    // The first element stands for its group, since members differ in sign alone. Reading the
    // decoded array keeps the 1.25 factor included.
    const double a = std::fabs(static_cast<double>(g[k * gs]));
    const std::size_t count = std::min(n, (k + 1) * gs) - k * gs;
    result.stats.sum_squares += static_cast<double>(count) * (a * a);
  }
  std::vector<std::int8_t> flags(n);
  // Flags are recorded before clipping or any other factor, so the history compares raw decoded
  // signs from one step to the next.
  for (std::size_t i = 0; i < n; ++i) flags[i] = g[i] >= 0.0F ? 1 : 0;
  const KsxClip clip = ksx_clip(result.stats.sum_squares, clip_val);
  p.clip = clip.apply;
  p.clip_factor = clip.factor;
  if (p.clip) {
    for (float& x : g) x = x * p.clip_factor;
  }
  std::vector<float> momentum(n, 1.0F);
  if (st.last_signs != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool same = flags[i] == st.last_signs[i];
      result.stats.same_signs += same ? 1U : 0U;
      momentum[i] = same ? p.boost : p.brake;
    }
  }
  // Must follow the comparison above, because the output may be the same array as the old signs.
  std::memcpy(out.last_signs, flags.data(), n);
  for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * momentum[i];
  for (float& x : g) x = x * p.credit;
  // A full copy is needed because g is overwritten by momentum before the variance stage reads the
  // unmodified values.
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
      // The old value is read just before the new one is written, so updating the variance array
      // in place works.
      out.variance[i] = p.var_beta * old + p.var_rest * (raw[i] * raw[i]);
    }
    for (std::size_t i = 0; i < n; ++i) g[i] = g[i] * (1.0F / (std::sqrt(out.variance[i]) + p.var_eps));
  }
  if (p.prescale) {
    std::vector<float> mag(n);
    for (std::size_t i = 0; i < n; ++i) mag[i] = std::fabs(g[i]);
    // Measured after variance scaling and before prescaling, at the same point in the chain as
    // ksx_shaped_abs_sum.
    p.prescale_twice_mean = 2.0F * ksx_mean_plus_eps(blocked_sum(mag), n);
    result.prescale_twice_mean = p.prescale_twice_mean;
    for (std::size_t i = 0; i < n; ++i) {
      const float gn = std::min(std::max(mag[i] / p.prescale_twice_mean, 0.0F), 1.0F);
      g[i] = g[i] * (p.prescale_min + p.prescale_span * (1.0F - gn));
    }
  }
  std::vector<float> mag(n);
  // Magnitudes are taken again because prescaling has changed g. The reported sum and the optional
  // magnitudes both describe the final gradient, before the learning rate.
  for (std::size_t i = 0; i < n; ++i) mag[i] = std::fabs(g[i]);
  result.step.abs_sum = blocked_sum(mag);
  if (magnitudes != nullptr) {
    const float mean = ksx_mean_plus_eps(result.step.abs_sum, n);
    // Divided by the mean plus epsilon, so an element of average size comes out near 1 and an
    // all-zero gradient gives 0 rather than NaN.
    for (std::size_t i = 0; i < n; ++i) magnitudes[i] = mag[i] / mean;
  }
  if (p.decay) {
    for (std::size_t i = 0; i < n; ++i) out.weight[i] = out.weight[i] * p.decay_factor;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out.weight[i] = out.weight[i] - g[i] * p.lr;
    // One bad weight makes the result false for good, but the remaining weights are still updated.
    result.step.finite = result.step.finite && std::isfinite(out.weight[i]);
  }
  return result;
}

}  // namespace halvern::core
