// Host runs of the CUDA kernel texts of halvern.ksx_gpu_ops against scalar
// references that state their arithmetic: partial warps, any block size,
// surplus blocks, several thread orders, guarded buffers, the stated edge
// cases, and counts up to 2^31 - 1 on reserved address space.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "halvern/cuda_host/buffers.hpp"
#include "halvern/cuda_host/kernels.hpp"
#include "halvern/cuda_host/launch.hpp"

namespace hc = halvern::cuda_host;

namespace {

// One thread, a partial warp, a full warp plus one lane, and two and eight full warps.
constexpr unsigned kBlocks[] = {1, 7, 33, 64, 256};
// INT_MAX, the largest count that the kernels' int parameters can carry.
constexpr long long kMaxCount = 2147483647LL;

using hc::float_bits;
using hc::sized;

std::vector<float> normal(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The copy ends against a guard page, so a kernel reading one element past the end faults instead
// of picking up stray memory.
template <class T>
hc::DeviceBuffer<T> device(const std::vector<T>& v) {
  hc::DeviceBuffer<T> b(v.size());
  std::copy(v.begin(), v.end(), b.data());
  return b;
}

template <class T>
std::vector<T> host(const hc::DeviceBuffer<T>& b) {
  return std::vector<T>(b.data(), b.data() + b.size());
}

// --- scalar references ------------------------------------------------------------

int code_of(float q) {
  // NaN is handled first because the clamps below would let it through to an undefined integer
  // cast. nearbyint rounds ties to even in the default mode, so 2.5 gives 2 and 3.5 gives 4.
  // Clamping before the cast covers infinities, and -128 is never produced.
  if (std::isnan(q)) return 0;
  const float r = std::nearbyint(q);
  return r > 127.0f ? 127 : r < -127.0f ? -127 : static_cast<int>(r);
}

struct Quantized {
  std::vector<signed char> codes;
  std::vector<float> scales;
};

Quantized quantize_ref(const std::vector<float>& x, int rows, int cols) {
  Quantized out{std::vector<signed char>(x.size()), std::vector<float>(rows)};
  for (int r = 0; r < rows; ++r) {
    float m = 0.0f;
    for (int c = 0; c < cols; ++c) {
      const float a = std::fabs(x[r * cols + c]);
      // A comparison with NaN is false, so a NaN element never becomes the row maximum.
      if (a > m) m = a;
    }
    // The added 1e-10 keeps an all-zero row from dividing by zero. For a maximum of 1 it is below
    // half a float step of 1/127 and vanishes; for a maximum of 1e-9 it dominates the scale.
    const float s = m / 127.0f + 1e-10f;
    out.scales[r] = s;
    for (int c = 0; c < cols; ++c) out.codes[r * cols + c] = static_cast<signed char>(code_of(x[r * cols + c] / s));
  }
  return out;
}

// The kernel's summation order: per thread in index order, lanes pairwise at
// distances 16, 8, 4, 2, 1 in each warp, then the warp sums in warp order.
float block_sum_ref(const float* v, long long count, unsigned block) {
  std::vector<float> t(block, 0.0f);
  // Thread i sums elements i, i + block, i + 2 * block and so on. Float addition is not
  // associative, so this split must match the kernel's for the bits to agree.
  for (unsigned i = 0; i < block; ++i) {
    for (long long j = i; j < count; j += block) t[i] += std::fabs(v[j]);
  }
  float total = 0.0f;
  for (unsigned first = 0; first < block; first += 32) {
    const unsigned lanes = std::min(32u, block - first);
    std::vector<float> s(t.begin() + first, t.begin() + first + lanes);
    for (unsigned off = 16; off > 0; off >>= 1) {
      // Writing to a copy lets each lane add its partner's value from before this step, as lanes
      // exchanging values at the same moment do.
      std::vector<float> next = s;
      // A lane without a partner keeps its value. With 7 lanes, distances 16 and 8 change nothing,
      // and distance 4 adds lanes 4..6 to lanes 0..2.
      for (unsigned l = 0; l + off < lanes; ++l) next[l] = s[l] + s[l + off];
      s = next;
    }
    // After distance 1, lane 0 holds the sum of its whole warp, so the other lanes can be ignored.
    total = first == 0 ? s[0] : total + s[0];
  }
  return total;
}

struct Compressed {
  std::vector<float> scales;
  std::vector<unsigned char> signs;
};

// block matters only for the order of summation; the sign bytes do not depend on it. With
// first_group set, only elements from that group on are read and results are stored from index 0,
// which lets a test check the tail of a huge array. grad must still point at element 0 of the
// whole array.
Compressed compress_ref(const float* grad, long long n, long long g, unsigned block, long long first_group = 0) {
  const long long groups = n / g + (n % g != 0);
  // Each group starts on a fresh byte: 12 elements take 2 bytes.
  const long long bpg = (g + 7) / 8;
  Compressed out{std::vector<float>(groups - first_group), std::vector<unsigned char>((groups - first_group) * bpg)};
  for (long long grp = first_group; grp < groups; ++grp) {
    const long long start = grp * g, end = std::min(start + g, n);
    // The last group may be short, so the divisor is its own length and not g.
    out.scales[grp - first_group] = block_sum_ref(grad + start, end - start, block) / static_cast<float>(end - start);
    for (long long b = 0; b < bpg; ++b) {
      unsigned byte = 0;
      for (int k = 0; k < 8; ++k) {
        const long long i = start + 8 * b + k;
        // Element k of a byte goes to bit k, lowest first. -0.0 >= 0 is true and sets the bit, NaN
        // does not, and padding bits past the group's end stay clear.
        if (i < end && grad[i] >= 0.0f) byte |= 1u << k;
      }
      out.signs[(grp - first_group) * bpg + b] = static_cast<unsigned char>(byte);
    }
  }
  return out;
}

// lr scales the step; boost applies when an element's sign repeats and brake otherwise; beta is
// the decay of the running variance, and eps is added to its root in the denominator.
struct Step {
  float lr, boost, brake, beta, eps;
};

void fused_ref(std::vector<signed char>& w, const std::vector<float>& ws, const std::vector<float>& gs,
               const std::vector<unsigned char>& signs, std::vector<signed char>& prev, std::vector<float>& var,
               int rows, int cols, int g, Step p) {
  for (long long i = 0; i < static_cast<long long>(rows) * cols; ++i) {
    // The sign is bit i % 8 of byte i / 8, counted over the flat element index with no padding
    // between groups.
    const int sign = (signs[i / 8] >> (i % 8) & 1) ? 1 : -1;
    const float grad = static_cast<float>(sign) * gs[i / g];
    // A stored 0 equals neither sign, so an element without history takes the brake factor. The
    // comparison has to come before prev is overwritten.
    const float mult = sign == prev[i] ? p.boost : p.brake;
    prev[i] = static_cast<signed char>(sign);
    // The variance is updated first, and the new value normalizes this same step.
    const float v = p.beta * var[i] + (1.0f - p.beta) * grad * grad;
    var[i] = v;
    const float norm = grad / (std::sqrt(v) + p.eps);
    const float s = ws[i / cols];
    float weight = static_cast<float>(w[i]) * s;
    weight = weight - p.lr * mult * norm;
    // The weight returns to a code under the row's unchanged scale. If that scale is 0, the
    // quotient is infinite or NaN, and code_of turns it into a bound or 0.
    w[i] = static_cast<signed char>(code_of(weight / s));
  }
}

// --- int8_quantize ------------------------------------------------------------------

void expect_quantize(const std::vector<float>& x, int rows, int cols, unsigned block, const hc::Launch& order,
                     unsigned surplus = 2) {
  const Quantized want = quantize_ref(x, rows, cols);
  auto in = device(x);
  hc::DeviceBuffer<signed char> codes(x.size());
  hc::DeviceBuffer<float> scales(rows);
  // One block handles one row. The surplus blocks have no row, and one that wrote anyway would run
  // off the end of the guarded buffers.
  hc::launch(sized(order, rows + surplus, block),
             [&] { int8_quantize(in.data(), codes.data(), scales.data(), rows, cols); });
  EXPECT_EQ(host(codes), want.codes) << "cols " << cols << " block " << block << " seed " << order.seed;
  for (int r = 0; r < rows; ++r) EXPECT_EQ(float_bits(scales[r]), float_bits(want.scales[r])) << r;
}

TEST(Int8Quantize, AnyBlockSizeAndOrderGivesTheReference) {
  // 300 columns exceed the largest block, so threads must take several elements each, while 1 and
  // 10 leave most threads of the big blocks idle.
  for (int cols : {1, 10, 40, 300}) {
    const auto x = normal(3 * cols, cols);
    for (unsigned block : kBlocks) {
      for (const hc::Launch& order : hc::kOrders) expect_quantize(x, 3, cols, block, order);
    }
  }
}

TEST(Int8Quantize, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> row;
    float scale;
    std::vector<signed char> codes;
  };
  // Each case lists row, scale and codes. -0.5 over 1/127 is -63.5, a tie that goes to -64. For
  // 1e-6 the scale is 7.874e-9 + 1e-10, so the quotient is 125.4 and the code 125 instead of 127;
  // for -1e-9 the same constant brings it down to -9.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 1e-10f, {0, 0, 0, 0, 0}},
      {{1.0f, -0.5f}, 1.0f / 127.0f + 1e-10f, {127, -64}},
      {{-1.0f, 0.25f}, 1.0f / 127.0f, {-127, 32}},
      {{1e-6f}, 1e-6f / 127.0f + 1e-10f, {125}},
      {{-1e-9f}, 1e-9f / 127.0f + 1e-10f, {-9}},
      {{127.0f, 2.5f, 3.5f, -2.5f}, 1.0f, {127, 2, 4, -2}},
      {{-2.0f}, 2.0f / 127.0f, {-127}},
      {{nan, 0.5f, -1.0f}, 1.0f / 127.0f + 1e-10f, {0, 64, -127}},
  };
  for (const Case& c : cases) {
    const int cols = static_cast<int>(c.row.size());
    for (unsigned block : {1u, 7u, 33u}) {
      for (const hc::Launch& order : hc::kOrders) {
        auto in = device(c.row);
        hc::DeviceBuffer<signed char> codes(cols);
        hc::DeviceBuffer<float> scales(1);
        hc::launch(sized(order, 1, block), [&] { int8_quantize(in.data(), codes.data(), scales.data(), 1, cols); });
        EXPECT_EQ(float_bits(scales[0]), float_bits(c.scale)) << c.row[0];
        EXPECT_EQ(host(codes), c.codes) << c.row[0];
      }
    }
  }
}

// With 40 threads the second warp has only 8 lanes, and its lane 5 holds the maximum. The value
// reaches lane 0 through lane 1, at distances 4 and 1. Shuffles at 16 and 8 find no partner there
// and return poison, which the reduction must not use.
TEST(Int8Quantize, ScaleSeesTheLastThreadsOfAPartialWarp) {
  std::vector<float> row(40, 0.01f);
  row[37] = -3.0f;
  for (const hc::Launch& order : hc::kOrders) {
    auto in = device(row);
    hc::DeviceBuffer<signed char> codes(40);
    hc::DeviceBuffer<float> scales(1);
    hc::launch(sized(order, 1, 40), [&] { int8_quantize(in.data(), codes.data(), scales.data(), 1, 40); });
    EXPECT_EQ(scales[0], 3.0f / 127.0f + 1e-10f);
    EXPECT_EQ(codes[37], -127);
  }
}

// --- int8_dequantize ----------------------------------------------------------------

TEST(Int8Dequantize, AnyBlockSizeAndOrderGivesCodeTimesRowScale) {
  for (auto [rows, cols] : {std::pair{1, 1}, std::pair{2, 5}, std::pair{10, 100}}) {
    std::vector<signed char> codes(rows * cols);
    // 37 and 255 share no factor, so 255 consecutive indices give each code from -127 to 127 once;
    // the 10 x 100 shape covers them all.
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<signed char>(static_cast<int>(i * 37 % 255) - 127);
    const auto scales = normal(rows, rows, 0.1f);
    for (unsigned block : kBlocks) {
      for (const hc::Launch& order : hc::kOrders) {
        auto in = device(codes);
        auto s = device(scales);
        hc::DeviceBuffer<float> out(codes.size());
        // Enough blocks to cover the elements, rounded up, plus two that must find nothing to do.
        const unsigned grid = (rows * cols + block - 1) / block + 2;
        hc::launch(sized(order, grid, block), [&] { int8_dequantize(in.data(), s.data(), out.data(), rows, cols); });
        for (int i = 0; i < rows * cols; ++i) ASSERT_EQ(float_bits(out[i]), float_bits(static_cast<float>(codes[i]) * scales[i / cols]));
      }
    }
  }
}

// --- grad_compress ------------------------------------------------------------------

void expect_compress(const std::vector<float>& grad, int g, unsigned block, const hc::Launch& order) {
  const long long n = static_cast<long long>(grad.size());
  // The reference gets the same block size because the rounding of the group sums depends on it.
  const Compressed want = compress_ref(grad.data(), n, g, block);
  auto in = device(grad);
  hc::DeviceBuffer<unsigned char> signs(want.signs.size());  // 0xA5 before: every byte must be written
  hc::DeviceBuffer<float> scales(want.scales.size());
  hc::launch(sized(order, static_cast<unsigned>(want.scales.size()) + 2, block),
             [&] { grad_compress(in.data(), signs.data(), scales.data(), static_cast<int>(n), g); });
  EXPECT_EQ(host(signs), want.signs) << "n " << n << " g " << g << " block " << block;
  for (std::size_t i = 0; i < want.scales.size(); ++i) {
    EXPECT_EQ(float_bits(scales[i]), float_bits(want.scales[i])) << "n " << n << " g " << g << " block " << block << " group " << i;
  }
}

TEST(GradCompress, AnyGroupBlockAndOrderGivesTheReference) {
  for (int n : {1, 65, 100}) {
    const auto grad = normal(n, n);
    // 65 elements in groups of 64 leave a last group of one, and groups of 100 are larger than the
    // 65-element array. Groups of 12 do not fill their last byte.
    for (int g : {1, 12, 64, 100}) {
      for (unsigned block : kBlocks) {
        if (block > 33 && block > 4u * g) continue;  // only idle threads more
        for (const hc::Launch& order : hc::kOrders) expect_compress(grad, g, block, order);
      }
    }
  }
}

TEST(GradCompress, ScaleIsTheMeanOverTheGroupsRealCount) {
  // Integers: exactly summable, so any summation order gives the same mean.
  std::vector<float> grad(100);
  // Every seventh value is negative, so a sum that forgot the absolute value would miss the
  // expected totals.
  for (int i = 0; i < 100; ++i) grad[i] = static_cast<float>(i % 7 == 0 ? -(i + 1) : i + 1);
  for (unsigned block : {64u, 7u}) {
    auto in = device(grad);
    hc::DeviceBuffer<unsigned char> signs(16);
    hc::DeviceBuffer<float> scales(2);
    hc::launch({2, block}, [&] { grad_compress(in.data(), signs.data(), scales.data(), 100, 64); });
    EXPECT_EQ(scales[0], 2080.0f / 64.0f);           // 1 + ... + 64
    EXPECT_EQ(scales[1], (5050.0f - 2080.0f) / 36.0f);  // 65 + ... + 100 over 36
    // The second group has 36 real elements; the remaining 28 bits of its 8 bytes must be written
    // as zero.
    for (int i = 100; i < 128; ++i) EXPECT_EQ(signs[i / 8] >> (i % 8) & 1, 0) << i;
  }
}

TEST(GradCompress, SignsOfZerosAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> grad = {0.0f, -0.0f, nan, -1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> zeros(64, 0.0f);
  // Nine listed values and 55 zeros make exactly one group of 64, so the NaN cannot reach the
  // second group.
  grad.insert(grad.end(), zeros.begin(), zeros.begin() + 55);  // first group of 64
  grad.insert(grad.end(), zeros.begin(), zeros.end());          // an all-zero group
  auto in = device(grad);
  hc::DeviceBuffer<unsigned char> signs(16);
  hc::DeviceBuffer<float> scales(2);
  hc::launch({2, 64}, [&] { grad_compress(in.data(), signs.data(), scales.data(), 128, 64); });
  // Only bits 2 (NaN) and 3 (-1.0) are clear; bit 1 is set for -0.0.
  EXPECT_EQ(signs[0], 0b11110011);
  // Unlike the quantizer's maximum, the sum lets a NaN through to the group's scale.
  EXPECT_TRUE(std::isnan(scales[0]));
  EXPECT_EQ(scales[1], 0.0f);
  for (int b = 8; b < 16; ++b) EXPECT_EQ(signs[b], 0xFF);
}

// --- fused_update -------------------------------------------------------------------

TEST(FusedUpdate, AnyBlockSizeAndOrderGivesTheReference) {
  std::mt19937 rng(7);
  // With 10 columns and groups of 12, a group spans two rows, so the row scale and the group scale
  // must be looked up independently. The 1 x 1 shape has a group far larger than its data.
  for (auto [rows, cols, g] : {std::tuple{1, 1, 64}, std::tuple{3, 10, 12}, std::tuple{4, 40, 64}}) {
    const int n = rows * cols;
    const int groups = (n + g - 1) / g;
    std::vector<signed char> w(n), prev(n);
    std::vector<unsigned char> signs((n + 7) / 8 + 1);
    for (auto& v : w) v = static_cast<signed char>(static_cast<int>(rng() % 255) - 127);
    // Values -1, 0 and 1 reach the repeated, the reversed and the no-history case.
    for (auto& v : prev) v = static_cast<signed char>(static_cast<int>(rng() % 3) - 1);
    for (auto& v : signs) v = static_cast<unsigned char>(rng());
    std::vector<float> ws = normal(rows, 1, 0.01f), gs = normal(groups, 2, 0.001f), var = normal(n, 3, 1e-6f);
    for (auto& v : ws) v = std::fabs(v);
    for (auto& v : gs) v = std::fabs(v);
    // A negative variance could make the square root NaN, so the random values are made
    // non-negative.
    for (auto& v : var) v = std::fabs(v);
    const Step p{0.05f, 1.3f, 0.7f, 0.999f, 1e-8f};
    // fused_ref works in place, so it gets copies; the originals refill the device buffers for
    // each launch.
    auto w_ref = w, prev_ref = prev;
    auto var_ref = var;
    fused_ref(w_ref, ws, gs, signs, prev_ref, var_ref, rows, cols, g, p);
    for (unsigned block : kBlocks) {
      for (const hc::Launch& order : hc::kOrders) {
        // The kernel overwrites weights, signs and variances, so reusing buffers would make each
        // launch a second step.
        auto dw = device(w), dprev = device(prev);
        auto dws = device(ws), dgs = device(gs), dvar = device(var);
        auto dsigns = device(signs);
        hc::launch(sized(order, (n + block - 1) / block + 2, block), [&] {
          fused_update(dw.data(), dws.data(), dgs.data(), dsigns.data(), dprev.data(), dvar.data(), rows, cols, g,
                       p.lr, p.boost, p.brake, p.beta, p.eps);
        });
        ASSERT_EQ(host(dw), w_ref);
        ASSERT_EQ(host(dprev), prev_ref);
        for (int i = 0; i < n; ++i) ASSERT_EQ(float_bits(dvar[i]), float_bits(var_ref[i]));
        // The weight scales are input only and must come back unchanged.
        ASSERT_EQ(host(dws), ws);
      }
    }
  }
}

TEST(FusedUpdate, SignMomentumAndClamp) {
  // Element 0's sign repeats (+1 after +1): boost; element 1 was 0: brake.
  std::vector<signed char> w = {0, 0, 120, -120, 3, 0};
  std::vector<signed char> prev = {1, 0, 0, 0, 0, 0};
  // Bit 0 is the rightmost digit, so the signs are +, +, +, -, +, -, exactly what prev must hold
  // afterwards.
  std::vector<unsigned char> signs = {0b010111};
  std::vector<float> var(6, 0.0f);
  auto dw = device(w), dprev = device(prev);
  std::vector<float> ws = {1.0f, 0.0f};
  auto dws = device(ws), dvar = device(var), dgs = device(std::vector<float>{1.0f});
  auto dsigns = device(signs);
  // 256 threads share 6 elements; the others must leave the buffers alone.
  hc::launch({1, 256}, [&] {
    fused_update(dw.data(), dws.data(), dgs.data(), dsigns.data(), dprev.data(), dvar.data(), 2, 3, 64, 1e6f, 1.3f,
                 0.7f, 0.999f, 1e-8f);
  });
  EXPECT_EQ(host(dprev), (std::vector<signed char>{1, 1, 1, -1, 1, -1}));
  // lr 1e6 drives every code to a bound; row 1's zero scale gives infinite quotients (and 0 / 0 for NaN: 0).
  EXPECT_EQ(host(dw), (std::vector<signed char>{-127, -127, -127, 127, -127, 127}));
}

// --- counts up to 2^31 - 1 ---------------------------------------------------------------

TEST(Limits, LastGroupOfTheLargestCount) {
  const long long n = kMaxCount;
  for (int g : {64, 100, 12}) {
    // For n = 2^31 - 1 the last group holds 63, 47 and 7 elements at group sizes 64, 100 and 12,
    // so it is a partial one each time.
    const long long groups = n / g + (n % g != 0);
    const long long bpg = (g + 7) / 8;
    const long long start = (groups - 1) * g;
    // The buffers only reserve address space. Just the windows opened below can be touched, so an
    // access computed with a wrapped index faults.
    hc::ReservedBuffer<float> grad(n);
    hc::ReservedBuffer<unsigned char> signs(groups * bpg);
    hc::ReservedBuffer<float> scales(groups);
    grad.open(start, n - start);
    // The magnitudes are 1, 2, 3 and so on with alternating signs, so the absolute sum is count *
    // (count + 1) / 2, exact in float: 63 elements give 2016 and a mean of 32.
    for (long long i = start; i < n; ++i) grad[i] = static_cast<float>(i - start + 1) * ((i & 1) ? -1.0f : 1.0f);
    signs.open((groups - 1) * bpg, bpg);
    scales.open(groups - 1, 1);
    for (unsigned block : {1u, 64u, 256u}) {
      hc::Launch l{static_cast<unsigned>(groups) + 3, block};
      // Runs the last real group and the three surplus blocks behind it; earlier blocks would read
      // unopened memory.
      l.first_block = static_cast<unsigned>(groups) - 1;
      hc::launch(l, [&] { grad_compress(grad.data(), signs.data(), scales.data(), static_cast<int>(n), g); });
      const Compressed want = compress_ref(grad.data(), n, g, block, groups - 1);
      const long long count = n - start;
      // This closed form does not rely on compress_ref, so it would also expose a mistake shared
      // by kernel and reference.
      EXPECT_EQ(scales[groups - 1], static_cast<float>(count * (count + 1) / 2) / static_cast<float>(count)) << g;
      EXPECT_EQ(float_bits(scales[groups - 1]), float_bits(want.scales[0])) << g;
      for (long long b = 0; b < bpg; ++b) EXPECT_EQ(signs[(groups - 1) * bpg + b], want.signs[b]) << g << " " << b;
    }
  }
}

TEST(Limits, ElementwiseKernelsNeverWrapTheirIndex) {
  const int cols = static_cast<int>(kMaxCount);
  const long long tail = 700;
  hc::ReservedBuffer<signed char> codes(kMaxCount);
  hc::ReservedBuffer<float> out(kMaxCount);
  // The third argument fills the window: code 3 times scale 0.5 gives the 1.5 expected below.
  codes.open(kMaxCount - tail, tail, 3);
  out.open(kMaxCount - tail, tail);
  hc::DeviceBuffer<float> scale(1);
  scale[0] = 0.5f;
  // The last blocks of the exact grid, then blocks so far out that a 32-bit
  // index would wrap to the start of the (inaccessible) buffers.
  hc::Launch last{static_cast<unsigned>((kMaxCount + 255) / 256) + 2, 256};
  // The four blocks run start at element 2^31 - 512. The first two cover the last 511 elements and
  // the other two lie past the end.
  last.first_block = last.grid - 4;
  hc::Launch far{(1u << 22) + 16, 1024};
  // The first of these blocks starts at (2^22 + 4) * 1024 = 2^32 + 4096, which 32 bits would
  // reduce to 4096, a valid-looking but unopened element.
  far.first_block = (1u << 22) + 4;
  for (const hc::Launch& l : {last, far}) {
    hc::launch(l, [&] { int8_dequantize(codes.data(), scale.data(), out.data(), 1, cols); });
  }
  for (long long i = kMaxCount - 2 * 256 + 1; i < kMaxCount; ++i) ASSERT_EQ(out[i], 1.5f) << i;

  const long long groups = kMaxCount / 64 + 1;
  hc::ReservedBuffer<float> grad_scales(groups), variance(kMaxCount);
  hc::ReservedBuffer<unsigned char> grad_signs((kMaxCount + 7) / 8);
  hc::ReservedBuffer<signed char> prev(kMaxCount);
  // Twelve groups of 64 reach back further than the 511 elements that are updated.
  grad_scales.open(groups - 12, 12);
  for (long long i = groups - 12; i < groups; ++i) grad_scales[i] = 1.0f;
  // All bits set means a +1 sign everywhere, matching the 1 stored in prev.
  grad_signs.open((kMaxCount + 7) / 8 - tail / 8, tail / 8, 0xFF);
  prev.open(kMaxCount - tail, tail, 1);
  variance.open(kMaxCount - tail, tail, 0);
  for (const hc::Launch& l : {last, far}) {
    hc::launch(l, [&] {
      // With beta and eps 0 the variance is the squared gradient, 1, so the normalized gradient is
      // 1 too. The weight goes from 3 * 0.5 = 1.5 to 1.0, which is code 2. Only the first launch
      // steps these elements; the far one must change nothing, or the code would end lower.
      fused_update(codes.data(), scale.data(), grad_scales.data(), grad_signs.data(), prev.data(), variance.data(), 1,
                   cols, 64, 0.5f, 1.0f, 1.0f, 0.0f, 0.0f);
    });
  }
  // Each launch over the last 512 elements steps code 3 by -0.5 / 0.5 = -1.
  for (long long i = kMaxCount - 2 * 256 + 1; i < kMaxCount; ++i) ASSERT_EQ(codes[i], 2) << i;
}

TEST(Limits, LastRowNearTheLargestCountAndFarSurplusBlocks) {
  const int cols = 64;
  // Rounding down keeps rows * cols within int: 33554431 rows of 64 make 2147483584 elements.
  const int rows = static_cast<int>(kMaxCount / cols);
  const long long base = static_cast<long long>(rows - 1) * cols;
  hc::ReservedBuffer<float> in(static_cast<long long>(rows) * cols);
  hc::ReservedBuffer<signed char> codes(static_cast<long long>(rows) * cols);
  hc::ReservedBuffer<float> scales(rows);
  in.open(base, cols);
  codes.open(base, cols);
  scales.open(rows - 1, 1);
  // The values run from -32 to 31, so the row's largest magnitude sits in its first element, which
  // must get code -127.
  for (int c = 0; c < cols; ++c) in[base + c] = static_cast<float>(c - 32);
  hc::Launch last{static_cast<unsigned>(rows) + 2, 64};
  last.first_block = static_cast<unsigned>(rows) - 1;
  hc::Launch far{4000000000u, 64};  // block indices beyond 2^31: never negative rows
  // Read as a signed int, 3999999990 is -294967306. That would pass a plain row < rows test and
  // address memory before the buffers.
  far.first_block = 3999999990u;
  for (const hc::Launch& l : {last, far}) {
    hc::launch(l, [&] { int8_quantize(in.data(), codes.data(), scales.data(), rows, cols); });
  }
  // Checked after both launches, so the far blocks must also have left the last row's results
  // intact.
  EXPECT_EQ(scales[rows - 1], 32.0f / 127.0f + 1e-10f);
  EXPECT_EQ(codes[base], -127);
}

}  // namespace
