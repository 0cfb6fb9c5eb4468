// Largest magnitude of a float run, shared by the core's codecs (private).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace halvern::core::common::detail {

// Largest magnitude of x[0..n); NaN when any value is NaN.
inline float max_abs(const float* x, std::size_t n) noexcept {
  float m = 0.0F;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    nan |= (a != a);
    m = a > m ? a : m;
  }
  return nan ? std::numeric_limits<float>::quiet_NaN() : m;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, eight values per instruction (callers check for AVX2).
[[gnu::target("avx2")]] inline float max_abs_avx2(const float* x, std::size_t n) noexcept {
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 best = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), mask);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    best = _mm256_max_ps(best, a);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  const bool any_nan = _mm256_movemask_ps(nan) != 0;
  float m = 0.0F;
  for (float l : lanes) m = l > m ? l : m;
  const float rest = max_abs(x + i, n - i);
  if (any_nan || rest != rest) return std::numeric_limits<float>::quiet_NaN();
  return rest > m ? rest : m;
}
#endif

}  // namespace halvern::core::common::detail
