/*
 * Checks the code that quantises weights and updates them from a sign gradient, holding the fast
 * kernels to the same bits as the references. A weight is rebuilt from its code and residual,
 * moved, then split again into a code and a residual for what the code missed. The first tests
 * cover that round trip, the next the step on stored weights, and the last the shaping stages of
 * float weights: statistics, clipping, mean, then step. Updates work in place, so compared runs
 * start from their own copies. Most tests run with both kernel sets through a global switch, which
 * has to be put back afterwards.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/update.hpp"
#include "halvern/core/ksx/weight_code.hpp"

using namespace halvern::core::common;
using namespace halvern::core::ksx;

namespace {

// A layer's storage with owned buffers.
struct Layer {
  std::size_t rows, cols;
  int bits;
  std::vector<std::int8_t> codes;
  std::vector<std::uint8_t> residual;
  std::vector<float> wscale, rscale;

  // The same seed gives the same layer. Codes cover -127 to 127, since rng() % 255 is 0 to 254.
  // Residual bytes are random in full, spare places included, and residual scales are drawn from a
  // quarter of the weight scales' range.
  Layer(std::size_t r, std::size_t c, int b, std::uint32_t seed, bool one_scale = false) : rows(r), cols(c), bits(b) {
    std::mt19937 rng(seed);
    codes.resize(r * c);
    for (auto& q : codes) q = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    residual.resize(residual_bytes(r * c, b));
    for (auto& x : residual) x = static_cast<std::uint8_t>(rng());
    std::uniform_real_distribution<float> u(1e-4F, 2e-3F);
    wscale.resize(one_scale ? 1 : r);
    rscale.resize(one_scale ? 1 : r);
    for (auto& s : wscale) s = u(rng);
    for (auto& s : rscale) s = u(rng) / 4.0F;
  }
  // The Store points into this layer's vectors. Copying a Layer does not carry a Store along: each
  // copy needs its own call, or the kernel would write into the original.
  Store store() {
    Store s;
    s.codes = codes.data();
    s.residual = residual.data();
    s.weight_scale = wscale.data();
    s.residual_scale = rscale.data();
    // A step of 0 makes each row use the single scale, and 1 moves on one scale per row.
    s.scale_step = wscale.size() == 1 ? 0 : 1;
    s.rows = rows;
    s.cols = cols;
    s.bits = bits;
    return s;
  }
};

// Holds one gradient in two forms, with the scales as float16 and as float32. The float16 ones are
// rounded, so the two views need not give equal values and a comparison has to use the same view
// on both sides.
struct Gradient {
  std::vector<std::uint16_t> half;
  std::vector<float> single;
  std::vector<std::uint8_t> signs;
  std::size_t group;

  Gradient(std::size_t n, std::size_t g, std::uint32_t seed, float scale = 0.01F) : group(g) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0F, scale);
    // Rounds up so that a short last group still has its scale.
    const std::size_t groups = (n + g - 1) / g;
    for (std::size_t k = 0; k < groups; ++k) {
      const float s = k % 7 == 3 ? 0.0F : u(rng);  // some all-zero groups
      half.push_back(double_to_half_bits(s));
      single.push_back(s);
    }
    signs.resize((n + 7) / 8);
    for (auto& b : signs) b = static_cast<std::uint8_t>(rng());
  }
  // The scales pointer has no type of its own, so half_scales has to agree with the array chosen.
  // The number of values is not part of the view and is passed separately.
  SignGradient view(bool half_scales = true) const {
    SignGradient v;
    v.scales = half_scales ? static_cast<const void*>(half.data()) : static_cast<const void*>(single.data());
    v.half_scales = half_scales;
    v.signs = signs.data();
    v.group_size = group;
    return v;
  }
};

// Runs a test body with the run-time chosen kernels and with the portable ones.
template <class F>
void for_each_kernel_set(F&& body) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable kernels" : "run-time chosen kernels");
    use_portable_kernels(portable);
    body();
  }
  // Later tests would otherwise keep the portable kernels. A failed ASSERT in the body returns
  // from the body only, so this line still runs.
  use_portable_kernels(false);
}

// Compares memory, so equal NaNs pass and 0.0 differs from -0.0. Sizes are asserted first to keep
// memcmp inside both vectors. A failure leaves only this helper, and the calling test goes on.
template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(T))) << what;
}

// A separate decoder for one residual field, so that a test can look at a single neighbour without
// the kernels. The first element is in the highest bits: at 2 bits, element 5 is in byte 1,
// shifted down by 4, and a field of 3 gives level 1.
float level_of(const Layer& l, std::size_t e) {
  const std::size_t per = residual_per_byte(l.bits);
  const unsigned byte = l.residual[e / per];
  switch (l.bits) {
    case 8: return static_cast<float>(static_cast<std::int8_t>(byte));
    case 4: return static_cast<float>(static_cast<int>(e % 2 == 0 ? byte >> 4 : byte & 15U) - 8);
    case 2: return static_cast<float>(static_cast<int>((byte >> (6 - 2 * (e % 4))) & 3U) - 2);
    default: return ((byte >> (7 - e % 8)) & 1U) != 0 ? 1.0F : -1.0F;
  }
}

// The rows [r0, r1) as stored, through the code's own decoders.
std::vector<float> rebuilt(Layer& l, std::size_t r0, std::size_t r1) {
  // A single scale is shared by all rows, so its pointer must not be moved by r0.
  const bool per_row = l.wscale.size() != 1;
  const std::size_t first_scale = per_row ? r0 : 0;
  std::vector<float> out((r1 - r0) * l.cols), residual((r1 - r0) * l.cols);
  dequantize_codes_ref(l.codes.data() + r0 * l.cols, r1 - r0, l.cols,
                       RowScales{l.wscale.data() + first_scale, per_row}, out.data());
  // The codes pointer was moved to the first row, but the residual pointer stays at the start and
  // the element offset is passed instead, because a row can begin in the middle of a byte.
  unpack_residual_ref(l.residual.data(), l.bits, r0 * l.cols, r1 - r0, l.cols,
                      RowScales{l.rscale.data() + first_scale, per_row}, residual.data());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + residual[i];
  return out;
}

// Rows that start inside a byte, group boundaries inside rows, every width.
TEST(KsxRows, FastKernelsMatchReferences) {
  for_each_kernel_set([] {
    for (int bits : {8, 4, 2, 1}) {
      for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{7, 13}, {3, 1000}, {130, 37}, {1, 70}}) {
        Layer layer(rows, cols, bits, 11, rows == 1);
        for (auto [r0, r1] : {std::pair<std::size_t, std::size_t>{0, rows}, {rows / 3, rows / 3 + 1}, {rows - 1, rows}}) {
          const std::size_t len = (r1 - r0) * cols;
          const std::vector<float> a = rebuilt(layer, r0, r1);
          // Quantise a moved copy back, through both kernels.
          std::vector<float> w(len);
          std::mt19937 rng(3);
          // The noise is large against the smallest scales: 127 * 1e-4 is only 0.0127, so in such
          // rows many values saturate while rows with larger scales move within range.
          std::normal_distribution<float> noise(0.0F, 0.05F);
          for (std::size_t i = 0; i < len; ++i) w[i] = a[i] + noise(rng);
          w[0] = 1e30F;  // saturates at +127 with the residual at its limit
          // The stores are taken after the copies, so each kernel changes its own layer and the
          // original stays as the record of what was there before.
          Layer x = layer, y = layer;
          Store sx = x.store(), sy = y.store();
          quantize_rows_ref(sx, r0, r1, w.data());
          quantize_rows(sy, r0, r1, w.data());
          expect_same_bits(x.codes, y.codes, "codes");
          expect_same_bits(x.residual, y.residual, "residual");
          EXPECT_EQ(x.codes[r0 * cols], 127);
          // Codes and residual fields outside the rows are untouched, also in shared bytes.
          for (std::size_t e = 0; e < rows * cols; ++e) {
            if (e < r0 * cols || e >= r1 * cols) {
              ASSERT_EQ(x.codes[e], layer.codes[e]) << e;
              ASSERT_EQ(level_of(x, e), level_of(layer, e)) << "neighbour field " << e;
            }
          }
        }
      }
    }
  });
}

// The quantiser's arithmetic on hand-picked values: ties to even, clamping,
// the residual against its own scale, spare places of the last byte zero.
TEST(KsxRows, QuantiseWorkedValues) {
  Layer l(1, 6, 2, 1, true);
  l.wscale = {0.5F};
  l.rscale = {0.25F};
  // Starting from ones shows that the quantiser clears the spare places itself when the rows reach
  // the end of the matrix.
  l.residual.assign(2, 0xff);
  // Taken after the vectors have their values, since assigning to a vector can move its storage.
  Store s = l.store();
  // w/s: 2.5 -> 2 (tie to even), residual 0.25 -> level 1; 3.5 -> 4, residual -0.25 -> -1;
  // -300 -> -127, residual -86.5 clamps to -1; 2.6 -> 3, residual -0.2 -> -0.8 -> -1;
  // 1.2 -> 1, residual 0.1 -> 0.4 -> 0; -0.125 -> 0, residual -0.0625 -> -0.25 -> 0.
  const std::vector<float> w = {1.25F, 1.75F, -150.0F, 1.3F, 0.6F, -0.0625F};
  quantize_rows_ref(s, 0, 1, w.data());
  EXPECT_EQ(l.codes, (std::vector<std::int8_t>{2, 4, -127, 3, 1, 0}));
  // fields (level + 2): 3, 1, 1, 1 | 2, 2, then two zero spares
  EXPECT_EQ(l.residual[0], static_cast<std::uint8_t>((3 << 6) | (1 << 4) | (1 << 2) | 1));
  EXPECT_EQ(l.residual[1], static_cast<std::uint8_t>((2 << 6) | (2 << 4)));
  Layer f = l;
  // The copy already holds the reference's residual, so it is filled with ones again; otherwise a
  // field left unwritten would look right.
  f.residual.assign(2, 0xff);
  Store sf = f.store();
  quantize_rows(sf, 0, 1, w.data());
  expect_same_bits(l.codes, f.codes, "codes");
  expect_same_bits(l.residual, f.residual, "residual");
}

// A zero row scale (an all-zero row stored in float16) codes 0/0 as 0 and
// keeps the row at zero; the one-bit width sets its bit for positive residuals.
TEST(KsxRows, ZeroScalesAndOneBit) {
  for_each_kernel_set([] {
    for (int bits : {2, 1}) {
      // With 9 columns, row 1 begins inside a byte that it shares with the zero-scale row at both
      // widths.
      Layer l(2, 9, bits, 4);
      l.wscale[0] = 0.0F;
      l.rscale[0] = 0.0F;
      Store s = l.store();
      std::vector<float> w(18, 0.0F);
      w[3] = 0.5F;     // nonzero in the zero-scale row: saturates, still rebuilds as 0
      w[10] = 1e-9F;   // tiny positive residual in row 1
      w[11] = -1e-9F;
      Layer f = l;
      Store sf = f.store();
      quantize_rows_ref(s, 0, 2, w.data());
      quantize_rows(sf, 0, 2, w.data());
      expect_same_bits(l.codes, f.codes, "codes");
      expect_same_bits(l.residual, f.residual, "residual");
      EXPECT_EQ(l.codes[0], 0);
      // 0.5 / 0 is infinite and clamps to the largest code.
      EXPECT_EQ(l.codes[3], 127);
      const std::vector<float> back = rebuilt(l, 0, 2);
      // Whatever the codes and levels are, both are multiplied by 0, so even the saturated element
      // comes back as 0.
      for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(back[i], 0.0F) << i;
      if (bits == 1) {
        // 1e-9 is far below half a code step, so the code is 0 and the residual keeps the sign of
        // the weight.
        EXPECT_EQ(level_of(l, 10), 1.0F);
        EXPECT_EQ(level_of(l, 11), -1.0F);
      }
    }
  });
}

TEST(PlainStep, FastMatchesReferenceAndIgnoresChunkSize) {
  for_each_kernel_set([] {
    for (int bits : {8, 4, 2, 1}) {
      // Only 77 x 1031 has more than 8192 values, so it is the shape that is split into several
      // pieces. The odd widths make rows start inside residual bytes.
      for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{131, 37}, {5, 1031}, {1, 300}, {64, 64}, {77, 1031}}) {
        // Group size 5 is also the one that reads the float32 scales; the other two use float16.
        for (std::size_t group : {64U, 32U, 5U}) {
          Layer base(rows, cols, bits, 21, rows == 1);
          Gradient grad(rows * cols, group, 9, 0.002F);
          // The fields are a decay switch, the factor for the weight and the rate for the
          // gradient, so the first step leaves the weight undecayed and the second multiplies it
          // by 0.99 first.
          for (PlainStep step : {PlainStep{false, 1.0F, 0.7F}, PlainStep{true, 0.99F, 1.5F}}) {
            Layer ref = base;
            Store sr = ref.store();
            plain_step_ref(sr, grad.view(group != 5), step, 128);
            for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{128}, rows}) {
              // The step overwrites codes and residual, so each chunk size starts again from the
              // base layer.
              Layer fast = base;
              Store sf = fast.store();
              // Pieces of 8192 values go to the pool's threads; any count gives the same bytes.
              plain_step(sf, grad.view(group != 5), step, chunk, chunk == 3 ? 1 : 4);
              expect_same_bits(ref.codes, fast.codes, "codes");
              expect_same_bits(ref.residual, fast.residual, "residual");
              // The reference is also run with this chunk size, to show that the baseline made
              // with 128 does not depend on that choice.
              Layer ref2 = base;
              Store sr2 = ref2.store();
              plain_step_ref(sr2, grad.view(group != 5), step, chunk);
              expect_same_bits(ref.residual, ref2.residual, "reference residual by chunk size");
            }
          }
        }
      }
    }
  });
}

// The 2-bit fast path on rows that take its other branches: residual scales
// of exactly half the weight scale (stored quotients on half-integers, so the
// step decides every tie), zero, negative, tiny, huge and non-finite scales,
// infinite and NaN gradient scales, group sizes that split a 32-value unit,
// and rows that start and end inside a residual byte.
TEST(PlainStep, TwoBitFastPathMatchesReferenceOnHostileRows) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> scales = {
      {1e-3F, 5e-4F}, {4.7254562e-4F, 4.7254562e-4F / 2}, {-2e-3F, 1e-3F}, {0.0F, 1e-4F}, {1e-40F, 1e-4F},
      {1e30F, 1e29F}, {1e37F, 1e36F},  {kInf, 1e-3F},   {kNaN, 1e-3F},     {1e-3F, 1e38F}, {1e-3F, 0.0F},
      {1e-3F, kNaN},  {1e-3F, -1e-3F}, {1e36F, 1e35F}};
  for_each_kernel_set([&] {
    for (std::size_t group : {8U, 40U, 64U, 96U}) {
      // With 1003 columns each row starts three fields further on within a byte. A scale pair
      // comes back 14 rows later, two fields away from its first start, so each pair meets two
      // alignments: row 0 starts at field 0 and row 14 at field 2.
      Layer base(30, 1003, 2, 5);
      for (std::size_t r = 0; r < base.rows; ++r) {
        const auto& [w, e] = scales[r % scales.size()];
        base.wscale[r] = w;
        base.rscale[r] = e;
      }
      Gradient grad(base.rows * base.cols, group, 13, 0.004F);
      // Only the float16 scales are changed, so these runs have to use the default view. The
      // groups put a very large, an infinite and a NaN gradient next to ordinary ones.
      grad.half[1] = 0x7BFFU;  // 65504
      grad.half[2] = 0x7C00U;  // +inf
      grad.half[grad.half.size() / 2] = 0x7E00U;  // NaN
      // A factor of 100 pushes many weights past the code range, and an infinite one turns zero
      // weights into NaN, so clamping and NaN handling have to agree as well.
      for (PlainStep step : {PlainStep{false, 1.0F, 0.7F}, PlainStep{true, 0.99F, 1e-3F}, PlainStep{true, 100.0F, 1.0F},
                            PlainStep{true, kInf, 1e-3F}}) {
        Layer ref = base;
        Store sr = ref.store();
        plain_step_ref(sr, grad.view(), step, 7);
        for (std::size_t threads : {1U, 3U}) {
          Layer fast = base;
          Store sf = fast.store();
          plain_step(sf, grad.view(), step, 7, threads);
          expect_same_bits(ref.codes, fast.codes, "codes");
          expect_same_bits(ref.residual, fast.residual, "residual");
        }
      }
    }
  });
}

// The step itself: one element traced by hand.
TEST(PlainStep, OneElementByHand) {
  Layer l(1, 1, 8, 2, true);
  l.codes = {10};
  l.wscale = {0.125F};
  l.rscale = {0.0078125F};
  l.residual = {static_cast<std::uint8_t>(-3)};
  const std::uint16_t scale = double_to_half_bits(0.5);
  const std::uint8_t signs = 0x00;  // negative: the step adds
  // A gradient value is 1.25 times its group scale, so the scale of 0.5 stands for 0.625.
  SignGradient g{&scale, true, &signs, 64};
  Store s = l.store();
  plain_step(s, g, {true, 0.5F, 0.1F}, 128);
  // w = 10*0.125 - 3*0.0078125 = 1.2265625; decay 0.61328125; + 0.625*0.1 = 0.67578125 (float32 steps)
  const float w = (1.2265625F * 0.5F) - (-0.625F * 0.1F);
  // 0.67578125 / 0.125 = 5.40625, which rounds to code 5.
  const float q = std::nearbyint(w / 0.125F);
  EXPECT_EQ(l.codes[0], static_cast<std::int8_t>(q));
  // What is left is 0.67578125 - 0.625 = 0.05078125, or 6.5 residual steps. The tie goes to the
  // even level 6. The added 1e-10 is too small to change this divisor in float32.
  const float r = w - q * 0.125F;
  EXPECT_EQ(static_cast<std::int8_t>(l.residual[0]), static_cast<std::int8_t>(std::nearbyint(r / (0.0078125F + 1e-10F))));
}

// The first three flags say which earlier state is handed in, and the next four switch stages on.
// They are separate because a stage can be on while its buffer is missing, as on a first update.
struct WholeCase {
  bool last, momentum_buf, variance_buf;
  bool momentum, variance, prescale, decay;
  double clip_val;
  bool half;
};

// Runs the passes in the order their results are needed: the clip factor comes from the sum of
// squares, the prescale mean from the clipped values, and the magnitudes from the step's own sum.
// No shaped values are kept, so with prescale the stages are worked out once for the mean and
// again for the step. The parameters are taken by value because the clip and mean are filled in
// here.
StepResult whole_fast(const SignGradient& g, std::size_t n, const ShapeState& st, ShapeParams p,
                      double clip_val, const ShapeOut& out, float* mags, GradientStats* stats_out,
                      std::size_t threads = 1) {
  const GradientStats stats = gradient_stats(g, n, st.last_signs, threads);
  *stats_out = stats;
  const Clip clip = compute_clip(stats.sum_squares, clip_val);
  // Has to be set before the mean is taken, or the mean would be that of unclipped values.
  p.clip = clip.apply;
  p.clip_factor = clip.factor;
  if (p.prescale) p.prescale_twice_mean = 2.0F * mean_plus_eps(shaped_abs_sum(g, n, st, p, threads), n);
  const StepResult r = shape_and_step(g, n, st, p, out, threads);
  // The state is read once more after the step. The tests write new state to separate buffers, so
  // the old values are still there.
  if (mags != nullptr) shaped_magnitudes(g, n, st, p, mean_plus_eps(r.abs_sum, n), mags, threads);
  return r;
}

// The two-pass form: shaped once into a scratch array, then stepped from it.
StepResult whole_two_pass(const SignGradient& g, std::size_t n, const ShapeState& st, ShapeParams p,
                          double clip_val, const ShapeOut& out, float* mags, GradientStats* stats_out,
                          std::size_t threads = 1) {
  // No earlier signs are passed here; the count of unchanged signs is taken from the shaping pass
  // below.
  GradientStats stats = gradient_stats(g, n, nullptr, threads);
  const Clip clip = compute_clip(stats.sum_squares, clip_val);
  p.clip = clip.apply;
  p.clip_factor = clip.factor;
  // A value of -1 that the shaping pass failed to overwrite would move the weight visibly.
  std::vector<float> shaped(n, -1.0F);
  // The weight pointer is null because this pass only shapes and stores the new state. The weight
  // moves later, once the mean over the whole array is known.
  const ShapedSums sums = shape_into(g, n, st, p, {out.last_signs, out.momentum, out.variance, nullptr},
                                     shaped.data(), threads);
  stats.same_signs = sums.same_signs;
  *stats_out = stats;
  if (p.prescale) p.prescale_twice_mean = 2.0F * mean_plus_eps(sums.abs_sum, n);
  const StepResult r = step_from_shaped(shaped.data(), n, p, out.weight, threads);
  if (mags != nullptr) shaped_magnitudes(g, n, st, p, mean_plus_eps(r.abs_sum, n), mags, threads);
  return r;
}

using WholeDriver = StepResult (*)(const SignGradient&, std::size_t, const ShapeState&, ShapeParams, double,
                                   const ShapeOut&, float*, GradientStats*, std::size_t);

// The parameter hides the function of the same name, so the call below runs whichever driver was
// passed in. A function pointer carries no default arguments, which is why the thread count is
// given there.
void expect_whole_matches_reference(WholeDriver whole_fast) {
  for_each_kernel_set([whole_fast] {
    const std::vector<WholeCase> cases = {
        {false, false, false, true, true, true, false, 1.0, true},     // first update
        {true, true, true, true, true, true, true, 1.0, true},         // steady state, clipped
        {true, true, true, true, true, true, false, 1e9, false},       // not clipped, float32 scales
        {true, false, false, false, false, false, true, 0.5, true},    // plain stages only
        {true, true, false, true, false, true, false, 1.0, true},      // momentum, prescale
        {true, false, true, false, true, false, false, 1.0, true},     // variance only
    };
    // The largest size is three blocks of 4096 and a tail of 77, so the sums cross block borders.
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{4096 * 3 + 77}}) {
      std::mt19937 rng(static_cast<std::uint32_t>(n));
      std::normal_distribution<float> normal(0.0F, 0.01F);
      Gradient grad(n, 64, 17, 0.05F);
      std::vector<std::int8_t> last(n);
      for (auto& s : last) s = static_cast<std::int8_t>(rng() & 1U);
      std::vector<float> buf(n), var(n), weight(n);
      for (auto& x : buf) x = normal(rng);
      // Kept at 1e-4 or above, because the variance goes through a square root and then divides.
      for (auto& x : var) x = std::fabs(normal(rng)) * 0.1F + 1e-4F;
      for (auto& x : weight) x = normal(rng);
      for (const WholeCase& c : cases) {
        // A null pointer tells the stages that there is no earlier state, which is different from
        // a buffer of zeros.
        ShapeState st{c.last ? last.data() : nullptr, c.momentum_buf ? buf.data() : nullptr,
                      c.variance_buf ? var.data() : nullptr};
        ShapeParams p;
        p.momentum = c.momentum;
        p.variance = c.variance;
        p.prescale = c.prescale;
        p.decay = c.decay;
        p.decay_factor = 0.999F;
        p.credit = 1.5F;
        p.lr = 1e-3F;
        std::vector<std::int8_t> signs_a(n), signs_b(n);
        std::vector<float> mom_a(n), mom_b(n), var_a(n), var_b(n), w_a = weight, w_b = weight, mags_a(n), mags_b(n);
        const auto ref = shape_and_step_ref(grad.view(c.half), n, st, p, c.clip_val,
                                            {signs_a.data(), mom_a.data(), var_a.data(), w_a.data()}, mags_a.data());
        GradientStats stats;
        // Blocks of 4096 values go to the pool's threads; the sums keep their order.
        const auto fast = whole_fast(grad.view(c.half), n, st, p, c.clip_val,
                                     {signs_b.data(), mom_b.data(), var_b.data(), w_b.data()}, mags_b.data(), &stats,
                                     c.half ? 3 : 1);
        // The sums are compared exactly, so a kernel may not add in another order, whatever the
        // number of threads.
        EXPECT_EQ(ref.stats.sum_squares, stats.sum_squares);
        EXPECT_EQ(ref.stats.same_signs, stats.same_signs);
        EXPECT_EQ(ref.step.abs_sum, fast.abs_sum);
        EXPECT_TRUE(fast.finite);
        expect_same_bits(signs_a, signs_b, "signs");
        // State is compared only where its stage ran.
        if (c.momentum) expect_same_bits(mom_a, mom_b, "momentum");
        if (c.variance) expect_same_bits(var_a, var_b, "variance");
        expect_same_bits(w_a, w_b, "weight");
        expect_same_bits(mags_a, mags_b, "magnitudes");
      }
    }
  });
}

TEST(KsxShapeAndStep, FastPassesMatchTheStageByStageReference) { expect_whole_matches_reference(whole_fast); }

TEST(KsxShapeAndStep, TwoPassFormMatchesTheStageByStageReference) { expect_whole_matches_reference(whole_two_pass); }

// Stage values on a single group, against the arithmetic written out.
TEST(KsxShapeAndStep, StagesByHand) {
  const std::size_t n = 4;
  const std::uint16_t scale = double_to_half_bits(0.5);  // decodes to +-0.625
  const std::uint8_t signs = 0b0101;                     // +, -, +, -
  SignGradient g{&scale, true, &signs, 64};
  const std::int8_t last[4] = {1, 1, 0, 0};  // same, changed, changed, same
  ShapeState st{last, nullptr, nullptr};
  ShapeParams p;
  p.momentum = p.variance = p.prescale = false;
  p.lr = 1.0F;
  std::vector<std::int8_t> flags(n);
  std::vector<float> w(n, 0.0F);
  GradientStats stats;
  whole_fast(g, n, st, p, 1e9, {flags.data(), nullptr, nullptr, w.data()}, nullptr, &stats);
  EXPECT_EQ(stats.same_signs, 2U);
  EXPECT_EQ(stats.sum_squares, 4 * 0.625 * 0.625);
  EXPECT_EQ(flags, (std::vector<std::int8_t>{1, 0, 1, 0}));
  // An unchanged sign scales the value by 1.3 and a changed one by 0.7. The weight starts at 0 and
  // moves against the gradient, so the first element is -0.625 * 1.3 = -0.8125.
  EXPECT_EQ(w, (std::vector<float>{-0.625F * 1.3F, 0.625F * 0.7F, -0.625F * 0.7F, 0.625F * 1.3F}));

  // Norm 1.25 clipped to 1: factor 1 / (1.25 + 1e-6) in float32.
  std::vector<float> w2(n, 0.0F);
  // Without earlier signs the 1.3 and 0.7 factors do not apply, which leaves clipping alone in the
  // result.
  ShapeState first{nullptr, nullptr, nullptr};
  whole_fast(g, n, first, p, 1.0, {flags.data(), nullptr, nullptr, w2.data()}, nullptr, &stats);
  const float f = 1.0F / (1.25F + 1e-6F);
  EXPECT_EQ(w2[0], -(0.625F * f));

  // First variance update: divide by sqrt(0.999*0.001 + 0.001*g^2) + 1e-8.
  p.variance = true;
  std::vector<float> var(n), w3(n, 0.0F);
  whole_fast(g, n, first, p, 1e9, {flags.data(), nullptr, var.data(), w3.data()}, nullptr, &stats);
  // With no earlier variance, 0.001 is used in its place: 0.000999 + 0.000390625 = 0.001389625.
  const float v = 0.999F * 0.001F + 0.001F * (0.625F * 0.625F);
  EXPECT_EQ(var[0], v);
  // The expected value multiplies by the reciprocal, as the comparison is exact and a direct
  // division could round differently. The weight moves by about 16.8.
  EXPECT_EQ(w3[0], -(0.625F * (1.0F / (std::sqrt(v) + 1e-8F))));

  // Prescale: equal magnitudes sit at the mean, factor 0.5 + 2.5 * (1 - 0.5) = 1.75.
  p.variance = false;
  p.prescale = true;
  std::vector<float> w4(n, 0.0F);
  whole_fast(g, n, first, p, 1e9, {flags.data(), nullptr, nullptr, w4.data()}, nullptr, &stats);
  // In float32 the 1e-8 vanishes beside 0.625, so this is 0.5 and the weight becomes -0.625 * 1.75
  // = -1.09375.
  const float gn = 0.625F / (2.0F * (0.625F + 1e-8F));
  EXPECT_EQ(w4[0], -(0.625F * (0.5F + 2.5F * (1.0F - gn))));
}

TEST(KsxShapeAndStep, ReportsNonFiniteWeights) {
  const std::uint16_t scale = double_to_half_bits(60000.0);
  const std::uint8_t signs = 0xff;
  SignGradient g{&scale, true, &signs, 64};
  ShapeParams p;
  p.momentum = p.variance = p.prescale = false;
  p.lr = 3e38F;
  std::vector<std::int8_t> flags(8);
  std::vector<float> w(8, 0.0F);
  GradientStats stats;
  // Each gradient value is 60000 * 1.25 = 75000, and times 3e38 it overflows float32. The clip
  // limit of 1e30 is far above the norm, so clipping does not shrink the step first.
  const auto r = whole_fast(g, 8, {}, p, 1e30, {flags.data(), nullptr, nullptr, w.data()}, nullptr, &stats);
  EXPECT_FALSE(r.finite);
}

}  // namespace
