// Arithmetic shared by the KSX kernels (private to the core).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/max_abs.hpp"

// The hand-written AVX2 kernels are built for x86-64 with GCC or Clang and
// chosen at run time (avx2_enabled below).
#if defined(__x86_64__) && defined(__GNUC__)
#define HALVERN_KSX_AVX2 1
#include <cpuid.h>
#include <immintrin.h>
#endif

// Fast kernels are compiled twice, for AVX2 and for the baseline, and the
// better one is chosen when the library loads. The sanitizer build keeps one
// copy so that its reports point at plain functions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define HALVERN_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define HALVERN_MULTIVERSION
#endif

namespace halvern::core::ksx::detail {

// Set by use_portable_kernels (tests): the hand-written AVX2 kernels step aside.
// Atomic because pool workers read it while a test thread may set it.
inline std::atomic<bool> portable_only{false};

// Round half to even for |x| <= 2^22: adding and removing 1.5 * 2^23 leaves the
// nearest integer, ties to even, under the default rounding mode. Each step is
// rounded on its own (no fast-math), so the compiler keeps both.
inline float round_small(float x) noexcept {
  constexpr float kMagic = 12582912.0F;  // 1.5 * 2^23
  return (x + kMagic) - kMagic;
}

// clamp(round(q), -limit, limit) with NaN -> 0, in a form that vectorises.
inline float code_fast(float q, float limit) noexcept {
  q = q < -limit ? -limit : q;
  q = q > limit ? limit : q;
  q = round_small(q);
  return q == q ? q : 0.0F;
}

// Eight double lanes summed in a fixed order: element j of a row goes to lane
// j mod 8; the lanes fold as ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)).
inline double fold8(const double* l) noexcept { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }

using common::detail::max_abs;

// Whether the hand-written AVX2 kernels may run: the CPU has AVX2 and no test
// asked for the portable forms.
inline bool avx2_enabled() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !portable_only.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if defined(HALVERN_KSX_AVX2)
// F16C is read from CPUID itself: not every compiler accepts "f16c" in
// __builtin_cpu_supports. It needs no OS support beyond the AVX state that
// the "avx2" check already covers.
inline bool cpu_has_avx2_f16c() noexcept {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
  }();
  return has;
}

// Whether the hand-written kernels that also convert binary16 may run.
inline bool f16c_enabled() noexcept { return cpu_has_avx2_f16c() && !portable_only.load(std::memory_order_relaxed); }

// 32 int32 lanes (four vectors of 8, each within int8) to 32 bytes in element
// order: three in-lane packs and one permute.
[[gnu::target("avx2")]] inline __m256i narrow32(__m256i a, __m256i b, __m256i c, __m256i d) noexcept {
  const __m256i ab = _mm256_packs_epi32(a, b), cd = _mm256_packs_epi32(c, d);
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#endif

// max_abs by the widest kernel allowed; the same result by every path.
inline float max_abs_fast(const float* x, std::size_t n) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2_enabled()) return common::detail::max_abs_avx2(x, n);
#endif
  return common::detail::max_abs_baseline(x, n);
}

}  // namespace halvern::core::ksx::detail
