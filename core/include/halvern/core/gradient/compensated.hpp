// Compensated (two-sum, four-limb) accumulation. Every operation below is IEEE
// double arithmetic in a fixed order; this code must be compiled without
// floating-point contraction or reassociation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::gradient {

inline constexpr double kDblMin = 2.2250738585072014e-308;  // smallest normal double, 2^-1022

struct TwoSum {
  double s;
  double e;
};

// s is the rounded sum and e its exact rounding error: a + b == s + e exactly.
inline TwoSum two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double a_prime = s - b;
  const double b_prime = s - a_prime;
  const double delta_a = a - a_prime;
  const double delta_b = b - b_prime;
  return {s, delta_a + delta_b};
}

// Scalar four-limb accumulator: non-finite values are skipped and not counted,
// values below kDblMin in magnitude are counted as +0.0.
struct Accumulator4 {
  double limb[4] = {0.0, 0.0, 0.0, 0.0};
  std::uint64_t count = 0;

  void add(double value) noexcept;
  double sum() const noexcept;
  double mean() const noexcept;
};

// One input of the element-wise mean: contiguous float32 or float64 values,
// read in place. An input of length 1 is broadcast to every position, unless
// it is padded: a padded input counts as +0.0 at every position from its
// length on (the mean of vectors zero-padded to the longest).
struct MeanInput {
  const void* data = nullptr;
  bool is_float32 = false;
  std::size_t length = 0;
  bool padded = false;
};

// out[i] = compensated sum over inputs of flush(input[i]), flushed, divided by
// the number of inputs. flush() maps non-finite values and magnitudes below
// kDblMin to +0.0. Every input must have length n or 1, or be padded with a
// length of at most n.
//
// The reference keeps four limb arrays of n doubles, as the arithmetic is
// stated; the fast version works position block by position block, so the
// limbs stay in cache and each input is read once, and splits the blocks over
// `threads` threads. Both give identical bits.
void compensated_mean_ref(const MeanInput* inputs, std::size_t count, std::size_t n, double* out);
void compensated_mean(const MeanInput* inputs, std::size_t count, std::size_t n, double* out,
                      std::size_t threads = 1) noexcept;

}  // namespace halvern::core::gradient
