/*
 * Packs a float tensor into one half-precision scale per group of g elements plus one sign bit per
 * element, and expands that back to plus or minus the group's scale. Compression fills the scale
 * and sign arrays, and write_tensor_code then lays them out with the shape as a little-endian byte
 * record. Reading goes the other way: parse_tensor_code finds the fields, plan_tensor_decode
 * checks their counts against the shape, and a decompress function produces the floats. Plain
 * reference versions stand beside the portable and AVX2 paths.
 */
#include "halvern/core/wire/tensor_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/gradient/codec.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HALVERN_TENSOR_AVX2 1
#endif

namespace halvern::core::wire {

namespace {

// Raw half-precision patterns, compared and stored as integers so that no conversion can alter
// them.
constexpr std::uint16_t kHalfQuietNaN = 0x7e00;
constexpr std::uint16_t kHalfInfinity = 0x7c00;
constexpr std::uint16_t kHalfMax = 0x7bff;  // 65504

// Working byte by byte keeps the format independent of host byte order and lets p have any
// alignment.
void store_u16le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xffU);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t load_u16le(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift; as a plain int, p[3] << 24 could run into the sign bit.
std::uint32_t load_u32le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_u32le(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_u64le(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sets the sign bits of the pad positions [n, padded) to 1. The bytes from
// ceil(n/8) on have not been written yet; the byte holding bit n has.
void set_pad_bits(std::uint8_t* signs, std::uint64_t n, std::uint64_t padded) noexcept {
  // For n = 10 and padded = 28, bits 10 to 15 are ORed into byte 1, byte 2 becomes 0xff, and byte
  // 3 becomes 0x0f for bits 24 to 27. The first step must OR because bits 8 and 9 are real signs;
  // the later bytes are simply assigned.
  std::uint64_t i = n;
  if (i % 8 != 0 && i < padded) {
    const std::uint64_t byte_end = std::min(padded, (i / 8 + 1) * 8);
    for (std::uint64_t j = i; j < byte_end; ++j) signs[j / 8] = static_cast<std::uint8_t>(signs[j / 8] | (1U << (j % 8)));
    i = byte_end;
  }
  const std::uint64_t full = (padded - i) / 8;
  if (full != 0) std::memset(signs + i / 8, 0xff, full);
  i += full * 8;
  if (i < padded) signs[i / 8] = static_cast<std::uint8_t>((1U << (padded - i)) - 1U);
}

// The shared sign-and-scale encoder rounds a finite group maximum past 65504
// to infinity. A stage would then decode a finite value as inf and step every
// weight it reaches to NaN, so the tensor code keeps such groups at 65504; a
// group that holds inf keeps infinity. Infinite scales are rare: only their
// groups are read again.
void cap_finite_overflow(const float* x, std::uint64_t n, std::uint64_t g, std::uint8_t* scales) noexcept {
  // With n = 0 there are no groups and the division by g is skipped.
  const std::uint64_t groups = n == 0 ? 0 : tensor_group_count(n, g);
  for (std::uint64_t k = 0; k < groups; ++k) {
    // A group with a NaN carries a NaN pattern, so it is passed over here and keeps it. A group
    // whose maximum is 70000 arrives as infinity, is found finite by the scan and becomes 65504.
    if (load_u16le(scales + 2 * k) != kHalfInfinity) continue;
    const std::uint64_t end = std::min(n, k * g + g);
    bool finite = true;
    for (std::uint64_t i = k * g; i < end && finite; ++i) finite = std::isfinite(x[i]);
    if (finite) store_u16le(scales + 2 * k, kHalfMax);
  }
}

float half_to_float(std::uint16_t h) noexcept { return static_cast<float>(common::half_bits_to_double(h)); }

// (+1.0f or -1.0f) * scale as IEEE multiplication gives it: a NaN operand
// comes back quieted with its own sign. Written out, because a compiler may
// turn a product with -1.0f into a sign flip, which differs for NaN.
float signed_scale(float scale, unsigned bit) noexcept {
  // Setting the top mantissa bit quiets the NaN and leaves its sign and payload alone; the sign
  // bit from the stream has no effect.
  if (std::isnan(scale)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(scale) | 0x00400000U);
  return bit != 0U ? scale : -scale;
}

// Reads scales straight from the byte stream, so p needs no alignment. This and FloatScales offer
// the same call, which lets one set of decoder templates serve both scale formats. Neither owns
// its data.
struct HalfScales {
  const std::uint8_t* p;
  float operator()(std::uint64_t k) const noexcept { return half_to_float(load_u16le(p + 2 * k)); }
};

struct FloatScales {
  const float* p;
  float operator()(std::uint64_t k) const noexcept { return p[k]; }
};

// Looks up everything per element. Sign bits run from the lowest bit of each byte: with g = 4,
// element 13 uses bit 5 of byte 1 and scale 3.
template <class Scales>
void decode_ref(Scales scale_at, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g, float* out) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned bit = (signs[i / 8] >> (i % 8)) & 1U;
    out[i] = signed_scale(scale_at(i / g), bit);
  }
}

// Eight outputs of one sign byte, one table per group: value[bit].
inline void decode_byte_scalar(const float value[2], unsigned byte, float* o) noexcept {
  for (unsigned j = 0; j < 8; ++j) o[j] = value[(byte >> j) & 1U];
}

// Groups need not start on a byte boundary, so each is split into single bits up to the next
// boundary, whole bytes, and leftover bits. With g = 12 and n = 20, group 1 takes elements 12 to
// 15 from the end of byte 1 and 16 to 19 from the start of byte 2.
template <class Scales>
void decode_portable(Scales scale_at, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g, float* out) noexcept {
  const std::uint64_t groups = n == 0 ? 0 : tensor_group_count(n, g);
  for (std::uint64_t k = 0; k < groups; ++k) {
    const float s = scale_at(k);
    const float value[2] = {signed_scale(s, 0), signed_scale(s, 1)};
    const std::uint64_t start = k * g;
    // Limiting g to n - start before the addition keeps the sum from wrapping when g is huge.
    const std::uint64_t end = std::min(n, start + std::min(g, n - start));
    std::uint64_t i = start;
    for (; i < end && i % 8 != 0; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
    for (; i + 8 <= end; i += 8) decode_byte_scalar(value, signs[i / 8], out + i);
    for (; i < end; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
  }
}

#if defined(HALVERN_TENSOR_AVX2)
bool cpu_has_avx2() noexcept {
  // The static is initialized once, so later calls only read the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Each sign byte becomes eight lanes: broadcast it, test one bit per lane and
// blend the group's two values. Large outputs are written with streaming
// stores: they are not read back here, and fresh pages need no read-for-
// ownership first.
template <bool kStream, class Scales>
[[gnu::target("avx2")]] void decode_avx2(Scales scale_at, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g,
                                         float* out) noexcept {
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const std::uint64_t groups = n == 0 ? 0 : tensor_group_count(n, g);
  for (std::uint64_t k = 0; k < groups; ++k) {
    const float s = scale_at(k);
    const float value[2] = {signed_scale(s, 0), signed_scale(s, 1)};
    const __m256 neg = _mm256_set1_ps(value[0]);
    const __m256 pos = _mm256_set1_ps(value[1]);
    const std::uint64_t start = k * g;
    const std::uint64_t end = start + std::min(g, n - start);
    std::uint64_t i = start;
    for (; i < end && i % 8 != 0; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
    for (; i + 8 <= end; i += 8) {
      const __m256i b = _mm256_set1_epi32(signs[i / 8]);
      // Comparing with lane_bits turns a single set bit into a full lane mask, whose top bit is
      // what the blend looks at. Byte 0x05 selects pos in lanes 0 and 2 and neg in the others.
      const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(b, lane_bits), lane_bits);
      const __m256 v = _mm256_blendv_ps(neg, pos, _mm256_castsi256_ps(set));
      if constexpr (kStream) {
        // This store faults on an address that is not a multiple of 32. The head loop has brought
        // i to a multiple of 8, so an aligned out is enough.
        _mm256_stream_ps(out + i, v);
      } else {
        _mm256_storeu_ps(out + i, v);
      }
    }
    for (; i < end; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
  }
  // Streaming stores are weakly ordered. The fence puts them before later stores, such as a flag
  // telling another thread that the output is ready.
  if constexpr (kStream) _mm_sfence();
}
#endif

template <class Scales>
void decode_fast(Scales scale_at, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g, float* out) noexcept {
#if defined(HALVERN_TENSOR_AVX2)
  if (cpu_has_avx2()) {
    // Streaming stores need 32-byte aligned lanes: the output must be aligned
    // and every eight-lane store starts at a multiple of 8 elements.
    if (n >= (std::uint64_t{1} << 18) && reinterpret_cast<std::uintptr_t>(out) % 32 == 0) {
      decode_avx2<true>(scale_at, signs, n, g, out);
    } else {
      decode_avx2<false>(scale_at, signs, n, g, out);
    }
    return;
  }
#endif
  decode_portable(scale_at, signs, n, g, out);
}

}  // namespace

std::uint64_t tensor_group_count(std::uint64_t n, std::uint64_t g) noexcept { return common::ceil_div(n, g); }

// Counts the sign bytes of the padded tensor: n = 10 and g = 4 give 3 groups, 12 bits and 2 bytes.
// Rounding up to whole groups can exceed 64 bits, so the product is formed in 128 bits and the
// result saturates.
std::uint64_t tensor_sign_bytes(std::uint64_t n, std::uint64_t g) noexcept {
  const unsigned __int128 padded = static_cast<unsigned __int128>(tensor_group_count(n, g)) * g;
  const unsigned __int128 bytes = common::ceil_div(padded, 8);
  return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(bytes);
}

// scales needs two bytes per group and signs needs tensor_sign_bytes(n, g). For {1, -3, 0.5} with
// g = 2 the scales are 3 and 0.5; the sign bits are 1, 0, 1 and a pad bit of 1, which make the
// byte 0x0d.
void compress_tensor_ref(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* scales,
                         std::uint8_t* signs) noexcept {
  const std::uint64_t groups = tensor_group_count(n, g);
  const std::uint64_t padded = groups * g;
  for (std::uint64_t k = 0; k < groups; ++k) {
    // Pad elements are +0.0: they never raise the maximum, which starts at 0.
    float best = 0.0F;
    // The flag makes one NaN decide the scale of its group, whatever the other magnitudes are.
    bool any_nan = false;
    for (std::uint64_t i = k * g; i < std::min<std::uint64_t>(k * g + g, n); ++i) {
      const float a = std::fabs(x[i]);
      if (std::isnan(a)) any_nan = true;
      else if (a > best) best = a;
    }
    std::uint16_t bits = any_nan ? kHalfQuietNaN : common::double_to_half_bits(static_cast<double>(best));
    // best is still the unrounded maximum, so this tells a finite value that rounded up from a
    // true infinity.
    if (bits == kHalfInfinity && std::isfinite(best)) bits = kHalfMax;
    store_u16le(scales + 2 * k, bits);
  }
  // The loop below only sets bits, so the bytes must start at zero.
  if (padded != 0) std::memset(signs, 0, tensor_sign_bytes(n, g));
  for (std::uint64_t i = 0; i < padded; ++i) {
    // Negative zero passes >= 0 and is coded as positive.
    const bool bit = i < n ? x[i] >= 0.0F : true;  // NaN fails >= 0
    if (bit) signs[i / 8] = static_cast<std::uint8_t>(signs[i / 8] | (1U << (i % 8)));
  }
}

void compress_tensor(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* scales,
                     std::uint8_t* signs) noexcept {
  // The encoder must run first: the cap inspects the scales it wrote, and set_pad_bits adds to its
  // last, partly filled sign byte.
  gradient::encode_sign_scale(x, n, g, scales, signs);
  cap_finite_overflow(x, n, g, scales);
  set_pad_bits(signs, n, tensor_group_count(n, g) * g);
}

void compress_tensor_portable(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* scales,
                              std::uint8_t* signs) noexcept {
  // The same sequence as compress_tensor, but with the portable encoder.
  gradient::encode_sign_scale_portable(x, n, g, scales, signs);
  cap_finite_overflow(x, n, g, scales);
  set_pad_bits(signs, n, tensor_group_count(n, g) * g);
}

// Must agree with what write_tensor_code emits, since that function takes no buffer size. Counts
// are widened before the multiplications so that they cannot wrap at 32 bits.
std::size_t tensor_code_size(std::uint32_t ndim, std::uint32_t scale_count, std::uint32_t sign_count) noexcept {
  return kTensorFixedBytes + 8 * static_cast<std::size_t>(ndim) + 2 * static_cast<std::size_t>(scale_count) +
         sign_count;
}

void write_tensor_code(const std::uint64_t* shape, std::uint32_t ndim, std::uint32_t g, bool is_backward,
                       const std::uint8_t* scales, std::uint32_t scale_count, const std::uint8_t* signs,
                       std::uint32_t sign_count, std::uint8_t* out) noexcept {
  // The record is ndim, the shape, g, a one-byte flag, the scale count and scales, then the sign
  // count and signs. The unaligned offsets after the flag are fine for the byte-wise stores.
  store_u32le(out, ndim);
  out += 4;
  for (std::uint32_t i = 0; i < ndim; ++i, out += 8) store_u64le(out, shape[i]);
  store_u32le(out, g);
  out[4] = is_backward ? 1 : 0;
  store_u32le(out + 5, scale_count);
  out += 9;
  // memcpy may not be given a null pointer even for zero bytes, so an empty array skips the call.
  if (scale_count != 0) std::memcpy(out, scales, 2 * static_cast<std::size_t>(scale_count));
  out += 2 * static_cast<std::size_t>(scale_count);
  store_u32le(out, sign_count);
  if (sign_count != 0) std::memcpy(out + 4, signs, sign_count);
}

std::uint64_t load_u64le(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Returns offsets into data and copies no arrays. Bytes after the record are not an error; end
// tells where it stopped. The counts are not compared with the shape here.
TensorLayout parse_tensor_code(const std::uint8_t* data, std::size_t size) noexcept {
  TensorLayout t;
  std::size_t off = 0;
  // Each check compares a width with the bytes left, so nothing overflows.
  auto field = [&](std::uint64_t width) {
    // off never passes size, so the subtraction cannot wrap. A 3-byte input fails the first check
    // with offset 0 and 4 bytes needed.
    if (width > size - off) {
      t.short_offset = off;
      t.short_needed = width;
      return false;
    }
    return true;
  };
  // Set in advance, so a failed check can return at once; the scale and sign arrays replace it
  // with their own status.
  t.status = TensorParseStatus::kShortField;
  if (!field(4)) return t;
  t.ndim = load_u32le(data);
  off = 4;
  // Even the largest ndim times 8 fits in 64 bits, so a forged-looking count just fails the
  // comparison.
  if (!field(8 * static_cast<std::uint64_t>(t.ndim))) return t;
  t.shape_offset = off;
  off += 8 * static_cast<std::size_t>(t.ndim);
  if (!field(9)) return t;
  t.group_size = load_u32le(data + off);
  t.is_backward = data[off + 4] != 0;
  t.scale_count = load_u32le(data + off + 5);
  off += 9;
  if (!field(2 * static_cast<std::uint64_t>(t.scale_count))) {
    t.status = TensorParseStatus::kShortScales;
    return t;
  }
  t.scales_offset = off;
  off += 2 * static_cast<std::size_t>(t.scale_count);
  if (!field(4)) return t;
  t.sign_count = load_u32le(data + off);
  off += 4;
  if (!field(t.sign_count)) {
    t.status = TensorParseStatus::kShortSigns;
    return t;
  }
  t.signs_offset = off;
  t.end = off + t.sign_count;
  t.status = TensorParseStatus::kOk;
  return t;
}

// A shape without dimensions counts as one element. Both counts and g come in separately, so this
// can judge a record before output is allocated.
TensorDecodePlan plan_tensor_decode(const std::uint64_t* shape, std::size_t ndim, std::uint64_t g,
                                    std::uint64_t scale_count, std::uint64_t sign_count) noexcept {
  TensorDecodePlan plan;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t n = 1;
  bool overflow = false;
  for (std::size_t i = 0; i < ndim; ++i) {
    const unsigned __int128 p = static_cast<unsigned __int128>(n) * shape[i];
    if (p > kMax) overflow = true;  // a later zero dimension does not undo it
    // Holding n at the signed 64-bit maximum keeps the next 128-bit product in range while the
    // remaining dimensions are read.
    n = p > kMax ? kMax : static_cast<std::uint64_t>(p);
  }
  // Checked before the group count below divides by g, and reported ahead of an overflow.
  if (g == 0) {
    plan.status = TensorDecodeStatus::kZeroGroupSize;
    return plan;
  }
  if (overflow) {
    plan.status = TensorDecodeStatus::kElementCountOverflow;
    return plan;
  }
  plan.num_elements = n;
  plan.num_groups = tensor_group_count(n, g);
  // Pad bits are not needed for decoding. With n = 10 and g = 32 the compressor produces 4 sign
  // bytes, but 2 are enough here; the scale count must match exactly.
  plan.signs_needed = common::ceil_div(n, 8);
  if (scale_count != plan.num_groups) {
    plan.status = TensorDecodeStatus::kScaleCountMismatch;
  } else if (sign_count < plan.signs_needed) {
    plan.status = TensorDecodeStatus::kSignsMissing;
  }
  return plan;
}

// Expects arguments that plan_tensor_decode would accept: g nonzero when n is, a scale for each
// group, and ceil(n / 8) sign bytes. out receives n floats.
void decompress_tensor_ref(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n,
                           std::uint64_t g, float* out) noexcept {
  decode_ref(HalfScales{half_scales}, signs, n, g, out);
}

void decompress_tensor(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g,
                       float* out) noexcept {
  decode_fast(HalfScales{half_scales}, signs, n, g, out);
}

void decompress_tensor_ref(const float* scales, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g,
                           float* out) noexcept {
  decode_ref(FloatScales{scales}, signs, n, g, out);
}

// Takes scales already held as floats, so only the lookup differs from the half-precision
// overload.
void decompress_tensor(const float* scales, const std::uint8_t* signs, std::uint64_t n, std::uint64_t g,
                       float* out) noexcept {
  decode_fast(FloatScales{scales}, signs, n, g, out);
}

// Stays on the scalar path even where AVX2 is available.
void decompress_tensor_portable(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n,
                                std::uint64_t g, float* out) noexcept {
  decode_portable(HalfScales{half_scales}, signs, n, g, out);
}

}  // namespace halvern::core::wire
