// The KSX kernels: every fast variant against its scalar reference, bit for bit,
// across widths, row lengths and element offsets, on random and hostile values;
// the worked examples of the codes; and a bounded random run over the decoders.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"

using namespace halvern::core::common;
using namespace halvern::core::ksx;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }

// Same bits, except that any two NaNs match: the payload of a NaN made by an
// invalid operation (0 * inf) depends on the instruction, not the arithmetic.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(bits_of(a[i]), bits_of(b[i])) << "at " << i << ": " << a[i] << " vs " << b[i];
  }
}

// Same bits, NaNs included: for kernels that only move values and flip signs.
void expect_identical_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits_of(a[i]), bits_of(b[i])) << "at " << i;
}

// Random rows with hostile ones mixed in: zeros, subnormals, huge values, exact
// ties of the quotient, NaN and infinities.
std::vector<float> weights(std::size_t rows, std::size_t cols, std::uint64_t seed, bool hostile) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(rows * cols);
  for (auto& v : x) v = normal(rng) * 0.05F;
  if (!hostile) return x;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x.data() + r * cols;
    switch (r % 7) {
      case 1: std::fill(row, row + cols, 0.0F); break;
      case 2: for (std::size_t c = 0; c < cols; ++c) row[c] = 1e-41F * static_cast<float>(c % 5); break;
      case 3: for (std::size_t c = 0; c < cols; ++c) row[c] = 1e30F * normal(rng); break;
      case 4: for (std::size_t c = 0; c < cols; ++c) row[c] = static_cast<float>(static_cast<int>(c % 9) - 4) * 0.5F; break;
      case 5: row[cols / 2] = kNaN; break;
      case 6: row[0] = kInf; break;
      default: break;
    }
  }
  return x;
}

struct Shape {
  std::size_t rows, cols;
};
const Shape kShapes[] = {{1, 1}, {1, 7}, {3, 5}, {7, 9}, {8, 64}, {5, 130}, {16, 33}, {2, 1000}};

// Runs a check with the hand-written AVX2 kernels (where the CPU has them)
// and again with the portable ones.
template <class Check>
void for_both_kernel_forms(Check check) {
  for (bool portable : {false, true}) {
    use_portable_kernels(portable);
    check();
  }
  use_portable_kernels(false);
}

TEST(KsxWeightCode, FastMatchesReference) {
  for_both_kernel_forms([] {
  for (const Shape& sh : kShapes) {
    for (bool hostile : {false, true}) {
      const auto x = weights(sh.rows, sh.cols, sh.rows * 131 + sh.cols, hostile);
      for (bool per_row : {true, false}) {
        for (bool refine : {true, false}) {
          const std::size_t n = sh.rows * sh.cols;
          std::vector<float> s1(sh.rows), s2(sh.rows), r1(n), r2(n);
          std::vector<std::int8_t> c1(n), c2(n);
          quantize_ref(x.data(), sh.rows, sh.cols, per_row, refine, s1.data(), c1.data(), r1.data());
          quantize(x.data(), sh.rows, sh.cols, per_row, refine, s2.data(), c2.data(), r2.data());
          expect_same_bits(s1, s2);
          expect_same_bits(r1, r2);
          ASSERT_EQ(c1, c2);
          std::vector<float> d1(n), d2(n);
          dequantize_codes_ref(c1.data(), sh.rows, sh.cols, RowScales{s1.data(), per_row}, d1.data());
          dequantize_codes(c1.data(), sh.rows, sh.cols, RowScales{s1.data(), per_row}, d2.data());
          expect_same_bits(d1, d2);
        }
      }
    }
  }
  });
}

// Quotients a few ulps either side of every half-integer, and of the clamp
// limits, for many scales: the fast codes must be those of a true division.
TEST(KsxWeightCode, QuotientsNextToHalfIntegers) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> scale_dist(1e-6F, 10.0F);
  for (int trial = 0; trial < 200; ++trial) {
    float s = scale_dist(rng);
    if (trial % 50 == 0) s = std::ldexp(1.0F, -125);  // inverse near the top of the range
    std::vector<float> x;
    for (int k = -130; k <= 130; ++k) {
      float v = (static_cast<float>(k) + 0.5F) * s;
      for (int step = 0; step < 4; ++step) v = std::nextafter(v, -kInf);
      for (int step = 0; step < 9; ++step, v = std::nextafter(v, kInf)) x.push_back(v);
    }
    const std::size_t n = x.size();
    std::vector<std::int8_t> c1(n), c2(n);
    std::vector<float> r1(n), r2(n);
    quantize_fixed_ref(x.data(), 1, n, RowScales{&s, false}, c1.data(), r1.data());
    quantize_fixed(x.data(), 1, n, RowScales{&s, false}, c2.data(), r2.data());
    ASSERT_EQ(c1, c2) << "scale " << s;
    expect_same_bits(r1, r2);
    float s1 = 0.0F, s2 = 0.0F;
    quantize_ref(x.data(), 1, n, true, true, &s1, c1.data(), r1.data());
    quantize(x.data(), 1, n, true, true, &s2, c2.data(), r2.data());
    ASSERT_EQ(bits_of(s1), bits_of(s2));
    ASSERT_EQ(c1, c2);
  }
}

TEST(KsxWeightCode, TiesZeroRowsAndZeroScales) {
  // Quotients 2.5, -2.5, 3.5, 200, -200, 0/0 with a fixed scale of 1 (and 0).
  const std::vector<float> x = {2.5F, -2.5F, 3.5F, 200.0F, -200.0F, 0.0F};
  const float one = 1.0F, zero = 0.0F;
  std::vector<std::int8_t> codes(6);
  std::vector<float> res(6);
  quantize_fixed(x.data(), 1, 6, RowScales{&one, false}, codes.data(), res.data());
  EXPECT_EQ(codes, (std::vector<std::int8_t>{2, -2, 4, 127, -127, 0}));
  EXPECT_EQ(res[3], 73.0F);
  quantize_fixed(x.data(), 1, 6, RowScales{&zero, false}, codes.data(), res.data());
  EXPECT_EQ(codes, (std::vector<std::int8_t>{127, -127, 127, 127, -127, 0}));
  EXPECT_EQ(res[5], 0.0F);  // 0/0 codes as 0 and leaves 0
  EXPECT_EQ(res[0], 2.5F);
  // An all-zero row keeps the scale 1e-10 through the refinement.
  const std::vector<float> z(10, 0.0F);
  std::vector<std::int8_t> zc(10);
  std::vector<float> zr(10);
  float s = 0.0F;
  quantize(z.data(), 1, 10, true, true, &s, zc.data(), zr.data());
  EXPECT_EQ(s, 1e-10F);
}

TEST(KsxWeightCode, OutlierSplit) {
  std::vector<float> x(1000, 0.0F);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 == 0 ? 0.01F : -0.01F);
  x[10] = 5.0F;
  x[500] = -7.0F;
  const OutlierBounds b = outlier_bounds(x.data(), x.size(), 3.0F);
  ASSERT_EQ(b.count, 2U);
  std::vector<float> clamped(x.size());
  std::vector<std::uint16_t> values(2);
  std::vector<std::int32_t> index(2);
  split_outliers(x.data(), x.size(), b, clamped.data(), values.data(), index.data());
  EXPECT_EQ(index, (std::vector<std::int32_t>{10, 500}));
  EXPECT_EQ(half_bits_to_double(values[0]), 5.0);
  EXPECT_EQ(clamped[10], b.hi);
  EXPECT_EQ(clamped[500], b.lo);
  EXPECT_EQ(outlier_bounds(x.data(), 1, 3.0F).count, 0U);  // one value: no deviation
}

// The split with the given bounds against the reference, on each thread count
// and both kernel forms; entries past the outlier count must stay untouched.
void expect_split_matches_reference(const std::vector<float>& x, const OutlierBounds& bounds) {
  const std::size_t n = x.size();
  std::size_t count = 0;
  for (const float v : x) count += static_cast<std::size_t>(v < bounds.lo || v > bounds.hi);
  std::vector<float> c_want(n);
  std::vector<std::uint16_t> v_want(count + 1, 0xBEEF);
  std::vector<std::int32_t> i_want(count + 1, -5);
  split_outliers_ref(x.data(), n, bounds, c_want.data(), v_want.data(), i_want.data());
  for_both_kernel_forms([&] {
    for (std::size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::vector<float> c_got(n, -1.0F);
      std::vector<std::uint16_t> v_got(count + 1, 0xBEEF);
      std::vector<std::int32_t> i_got(count + 1, -5);
      split_outliers(x.data(), n, bounds, c_got.data(), v_got.data(), i_got.data(), threads);
      expect_same_bits(c_got, c_want);
      ASSERT_EQ(v_got, v_want);
      ASSERT_EQ(i_got, i_want);
    }
  });
}

TEST(KsxWeightCode, FastOutlierStatisticsMatchReference) {
  // Lengths around the eight lanes and the 16K pieces the threads take, with
  // and without outliers; NaN or infinite statistics leave nothing outside.
  // Magnitudes seven decades apart make the sums depend on their order.
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  for (int variant : {0, 1, 2}) {
    const bool hostile = variant == 1;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8},
                          std::size_t{9}, std::size_t{17}, std::size_t{1000}, std::size_t{4099}, kPiece, 3 * kPiece + 5,
                          std::size_t{100003}, 33 * kPiece + 5}) {  // the last long enough to share the count
      SCOPED_TRACE(testing::Message() << n << " values, variant " << variant);
      std::vector<float> x = weights(1, n, n + (hostile ? 1 : 0), false);
      if (variant == 2) {
        for (std::size_t i = 0; i < n; i += 5) x[i] *= 1e7F;
      }
      if (n > 20) {
        x[n / 3] = 9.0F;  // outliers, one of them in the tail past the last block of eight
        x[n - 1] = -9.0F;
      }
      if (hostile && n > 8) x[5] = n % 2 == 0 ? kNaN : kInf;
      const OutlierBounds want = outlier_bounds_ref(x.data(), n, 3.0F);
      for_both_kernel_forms([&] {
        for (std::size_t threads : {1, 3, 8}) {
          const OutlierBounds got = outlier_bounds(x.data(), n, 3.0F, threads);
          ASSERT_EQ(bits_of(got.lo), bits_of(want.lo));
          ASSERT_EQ(bits_of(got.hi), bits_of(want.hi));
          ASSERT_EQ(got.count, want.count) << threads << " threads";
        }
      });
      if (n > 20 && variant == 0) {
        EXPECT_GE(want.count, 2U);
      }
      if (want.count > 0) expect_split_matches_reference(x, want);
    }
  }
}

// Ones, with 2^60 first in lane 0 and -2^60 last in lane 0, in the tail past
// the last block of eight: the ones between are absorbed, and the mean is
// what it is only if every value goes to its lane in its order. With sigma 0
// both bounds are the mean.
TEST(KsxWeightCode, OutlierStatisticsKeepTheLaneOrder) {
  std::vector<float> x(8 * 1000 + 3, 1.0F);
  x[0] = std::ldexp(1.0F, 60);
  x[8 * 1000] = -std::ldexp(1.0F, 60);
  for (float sigma : {0.0F, 3.0F}) {
    const OutlierBounds want = outlier_bounds_ref(x.data(), x.size(), sigma);
    for_both_kernel_forms([&] {
      const OutlierBounds got = outlier_bounds(x.data(), x.size(), sigma, 3);
      EXPECT_EQ(bits_of(got.lo), bits_of(want.lo)) << "sigma " << sigma;
      EXPECT_EQ(bits_of(got.hi), bits_of(want.hi));
      EXPECT_EQ(got.count, want.count);
    });
  }
}

TEST(KsxWeightCode, FastOutlierSplitMatchesReference) {
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  struct Case {
    const char* name;
    std::size_t n;
    float lo, hi;
  };
  const Case cases[] = {
      {"short tail", 13, -0.05F, 0.05F},
      {"pieces and a ragged end", 13 * kPiece + 3, -0.1F, 0.1F},  // long enough to go to the threads
      {"every value outside", 2 * kPiece + 9, 0.5F, 0.5F},
      {"nothing outside", 2 * kPiece + 1, -kInf, kInf},
      {"NaN bounds", 100, kNaN, kNaN},
      {"lo above hi", kPiece + 7, 0.01F, -0.01F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = weights(1, c.n, c.n, false);
    // NaN stays inside; infinities, and values next to (not on) the bounds, lie outside.
    const float specials[] = {kNaN, kInf, -kInf, c.lo, c.hi, std::nextafter(c.lo, -kInf), std::nextafter(c.hi, kInf), -0.0F};
    for (std::size_t k = 0; k < std::size(specials) && 3 * k < c.n; ++k) x[3 * k] = specials[k];
    // Outliers only in the first and last pieces: those between hold none.
    if (c.n > 4 * kPiece) {
      for (std::size_t i = kPiece; i < c.n - kPiece; ++i) x[i] = std::fmin(std::fmax(x[i], 0.5F * c.lo), 0.5F * c.hi);
    }
    expect_split_matches_reference(x, OutlierBounds{c.lo, c.hi, 0});
  }
}

TEST(KsxResidualCode, FastMatchesReferenceAcrossOffsets) {
  for_both_kernel_forms([] {
  for (int bits : {8, 4, 2, 1}) {
    for (const Shape& sh : kShapes) {
      for (std::size_t first : {0, 1, 2, 3, 5, 7, 8, 13}) {
        const auto e = weights(sh.rows, sh.cols, 7 * bits + first, true);
        const std::size_t n = sh.rows * sh.cols;
        std::vector<float> s(sh.rows);
        residual_scales(e.data(), sh.rows, sh.cols, true, bits, s.data());
        for (TailFill tail : {TailFill::kLevelZero, TailFill::kZeroBits}) {
          const std::size_t nbytes = residual_bytes(first + n, bits) + 1;
          std::vector<std::uint8_t> p1(nbytes, 0xA5), p2(nbytes, 0xA5);
          pack_residual_ref(e.data(), sh.rows, sh.cols, RowScales{s.data(), true}, bits, first, tail, p1.data());
          pack_residual(e.data(), sh.rows, sh.cols, RowScales{s.data(), true}, bits, first, tail, p2.data());
          ASSERT_EQ(p1, p2) << "bits " << bits << " first " << first;
          std::vector<float> d1(n), d2(n);
          unpack_residual_ref(p1.data(), bits, first, sh.rows, sh.cols, RowScales{s.data(), true}, d1.data());
          unpack_residual(p1.data(), bits, first, sh.rows, sh.cols, RowScales{s.data(), true}, d2.data());
          expect_same_bits(d1, d2);
        }
      }
    }
  }
  });
}

// Two-bit levels right at their bounds: residuals next to s / 2 and next to
// the quotient's midpoint above 0.5, under scales of every kind (tiny,
// subnormal, zero of either sign, negative, huge, inf, NaN).
TEST(KsxResidualCode, TwoBitLevelsAtTheirBounds) {
  const float scales[] = {1.0F, 3e-3F, 1e-42F, 0.0F, -0.0F, -2.0F, 3e38F, kInf, kNaN, 0.75F};
  const std::size_t cols = 64;
  std::vector<float> e, s;
  for (float sc : scales) {
    std::vector<float> row;
    for (float base : {sc * 0.5F, sc * 0.5F * (1.0F + 0x1p-24F), sc, sc * 1.5F}) {
      float up = base, down = base;
      for (int k = 0; k < 3; ++k) {
        row.insert(row.end(), {up, -up, down, -down});
        up = std::nextafter(up, kInf);
        down = std::nextafter(down, -kInf);
      }
    }
    row.insert(row.end(), {0.0F, -0.0F, kInf, -kInf, kNaN, 1e-45F, -1e-45F, 3e38F});
    row.resize(cols, 0.25F);
    e.insert(e.end(), row.begin(), row.end());
    s.push_back(sc);
  }
  const std::size_t rows = s.size();
  for_both_kernel_forms([&] {
    std::vector<std::uint8_t> p1(residual_bytes(rows * cols, 2)), p2(p1.size());
    pack_residual_ref(e.data(), rows, cols, RowScales{s.data(), true}, 2, 0, TailFill::kLevelZero, p1.data());
    pack_residual(e.data(), rows, cols, RowScales{s.data(), true}, 2, 0, TailFill::kLevelZero, p2.data());
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t j = r * cols + c;
        ASSERT_EQ((p1[j / 4] >> (6 - 2 * (j % 4))) & 3, (p2[j / 4] >> (6 - 2 * (j % 4))) & 3)
            << "scale " << s[r] << " residual " << e[j];
      }
    }
  });
}

TEST(KsxResidualCode, WorkedBytes) {
  const float one = 1.0F;
  auto pack = [&](std::vector<float> e, int bits) {
    std::vector<std::uint8_t> out(residual_bytes(e.size(), bits));
    pack_residual(e.data(), 1, e.size(), RowScales{&one, false}, bits, 0, TailFill::kLevelZero, out.data());
    return out;
  };
  EXPECT_EQ(pack({-1, 0, 1, 1}, 2), (std::vector<std::uint8_t>{0x6F}));
  EXPECT_EQ(pack({-7, 7}, 4), (std::vector<std::uint8_t>{0x1F}));
  EXPECT_EQ(pack({3}, 4), (std::vector<std::uint8_t>{0xB8}));
  EXPECT_EQ(pack({1, -1, 0, 1, 0, 0, 0, 0}, 1), (std::vector<std::uint8_t>{0x90}));
  EXPECT_EQ(pack({0.5F, -0.5F}, 2), (std::vector<std::uint8_t>{0xAA}));  // ties to even: both 0
  // One bit keeps the residual's sign: +0.5 and +0.1 decode as +s.
  EXPECT_EQ(pack({0.5F, 0.1F, -0.1F, 0.0F}, 1), (std::vector<std::uint8_t>{0xC0}));
  EXPECT_EQ(pack({1, 1, 1, 1, 1}, 2).size(), 2U);
  // A row that starts inside a byte keeps the fields before it.
  std::vector<std::uint8_t> out = {0x40};
  const std::vector<float> e = {1, -1};
  pack_residual(e.data(), 1, 2, RowScales{&one, false}, 2, 1, TailFill::kZeroBits, out.data());
  EXPECT_EQ(out[0], 0x74);  // field 1 kept at the top, then 3, 1 and a zero tail
}

TEST(KsxSignCode, FastMatchesReference) {
  for_both_kernel_forms([] {
  for (std::size_t g : {1, 7, 8, 12, 64, 100}) {
    for (std::size_t n : {1, 7, 8, 63, 64, 65, 100, 1000, 4099}) {
      auto x = weights(1, n, g * 1000 + n, false);
      if (n > 10) {
        x[3] = -0.0F;
        x[5] = kNaN;
        x[n - 1] = 1e38F;
        x[n - 2] = 3e38F;
      }
      const std::size_t groups = sign_group_count(n, g);
      const std::size_t nbytes = sign_byte_count(groups, g);
      std::vector<std::uint16_t> s1(groups), s2(groups);
      std::vector<std::uint8_t> b1(nbytes), b2(nbytes);
      encode_sign_ref(x.data(), n, g, s1.data(), b1.data());
      encode_sign(x.data(), n, g, s2.data(), b2.data());
      ASSERT_EQ(s1, s2);
      ASSERT_EQ(b1, b2);
      std::vector<float> sf(groups);
      for (std::size_t k = 0; k < groups; ++k) sf[k] = static_cast<float>(half_bits_to_double(s1[k]));
      for (std::size_t first : {std::size_t{0}, std::min<std::size_t>(3, n), n / 2}) {
        const std::size_t count = n - first;
        std::vector<float> d1(count), d2(count), d3(count);
        decode_sign_ref(sf.data(), b1.data(), g, first, count, d1.data());
        decode_sign(sf.data(), b1.data(), g, first, count, d2.data());
        decode_sign(s1.data(), b1.data(), g, first, count, d3.data());
        expect_same_bits(d1, d2);
        expect_same_bits(d1, d3);
      }
    }
  }
  });
}

// Groups of every kind in every place of the runs the fast encoder takes
// together: plain, zeros and -0.0, with inf, with NaN, finite but past 65504
// on average, and a last group cut short; on 1, 3 and 8 threads.
TEST(KsxSignCode, HostileGroupsInEveryPlace) {
  for_both_kernel_forms([] {
  for (std::size_t g : {8, 16, 24, 64}) {
    for (std::size_t n : {13 * g, 13 * g + 5, 9 * g - 3}) {
      auto x = weights(1, n, g + n, false);
      for (std::size_t k = 0; k * g < n; ++k) {
        float* grp = x.data() + k * g;
        const std::size_t len = std::min(g, n - k * g);
        switch (k % 6) {
          case 1: for (std::size_t i = 0; i < len; ++i) grp[i] = i % 2 == 0 ? 0.0F : -0.0F; break;
          case 2: grp[len - 1] = -kInf; break;
          case 3: grp[len / 2] = kNaN; break;
          case 4: std::fill(grp, grp + len, -7e4F); break;
          case 5: grp[0] = std::numeric_limits<float>::denorm_min(); break;
          default: break;
        }
      }
      const std::size_t groups = sign_group_count(n, g);
      const std::size_t nbytes = sign_byte_count(groups, g);
      std::vector<std::uint16_t> s1(groups);
      std::vector<std::uint8_t> b1(nbytes);
      encode_sign_ref(x.data(), n, g, s1.data(), b1.data());
      for (std::size_t threads : {1, 3, 8}) {
        std::vector<std::uint16_t> s2(groups);
        std::vector<std::uint8_t> b2(nbytes);
        encode_sign(x.data(), n, g, s2.data(), b2.data(), threads);
        ASSERT_EQ(s1, s2) << "g " << g << " n " << n << " threads " << threads;
        ASSERT_EQ(b1, b2) << "g " << g << " n " << n << " threads " << threads;
        std::vector<float> sf(groups);
        for (std::size_t k = 0; k < groups; ++k) sf[k] = static_cast<float>(half_bits_to_double(s1[k]));
        for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}, g + 3}) {
          const std::size_t count = n - first;
          std::vector<float> d1(count), d2(count), d3(count);
          decode_sign_ref(sf.data(), b1.data(), g, first, count, d1.data());
          decode_sign(sf.data(), b1.data(), g, first, count, d2.data(), threads);
          decode_sign(s1.data(), b1.data(), g, first, count, d3.data(), threads);
          expect_identical_bits(d1, d2);
          expect_identical_bits(d1, d3);
        }
      }
    }
  }
  });
}

// Every binary16 scale, each under both signs, decodes as its float32 widening.
TEST(KsxSignCode, EveryHalfScaleDecodes) {
  for_both_kernel_forms([] {
    const std::size_t g = 16, groups = 65536;
    std::vector<std::uint16_t> hs(groups);
    std::vector<float> fs(groups);
    for (std::size_t k = 0; k < groups; ++k) {
      hs[k] = static_cast<std::uint16_t>(k);
      fs[k] = static_cast<float>(half_bits_to_double(hs[k]));
    }
    std::vector<std::uint8_t> signs(groups * g / 8);
    for (std::size_t b = 0; b < signs.size(); ++b) signs[b] = static_cast<std::uint8_t>(b * 37 + 11);
    const std::size_t n = groups * g;
    std::vector<float> d1(n), d2(n), d3(n);
    decode_sign_ref(fs.data(), signs.data(), g, 0, n, d1.data());
    decode_sign(hs.data(), signs.data(), g, 0, n, d2.data(), 3);
    decode_sign(fs.data(), signs.data(), g, 0, n, d3.data(), 3);
    expect_identical_bits(d1, d2);
    expect_identical_bits(d1, d3);
  });
}

TEST(KsxSignCode, WorkedExamples) {
  // n = 1, value -2: scale 2/64, byte 0xFE (the padding zeros set their bits).
  const float x = -2.0F;
  std::uint16_t scale = 0;
  std::uint8_t signs[8];
  encode_sign(&x, 1, 64, &scale, signs);
  EXPECT_EQ(half_bits_to_double(scale), 0.03125);
  EXPECT_EQ(signs[0], 0xFE);
  EXPECT_EQ(signs[7], 0xFF);
  float out = 0.0F;
  decode_sign(&scale, signs, 64, 0, 1, &out);
  EXPECT_EQ(out, -0.0390625F);
  // A finite group whose mean passes 65504 gets 65504; inf stays inf.
  std::vector<float> big(64, 70000.0F);
  encode_sign(big.data(), 64, 64, &scale, signs);
  EXPECT_EQ(scale, kHalfMaxBits);
  big[0] = kInf;
  encode_sign(big.data(), 64, 64, &scale, signs);
  EXPECT_EQ(scale, 0x7c00);
  // Group size 12: 12 bits of padding area, bits past g * groups stay 0.
  std::vector<float> v(5, -1.0F);
  std::uint16_t s12 = 0;
  std::uint8_t b12[2] = {0xAA, 0xAA};
  encode_sign(v.data(), 5, 12, &s12, b12);
  EXPECT_EQ(b12[0], 0xE0);
  EXPECT_EQ(b12[1], 0x0F);
}

// No values: no scales and no bytes, so the buffers (an empty tensor's) may
// have no address; the sanitizer build catches a write or memset through them.
TEST(KsxSignCode, EmptyInputTouchesNoBuffer) {
  encode_sign_ref(nullptr, 0, 64, nullptr, nullptr);
  encode_sign(nullptr, 0, 64, nullptr, nullptr);
  encode_sign(nullptr, 0, 64, nullptr, nullptr, 4);
  decode_sign_ref(static_cast<const float*>(nullptr), nullptr, 64, 0, 0, nullptr);
  decode_sign(static_cast<const std::uint16_t*>(nullptr), nullptr, 64, 0, 0, nullptr, 4);
}

TEST(KsxCompensated, TwoSumAndAccumulate) {
  const float one = 1.0F, tiny = std::ldexp(1.0F, -30);
  float s = 0, e = 0;
  exact_add_arrays(&one, &tiny, 1, &s, &e);
  EXPECT_EQ(s, 1.0F);
  EXPECT_EQ(e, tiny);
  float acc = 0.0F, err = 0.0F;
  accum_precise(&acc, &err, &one, 1, &acc, &err);
  for (int i = 0; i < 128; ++i) accum_precise(&acc, &err, &tiny, 1, &acc, &err);
  EXPECT_EQ(acc, 1.0F);
  EXPECT_EQ(err, std::ldexp(1.0F, -23));
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (std::size_t n : {1, 3, 8, 17, 1000}) {
    std::vector<float> a(n), b(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = normal(rng) * 1e6F;
      b[i] = normal(rng);
      c[i] = normal(rng) * 1e-3F;
    }
    std::vector<float> s1(n), e1(n), s2(n), e2(n);
    exact_add_ref(a.data(), b.data(), n, s1.data(), e1.data());
    exact_add_arrays(a.data(), b.data(), n, s2.data(), e2.data());
    expect_same_bits(s1, s2);
    expect_same_bits(e1, e2);
    accum_precise_ref(a.data(), b.data(), c.data(), n, s1.data(), e1.data());
    accum_precise(a.data(), b.data(), c.data(), n, s2.data(), e2.data());
    expect_same_bits(s1, s2);
    expect_same_bits(e1, e2);
  }
}

// The store-error accumulation is the subtraction followed by the compensated
// add, bit for bit, on any thread count and with non-finite and signed-zero
// values among the operands.
TEST(KsxCompensated, DifferenceIsSubtractionThenCompensatedAdd) {
  std::mt19937_64 rng(19);
  std::normal_distribution<float> normal;
  const float specials[] = {0.0F, -0.0F, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(), 3.0e38F};
  for (std::size_t n : {1, 7, 4095, 4097, 20000}) {
    std::vector<float> acc(n), err(n), w(n), stored(n);
    for (std::size_t i = 0; i < n; ++i) {
      acc[i] = normal(rng) * 1e-2F;
      err[i] = normal(rng) * 1e-10F;
      w[i] = normal(rng) * 2e-2F;
      stored[i] = w[i] + normal(rng) * 1e-4F;
      if (i % 97 == 3) w[i] = specials[(i / 97) % 7];
      if (i % 89 == 5) stored[i] = specials[(i / 89 + 2) % 7];
      if (i % 83 == 7) acc[i] = specials[(i / 83 + 4) % 7];
    }
    std::vector<float> diff(n), a1(n), e1(n);
    for (std::size_t i = 0; i < n; ++i) diff[i] = w[i] - stored[i];
    accum_precise_ref(acc.data(), err.data(), diff.data(), n, a1.data(), e1.data());
    std::vector<float> a2(n), e2(n);
    accum_difference_ref(acc.data(), err.data(), w.data(), stored.data(), n, a2.data(), e2.data());
    expect_same_bits(a1, a2);
    expect_same_bits(e1, e2);
    for (std::size_t threads : {1, 3}) {
      std::vector<float> a3(n), e3(n);
      accum_difference(acc.data(), err.data(), w.data(), stored.data(), n, a3.data(), e3.data(), threads);
      expect_same_bits(a1, a3);
      expect_same_bits(e1, e3);
    }
  }
}

// Bounded random run over the unpackers and the sign decoder: arbitrary bytes,
// offsets and lengths inside buffers sized exactly as the callers check them
// (the sanitizer build turns a read past the end into a failure).
TEST(KsxDecodeFuzz, ArbitraryBytesAndRanges) {
  std::mt19937_64 rng(77);
  for (int iter = 0; iter < 5000; ++iter) {
    const int bits = (int[]){8, 4, 2, 1}[rng() % 4];
    const std::size_t rows = 1 + rng() % 5, cols = 1 + rng() % 40, first = rng() % 20;
    const std::size_t n = rows * cols;
    std::vector<std::uint8_t> packed(residual_bytes(first + n, bits));
    for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
    std::vector<float> scale(rows);
    for (auto& s : scale) s = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    std::vector<float> d1(n), d2(n);
    unpack_residual_ref(packed.data(), bits, first, rows, cols, RowScales{scale.data(), true}, d1.data());
    unpack_residual(packed.data(), bits, first, rows, cols, RowScales{scale.data(), true}, d2.data());
    expect_same_bits(d1, d2);

    const std::size_t g = 1 + rng() % 70, count = rng() % 300, start = rng() % 50;
    const std::size_t groups = sign_group_count(start + count, g);
    std::vector<std::uint16_t> hs(groups);
    for (auto& h : hs) h = static_cast<std::uint16_t>(rng());
    std::vector<std::uint8_t> signs((start + count + 7) / 8);
    for (auto& b : signs) b = static_cast<std::uint8_t>(rng());
    std::vector<float> o1(count), o2(count), fs(groups);
    for (std::size_t k = 0; k < groups; ++k) fs[k] = static_cast<float>(half_bits_to_double(hs[k]));
    decode_sign_ref(fs.data(), signs.data(), g, start, count, o1.data());
    decode_sign(hs.data(), signs.data(), g, start, count, o2.data());
    expect_same_bits(o1, o2);
  }
}

}  // namespace

namespace {

// The thread pool splits rows, groups and elements; the bits must not depend on it.
TEST(KsxThreads, SameBitsOnAnyThreadCount) {
  const std::size_t rows = 37, cols = 1001, n = rows * cols;
  const auto x = weights(rows, cols, 99, true);
  for (std::size_t threads : {2, 3, 8}) {
    std::vector<float> s1(rows), s2(rows), r1(n), r2(n), d1(n), d2(n);
    std::vector<std::int8_t> c1(n), c2(n);
    quantize(x.data(), rows, cols, true, true, s1.data(), c1.data(), r1.data(), 1);
    quantize(x.data(), rows, cols, true, true, s2.data(), c2.data(), r2.data(), threads);
    expect_same_bits(s1, s2);
    expect_same_bits(r1, r2);
    ASSERT_EQ(c1, c2);
    quantize_fixed(x.data(), rows, cols, RowScales{s1.data(), true}, c2.data(), r2.data(), threads);
    ASSERT_EQ(c1, c2);
    dequantize_codes(c1.data(), rows, cols, RowScales{s1.data(), true}, d1.data(), 1);
    dequantize_codes(c1.data(), rows, cols, RowScales{s1.data(), true}, d2.data(), threads);
    expect_same_bits(d1, d2);
    std::vector<std::uint8_t> packed(residual_bytes(n, 2));
    pack_residual(r1.data(), rows, cols, RowScales{s1.data(), true}, 2, 0, TailFill::kLevelZero, packed.data());
    unpack_residual(packed.data(), 2, 0, rows, cols, RowScales{s1.data(), true}, d1.data(), 1);
    unpack_residual(packed.data(), 2, 0, rows, cols, RowScales{s1.data(), true}, d2.data(), threads);
    expect_same_bits(d1, d2);
    for (std::size_t g : {64, 12}) {
      const std::size_t groups = sign_group_count(n, g);
      std::vector<std::uint16_t> h1(groups), h2(groups);
      std::vector<std::uint8_t> b1(sign_byte_count(groups, g)), b2(b1.size());
      encode_sign(x.data(), n, g, h1.data(), b1.data(), 1);
      encode_sign(x.data(), n, g, h2.data(), b2.data(), threads);
      ASSERT_EQ(h1, h2);
      ASSERT_EQ(b1, b2);
      decode_sign(h1.data(), b1.data(), g, 5, n - 5, d1.data(), 1);
      decode_sign(h1.data(), b1.data(), g, 5, n - 5, d2.data(), threads);
      expect_same_bits(d1, d2);
    }
    accum_precise(x.data(), r1.data(), d1.data(), n, r2.data(), d2.data(), 1);
    std::vector<float> a3(n), e3(n);
    accum_precise(x.data(), r1.data(), d1.data(), n, a3.data(), e3.data(), threads);
    expect_same_bits(r2, a3);
    expect_same_bits(d2, e3);
  }
}

}  // namespace
