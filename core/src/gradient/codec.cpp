/*
 * Packs float or double arrays into a small header, one binary16 magnitude per group of g elements
 * and one sign bit per element, and unpacks such bytes into doubles. The encoders cut the input
 * into pieces of 8 * g elements, run them on several threads and pick AVX2 or baseline kernels at
 * run time; the reference versions spell out the same result element by element. Decoding starts
 * with plan_gradient_decode: the decoders index by the plan's counts without checking sizes again,
 * so a caller needs a plan with status kOk first.
 */
#include "halvern/core/gradient/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "common/max_abs.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace halvern::core::gradient {

namespace {

void store_u16le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xffU);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t load_u16le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The element count takes 8 bytes and the group size 4, both written low byte first by shifts, so
// the host's byte order does not matter.
void write_header(std::uint8_t* out, std::uint64_t n, std::uint32_t g) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(g >> (8 * i));
}

#if defined(__SSE2__)
// Sign byte of eight consecutive elements: bit j set when x[j] >= 0 (NaN fails the test).
inline std::uint8_t sign_byte8(const float* x) noexcept {
  const __m128 zero = _mm_setzero_ps();
  const int lo = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(x), zero));
  const int hi = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(x + 4), zero));
  // The first four elements fill the low half. For 1, -2, 0, -0.0, NaN, 3, -1, 5 lo is 13 and hi
  // is 10, so the byte is 173; -0.0 counts as >= 0 and NaN does not.
  return static_cast<std::uint8_t>(lo | (hi << 4));
}

// Two doubles are compared per step, and their two mask bits move up to positions j and j + 1.
inline std::uint8_t sign_byte8(const double* x) noexcept {
  const __m128d zero = _mm_setzero_pd();
  int bits = 0;
  for (int j = 0; j < 8; j += 2) bits |= _mm_movemask_pd(_mm_cmpge_pd(_mm_loadu_pd(x + j), zero)) << j;
  return static_cast<std::uint8_t>(bits);
}
#else
template <class T>
inline std::uint8_t sign_byte8(const T* x) noexcept {
  unsigned bits = 0;
  for (int j = 0; j < 8; ++j) bits |= static_cast<unsigned>(x[j] >= 0) << j;
  return static_cast<std::uint8_t>(bits);
}
#endif

// Walks elements [begin, end) once, in blocks that hold whole groups and whole
// sign bytes, so both the scales and the signs of a block come from cache.
// begin is a multiple of 8 * g, so the range owns its scales and sign bytes
// outright. K supplies the group maximum and the sign byte of eight elements
// for one instruction set.
template <class K, class T>
[[gnu::always_inline]] inline void compress_range(const T* x, std::uint32_t g, std::uint8_t* scales,
                                                  std::uint8_t* signs, std::size_t begin, std::size_t end) noexcept {
  // The smallest run that ends on both a group and a sign byte boundary. g must not be 0, or the
  // next line divides by zero.
  const std::size_t unit = static_cast<std::size_t>(g) * 8;
  // The largest multiple of unit within 32768 elements, but at least one unit: g = 100 gives 40 *
  // 800 = 32000, and g = 5000 gives 40000, because 32768 / 40000 is 0.
  const std::size_t block = std::max<std::size_t>(unit, (32768 / unit) * unit);
  for (std::size_t start = begin; start < end; start += block) {
    const std::size_t stop = std::min(end, start + block);
    for (std::size_t gs = start; gs < stop; gs += g) {
      const std::size_t ge = std::min(stop, gs + g);
      // A maximum of 65520 or more becomes the half infinity here, and a group with a NaN stores a
      // NaN. Floats widen to double exactly, so the value is rounded only once.
      store_u16le(scales + 2 * (gs / g), common::double_to_half_bits(K::max_abs(x + gs, ge - gs)));
    }
    std::size_t i = start;
    for (; i + 8 <= stop; i += 8) signs[i / 8] = K::sign_byte8(x + i);
    // Only a range that ends off a byte boundary gets here. With n = 11, elements 8 to 10 fill
    // bits 0 to 2 of signs[1], and the unused high bits stay 0.
    if (i < stop) {
      unsigned bits = 0;
      for (std::size_t j = i; j < stop; ++j) bits |= static_cast<unsigned>(x[j] >= 0) << (j - i);
      signs[i / 8] = static_cast<std::uint8_t>(bits);
    }
  }
}

// The header, then the elements in pieces of whole units of 8 * g elements,
// split over `threads` threads: each piece owns its scales and sign bytes. R
// runs one piece with one instruction set's kernels.
template <class R, class T>
void sign_scale_split(const T* x, std::size_t n, std::uint32_t g, std::uint8_t* scales, std::uint8_t* signs,
                      std::size_t threads) noexcept {
  // Cutting at any group boundary would not do: with g = 3, a cut at element 3 would have two
  // threads write sign byte 0. A unit of 24 elements ends after exactly 8 scales and 3 sign bytes.
  common::parallel_for_blocks(threads, n, static_cast<std::size_t>(g) * 8,
                              [&](std::size_t begin, std::size_t end) { R::run(x, g, scales, signs, begin, end); });
}

template <class R, class T>
void compress_split(const T* x, std::size_t n, std::uint32_t g, std::uint8_t* out, std::size_t threads) noexcept {
  write_header(out, n, g);
  std::uint8_t* scales = out + kGradientHeaderBytes;
  // The signs follow the scales directly, without padding; the decoders compute the same offset
  // from num_groups.
  sign_scale_split<R>(x, n, g, scales, scales + 2 * common::ceil_div(n, g), threads);
}

struct BaselineKernels {
  template <class T>
  static double max_abs(const T* x, std::size_t len) noexcept {
    return static_cast<double>(common::detail::max_abs_baseline(x, len));
  }
  template <class T>
  static std::uint8_t sign_byte8(const T* x) noexcept {
    // The qualified name reaches the namespace function. Unqualified, it would find this member
    // and call itself without end.
    return ::halvern::core::gradient::sign_byte8(x);
  }
};

struct BaselineRange {
  template <class T>
  static void run(const T* x, std::uint32_t g, std::uint8_t* scales, std::uint8_t* signs, std::size_t begin,
                  std::size_t end) noexcept {
    compress_range<BaselineKernels>(x, g, scales, signs, begin, end);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define HALVERN_AVX2_KERNELS 1
// Eight floats (or four doubles) per instruction; chosen at run time on CPUs
// that have AVX2. The comparisons are the same ordered ones as above, so NaN
// fails ">= 0" and is caught by the unordered test.
struct Avx2Kernels {
  template <class T>
  [[gnu::target("avx2")]] static inline double max_abs(const T* x, std::size_t len) noexcept {
    return static_cast<double>(common::detail::max_abs_avx2(x, len));
  }
  [[gnu::target("avx2")]] static inline std::uint8_t sign_byte8(const float* x) noexcept {
    // The ordered, quiet comparison is false for NaN, as in the baseline kernel, so both
    // instruction sets write the same sign bytes.
    return static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x), _mm256_setzero_ps(), _CMP_GE_OQ)));
  }
  [[gnu::target("avx2")]] static inline std::uint8_t sign_byte8(const double* x) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    const int lo = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(x), zero, _CMP_GE_OQ));
    const int hi = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(x + 4), zero, _CMP_GE_OQ));
    return static_cast<std::uint8_t>(lo | (hi << 4));
  }
};

// Carries the AVX2 target for the always-inlined compress_range, so that the loop and its kernels
// are compiled for one instruction set. Without it the compiler could not inline the AVX2 kernels
// into the loop.
template <class T>
[[gnu::target("avx2")]] void compress_avx2_range(const T* x, std::uint32_t g, std::uint8_t* scales,
                                                 std::uint8_t* signs, std::size_t begin, std::size_t end) noexcept {
  compress_range<Avx2Kernels>(x, g, scales, signs, begin, end);
}

// run has no target attribute of its own, so baseline code can call it, but it may be reached only
// after cpu_has_avx2 returned true.
struct Avx2Range {
  template <class T>
  static void run(const T* x, std::uint32_t g, std::uint8_t* scales, std::uint8_t* signs, std::size_t begin,
                  std::size_t end) noexcept {
    compress_avx2_range(x, g, scales, signs, begin, end);
  }
};

bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Both branches must give identical bytes, since the choice depends only on the machine that
// encodes.
template <class T>
void compress_fast(const T* x, std::size_t n, std::uint32_t g, std::uint8_t* out, std::size_t threads) noexcept {
#if defined(HALVERN_AVX2_KERNELS)
  if (cpu_has_avx2()) {
    compress_split<Avx2Range>(x, n, g, out, threads);
    return;
  }
#endif
  compress_split<BaselineRange>(x, n, g, out, threads);
}

// scale x (+1.0 or -1.0) as IEEE multiplication gives it: a NaN operand comes
// back unchanged, sign included. (Written out, because a compiler may turn a
// multiplication by -1.0 into a sign flip, which differs for NaN.)
inline double signed_scale(double scale, unsigned bit) noexcept {
  // A NaN scale keeps its sign whatever the bit says. A zero scale with a clear bit gives -0.0.
  if (bit != 0U || std::isnan(scale)) return scale;
  return -scale;
}

}  // namespace

// The exact number of bytes the compressors write, for group_size above 0. For n = 1000 and group
// size 64 it is the header plus 2 * 16 scale bytes plus 125 sign bytes.
std::size_t compressed_gradient_size(std::size_t n, std::uint32_t group_size) noexcept {
  return kGradientHeaderBytes + 2 * common::ceil_div(n, group_size) + common::ceil_div(n, 8);
}

void compress_gradient_ref(const double* x, std::size_t n, std::uint32_t g, std::uint8_t* out) noexcept {
  const std::size_t groups = common::ceil_div(n, g);
  write_header(out, n, g);
  std::uint8_t* scales = out + kGradientHeaderBytes;
  std::uint8_t* signs = scales + 2 * groups;
  for (std::size_t k = 0; k < groups; ++k) {
    const std::size_t start = k * g;
    const std::size_t end = std::min(start + g, n);
    double scale = 0.0;
    bool any_nan = false;
    for (std::size_t i = start; i < end; ++i) {
      const double a = std::fabs(x[i]);
      // A NaN fails a > scale and would drop out unnoticed, so it is remembered and replaces the
      // scale after the loop.
      if (std::isnan(a)) any_nan = true;
      else if (a > scale) scale = a;
    }
    if (any_nan) scale = std::numeric_limits<double>::quiet_NaN();
    store_u16le(scales + 2 * k, common::double_to_half_bits(scale));
  }
  // The loop below only ORs bits in, so the bytes must start at 0; this also clears the unused
  // bits of the last byte.
  std::memset(signs, 0, common::ceil_div(n, 8));
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] >= 0) signs[i / 8] = static_cast<std::uint8_t>(signs[i / 8] | (1U << (i % 8)));
  }
}

void compress_gradient(const double* x, std::size_t n, std::uint32_t g, std::uint8_t* out,
                       std::size_t threads) noexcept {
  compress_fast(x, n, g, out, threads);
}

// Float input gives the same bytes as the same values widened to double, because magnitudes and
// signs survive the widening exactly.
void compress_gradient(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* out,
                       std::size_t threads) noexcept {
  compress_fast(x, n, g, out, threads);
}

// Writes no header, and takes separate buffers: 2 * ceil(n / g) bytes of scales and ceil(n / 8)
// bytes of signs.
void encode_sign_scale(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* scales, std::uint8_t* signs,
                       std::size_t threads) noexcept {
#if defined(HALVERN_AVX2_KERNELS)
  if (cpu_has_avx2()) {
    sign_scale_split<Avx2Range>(x, n, g, scales, signs, threads);
    return;
  }
#endif
  sign_scale_split<BaselineRange>(x, n, g, scales, signs, threads);
}

// Uses the baseline kernels even on a CPU with AVX2, so the two paths can be compared on one
// machine.
void encode_sign_scale_portable(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* scales,
                                std::uint8_t* signs, std::size_t threads) noexcept {
  sign_scale_split<BaselineRange>(x, n, g, scales, signs, threads);
}

void compress_gradient_portable(const double* x, std::size_t n, std::uint32_t g, std::uint8_t* out,
                                std::size_t threads) noexcept {
  compress_split<BaselineRange>(x, n, g, out, threads);
}

void compress_gradient_portable(const float* x, std::size_t n, std::uint32_t g, std::uint8_t* out,
                                std::size_t threads) noexcept {
  compress_split<BaselineRange>(x, n, g, out, threads);
}

DecodePlan plan_gradient_decode(const std::uint8_t* data, std::size_t size) noexcept {
  DecodePlan plan;
  if (size < kGradientHeaderBytes) {
    plan.status = DecodeStatus::kShortHeader;
    return plan;
  }
  std::uint64_t n = 0;
  std::uint32_t g = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) g |= static_cast<std::uint32_t>(data[8 + i]) << (8 * i);
  plan.num_gradients = n;
  plan.group_size = g;
  plan.available = size - kGradientHeaderBytes;
  // Tested before the group count is computed, which divides by g.
  if (g == 0) {
    plan.status = DecodeStatus::kZeroGroupSize;
    return plan;
  }
  plan.num_groups = common::ceil_div(n, g);
  // 128-bit arithmetic: a hostile header may claim up to 2^64 - 1 elements.
  const unsigned __int128 scale_bytes = static_cast<unsigned __int128>(plan.num_groups) * 2;
  const unsigned __int128 sign_bytes = common::ceil_div(n, 8);
  const unsigned __int128 need = scale_bytes + sign_bytes;
  const unsigned __int128 have = plan.available;
  // Saturates when the need does not fit: n = 2^64 - 1 with g = 1 needs 2^65 - 2 bytes for the
  // scales alone.
  plan.required = need > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                   : static_cast<std::size_t>(need);
  // The part of the scale area that is present. For n = 100 and g = 64 there are 4 scale and 13
  // sign bytes: 3 available bytes give kOddScaleArea, 2 give kScalesMissing, 10 give
  // kSignsMissing, and 17 or more give kOk, with extra bytes ignored.
  const unsigned __int128 scale_have = std::min(have, scale_bytes);
  if (scale_have % 2 != 0) {
    plan.status = DecodeStatus::kOddScaleArea;
  } else if (scale_have < scale_bytes) {
    plan.status = DecodeStatus::kScalesMissing;
  } else if (have - scale_bytes < sign_bytes) {
    plan.status = DecodeStatus::kSignsMissing;
  } else {
    plan.status = DecodeStatus::kOk;
  }
  return plan;
}

// Returns the index of the first group whose scale is infinite or NaN, or num_groups when there is
// none. It reads all scales, so the plan must be kOk.
std::uint64_t first_non_finite_scale(const std::uint8_t* data, const DecodePlan& plan) noexcept {
  constexpr std::uint16_t kExponent = 0x7C00;  // all ones: infinity or NaN
  const std::uint8_t* scales = data + kGradientHeaderBytes;
  for (std::uint64_t k = 0; k < plan.num_groups; ++k) {
    if ((load_u16le(scales + 2 * k) & kExponent) == kExponent) return k;
  }
  return plan.num_groups;
}

void decompress_gradient_ref(const std::uint8_t* data, const DecodePlan& plan, double* out) noexcept {
  const std::uint8_t* scales = data + kGradientHeaderBytes;
  const std::uint8_t* signs = scales + 2 * plan.num_groups;
  const std::size_t n = plan.num_gradients;
  const std::size_t g = plan.group_size;
  for (std::size_t k = 0; k < plan.num_groups; ++k) {
    const double scale = common::half_bits_to_double(load_u16le(scales + 2 * k));
    // The last group may be short: n = 10 with g = 4 gives groups 0 to 3, 4 to 7 and 8 to 9, and
    // element 9 reads bit 1 of signs[1].
    const std::size_t end = std::min(k * g + g, n);
    for (std::size_t i = k * g; i < end; ++i) {
      const unsigned bit = (signs[i / 8] >> (i % 8)) & 1U;
      out[i] = signed_scale(scale, bit);
    }
  }
}

void decompress_gradient(const std::uint8_t* data, const DecodePlan& plan, double* out,
                         std::size_t threads) noexcept {
  const std::uint8_t* scales = data + kGradientHeaderBytes;
  const std::uint8_t* signs = scales + 2 * plan.num_groups;
  const std::size_t n = plan.num_gradients;
  const std::size_t g = plan.group_size;
  // Streaming starts at 2^20 doubles, 8 MiB of output. _mm_stream_pd needs a 16-byte aligned
  // address, and out + i keeps the alignment of out because i is a multiple of 8 there.
  [[maybe_unused]] const bool streaming =
      n >= (std::size_t{1} << 20) && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
  // Pieces of whole groups; each writes its own elements.
  common::parallel_for(threads, plan.num_groups, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const double scale = common::half_bits_to_double(load_u16le(scales + 2 * k));
      // Indexed by the sign bit, so the loops below need no branch or NaN test per element.
      const double value[2] = {signed_scale(scale, 0), signed_scale(scale, 1)};
      const std::size_t start = k * g;
      const std::size_t end = std::min(start + g, n);
      std::size_t i = start;
      // A group may start inside a sign byte when g is not a multiple of 8. With g = 12, group 1
      // takes 12 to 15 here and 16 to 23 as a whole byte, while group 0 leaves 8 to 11 to the last
      // loop.
      for (; i < end && (i % 8) != 0; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
      for (; i + 8 <= end; i += 8) {
        const unsigned byte = signs[i / 8];
        double* o = out + i;
#if defined(__SSE2__)
        if (streaming) {
          // The output is written once and not read back here: stream it past
          // the cache instead of reading every line in first.
          for (unsigned j = 0; j < 8; j += 2) {
            // _mm_set_pd takes the high lane first, so element j + 1 comes before element j.
            _mm_stream_pd(o + j, _mm_set_pd(value[(byte >> (j + 1)) & 1U], value[(byte >> j) & 1U]));
          }
          continue;
        }
#endif
        for (unsigned j = 0; j < 8; ++j) o[j] = value[(byte >> j) & 1U];
      }
      for (; i < end; ++i) out[i] = value[(signs[i / 8] >> (i % 8)) & 1U];
    }
#if defined(__SSE2__)
    // Each thread orders its own streamed stores before its piece counts as done.
    if (streaming) _mm_sfence();
#endif
  });
}

// Decodes only elements begin to end - 1, with element begin going to out[0]; end must not exceed
// num_gradients.
void decompress_gradient_range(const std::uint8_t* data, const DecodePlan& plan, std::size_t begin,
                               std::size_t end, double* out) noexcept {
  const std::uint8_t* scales = data + kGradientHeaderBytes;
  const std::uint8_t* signs = scales + 2 * plan.num_groups;
  const std::size_t g = plan.group_size;
  std::size_t i = begin;
  while (i < end) {
    const std::size_t k = i / g;
    // Stops at the group's end or the range's, whichever is first. With g = 12, the range 10 to 30
    // is done as 10 to 11, 12 to 23 and 24 to 29, each with its own scale.
    const std::size_t group_end = std::min(end, k * g + g);
    const double scale = common::half_bits_to_double(load_u16le(scales + 2 * k));
    const double value[2] = {signed_scale(scale, 0), signed_scale(scale, 1)};
    for (; i < group_end && (i % 8) != 0; ++i) *out++ = value[(signs[i / 8] >> (i % 8)) & 1U];
    // i follows the encoded position while out follows the caller's buffer, so both must advance
    // together.
    for (; i + 8 <= group_end; i += 8, out += 8) {
      const unsigned byte = signs[i / 8];
      for (unsigned j = 0; j < 8; ++j) out[j] = value[(byte >> j) & 1U];
    }
    for (; i < group_end; ++i) *out++ = value[(signs[i / 8] >> (i % 8)) & 1U];
  }
}

}  // namespace halvern::core::gradient
