// Largest magnitude of a run of values: the group scale of the gradient and
// tensor codes and the start scale of the KSX codes (private to the core).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace halvern::core::common::detail {

// Largest magnitude of x[0..n); NaN when any value is NaN.
template <class T>
inline T max_abs(const T* x, std::size_t n) noexcept {
  T m = 0;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const T a = std::fabs(x[i]);
    nan |= (a != a);
    m = a > m ? a : m;
  }
  return nan ? std::numeric_limits<T>::quiet_NaN() : m;
}

// The same, Lanes values per instruction, the rest one by one. The largest
// magnitude is exact in whatever order the values are met, so every width
// gives the scalar loop's result. Always inlined, so that the vectors are
// those of the caller's instruction set.
template <std::size_t Lanes, class T>
[[gnu::always_inline]] inline T max_abs_lanes(const T* x, std::size_t n) noexcept {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  using Vec [[gnu::vector_size(Lanes * sizeof(T))]] = T;
  using Mask [[gnu::vector_size(Lanes * sizeof(T))]] = Bits;
  const Mask magnitude = Mask{} + (~Bits{0} >> 1);
  Vec best = {};
  Mask nan = {};
  std::size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    Vec v;
    std::memcpy(&v, x + i, sizeof v);
    const Vec a = reinterpret_cast<Vec>(reinterpret_cast<Mask>(v) & magnitude);
    nan |= reinterpret_cast<Mask>(a != a);
    best = a > best ? a : best;
  }
  T m = 0;
  bool any_nan = false;
  for (std::size_t k = 0; k < Lanes; ++k) {
    m = best[k] > m ? best[k] : m;
    any_nan |= nan[k] != 0;
  }
  const T rest = max_abs(x + i, n - i);
  if (any_nan || rest != rest) return std::numeric_limits<T>::quiet_NaN();
  return rest > m ? rest : m;
}

// The widest form that every CPU of the build target runs (16 bytes: SSE2 on x86-64).
template <class T>
inline T max_abs_baseline(const T* x, std::size_t n) noexcept {
  return max_abs_lanes<16 / sizeof(T)>(x, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// 32 bytes at a time; callers check for AVX2.
template <class T>
[[gnu::target("avx2")]] inline T max_abs_avx2(const T* x, std::size_t n) noexcept {
  return max_abs_lanes<32 / sizeof(T)>(x, n);
}
#endif

}  // namespace halvern::core::common::detail
