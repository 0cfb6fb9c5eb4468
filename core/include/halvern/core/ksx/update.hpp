// The streaming weight update of the low-bit (KSX) layers on raw buffers.
//
// A layer stores its weight as rows x cols int8 codes with one scale per row,
// plus a residual code of 8, 4, 2 or 1 bits per value with its own row scale.
// A pending gradient is coded as one scale per group of values and one sign
// bit per value (least significant bit first) and decodes to +-1.25 x scale.
//
// Two update paths:
// - the row-chunked step moves the stored codes in place with the stored row
//   scales, element by element: w' = w * decay - (1.25 * s * sign) * lr;
// - the whole step shapes the gradient through norm clipping, sign momentum,
//   credit, heavy-ball momentum, variance normalisation and a magnitude
//   prescale before it moves a float32 weight; the caller stores the result.
//
// All arithmetic is float32 in the order written in the reference functions
// (compiled without contraction: no fused multiply-add). Divisions are true
// divisions; rounding is to nearest, ties to even; a NaN quotient codes as 0.
// Every fast variant gives the same bits as its reference, on any number of
// threads (`threads`: the most the core pool may use, see common/parallel.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvern/core/ksx/weight_code.hpp"

namespace halvern::core::ksx {

// The fast kernels pick AVX2 code at run time where the CPU has it;
// use_portable_kernels (weight_code.hpp) makes them take the portable code.

// A layer's stored weight, rows x cols, flat row-major index e = row * cols + col.
// The row scales are float32 copies of the stored ones: `weight_scale[row *
// scale_step]`, so a scale_step of 0 gives every row the one scale.
struct Store {
  std::int8_t* codes = nullptr;      // rows * cols codes in [-127, 127]
  std::uint8_t* residual = nullptr;  // residual_bytes(rows * cols, bits) bytes (residual_code.hpp)
  const float* weight_scale = nullptr;
  const float* residual_scale = nullptr;
  std::size_t scale_step = 1;
  std::size_t rows = 0;
  std::size_t cols = 0;
  int bits = 2;
};

// A pending sign-coded gradient covering at least the elements it is asked
// for: scale k (binary16 bits or float32) serves elements [k*group, k*group + group).
struct SignGradient {
  const void* scales = nullptr;
  bool half_scales = true;
  const std::uint8_t* signs = nullptr;
  std::size_t group_size = 64;
};

// Whether scales [0, groups) are all finite (no NaN, no +-inf).
bool group_scales_finite(const SignGradient& grad, std::size_t groups) noexcept;

// --- row-chunked step ----------------------------------------------------------

// Codes w[(row_end - row_start) * cols] into the rows [row_start, row_end) with
// the stored row scales: q = clamp(round(w / s), +-127), residual level
// clamp(round((w - q*s) / (s_e + 1e-10)), +-limit) (one bit: set when the
// residual is above zero). Residual fields of other rows that share a byte
// with these rows keep their value; fields past the last weight are zero.
void quantize_rows_ref(const Store& store, std::size_t row_start, std::size_t row_end, const float* w);
void quantize_rows(const Store& store, std::size_t row_start, std::size_t row_end, const float* w,
                   std::size_t threads = 1) noexcept;

struct PlainStep {
  bool decay = false;        // multiply by decay_factor first
  float decay_factor = 1.0F;  // 1 - weight_decay * lr, rounded once
  float lr = 0.0F;            // the step's learning rate, rounded once
};

// The whole weight moved in place, chunk_rows rows at a time (chunk_rows > 0).
// The reference runs each chunk as rebuild (weight_code.hpp and
// residual_code.hpp), decay, decode (sign_code.hpp), step and
// quantize_rows_ref; the fast one does the same in one pass over the whole
// weight, a cache-sized piece at a time, with no buffer of floats.
// Every byte written is independent of chunk_rows.
void plain_step_ref(const Store& store, const SignGradient& grad, const PlainStep& step,
                    std::size_t chunk_rows);
void plain_step(const Store& store, const SignGradient& grad, const PlainStep& step,
                std::size_t chunk_rows, std::size_t threads = 1) noexcept;

// --- whole step ----------------------------------------------------------------

// Optimiser state read by the whole step; a null pointer is the state's
// starting value (no previous signs; a zero momentum buffer; 0.001 variance).
struct ShapeState {
  const std::int8_t* last_signs = nullptr;
  const float* momentum = nullptr;
  const float* variance = nullptr;
};

// Every factor rounded to float32 once, as tensor arithmetic with a Python
// number uses it.
struct ShapeParams {
  bool clip = false;
  float clip_factor = 1.0F;
  float boost = 1.3F;   // sign repeats the previous update's
  float brake = 0.7F;   // sign changed
  float credit = 1.0F;
  bool momentum = true;
  float momentum_coef = 0.9F;
  bool variance = true;
  float var_beta = 0.999F;
  float var_rest = 0.001F;  // 1 - beta, computed in double
  float var_eps = 1e-8F;
  bool prescale = true;
  float prescale_min = 0.5F;
  float prescale_span = 2.5F;       // max - min, computed in double
  float prescale_twice_mean = 0.0F;  // 2 x (mean magnitude + 1e-8), from mean_plus_eps
  bool decay = false;
  float decay_factor = 1.0F;
  float lr = 0.0F;  // lr_eff
};

// Outputs of the whole step: the new sign flags (n), the new momentum buffer
// (n, when momentum is on), the new variance estimate (n, when variance is on)
// and the weight, moved in place.
struct ShapeOut {
  std::int8_t* last_signs = nullptr;
  float* momentum = nullptr;
  float* variance = nullptr;
  float* weight = nullptr;
};

// Sums are taken in double in a fixed order, whatever the thread count:
// blocks of kSumBlock values, eight lanes a block (value i in lane i % 8),
// lanes paired in a fixed tree, blocks added in order.
inline constexpr std::size_t kSumBlock = 4096;

struct GradientStats {
  double sum_squares = 0.0;        // of the decoded values (the norm's square)
  std::uint64_t same_signs = 0;    // flags equal to last_signs (0 without them)
};

// Pass one: the decoded gradient's squared norm and its sign agreement with
// the previous update's flags (flag 1 where the decoded value is >= 0).
GradientStats gradient_stats(const SignGradient& grad, std::size_t n, const std::int8_t* last_signs,
                             std::size_t threads = 1) noexcept;

// The clipping decision and factor from the squared norm, in float32 as the
// tensor expression norm > clip, clip / (norm + 1e-6) computes it.
struct Clip {
  bool apply = false;
  float factor = 1.0F;
  float norm = 0.0F;
};
Clip compute_clip(double sum_squares, double clip_val) noexcept;

// float32(float32(sum / n) + 1e-8): a mean magnitude as the tensor expression
// x.abs().mean() + 1e-8 gives it (0 for n = 0).
float mean_plus_eps(double sum, std::size_t n) noexcept;

// Pass two, only for the prescale: the sum of the magnitudes of the gradient
// after clipping, sign momentum, credit, heavy-ball momentum and variance.
double shaped_abs_sum(const SignGradient& grad, std::size_t n, const ShapeState& state,
                      const ShapeParams& params, std::size_t threads = 1) noexcept;

struct StepResult {
  bool finite = true;    // every moved weight is finite
  double abs_sum = 0.0;  // magnitudes of the final (prescaled) gradient
};

// Pass three: the shaped gradient (prescaled when params.prescale), the new
// state written to `out`, and the weight moved: w = w * decay - g * lr.
StepResult shape_and_step(const SignGradient& grad, std::size_t n, const ShapeState& state,
                          const ShapeParams& params, const ShapeOut& out, std::size_t threads = 1) noexcept;

// Pass four, only for the adaptive scale: |final gradient| / mean_plus_eps.
void shaped_magnitudes(const SignGradient& grad, std::size_t n, const ShapeState& state,
                       const ShapeParams& params, float mean_plus_eps, float* out,
                       std::size_t threads = 1) noexcept;

// The same step in two passes through a scratch array, for steps with the
// prescale (which needs the mean magnitude of the shaped gradient before any
// weight moves): the gradient is decoded and shaped once instead of once per
// pass. Pass one writes the gradient after variance scaling to `shaped` (n
// floats), the new state to `out` (out.weight is not touched) and returns the
// sign agreement with state.last_signs and the sum that prescale_twice_mean
// comes from; it reads no params.lr. Pass two prescales `shaped` in place and
// moves out.weight, with the bits of shape_and_step.
struct ShapedSums {
  double abs_sum = 0.0;          // as shaped_abs_sum
  std::uint64_t same_signs = 0;  // as gradient_stats (0 without last_signs)
};
ShapedSums shape_into(const SignGradient& grad, std::size_t n, const ShapeState& state, const ShapeParams& params,
                      const ShapeOut& out, float* shaped, std::size_t threads = 1) noexcept;
StepResult step_from_shaped(float* shaped, std::size_t n, const ShapeParams& params, float* weight,
                            std::size_t threads = 1) noexcept;

// The whole step written stage by stage over full arrays, as the arithmetic is
// stated; params.clip and prescale_twice_mean are computed here from the
// decoded gradient (clip_val given), the rest is taken from params. The fast
// passes above, driven the same way, give the same bits.
struct ReferenceResult {
  GradientStats stats;
  StepResult step;
  float prescale_twice_mean = 0.0F;
};
ReferenceResult shape_and_step_ref(const SignGradient& grad, std::size_t n, const ShapeState& state,
                                   ShapeParams params, double clip_val, const ShapeOut& out,
                                   float* magnitudes);

}  // namespace halvern::core::ksx
