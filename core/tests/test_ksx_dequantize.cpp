/*
 * Checks the kernels that unpack coded weights against plain reference versions, and checks the
 * references against values worked out by hand. A stored value is an int8 code times its row scale
 * plus a small packed level times a residual scale. The tests own the buffers and give the kernels
 * views made of raw pointers; where the layout check is used, it runs before a kernel reads
 * anything. Later tests cover outlier indices and the error total taken straight from the codes.
 * Random input comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"

namespace ksx = halvern::core::ksx;
using ksx::OutType;

namespace {

// Owns the buffers that a view points into. A view is usable only while its Stored is alive and
// the vectors have not been resized or reassigned since it was taken.
struct Stored {
  std::vector<std::int8_t> codes;
  std::vector<float> scale;
  std::vector<std::uint8_t> residual;
  std::vector<float> residual_scale;
  // Shape and width come from the caller but the lengths come from the vectors, so a shape that
  // does not fit the buffers can still be described and is left for check_layout to refuse.
  ksx::QuantizedMatrix view(std::size_t rows, std::size_t cols, int bits) const {
    ksx::QuantizedMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.bits = bits;
    m.codes = codes.data();
    m.codes_len = codes.size();
    m.weight_scale = scale.data();
    m.weight_scale_len = scale.size();
    m.residual = residual.data();
    m.residual_len = residual.size();
    m.residual_scale = residual_scale.data();
    m.residual_scale_len = residual_scale.size();
    return m;
  }
};

// Draws codes, then residual bytes, then scales from the one generator, so changing a count or the
// order here changes the data of later cases too. Codes stay within -127 to 127 and never take
// -128, while residual bytes take any value from 0 to 255. With one_scale set, a single pair of
// scales serves all rows.
Stored random_stored(std::mt19937_64& rng, std::size_t rows, std::size_t cols, int bits, bool one_scale) {
  Stored s;
  const std::size_t n = rows * cols;
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> mag(-3.0F, 3.0F);
  for (std::size_t i = 0; i < n; ++i) s.codes.push_back(static_cast<std::int8_t>(code(rng)));
  for (std::size_t i = 0; i < ksx::residual_bytes(n, bits); ++i) s.residual.push_back(static_cast<std::uint8_t>(byte(rng)));
  const std::size_t k = one_scale ? 1 : rows;
  for (std::size_t i = 0; i < k; ++i) {
    // The exponential spreads the scales over about a factor of 400 while keeping them positive:
    // the weight scale runs from roughly 0.0004 to 0.157.
    s.scale.push_back(std::ldexp(1.0F, -7) * std::exp(mag(rng)));
    s.residual_scale.push_back(std::ldexp(1.0F, -9) * std::exp(mag(rng)));
  }
  return s;
}

// Runs one kernel over rows b to e and returns its raw output bytes. Comparing bytes instead of
// numbers lets NaN results match and tells 0.0 from -0.0. Output starts at the front of the buffer
// even when b is not 0.
std::vector<unsigned char> run(void (*fn)(const ksx::QuantizedMatrix&, std::size_t, std::size_t, OutType, void*),
                               const ksx::QuantizedMatrix& m, std::size_t b, std::size_t e, OutType t) {
  // One spare byte at the end keeps its 0xAB unless the kernel writes too far. The same fill in
  // the rest makes an element that one kernel skipped differ from the one the other wrote, unless
  // the result happens to be those bytes.
  std::vector<unsigned char> out((e - b) * m.cols * ksx::out_type_size(t) + 1, 0xAB);
  fn(m, b, e, t, out.data());
  EXPECT_EQ(out.back(), 0xAB) << "wrote past the end";
  out.pop_back();
  return out;
}

TEST(KsxDequantize, WorkedExampleEveryWidth) {
  // Two rows of three values; row scales 0.5 and 0.25, residual scales 0.125 and 1/16.
  Stored s;
  s.codes = {2, -3, 0, 127, -127, 1};
  s.scale = {0.5F, 0.25F};
  s.residual_scale = {0.125F, 0.0625F};
  struct Case {
    int bits;
    std::vector<std::uint8_t> residual;
    std::vector<int> levels;
  };
  // At 8 bits a level is a signed byte. At 4 bits it is the field minus 8, at 2 bits the field
  // minus 2, and at 1 bit a set bit means 1 and a clear bit -1. The first value sits in the
  // highest bits of its byte, so 0x97 gives 9 - 8 = 1 and then 7 - 8 = -1.
  const Case cases[] = {
      {8, {1, 0xFF, 0, 0x80 + 1, 127, 5}, {1, -1, 0, -127, 127, 5}},
      // fields 9,7 | 8,15 | 1,(fill 8): rows share the middle byte.
      {4, {0x97, 0x8F, 0x18}, {1, -1, 0, 7, -7, 0}},
      // fields 3,1,2,3 | 1,2,(fill 2,2)
      {2, {0xDB, 0x6A}, {1, -1, 0, 1, -1, 0}},
      // bits 1,0,0,1,0,1 then fill
      {1, {0x94}, {1, -1, -1, 1, -1, 1}},
  };
  for (const Case& c : cases) {
    // The residual has to be replaced before the view is taken, because the view stores the
    // vector's pointer and length.
    s.residual = c.residual;
    const auto m = s.view(2, 3, c.bits);
    ASSERT_EQ(ksx::check_layout(m), ksx::LayoutStatus::kOk) << c.bits;
    std::vector<float> out(6);
    ksx::dequantize_rows_ref(m, 0, 2, OutType::kFloat32, out.data());
    for (int j = 0; j < 6; ++j) {
      const float s0 = s.scale[j / 3];
      const float e0 = s.residual_scale[j / 3];
      // j / 3 is the row. Element 3 at 8 bits is 127 * 0.25 - 127 * 0.0625 = 23.8125. These sums
      // are exact in float32, so equality needs no tolerance.
      EXPECT_EQ(out[j], static_cast<float>(s.codes[j]) * s0 + static_cast<float>(c.levels[j]) * e0)
          << "bits " << c.bits << " element " << j;
    }
    std::vector<float> fast(6);
    ksx::dequantize_rows(m, 0, 2, OutType::kFloat32, fast.data());
    EXPECT_EQ(out, fast);
  }
}

TEST(KsxDequantize, RoundsOnceToTheOutputType) {
  // 1 + 2^-11 is a tie between two halves and rounds to even; 1 - 2^-11 is a
  // half but rounds to 1 in bfloat16.
  Stored s;
  s.codes = {1, 1, 1, 0};
  s.scale = {1.0F};
  s.residual_scale = {std::ldexp(1.0F, -11)};
  s.residual = {static_cast<std::uint8_t>(3 << 6 | 1 << 4 | 2 << 2 | 3)};  // +1, -1, 0, +1
  const auto m = s.view(1, 4, 2);
  std::vector<std::uint16_t> half(4), bf(4);
  std::vector<double> dbl(4);
  // The four values are 1 + 2^-11, 1 - 2^-11, 1 and 2^-11. All are exact in float32, so any change
  // in the 16-bit results comes from the final rounding alone.
  for (auto* fn : {&ksx::dequantize_rows_ref, &ksx::dequantize_rows, &ksx::dequantize_rows_portable}) {
    fn(m, 0, 1, OutType::kFloat16, half.data());
    EXPECT_EQ(half, (std::vector<std::uint16_t>{0x3c00, 0x3bff, 0x3c00, 0x1000}));
    fn(m, 0, 1, OutType::kBFloat16, bf.data());
    EXPECT_EQ(bf, (std::vector<std::uint16_t>{0x3f80, 0x3f80, 0x3f80, 0x3a00}));
    fn(m, 0, 1, OutType::kFloat64, dbl.data());
    // The 2^-11 that both 16-bit formats drop has to survive here, which shows the double result
    // does not pass through a narrower type.
    EXPECT_EQ(dbl[0], 1.0 + std::ldexp(1.0, -11));
  }
  EXPECT_EQ(ksx::float_to_bfloat16_bits(std::numeric_limits<float>::quiet_NaN()), 0x7fc0);
  EXPECT_EQ(ksx::float_to_bfloat16_bits(std::bit_cast<float>(0x3f808000U)), 0x3f80);  // tie to even
  EXPECT_EQ(ksx::float_to_bfloat16_bits(std::bit_cast<float>(0x3f818000U)), 0x3f82);  // tie to even, up
  EXPECT_EQ(ksx::float_to_bfloat16_bits(std::bit_cast<float>(0x7f7fffffU)), 0x7f80);  // overflow to inf
}

TEST(KsxDequantize, FastKernelsMatchReference) {
  std::mt19937_64 rng(5);
  // Odd widths leave tails after whole vector blocks and make rows begin inside a residual byte; 2
  // x 4096 covers long rows.
  const std::size_t shapes[][2] = {{1, 1}, {1, 7}, {3, 5}, {5, 13}, {4, 64}, {9, 33}, {17, 100}, {2, 4096}};
  for (int bits : {8, 4, 2, 1}) {
    for (const auto& shape : shapes) {
      for (bool one_scale : {false, true}) {
        const Stored s = random_stored(rng, shape[0], shape[1], bits, one_scale);
        const auto m = s.view(shape[0], shape[1], bits);
        ASSERT_EQ(ksx::check_layout(m), ksx::LayoutStatus::kOk);
        for (OutType t : {OutType::kFloat32, OutType::kFloat16, OutType::kBFloat16, OutType::kFloat64}) {
          // Whole matrix and a row range that starts inside a residual byte.
          const std::size_t ranges[][2] = {{0, shape[0]}, {shape[0] / 2, shape[0]}};
          // For 3 x 5 the second range starts at row 1, element 5: the low half of byte 2 at 4
          // bits, the second field of byte 1 at 2 bits, and the sixth bit of byte 0 at 1 bit.
          // One-row shapes run the whole matrix twice, since 1 / 2 is 0.
          for (const auto& range : ranges) {
            const auto ref = run(&ksx::dequantize_rows_ref, m, range[0], range[1], t);
            EXPECT_EQ(ref, run(&ksx::dequantize_rows, m, range[0], range[1], t))
                << bits << " bits, " << shape[0] << "x" << shape[1] << " rows " << range[0];
            EXPECT_EQ(ref, run(&ksx::dequantize_rows_portable, m, range[0], range[1], t));
          }
        }
      }
    }
  }
}

TEST(KsxDequantize, HostileScalesMatchReference) {
  // Scales that make subnormal, huge, infinite and NaN results in every output type.
  std::mt19937_64 rng(17);
  const float specials[] = {0.0F, -0.0F, 1e-45F, 1e-40F, 6e-8F, 3e38F, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            65519.0F, 65520.0F};
  for (int bits : {8, 4, 2, 1}) {
    // The 11 rows match the 11 special values, so each row gets its own weight scale.
    Stored s = random_stored(rng, 11, 24, bits, false);
    for (std::size_t r = 0; r < 11; ++r) {
      s.scale[r] = specials[r];
      // The list is mirrored for the residual, which pairs unlike extremes such as infinity with
      // 6e-8. The last two rows get zero residual scales, so a code of 1 there gives 65519, which
      // rounds to 65504 in float16, or 65520, the tie that rounds to infinity.
      s.residual_scale[r] = specials[10 - r];
    }
    const auto m = s.view(11, 24, bits);
    for (OutType t : {OutType::kFloat32, OutType::kFloat16, OutType::kBFloat16, OutType::kFloat64}) {
      EXPECT_EQ(run(&ksx::dequantize_rows_ref, m, 0, 11, t), run(&ksx::dequantize_rows, m, 0, 11, t)) << bits;
    }
  }
}

// The base layout is 3 x 4 at 2 bits: 12 codes and 3 residual bytes. Each case changes it and
// names the status expected, so the table also fixes which lengths may be longer than needed: at 1
// bit only 2 of the 3 residual bytes are used, and that passes.
TEST(KsxDequantize, LayoutChecksComeFirst) {
  Stored s;
  s.codes.resize(12);
  s.scale.resize(3);
  s.residual.resize(3);
  s.residual_scale.resize(3);
  const auto ok = s.view(3, 4, 2);
  EXPECT_EQ(ksx::check_layout(ok), ksx::LayoutStatus::kOk);
  struct Case {
    ksx::QuantizedMatrix m;
    ksx::LayoutStatus want;
  };
  // Works on a fresh copy of the good view, so one case's change does not leak into the next. The
  // copies still point into s.
  auto with = [&](auto change) {
    auto m = ok;
    change(m);
    return m;
  };
  // Width 4 needs 6 residual bytes where 3 exist. A scale length has to be 1 or the row count, so
  // 2 and 4 both fail for 3 rows. The 2^40 by 2^40 shape has 2^80 values; a 64-bit product would
  // wrap to 0 and make the short buffers look long enough, so the size has to be refused before
  // the lengths are compared.
  const Case cases[] = {
      {with([](auto& m) { m.bits = 3; }), ksx::LayoutStatus::kUnsupportedBits},
      {with([](auto& m) { m.bits = 0; }), ksx::LayoutStatus::kUnsupportedBits},
      {with([](auto& m) { m.bits = 4; }), ksx::LayoutStatus::kResidualShort},
      {with([](auto& m) { m.codes_len = 11; }), ksx::LayoutStatus::kCodesShort},
      {with([](auto& m) { m.weight_scale_len = 2; }), ksx::LayoutStatus::kWeightScaleLength},
      {with([](auto& m) { m.residual_scale_len = 4; }), ksx::LayoutStatus::kResidualScaleLength},
      {with([](auto& m) { m.rows = std::size_t{1} << 40; m.cols = std::size_t{1} << 40; }), ksx::LayoutStatus::kTooLarge},
      {with([](auto& m) { m.weight_scale_len = 1; m.residual_scale_len = 1; }), ksx::LayoutStatus::kOk},
      {with([](auto& m) { m.bits = 1; }), ksx::LayoutStatus::kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(ksx::check_layout(c.m), c.want);
}

TEST(KsxDequantize, WidenedScalesMatchReferenceForEveryHalf) {
  // All 65536 patterns, NaNs and subnormals included, at every offset of an 8-wide block.
  std::vector<std::uint16_t> halves(65536 + 7);
  // The cast wraps, so the last 7 entries repeat patterns 0 to 6. Starting at offset 7 therefore
  // still leaves 65536 values that cover each pattern once.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> ref(halves.size()), fast(halves.size());
  ksx::widen_halves_ref(halves.data(), halves.size(), ref.data());
  for (std::size_t offset : {0, 1, 7}) {
    // Clearing stops values left by the previous offset from passing as this one's results.
    std::fill(fast.begin(), fast.end(), 0.0F);
    ksx::widen_halves(halves.data() + offset, halves.size() - offset, fast.data());
    for (std::size_t i = 0; i + offset < halves.size(); ++i) {
      // Compared as integers because a NaN is not equal to itself as a float, and its payload has
      // to match too.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(ref[i + offset]), std::bit_cast<std::uint32_t>(fast[i]))
          << "half 0x" << std::hex << halves[i + offset];
    }
  }
  // Two known values tie the reference itself to the format: one, and the smallest subnormal.
  EXPECT_EQ(ref[0x3c00], 1.0F);
  EXPECT_EQ(ref[0x0001], std::ldexp(1.0F, -24));
}

TEST(KsxDequantize, OutliersOnlyWhenAllIndicesFit) {
  std::vector<float> out(6, 0.0F);
  const std::int64_t idx[] = {5, 0};
  const float vals[] = {9.0F, -1.0F};
  // The result is the number of outliers when all were written, and otherwise the position of the
  // first bad index. Callers tell the two apart by comparing it with the count. Indices need not
  // be in order here.
  EXPECT_EQ(ksx::scatter_outliers(out.data(), 4, 6, idx, vals, 2), 2U);
  EXPECT_EQ(out, (std::vector<float>{-1.0F, 0, 0, 0, 0, 9.0F}));
  const std::int32_t bad[] = {1, 6};
  // Index 1 is valid and comes first, yet it must not be written, since index 6 is one past the
  // end. The check of the whole set has to come before the first write.
  EXPECT_EQ(ksx::scatter_outliers(out.data(), 4, 6, bad, vals, 2), 1U);
  const std::int32_t negative[] = {-1, 2};
  EXPECT_EQ(ksx::scatter_outliers(out.data(), 4, 6, negative, vals, 2), 0U);
  EXPECT_EQ(out, (std::vector<float>{-1.0F, 0, 0, 0, 0, 9.0F})) << "a rejected set writes nothing";
}

TEST(KsxDequantize, FirstPositionOutsideTheWeight) {
  const std::int64_t wide[] = {0, 5, 6, -1};
  // Returns the position of the first index not in 0 to n - 1, or the count if there is none. Here
  // 0 and 5 are inside and 6 is not, so the answer is 2.
  EXPECT_EQ(ksx::first_position_outside(wide, 2, 6), 2U);
  EXPECT_EQ(ksx::first_position_outside(wide, 4, 6), 2U);
  EXPECT_EQ(ksx::first_position_outside(wide + 3, 1, 6), 0U);
  // Cut to 32 bits, the lowest 64-bit value would become 0 and look valid, so the comparison has
  // to use the full width.
  const std::int64_t huge[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(ksx::first_position_outside(huge, 2, 6), 0U);
  EXPECT_EQ(ksx::first_position_outside(huge + 1, 1, 6), 0U);
  const std::int32_t narrow[] = {3, std::numeric_limits<std::int32_t>::min()};
  EXPECT_EQ(ksx::first_position_outside(narrow, 2, 6), 1U);
  EXPECT_EQ(ksx::first_position_outside(narrow, 1, 4), 1U);
  EXPECT_EQ(ksx::first_position_outside(narrow, 1, 3), 0U) << "n itself is outside";
  // With no indices the result 0 equals the count, so it means that none is outside.
  EXPECT_EQ(ksx::first_position_outside(narrow, 0, 0), 0U);
}

// About one value in five is a special one: 9 of the 41 equally likely picks index the table, so
// the limit of 9 has to follow the table's length.
std::vector<float> hostile_floats(std::mt19937_64& rng, std::size_t n) {
  const float specials[] = {0.0F, -0.0F, 1e-45F, -1e-40F, 3e38F, -3e38F, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  std::uniform_real_distribution<float> normal(-0.05F, 0.05F);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<float> v(n);
  for (auto& x : v) {
    const int k = pick(rng);
    x = k < 9 ? specials[k] : normal(rng);
  }
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The store's error joins the total straight from the codes, bit for bit as
// rebuilding the weight, writing its outliers and adding the difference do.
TEST(KsxStoreError, MatchesRebuildThenDifferenceBitForBit) {
  std::mt19937_64 rng(41);
  const std::size_t shapes[][2] = {{1, 1}, {3, 5}, {17, 100}, {16, 256}, {3, 5000}, {4097, 1}};
  for (int bits : {8, 4, 2, 1}) {
    for (const auto& shape : shapes) {
      const std::size_t rows = shape[0], cols = shape[1], n = rows * cols;
      // Only 16 x 256 has an even row count, so it is the one shape here with a single shared
      // scale.
      const Stored s = random_stored(rng, rows, cols, bits, rows % 2 == 0);
      const auto m = s.view(rows, cols, bits);
      const std::vector<float> acc = hostile_floats(rng, n), err = hostile_floats(rng, n),
                               wanted = hostile_floats(rng, n);
      // Outliers at both ends, at a block's edges, and twice at one place.
      std::vector<std::int64_t> at = {0, 0, static_cast<std::int64_t>(n / 2), static_cast<std::int64_t>(n - 1)};
      for (std::int64_t edge : {2047, 2048, 4095, 4096}) {
        if (static_cast<std::size_t>(edge) < n) at.push_back(edge);
      }
      // The error functions refuse indices that go down, and the edges were added after n - 1.
      // Equal neighbours are allowed, and for n = 1 the four entries are all 0.
      std::sort(at.begin(), at.end());
      // Repeated places get values drawn separately, so applying them in another order can show in
      // the result.
      const std::vector<float> values = hostile_floats(rng, at.size());
      std::vector<std::int32_t> narrow(at.begin(), at.end());
      for (std::size_t k : {std::size_t{0}, at.size()}) {
        std::vector<float> ref_acc(n), ref_err(n);
        ASSERT_TRUE(ksx::accum_store_error_ref(m, at.data(), values.data(), k, acc.data(), err.data(), wanted.data(),
                                               ref_acc.data(), ref_err.data()));
        for (std::size_t threads : {1u, 3u}) {
          std::vector<float> a(n), e(n), a32(n), e32(n);
          ASSERT_TRUE(ksx::accum_store_error(m, at.data(), values.data(), k, acc.data(), err.data(), wanted.data(),
                                             a.data(), e.data(), threads));
          ASSERT_TRUE(ksx::accum_store_error(m, narrow.data(), values.data(), k, acc.data(), err.data(),
                                             wanted.data(), a32.data(), e32.data(), threads));
          EXPECT_TRUE(same_bits(a, ref_acc) && same_bits(e, ref_err))
              << bits << " bits, " << rows << "x" << cols << ", " << k << " outliers, " << threads << " threads";
          EXPECT_TRUE(same_bits(a32, ref_acc) && same_bits(e32, ref_err));
        }
      }
      // The reference itself is the three steps in turn.
      std::vector<float> rebuilt(n), ref_acc(n), ref_err(n), steps_acc(n), steps_err(n);
      // The order matters: unpacking writes the whole weight and would wipe out outliers written
      // earlier, and the difference has to see them in place.
      ksx::dequantize_rows_ref(m, 0, rows, OutType::kFloat32, rebuilt.data());
      ASSERT_EQ(ksx::scatter_outliers(rebuilt.data(), 4, n, at.data(), values.data(), at.size()), at.size());
      ksx::accum_difference_ref(acc.data(), err.data(), wanted.data(), rebuilt.data(), n, steps_acc.data(),
                                steps_err.data());
      ksx::accum_store_error_ref(m, at.data(), values.data(), at.size(), acc.data(), err.data(), wanted.data(),
                                 ref_acc.data(), ref_err.data());
      EXPECT_TRUE(same_bits(steps_acc, ref_acc) && same_bits(steps_err, ref_err));
    }
  }
}

TEST(KsxStoreError, OutliersOutOfOrderOrOutsideWriteNothing) {
  std::mt19937_64 rng(43);
  const Stored s = random_stored(rng, 4, 8, 2, false);
  const auto m = s.view(4, 8, 2);
  const std::vector<float> zeros(32, 0.0F), values = {1.0F, 2.0F};
  // One pair goes down, one has an index equal to the 32 values, and one is negative. In the
  // second pair the first index is valid, so the 7s would change if outliers were handled before
  // the set was checked.
  const std::int64_t cases[][2] = {{5, 4}, {0, 32}, {-1, 3}};
  for (const auto& c : cases) {
    std::vector<float> a(32, 7.0F), e(32, 7.0F);
    EXPECT_FALSE(ksx::accum_store_error(m, c, values.data(), 2, zeros.data(), zeros.data(), zeros.data(), a.data(),
                                        e.data(), 2));
    EXPECT_FALSE(ksx::accum_store_error_ref(m, c, values.data(), 2, zeros.data(), zeros.data(), zeros.data(),
                                            a.data(), e.data()));
    EXPECT_EQ(a, std::vector<float>(32, 7.0F)) << c[0] << ", " << c[1];
    EXPECT_EQ(e, std::vector<float>(32, 7.0F));
  }
}

// Bounded random run over hand-made layouts (as loaded from an outside state):
// whatever the lengths, a layout that passes the check is read within bounds.
TEST(KsxDequantizeFuzz, CheckedLayoutsReadInBounds) {
  std::mt19937_64 rng(2026);
  std::uniform_int_distribution<int> dim(0, 40);
  std::uniform_int_distribution<int> pick_bits(0, 9);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t rows = dim(rng), cols = dim(rng);
    const int bits = pick_bits(rng);
    const std::size_t n = rows * cols;
    std::uniform_int_distribution<std::size_t> jitter(0, 3);
    // Exactly sized heap buffers, so that ASan sees any read past their end.
    std::vector<std::int8_t> codes(n > 1 ? n - 1 + jitter(rng) : jitter(rng));
    // A width whose residual_limit is 0 needs no bytes here, and residual_bytes is not asked about
    // it.
    const std::size_t needed = ksx::residual_limit(bits) == 0 ? 0 : ksx::residual_bytes(n, bits);
    const std::size_t extra = jitter(rng);  // 0 makes it one byte short
    // The condition keeps 0 + 0 - 1 from wrapping to a huge size. For 10 needed bytes this gives 9
    // to 12.
    std::vector<std::uint8_t> residual(needed + extra > 0 ? needed + extra - 1 : 0);
    std::vector<float> scale(jitter(rng) == 0 ? 1 : rows + jitter(rng) % 2);
    std::vector<float> rscale(jitter(rng) == 0 ? 1 : rows);
    // The fields are filled by position, so the order of pointers and lengths has to follow the
    // struct's declaration.
    ksx::QuantizedMatrix m{rows, cols, bits, codes.data(), codes.size(), scale.data(), scale.size(),
                           residual.data(), residual.size(), rscale.data(), rscale.size()};
    if (ksx::check_layout(m) != ksx::LayoutStatus::kOk) continue;
    // Sized exactly as well, so a write past the end is seen. The values are not compared: this
    // test is about memory access, including matrices with no rows or columns.
    std::vector<float> out(n);
    ksx::dequantize_rows(m, 0, rows, OutType::kFloat32, out.data());
    ksx::dequantize_rows_ref(m, 0, rows, OutType::kFloat32, out.data());
  }
}

}  // namespace

