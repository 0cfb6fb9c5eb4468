// The KSX weight code: one signed 8-bit code per weight, in [-127, 127], and one
// float32 scale per row. A weight x of a row with scale s codes as
// clamp(round(x / s), -127, 127), rounded half to even, and leaves the residual
// x - code * s. Every operation is float32 arithmetic in the order written; the
// core must be compiled without contraction or reassociation.
//
// Each kernel has a scalar reference (`_ref`), which states the arithmetic, and
// a fast version that must give the same bits. Fast versions that take
// `threads` split rows (or groups, or elements) over the core's thread pool;
// every row is computed alone, so the bits do not depend on the count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::ksx {

inline constexpr float kCodeLimit = 127.0F;
inline constexpr float kScaleFloor = 1e-10F;  // keeps a computed scale positive for an all-zero row
inline constexpr int kRefineSteps = 3;
inline constexpr float kRefineMin = 0.9F;
inline constexpr float kRefineMax = 1.1F;

// One scale per row, or (per_row false) one scale for every row.
struct RowScales {
  const float* data = nullptr;
  bool per_row = true;
  float at(std::size_t row) const noexcept { return data[per_row ? row : 0]; }
};

// code = clamp(round(q), -limit, limit), ties to even. A NaN quotient (0 / 0)
// codes as 0, as the int8 conversion of x86 does, so that its residual stays finite.
float code_of_ref(float quotient, float limit) noexcept;

// Codes rows x cols values with the given scales (the fixed-scale coding).
void quantize_fixed_ref(const float* x, std::size_t rows, std::size_t cols, RowScales scale, std::int8_t* codes,
                        float* residual) noexcept;
void quantize_fixed(const float* x, std::size_t rows, std::size_t cols, RowScales scale, std::int8_t* codes,
                    float* residual, std::size_t threads = 1) noexcept;

// Fits the scales, then codes. The start scale is amax / 127 + 1e-10 of each
// row (per_row) or of the whole block, given to every row. With `refine`, three
// least-squares steps per row follow:
//   q = code(x / s); r = x - q * s;
//   denom = float(sum q*q) * s + 1e-10; adj = 1 + float(sum r*q) / denom;
//   s = s * clamp(adj, 0.9, 1.1), unless adj is NaN (0/0 of a zero row), which keeps s.
// The sums are taken in double over eight lanes (lane = index in row mod 8, each
// lane in element order, then ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7))) and rounded
// once: deterministic and more accurate than a float32 sum.
void quantize_ref(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
                  std::int8_t* codes, float* residual) noexcept;
void quantize(const float* x, std::size_t rows, std::size_t cols, bool per_row, bool refine, float* scale,
              std::int8_t* codes, float* residual, std::size_t threads = 1) noexcept;

// out = float(code) * scale of the row.
void dequantize_codes_ref(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                          float* out) noexcept;
void dequantize_codes(const std::int8_t* codes, std::size_t rows, std::size_t cols, RowScales scale,
                      float* out, std::size_t threads = 1) noexcept;

// The outlier split over a whole tensor: mean m and sample deviation d (divisor
// n - 1) in double, each rounded once to float32; lo = m - sigma * d and
// hi = m + sigma * d in float32. Values strictly outside [lo, hi] are outliers.
// With fewer than two values, or non-finite statistics, nothing is an outlier.
struct OutlierBounds {
  float lo = 0.0F;
  float hi = 0.0F;
  std::size_t count = 0;  // values strictly outside [lo, hi]
};
OutlierBounds outlier_bounds_ref(const float* x, std::size_t n, float sigma) noexcept;
OutlierBounds outlier_bounds(const float* x, std::size_t n, float sigma, std::size_t threads = 1) noexcept;
// Writes the clamped copy, and the outliers (as binary16 bits) with their flat
// positions in ascending order; values and index hold bounds.count entries.
void split_outliers_ref(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                        std::uint16_t* values, std::int32_t* index) noexcept;
void split_outliers(const float* x, std::size_t n, const OutlierBounds& bounds, float* clamped,
                    std::uint16_t* values, std::int32_t* index, std::size_t threads = 1) noexcept;

// Tests only: with true, the fast kernels skip their hand-written AVX2 forms,
// so the portable forms are checked against the references on any machine.
void use_portable_kernels(bool portable) noexcept;

}  // namespace halvern::core::ksx
