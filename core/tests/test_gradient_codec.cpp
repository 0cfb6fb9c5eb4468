/*
 * Holds the fast and portable gradient kernels to the exact bytes and bits of the reference ones.
 * A code is a 12-byte header (element count in 8 bytes, group size in 4, low byte first), one
 * binary16 scale per group, then one sign bit per element, lowest bit first. Hand-computed cases
 * pin the reference down, and randomised ones compare the other kernels with it. Decoding starts
 * with plan_gradient_decode: its status has to be kOk before an output is sized from the plan and
 * a decoder runs. Fixed seeds make a failing trial repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/gradient/codec.hpp"

using namespace halvern::core::gradient;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint8_t> encode_ref(const std::vector<double>& x, std::uint32_t g = kDefaultGroupSize) {
  std::vector<std::uint8_t> out(compressed_gradient_size(x.size(), g));
  compress_gradient_ref(x.data(), x.size(), g, out.data());
  return out;
}

// Thread counts the split kernels are checked with: one, a few, an odd one,
// and more than most machines have (capped at the CPUs there are).
constexpr std::size_t kThreadCounts[] = {1, 2, 3, 8, 64};

// Decodes with the fast kernel on every thread count and checks each result
// against the reference, bit for bit.
std::vector<double> decode(const std::vector<std::uint8_t>& code) {
  const DecodePlan plan = plan_gradient_decode(code.data(), code.size());
  EXPECT_EQ(plan.status, DecodeStatus::kOk);
  std::vector<double> ref(plan.num_gradients);
  decompress_gradient_ref(code.data(), plan, ref.data());
  std::vector<double> out(plan.num_gradients);
  for (std::size_t threads : kThreadCounts) {
    // Wipes the previous thread count's result. Without this, an element that a kernel skips would
    // still hold the right value from the last pass and go unnoticed.
    std::fill(out.begin(), out.end(), 42.0);
    decompress_gradient(code.data(), plan, out.data(), threads);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Compares bits because under == a NaN differs from itself and -0.0 equals +0.0. The first
      // mismatch ends the check, so a broken kernel does not report every element.
      if (std::bit_cast<std::uint64_t>(out[i]) != std::bit_cast<std::uint64_t>(ref[i])) {
        ADD_FAILURE() << "element " << i << " differs on " << threads << " threads";
        return out;
      }
    }
  }
  return out;
}

TEST(GradientCodec, WorkedExample) {
  // Groups of two, two and one. A scale is the group's largest magnitude: 0.5 is 0x3800, zero is
  // 0x0000, 3.0 is 0x4200, low byte first. A sign bit is set for values >= 0, -0.0 included, so
  // only element 1 has a clear bit: 0b11101 is 0x1d.
  const auto code = encode_ref({0.5, -0.25, 0.0, -0.0, 3.0}, 2);
  const std::vector<std::uint8_t> expected = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0,
                                              0x00, 0x38, 0x00, 0x00, 0x00, 0x42, 0x1d};
  EXPECT_EQ(code, expected);
  const auto back = decode(code);
  // Only the sign and the group's scale survive, so -0.25 comes back as -0.5.
  const std::vector<double> want = {0.5, -0.5, 0.0, 0.0, 3.0};
  EXPECT_EQ(back, want);
}

TEST(GradientCodec, Sizes) {
  EXPECT_EQ(encode_ref({}), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
  // 12 header bytes, 2 per started group and 1 per started eight elements: 12 + 2 + 1 = 15 here,
  // and 12 + 16 + 64 = 92 for 512 elements.
  EXPECT_EQ(compressed_gradient_size(1, 64), 15U);
  EXPECT_EQ(compressed_gradient_size(65, 64), 12U + 4U + 9U);
  EXPECT_EQ(compressed_gradient_size(512, 64), 92U);
}

TEST(GradientCodec, SpecialValues) {
  // NaN poisons its group and gets sign bit 0; an infinite or huge magnitude
  // saturates the scale; tiny groups decode to signed zeros.
  std::vector<double> x = {1.0, kNaN, -2.0, 70000.0, -1.0, 65510.0, 1e-9, -1e-9};
  const auto back = decode(encode_ref(x, 2));
  EXPECT_TRUE(std::isnan(back[0]) && std::isnan(back[1]));
  EXPECT_EQ(back[2], -kInf);
  EXPECT_EQ(back[3], kInf);
  // 65510 is below 65520, the midpoint between 65504 and 2^16, so the scale rounds down to the
  // largest finite half instead of going to infinity as 70000 does.
  EXPECT_EQ(back[4], -65504.0);
  EXPECT_EQ(back[5], 65504.0);
  // 1e-9 is under 2^-25, half the smallest binary16 subnormal, so the scale rounds to zero. The
  // sign bits still apply, which == could not show.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back[6]), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back[7]), std::bit_cast<std::uint64_t>(-0.0));
}

TEST(GradientCodec, FastEncodersMatchReference) {
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal;
  // Values at the edges of binary16 rounding: 65520 is the tie that goes to infinity, while 1e-8
  // and -3e-8 have magnitudes on either side of 2^-25 (about 2.98e-8), where a scale turns from
  // zero into the smallest subnormal.
  const double hostile[] = {0.0, -0.0, kNaN, kInf, -kInf, 5e-324, 65520.0, -65504.0, 1e-8, -3e-8};
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = rng() % 2100;
    const std::uint32_t g = trial % 5 == 0 ? 1 + static_cast<std::uint32_t>(rng() % 300) : kDefaultGroupSize;
    std::vector<double> x(n);
    std::vector<float> xf(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = rng() % 9 == 0 ? hostile[rng() % 10] : normal(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 30);
      xf[i] = static_cast<float>(x[i]);
    }
    // Narrowing to float can change a value, so the float kernels are judged against the reference
    // run on the same floats, widened without loss, and not on x.
    std::vector<double> widened(xf.begin(), xf.end());
    const auto ref = encode_ref(x, g);
    const auto ref_f = encode_ref(widened, g);
    const std::size_t threads = kThreadCounts[trial % std::size(kThreadCounts)];
    std::vector<std::uint8_t> fast(ref.size()), fast_f(ref.size()), port(ref.size()), port_f(ref.size());
    compress_gradient(x.data(), n, g, fast.data(), threads);
    compress_gradient(xf.data(), n, g, fast_f.data(), threads);
    compress_gradient_portable(x.data(), n, g, port.data(), threads);
    compress_gradient_portable(xf.data(), n, g, port_f.data(), threads);
    ASSERT_EQ(fast, ref) << "double, trial " << trial << ", " << threads << " threads";
    ASSERT_EQ(fast_f, ref_f) << "float, trial " << trial << ", " << threads << " threads";
    ASSERT_EQ(port, ref) << "portable double, trial " << trial << ", " << threads << " threads";
    ASSERT_EQ(port_f, ref_f) << "portable float, trial " << trial << ", " << threads << " threads";
  }
}

TEST(GradientCodec, LargeEncodingsAreTheSameOnAnyNumberOfThreads) {
  // Large enough for every thread to get pieces; ragged ends for groups and sign bytes.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  // 2^20 is a multiple of 8 and 64, so 4093 sets the ragged ends: 5 bits used in the last sign
  // byte and, for group size 64, a last group of 61.
  std::vector<float> xf((1u << 20) + 4093);
  for (auto& v : xf) v = rng() % 97 == 0 ? static_cast<float>(kNaN) : normal(rng);
  std::vector<double> x(xf.begin(), xf.end());
  for (std::uint32_t g : {64u, 7u, 1000u}) {
    const auto ref = encode_ref(x, g);
    for (std::size_t threads : kThreadCounts) {
      // The 0xAB fill exposes a byte that no thread wrote, even where the right value is zero.
      std::vector<std::uint8_t> fast(ref.size(), 0xAB), fast_f(ref.size(), 0xAB);
      compress_gradient(x.data(), x.size(), g, fast.data(), threads);
      compress_gradient(xf.data(), xf.size(), g, fast_f.data(), threads);
      ASSERT_EQ(fast, ref) << "double, group size " << g << ", " << threads << " threads";
      ASSERT_EQ(fast_f, ref) << "float, group size " << g << ", " << threads << " threads";
    }
  }
}

TEST(GradientCodec, SignsSurviveRoundTrip) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> x(4099);
  for (auto& v : x) v = normal(rng);
  const auto back = decode(encode_ref(x));
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(back[i] >= 0, x[i] >= 0) << i;
}

TEST(GradientCodec, LargeCodesDecodeLikeTheReference) {
  // Large outputs take the streaming-store path; odd sizes leave ragged ends.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::vector<double> x((1u << 20) + 37);
  for (auto& v : x) v = rng() % 50 == 0 ? kNaN : normal(rng);
  for (std::uint32_t g : {64u, 13u}) {
    const auto back = decode(encode_ref(x, g));  // decode() compares fast and reference bits
    ASSERT_EQ(back.size(), x.size());
  }
}

TEST(GradientCodec, FirstNonFiniteScaleIsTheFirstGroupThatDecodesNonFinite) {
  struct Case {
    std::vector<double> x;
    std::uint32_t group;
    std::uint64_t expected;
  };
  const std::vector<double> big(200, 1e6);  // past binary16's largest value: infinite scales
  const Case cases[] = {
      {{1.0, -2.0, 3.0, 0.0, -0.0}, 2, 3},       // all finite: num_groups
      {{1.0, 2.0, kNaN, 3.0, kInf}, 2, 1},       // NaN in group 1, before the infinity in group 2
      {{1.0, 2.0, 3.0, -kInf}, 3, 1},            // in the short last group
      {big, 64, 0},
      {{65504.0, -65504.0}, 64, 1},              // binary16's largest finite value
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> code = encode_ref(c.x, c.group);
    const DecodePlan plan = plan_gradient_decode(code.data(), code.size());
    ASSERT_EQ(plan.status, DecodeStatus::kOk);
    EXPECT_EQ(first_non_finite_scale(code.data(), plan), c.expected);
    std::vector<double> out(plan.num_gradients);
    decompress_gradient_ref(code.data(), plan, out.data());
    // A non-finite scale spoils its whole group, so the first bad element is the group's first one
    // and dividing its index by the group size gives the group. For {1, 2, 3, -inf} in groups of 3
    // that is 3 / 3 = 1.
    const auto bad = std::find_if(out.begin(), out.end(), [](double v) { return !std::isfinite(v); });
    const std::uint64_t first_bad_group =
        bad == out.end() ? plan.num_groups : static_cast<std::uint64_t>(bad - out.begin()) / c.group;
    EXPECT_EQ(first_bad_group, c.expected);
  }
}

TEST(GradientDecodePlan, RejectsBeforeAllocating) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    DecodeStatus status;
  };
  // Headers are laid out by hand, low byte first: 0x10 in byte 7 is 0x10 * 2^56 = 2^60. The rows
  // with 3 elements in groups of 2 need 12 + 4 + 1 = 17 bytes, so 15 and 16 are refused, and 19 is
  // accepted because trailing bytes are allowed.
  const std::vector<Case> cases = {
      {{}, DecodeStatus::kShortHeader},
      {std::vector<std::uint8_t>(11, 0), DecodeStatus::kShortHeader},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeStatus::kZeroGroupSize},
      // 2^60 elements claimed by a bare header: fails on lengths alone.
      {{0, 0, 0, 0, 0, 0, 0, 0x10, 64, 0, 0, 0}, DecodeStatus::kScalesMissing},
      // 2^64 - 1 elements, group size 1: the byte counts overflow 64 bits.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, DecodeStatus::kScalesMissing},
      // 3 elements with group size 2 need 4 scale bytes; 3 left is half a value.
      {{3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x3c, 0}, DecodeStatus::kOddScaleArea},
      {{3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x3c, 0, 0x3c}, DecodeStatus::kSignsMissing},
      {{3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x3c, 0, 0x3c, 0x05}, DecodeStatus::kOk},
      {{3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x3c, 0, 0x3c, 0x05, 0xaa, 0xbb}, DecodeStatus::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_gradient_decode(c.bytes.data(), c.bytes.size()).status, c.status);
  }
}

// Bounded random-input run over the decoder: arbitrary bytes, and mutations of
// valid codes. Every accepted plan must decode inside the buffer (the sanitizer
// build turns an out-of-bounds read into a failure).
TEST(GradientDecodeFuzz, ArbitraryAndMutatedInputs) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> normal;
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<std::uint8_t> bytes;
    if (iter % 2 == 0) {
      bytes.resize(rng() % 64);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      // Eight random count bytes nearly always claim far more elements than 63 bytes can hold.
      // Clearing the upper bytes keeps the count below 65536 and the group size below 256, so some
      // inputs get past the length checks.
      if (bytes.size() >= 12 && rng() % 2 == 0) {
        for (int i = 2; i < 8; ++i) bytes[i] = 0;  // plausible element counts
        bytes[9] = bytes[10] = bytes[11] = 0;
      }
    } else {
      std::vector<double> x(rng() % 300);
      for (auto& v : x) v = normal(rng);
      bytes = encode_ref(x, 1 + static_cast<std::uint32_t>(rng() % 70));
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        switch (rng() % 3) {
          case 0: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
          case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
          default: bytes.push_back(static_cast<std::uint8_t>(rng())); break;
        }
      }
    }
    const DecodePlan plan = plan_gradient_decode(bytes.data(), bytes.size());
    if (plan.status != DecodeStatus::kOk) continue;
    ASSERT_LE(plan.required, plan.available);
    std::vector<double> out(plan.num_gradients), ref(plan.num_gradients);
    decompress_gradient(bytes.data(), plan, out.data());
    decompress_gradient_ref(bytes.data(), plan, ref.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(ref[i]));
    }
  }
}

}  // namespace
