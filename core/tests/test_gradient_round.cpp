#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/compensated.hpp"
#include "halvern/core/gradient/round.hpp"

using namespace halvern::core::gradient;

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A code of n elements with group size g whose scales are drawn from ordinary
// values and the hostile ones: infinities, NaNs with payloads, zeros of both
// signs, subnormal and largest halves.
std::vector<std::uint8_t> hostile_code(std::mt19937_64& rng, std::size_t n, std::uint32_t g) {
  static const std::uint16_t special[] = {0x7c00, 0xfc00, 0x7e00, 0xfe01, 0x7d55, 0x0000,
                                          0x8000, 0x0001, 0x83ff, 0x7bff, 0xfbff, 0x3c00};
  const std::size_t groups = n / g + (n % g != 0);
  std::vector<std::uint8_t> code(kGradientHeaderBytes + 2 * groups + (n + 7) / 8);
  for (int i = 0; i < 8; ++i) code[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  for (int i = 0; i < 4; ++i) code[8 + i] = static_cast<std::uint8_t>(g >> (8 * i));
  for (std::size_t k = 0; k < groups; ++k) {
    const std::uint16_t s = rng() % 4 == 0 ? special[rng() % 12] : static_cast<std::uint16_t>(rng() % 0x7c00);
    code[kGradientHeaderBytes + 2 * k] = static_cast<std::uint8_t>(s);
    code[kGradientHeaderBytes + 2 * k + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  for (std::size_t i = kGradientHeaderBytes + 2 * groups; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(rng());
  return code;
}

std::uint32_t some_group_size(std::mt19937_64& rng) {
  static const std::uint32_t sizes[] = {1, 3, 7, 8, 9, 64, 100, 1024, 5000};
  return sizes[rng() % 9];
}

TEST(GradientDecodeRange, MatchesTheWholeDecode) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = rng() % 3000;
    const auto code = hostile_code(rng, n, some_group_size(rng));
    const DecodePlan plan = plan_gradient_decode(code.data(), code.size());
    ASSERT_EQ(plan.status, DecodeStatus::kOk);
    std::vector<double> whole(n);
    decompress_gradient_ref(code.data(), plan, whole.data());
    const std::size_t begin = n ? rng() % (n + 1) : 0;
    const std::size_t end = begin + (n - begin ? rng() % (n - begin + 1) : 0);
    std::vector<double> part(end - begin + 1, -1.5);
    decompress_gradient_range(code.data(), plan, begin, end, part.data());
    for (std::size_t i = begin; i < end; ++i) ASSERT_EQ(bits(part[i - begin]), bits(whole[i])) << i;
    EXPECT_EQ(part[end - begin], -1.5);  // nothing written past the range
  }
}

TEST(PaddedMean, ZerosPastTheEndCountAsValues) {
  // 1e308 + 1e308 overflows: the padded +0.0 must reach the limbs as a real
  // zero would, NaNs and all.
  const std::vector<double> a = {1e308, 2.0, 3.0}, b = {1e308}, b_zeros = {1e308, 0.0, 0.0};
  const std::vector<double> one = {4.0};
  for (bool fast : {false, true}) {
    const auto mean = [fast](const MeanInput* in, std::size_t count, std::size_t n, double* out) {
      fast ? compensated_mean(in, count, n, out) : compensated_mean_ref(in, count, n, out);
    };
    std::vector<double> padded(3), explicit_zeros(3);
    const MeanInput in_padded[] = {{a.data(), false, 3}, {b.data(), false, 1, true}, {one.data(), false, 1, true}};
    const MeanInput in_zeros[] = {{a.data(), false, 3}, {b_zeros.data(), false, 3}, {one.data(), false, 1, true}};
    mean(in_padded, 3, 3, padded.data());
    mean(in_zeros, 3, 3, explicit_zeros.data());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(padded[i]), bits(explicit_zeros[i])) << i;
    EXPECT_EQ(padded[1], 2.0 / 3.0);  // a padded length-1 input is not broadcast
  }
}

TEST(PaddedMean, FastMatchesReferenceOnMixedInputs) {
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal;
  const double hostile[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 5e-324, 1e308, -1e308};
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = rng() % 2500;
    const std::size_t count = 1 + rng() % 8;
    std::vector<std::vector<double>> f64(count);
    std::vector<std::vector<float>> f32(count);
    std::vector<MeanInput> in;
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t len = n ? rng() % (n + 1) : 0;
      if (t % 2) {
        f32[t].resize(len);
        for (auto& v : f32[t]) v = static_cast<float>(rng() % 6 ? normal(rng) : hostile[rng() % 8]);
        in.push_back({f32[t].data(), true, len, true});
      } else {
        f64[t].resize(len);
        for (auto& v : f64[t]) v = rng() % 6 ? normal(rng) * 1e10 : hostile[rng() % 8];
        in.push_back({f64[t].data(), false, len, true});
      }
    }
    std::vector<double> ref(n), fast(n);
    compensated_mean_ref(in.data(), count, n, ref.data());
    compensated_mean(in.data(), count, n, fast.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(ref[i]), bits(fast[i])) << "trial " << trial << " i " << i;
  }
}

TEST(CompressedGradientMean, FusedMatchesThePlainCompositionOnHostileCodes) {
  std::mt19937_64 rng(2026);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t count = 1 + rng() % 9;
    const std::size_t longest = rng() % 5000;
    std::vector<std::vector<std::uint8_t>> codes(count);
    std::vector<CodeInput> in(count);
    std::size_t n = 0;
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t len = t == 0 || rng() % 3 == 0 ? longest : rng() % (longest + 1);
      codes[t] = hostile_code(rng, len, some_group_size(rng));
      in[t] = {codes[t].data(), plan_gradient_decode(codes[t].data(), codes[t].size())};
      ASSERT_EQ(in[t].plan.status, DecodeStatus::kOk);
      n = std::max<std::size_t>(n, len);
    }
    n += trial % 4 == 0 ? 7 : 0;  // a length beyond every code pads them all
    std::vector<double> ref(n), fused(n), portable(n);
    compressed_gradient_mean_ref(in.data(), count, n, ref.data());
    const std::size_t threads = std::size_t{1} + trial % 4;  // split over threads: the same bits
    compressed_gradient_mean(in.data(), count, n, fused.data(), threads);
    compressed_gradient_mean_portable(in.data(), count, n, portable.data(), threads);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(ref[i]), bits(fused[i])) << "trial " << trial << " i " << i << ", " << threads << " threads";
      ASSERT_EQ(bits(ref[i]), bits(portable[i])) << "trial " << trial << " i " << i << ", " << threads << " threads";
    }

    // and against the fast kernels composed: whole decode, then the padded mean
    std::vector<std::vector<double>> decoded(count);
    std::vector<MeanInput> views;
    for (std::size_t t = 0; t < count; ++t) {
      decoded[t].resize(in[t].plan.num_gradients);
      decompress_gradient(codes[t].data(), in[t].plan, decoded[t].data());
      views.push_back({decoded[t].data(), false, decoded[t].size(), true});
    }
    std::vector<double> composed(n);
    compensated_mean(views.data(), count, n, composed.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(composed[i]), bits(fused[i])) << "trial " << trial << " i " << i;
  }
}

// Bounded random-input run: mutated codes that the decode plan still accepts
// go into the fused mean beside a valid one. Every read must stay inside the
// buffers (the sanitizer build turns an out-of-bounds read into a failure) and
// the result must match the plain composition.
TEST(CompressedGradientMeanFuzz, MutatedCodes) {
  std::mt19937_64 rng(4242);
  const auto valid = hostile_code(rng, 300, 64);
  for (int iter = 0; iter < 5000; ++iter) {
    auto bytes = hostile_code(rng, rng() % 400, some_group_size(rng));
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (rng() % 3) {
        case 0: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
        default: bytes.push_back(static_cast<std::uint8_t>(rng())); break;
      }
    }
    // Reallocate to the exact size, so that a read past the end is a sanitizer error.
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    const DecodePlan plan = plan_gradient_decode(exact.data(), exact.size());
    if (plan.status != DecodeStatus::kOk || plan.num_gradients > (1u << 16)) continue;
    const CodeInput in[2] = {{exact.data(), plan}, {valid.data(), plan_gradient_decode(valid.data(), valid.size())}};
    const std::size_t n = std::max<std::size_t>(plan.num_gradients, 300);
    std::vector<double> ref(n), fused(n);
    compressed_gradient_mean_ref(in, 2, n, ref.data());
    compressed_gradient_mean(in, 2, n, fused.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(ref[i]), bits(fused[i])) << "iter " << iter << " i " << i;
  }
}

TEST(ZeroNonFinite, KeepsEveryFiniteBit) {
  std::vector<double> x = {-0.0, 5e-324, -1e308, INFINITY, -INFINITY, std::numeric_limits<double>::quiet_NaN(), 1.5};
  zero_non_finite(x.data(), x.size());
  const std::vector<std::uint64_t> want = {bits(-0.0), bits(5e-324), bits(-1e308), 0, 0, 0, bits(1.5)};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(bits(x[i]), want[i]) << i;
}

TEST(WriteScaledGradient, Float16GoesThroughFloat32) {
  // 1 + 2^-11 + 2^-40 lies just above a binary16 tie. Straight to binary16 it
  // rounds up; through float32 the 2^-40 is lost first and the tie goes to
  // the even neighbour, 1.0, as the tensor library's conversion does.
  const double src[] = {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), -2.0, 65520.0};
  std::uint16_t out[3];
  write_scaled_gradient_f16(src, 3, 1.0, out);
  EXPECT_EQ(out[0], 0x3c00);
  EXPECT_EQ(out[1], 0xc000);
  EXPECT_EQ(out[2], 0x7c00);
  write_scaled_gradient_f16(src + 1, 1, 0.25, out);
  EXPECT_EQ(out[0], 0xb800);  // -0.5
  float f[1];
  write_scaled_gradient(src, 1, 3.0, f);
  EXPECT_EQ(f[0], 3.0f + 3.0f * std::ldexp(1.0f, -11));  // the 2^-40 is lost in float32 before the product
}

}  // namespace
