// Element-wise two-sum and the compensated add into a two-word total, in the
// operands' own type (float or double), every operation rounded on its own.
#pragma once

#include <cstddef>

namespace halvern::core::ksx {

// s = a + b; v = s - a; e = (a - (s - v)) + (b - v): a + b == s + e exactly for
// finite values without overflow.
template <class T>
struct ExactSum {
  T s;
  T e;
};

template <class T>
inline ExactSum<T> exact_add(T a, T b) noexcept {
  const T s = a + b;
  const T v = s - a;
  const T e = (a - (s - v)) + (b - v);
  return {s, e};
}

// s[i], e[i] = exact_add(a[i], b[i]).
template <class T>
void exact_add_ref(const T* a, const T* b, std::size_t n, T* s, T* e) noexcept;
template <class T>
void exact_add_arrays(const T* a, const T* b, std::size_t n, T* s, T* e, std::size_t threads = 1) noexcept;

// (s1, e1) = exact_add(acc, val); (s2, e2) = exact_add(err, e1);
// acc_out = s1, err_out = s2 + e2.
template <class T>
void accum_precise_ref(const T* acc, const T* err, const T* val, std::size_t n, T* acc_out, T* err_out) noexcept;
template <class T>
void accum_precise(const T* acc, const T* err, const T* val, std::size_t n, T* acc_out, T* err_out,
                   std::size_t threads = 1) noexcept;

// The same with val = minuend - subtrahend, rounded as its own operation: the
// error a store leaves (wanted weight minus stored weight) joins the total in
// one pass.
template <class T>
void accum_difference_ref(const T* acc, const T* err, const T* minuend, const T* subtrahend, std::size_t n, T* acc_out,
                          T* err_out) noexcept;
template <class T>
void accum_difference(const T* acc, const T* err, const T* minuend, const T* subtrahend, std::size_t n, T* acc_out,
                      T* err_out, std::size_t threads = 1) noexcept;

}  // namespace halvern::core::ksx
