/*
 * Adds floating-point arrays element by element and keeps what rounding loses, either as a
 * separate error array or folded into a running pair of total and error. The reference forms are
 * plain loops over exact_add. The threaded forms split the range with parallel_for_blocks and hand
 * each piece to a local loop that spells the error terms out inline. No element reads another's
 * result, so the split into blocks does not change the values.
 */
#include "halvern/core/ksx/compensated.hpp"

#include "halvern/core/common/parallel.hpp"
#include "ksx/arith.hpp"

namespace halvern::core::ksx {

namespace {

// The __restrict qualifiers let the loop vectorise without overlap checks, so s and e must not
// overlap a, b or each other. That duty passes to callers of exact_add_arrays.
template <class T>
HALVERN_MULTIVERSION void exact_add_loop(const T* __restrict a, const T* __restrict b, std::size_t n, T* __restrict s,
                                         T* __restrict e) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const T si = a[i] + b[i];
    // v is the part of b that reached the sum. For floats a = 16777216 and b = 1, si rounds to
    // 16777216, v is 0 and e becomes 1. Swapping a and b also gives 1, so neither needs to be the
    // larger. If the sum overflows to infinity, si - v is NaN and so is e.
    const T v = si - a[i];
    e[i] = (a[i] - (si - v)) + (b[i] - v);
    s[i] = si;
  }
}

// acc + val into the pair (acc, err): the two-sum of acc and val, whose error
// joins err by a second two-sum (its error folded into the new err).
template <class T>
[[gnu::always_inline]] inline void accum_one(T acc, T err, T val, T& acc_out, T& err_out) noexcept {
  const T s1 = acc + val;
  const T v1 = s1 - acc;
  // The parentheses carry the result: simplified as real-number algebra, e1 would be zero, so this
  // must not be built with reassociating maths flags.
  const T e1 = (acc - (s1 - v1)) + (val - v1);
  const T s2 = err + e1;
  const T v2 = s2 - err;
  const T e2 = (err - (s2 - v2)) + (e1 - v2);
  acc_out = s1;
  // With acc = 16777216, err = 0.5 and val = 1, s1 stays 16777216, e1 is 1, and err_out becomes
  // 1.5.
  err_out = s2 + e2;
}

// accum_one is forced inline so that its body is compiled, and vectorised, inside each clone of
// this loop.
template <class T>
HALVERN_MULTIVERSION void accum_loop(const T* __restrict acc, const T* __restrict err, const T* __restrict val,
                                     std::size_t n, T* __restrict acc_out, T* __restrict err_out) noexcept {
  for (std::size_t i = 0; i < n; ++i) accum_one(acc[i], err[i], val[i], acc_out[i], err_out[i]);
}

template <class T>
HALVERN_MULTIVERSION void accum_difference_loop(const T* __restrict acc, const T* __restrict err,
                                                const T* __restrict minuend, const T* __restrict subtrahend,
                                                std::size_t n, T* __restrict acc_out, T* __restrict err_out) noexcept {
  // The subtraction rounds before accum_one sees it, and that rounding error is not kept: in
  // float, 1 - 2^-30 enters as exactly 1.
  for (std::size_t i = 0; i < n; ++i) accum_one(acc[i], err[i], minuend[i] - subtrahend[i], acc_out[i], err_out[i]);
}

}  // namespace

template <class T>
void exact_add_ref(const T* a, const T* b, std::size_t n, T* s, T* e) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const ExactSum<T> r = exact_add(a[i], b[i]);
    s[i] = r.s;
    e[i] = r.e;
  }
}

template <class T>
void exact_add_arrays(const T* a, const T* b, std::size_t n, T* s, T* e, std::size_t threads) noexcept {
  // Every pointer moves by i and the length becomes j - i, because the loop counts from zero
  // within its block.
  common::parallel_for_blocks(threads, n, 4096, [&](std::size_t i, std::size_t j) { exact_add_loop(a + i, b + i, j - i, s + i, e + i); });
}

template <class T>
void accum_precise_ref(const T* acc, const T* err, const T* val, std::size_t n, T* acc_out, T* err_out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const ExactSum<T> r1 = exact_add(acc[i], val[i]);
    // Only the rounding error of the first sum goes into err; the total itself is never corrected
    // by err here.
    const ExactSum<T> r2 = exact_add(err[i], r1.e);
    acc_out[i] = r1.s;
    err_out[i] = r2.s + r2.e;
  }
}

template <class T>
void accum_precise(const T* acc, const T* err, const T* val, std::size_t n, T* acc_out, T* err_out,
                   std::size_t threads) noexcept {
  common::parallel_for_blocks(threads, n, 4096, [&](std::size_t i, std::size_t j) {
    accum_loop(acc + i, err + i, val + i, j - i, acc_out + i, err_out + i);
  });
}

template <class T>
void accum_difference_ref(const T* acc, const T* err, const T* minuend, const T* subtrahend, std::size_t n, T* acc_out,
                          T* err_out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const T val = minuend[i] - subtrahend[i];
    const ExactSum<T> r1 = exact_add(acc[i], val);
    const ExactSum<T> r2 = exact_add(err[i], r1.e);
    acc_out[i] = r1.s;
    err_out[i] = r2.s + r2.e;
  }
}

template <class T>
void accum_difference(const T* acc, const T* err, const T* minuend, const T* subtrahend, std::size_t n, T* acc_out,
                      T* err_out, std::size_t threads) noexcept {
  // The difference is formed inside the loop, so no temporary array is needed.
  common::parallel_for_blocks(threads, n, 4096, [&](std::size_t i, std::size_t j) {
    accum_difference_loop(acc + i, err + i, minuend + i, subtrahend + i, j - i, acc_out + i, err_out + i);
  });
}

// The templates are defined in this source file, so other translation units can link only against
// the types instantiated here.
template void exact_add_ref<float>(const float*, const float*, std::size_t, float*, float*) noexcept;
template void exact_add_ref<double>(const double*, const double*, std::size_t, double*, double*) noexcept;
template void exact_add_arrays<float>(const float*, const float*, std::size_t, float*, float*, std::size_t) noexcept;
template void exact_add_arrays<double>(const double*, const double*, std::size_t, double*, double*, std::size_t) noexcept;
template void accum_precise_ref<float>(const float*, const float*, const float*, std::size_t, float*, float*) noexcept;
template void accum_precise_ref<double>(const double*, const double*, const double*, std::size_t, double*,
                                        double*) noexcept;
template void accum_precise<float>(const float*, const float*, const float*, std::size_t, float*, float*, std::size_t) noexcept;
template void accum_precise<double>(const double*, const double*, const double*, std::size_t, double*, double*,
                                    std::size_t) noexcept;

// The store's error is float32, as the layers' accumulator is.
template void accum_difference_ref<float>(const float*, const float*, const float*, const float*, std::size_t, float*,
                                          float*) noexcept;
template void accum_difference<float>(const float*, const float*, const float*, const float*, std::size_t, float*, float*,
                                      std::size_t) noexcept;

}  // namespace halvern::core::ksx
