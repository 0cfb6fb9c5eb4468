/*
 * Checks that three implementations of a sign-and-scale tensor code, a reference, a dispatched
 * kernel and a portable one, agree bit for bit. A tensor is cut into groups of g floats, and a
 * group is stored as one binary16 scale, its largest magnitude, plus a sign bit per element.
 * encode_ref builds a Code from floats, wire lays it out as bytes, and decode_all turns it back
 * into floats while comparing the decoders. Received bytes are handled in a fixed order: parse the
 * sections, check their counts against the shape, and decode after both steps report kOk.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "halvern/core/wire/tensor_codec.hpp"

using namespace halvern::core::wire;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// scales holds two little-endian bytes per group; signs holds one bit per element, lowest bit
// first, where 1 means +scale. Neither the element count nor the group size is kept here, so a
// decode must be given values that fit the buffers.
struct Code {
  std::vector<std::uint8_t> scales, signs;
};

Code encode_ref(const std::vector<float>& x, std::uint32_t g) {
  Code c;
  // The sign bytes cover the length padded up to a whole group: 6 floats with g = 64 take 2 scale
  // bytes and 8 sign bytes.
  c.scales.resize(2 * tensor_group_count(x.size(), g));
  c.signs.resize(tensor_sign_bytes(x.size(), g));
  compress_tensor_ref(x.data(), x.size(), g, c.scales.data(), c.signs.data());
  return c;
}

std::vector<std::uint8_t> wire(const std::vector<std::uint64_t>& shape, std::uint32_t g, bool back, const Code& c) {
  const auto d = static_cast<std::uint32_t>(shape.size());
  // The wire counts scales by number but signs by bytes, hence the halving here. For 5 floats with
  // g = 4, s = 2 and m = 1, and the code takes 4 + 8 + 4 + 1 + 4 + 4 + 4 + 1 = 30 bytes.
  const auto s = static_cast<std::uint32_t>(c.scales.size() / 2);
  const auto m = static_cast<std::uint32_t>(c.signs.size());
  std::vector<std::uint8_t> out(tensor_code_size(d, s, m));
  write_tensor_code(shape.data(), d, g, back, c.scales.data(), s, c.signs.data(), m, out.data());
  return out;
}

// Comparing bits rather than floats lets equal NaNs match and keeps -0.0 apart from +0.0.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Decodes with the reference, the dispatched kernel and the portable kernel and
// requires the same bits from all three.
std::vector<float> decode_all(const Code& c, std::uint64_t n, std::uint64_t g) {
  std::vector<float> ref(n), fast(n), port(n);
  decompress_tensor_ref(c.scales.data(), c.signs.data(), n, g, ref.data());
  decompress_tensor(c.scales.data(), c.signs.data(), n, g, fast.data());
  decompress_tensor_portable(c.scales.data(), c.signs.data(), n, g, port.data());
  // These checks are non-fatal, so a mismatch is recorded and the caller still gets the reference
  // result to compare with its own expected values.
  EXPECT_EQ(bits_of(fast), bits_of(ref));
  EXPECT_EQ(bits_of(port), bits_of(ref));
  return ref;
}

TEST(TensorCodec, WorkedExamples) {
  {
    // The largest magnitude, 3.0, is 0x4200 in binary16. Elements 0, 2, 4 and 5 are not negative,
    // which gives 0x35; pad bits 6 and 7 raise that to 0xf5, and the remaining seven sign bytes
    // are padding.
    const std::vector<float> x = {0.5F, -1.0F, 2.0F, -0.25F, 0.0F, 3.0F};
    const Code c = encode_ref(x, 64);
    const std::vector<std::uint8_t> want = {0x02, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                                            0x40, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x00, 0x42, 0x08, 0, 0, 0,
                                            0xf5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(wire({2, 3}, 64, false, c), want);
    EXPECT_EQ(decode_all(c, 6, 64), (std::vector<float>{3, -3, 3, -3, 3, 3}));
  }
  {
    // Two groups, the second with a single element: scales 2.0 (0x4000) and 4.0 (0x4400).
    // Magnitudes inside a group are lost, so 0.5 comes back as 2.
    const std::vector<float> x = {1.0F, -2.0F, 0.5F, -0.5F, 4.0F};
    const Code c = encode_ref(x, 4);
    const std::vector<std::uint8_t> want = {0x01, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x01,
                                            0x02, 0, 0, 0, 0x00, 0x40, 0x00, 0x44, 0x01, 0, 0, 0, 0xf5};
    EXPECT_EQ(wire({5}, 4, true, c), want);
    EXPECT_EQ(decode_all(c, 5, 4), (std::vector<float>{2, -2, 2, -2, 4}));
  }
}

TEST(TensorCodec, PadBitsAndTrailingBits) {
  // n = 5, g = 3: padded length 6, so bit 5 is a pad bit (1) and bits 6, 7 are
  // past the padded length (0). n = 10, g = 7: padded 14 over two bytes.
  struct Case {
    std::vector<float> x;
    std::uint32_t g;
    std::vector<std::uint8_t> signs;
  };
  // The inputs are all negative, so any bit set in the expected bytes is padding. For 10 floats
  // with g = 7, bits 10 to 13 are padding, which is 0x3c in the second byte; 16 floats with g = 8
  // need none.
  const std::vector<Case> cases = {
      {{-1, -1, -1, -1, -1}, 3, {0x20}},
      {std::vector<float>(10, -1.0F), 7, {0x00, 0x3c}},
      {std::vector<float>(16, -1.0F), 8, {0x00, 0x00}},
      {{-1}, 20, {0xfe, 0xff, 0x0f}},
      {{}, 64, {}},
  };
  for (const auto& c : cases) {
    const Code ref = encode_ref(c.x, c.g);
    EXPECT_EQ(ref.signs, c.signs) << "g " << c.g;
    Code fast = ref, port = ref;
    // Stale patterns in the sign buffers expose a kernel that skips a byte or merges its bits into
    // what was there.
    std::fill(fast.signs.begin(), fast.signs.end(), 0xaa);
    std::fill(port.signs.begin(), port.signs.end(), 0x55);
    compress_tensor(c.x.data(), c.x.size(), c.g, fast.scales.data(), fast.signs.data());
    compress_tensor_portable(c.x.data(), c.x.size(), c.g, port.scales.data(), port.signs.data());
    EXPECT_EQ(fast.signs, c.signs);
    EXPECT_EQ(port.signs, c.signs);
  }
}

TEST(TensorCodec, SpecialValuesDecodeAsSignedScale) {
  // Zeros of either sign take +scale; an all-zero group has scale 0 and gives
  // +0.0 / -0.0; a finite group past binary16 keeps 65504 (65520 would round to
  // infinity), a group holding inf keeps infinity; NaN poisons its group.
  const std::vector<float> x = {0.0F, 1.0F, -0.0F, -1.0F, 0.0F, -0.0F, 1e6F, -5.0F, kNaN, -1.0F, 2.0F, -kInf,
                                65520.0F, -1.0F};
  // With g = 2 the values pair up as (0, 1), (-0, -1), (0, -0) and so on, so out[2k] and out[2k +
  // 1] share a scale.
  const Code c = encode_ref(x, 2);
  const auto out = decode_all(c, x.size(), 2);
  EXPECT_EQ(out[12], 65504.0F);
  EXPECT_EQ(out[0], 1.0F);
  EXPECT_EQ(out[2], 1.0F);
  EXPECT_EQ(out[3], -1.0F);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[4]), 0x00000000U);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[5]), 0x00000000U);  // -0.0 has sign bit 1
  EXPECT_EQ(out[6], 65504.0F);
  EXPECT_EQ(out[7], -65504.0F);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[8]), 0x7fc00000U);
  // x[9] is negative, yet its result is the same positive NaN as out[8]: the sign bit is not
  // applied to a NaN scale.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[9]), 0x7fc00000U);
  EXPECT_EQ(out[10], kInf);
  EXPECT_EQ(out[11], -kInf);
  // A negative zero scale and a signalling or negative NaN scale.
  const Code odd{{0x00, 0x80, 0x01, 0x7c, 0x00, 0xfe}, {0b010101}};
  // The sign bits alternate 1, 0 in each pair. Scale 0x8000 therefore gives -0.0, then +0.0, while
  // the NaN scales ignore the bit: 0x7c01 is widened and made quiet as 0x7fc02000, and 0xfe00
  // keeps its own sign.
  const auto o = decode_all(odd, 6, 2);
  EXPECT_EQ(bits_of(o), (std::vector<std::uint32_t>{0x80000000U, 0x00000000U, 0x7fc02000U, 0x7fc02000U, 0xffc00000U,
                                                    0xffc00000U}));
}

TEST(TensorCodec, FastMatchesReference) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  const float hostile[] = {0.0F, -0.0F, kNaN, kInf, -kInf, 1e-45F, 65520.0F, -65504.0F, 6e-8F, -3e-8F};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = rng() % 2200;
    // Every third trial uses the default group size; the others draw 1 to 130, so groups often
    // start in the middle of a sign byte.
    const std::uint32_t g = trial % 3 == 0 ? kTensorDefaultGroupSize : 1 + static_cast<std::uint32_t>(rng() % 130);
    std::vector<float> x(n);
    // The index range must match the length of hostile. Ordinary values are scaled by 2^-30 to
    // 2^9, so some scales fall below the normal binary16 range.
    for (auto& v : x) v = rng() % 11 == 0 ? hostile[rng() % 10] : normal(rng) * std::ldexp(1.0F, static_cast<int>(rng() % 40) - 30);
    const Code ref = encode_ref(x, g);
    Code fast{std::vector<std::uint8_t>(ref.scales.size(), 0x5a), std::vector<std::uint8_t>(ref.signs.size(), 0x5a)};
    Code port = fast;
    compress_tensor(x.data(), n, g, fast.scales.data(), fast.signs.data());
    compress_tensor_portable(x.data(), n, g, port.scales.data(), port.signs.data());
    ASSERT_EQ(fast.scales, ref.scales) << "trial " << trial;
    ASSERT_EQ(fast.signs, ref.signs) << "trial " << trial;
    ASSERT_EQ(port.scales, ref.scales) << "trial " << trial;
    ASSERT_EQ(port.signs, ref.signs) << "trial " << trial;
    decode_all(ref, n, g);
  }
}

TEST(TensorCodec, LargeDecodeTakesTheStreamingPath) {
  std::mt19937_64 rng(8);
  std::normal_distribution<float> normal;
  for (std::uint32_t g : {64U, 13U}) {
    // The extra 29 floats leave a short last group for both sizes: 29 elements with g = 64 and 1
    // with g = 13.
    std::vector<float> x((1U << 19) + 29);
    for (auto& v : x) v = rng() % 97 == 0 ? kNaN : normal(rng);
    const Code c = encode_ref(x, g);
    const auto out = decode_all(c, x.size(), g);
    for (std::size_t i = 0; i < x.size(); i += 4099) {
      // A NaN anywhere in a group makes its whole output NaN. A number here thus means x[i] is not
      // NaN either, and the signs can be compared.
      if (!std::isnan(out[i])) {
        ASSERT_EQ(out[i] >= 0, x[i] >= 0) << i;
      }
    }
  }
}

TEST(TensorCodec, FloatScalesDecodeLikeHalfScales) {
  const Code c{{0x00, 0x3c, 0x00, 0xc0, 0x01, 0x7c}, {0b10110}};
  // The same three scales as floats: 1, -2 and a signalling NaN, 0x7c01 widened without being made
  // quiet. The pointer type selects how scales are read, bytes as binary16 pairs or floats
  // directly.
  const std::vector<float> wide = {1.0F, -2.0F, std::bit_cast<float>(0x7f802000U)};
  std::vector<float> a(5), b(5), r(5);
  decompress_tensor_ref(c.scales.data(), c.signs.data(), 5, 2, a.data());
  decompress_tensor(wide.data(), c.signs.data(), 5, 2, b.data());
  decompress_tensor_ref(wide.data(), c.signs.data(), 5, 2, r.data());
  EXPECT_EQ(bits_of(a), bits_of(b));
  EXPECT_EQ(bits_of(r), bits_of(b));
}

TEST(TensorCodePlan, ChecksCountsBeforeAllocating) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t g, scales, signs;
    TensorDecodeStatus status;
  };
  const std::uint64_t big = std::uint64_t{1} << 62;
  // The element count is the product of the shape, 1 for an empty shape, and it must stay below
  // 2^63. Scales must equal the group count exactly, while signs may exceed the minimum: {9} with
  // g = 4 needs 3 scales and at least 2 sign bytes.
  const std::vector<Case> cases = {
      {{2, 3}, 64, 1, 8, TensorDecodeStatus::kOk},
      {{2, 3}, 64, 1, 1, TensorDecodeStatus::kOk},  // ceil(6/8) = 1 byte is enough
      {{2, 3}, 0, 1, 8, TensorDecodeStatus::kZeroGroupSize},
      {{2, 3}, 64, 2, 8, TensorDecodeStatus::kScaleCountMismatch},
      {{2, 3}, 64, 0, 8, TensorDecodeStatus::kScaleCountMismatch},
      {{2, 3}, 64, 1, 0, TensorDecodeStatus::kSignsMissing},
      {{9}, 4, 3, 1, TensorDecodeStatus::kSignsMissing},
      {{big, 2}, 64, 0, 0, TensorDecodeStatus::kElementCountOverflow},
      {{big, 4, 0}, 64, 0, 0, TensorDecodeStatus::kElementCountOverflow},
      {{0, big, 4}, 64, 0, 0, TensorDecodeStatus::kOk},  // zero first: the product never overflows
      {{std::uint64_t{1} << 63}, 64, 0, 0, TensorDecodeStatus::kElementCountOverflow},
      {{}, 64, 1, 1, TensorDecodeStatus::kOk},
      {{10}, 4294967295ULL, 1, 2, TensorDecodeStatus::kOk},
      {{0}, 64, 0, 0, TensorDecodeStatus::kOk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_tensor_decode(c.shape.data(), c.shape.size(), c.g, c.scales, c.signs).status, c.status)
        << "shape size " << c.shape.size() << " g " << c.g;
  }
  // Ten elements with a group size near 2^32 decode into ten values at once.
  const Code c{{0x00, 0x3c}, {0x0f, 0x02}};
  // Rounding up as n + g - 1 in 32 bits would wrap to 8 and give no groups, so this needs 64-bit
  // arithmetic.
  EXPECT_EQ(decode_all(c, 10, 4294967295ULL), (std::vector<float>{1, 1, 1, 1, -1, -1, -1, -1, -1, 1}));
}

TEST(TensorCodeParse, ChecksEverySectionAgainstTheBytesLeft) {
  const Code c = encode_ref({1.0F, -2.0F, 0.5F, -0.5F, 4.0F}, 4);
  const auto full = wire({5}, 4, true, c);  // 30 bytes
  struct Case {
    std::size_t cut;
    TensorParseStatus status;
  };
  // Cuts fall around the section edges: shape ends at 12, group size at 16, the flag at 17, scale
  // count at 21, scales at 25, sign count at 29 and signs at 30. A cut inside a count is a short
  // field; one inside the data names its section.
  const std::vector<Case> cases = {
      {0, TensorParseStatus::kShortField},  {3, TensorParseStatus::kShortField},
      {11, TensorParseStatus::kShortField}, {16, TensorParseStatus::kShortField},
      {20, TensorParseStatus::kShortField}, {21, TensorParseStatus::kShortScales},
      {22, TensorParseStatus::kShortScales},
      {24, TensorParseStatus::kShortScales}, {25, TensorParseStatus::kShortField},
      {28, TensorParseStatus::kShortField}, {29, TensorParseStatus::kShortSigns},
      {30, TensorParseStatus::kOk},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(parse_tensor_code(full.data(), k.cut).status, k.status) << "cut " << k.cut;
  }
  // Bytes after the code are accepted, and end tells the caller where the code stopped.
  auto longer = full;
  longer.push_back(0x77);
  const TensorLayout t = parse_tensor_code(longer.data(), longer.size());
  ASSERT_EQ(t.status, TensorParseStatus::kOk);
  EXPECT_EQ(t.end, 30U);
  EXPECT_EQ(t.ndim, 1U);
  EXPECT_EQ(load_u64le(longer.data() + t.shape_offset), 5U);
  EXPECT_TRUE(t.is_backward);
  EXPECT_EQ(t.scale_count, 2U);
  EXPECT_EQ(t.sign_count, 1U);
  // Counts near 2^32 in a short string fail on lengths alone.
  std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(parse_tensor_code(huge.data(), huge.size()).status, TensorParseStatus::kShortField);
  // No dimensions, g = 64, flag 1, then a scale count of 2^32 - 1 with two bytes left.
  std::vector<std::uint8_t> scales = {0, 0, 0, 0, 64, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0};
  EXPECT_EQ(parse_tensor_code(scales.data(), scales.size()).status, TensorParseStatus::kShortScales);
}

// Bounded random-input run over the wire decoder: arbitrary bytes and mutated
// valid codes go through the parse, the count checks and the decode. Whatever is
// accepted must decode inside its buffers (the sanitizer build turns a stray
// read into a failure), with the fast kernels matching the reference.
TEST(TensorCodeFuzz, ArbitraryAndMutatedInputs) {
  std::mt19937_64 rng(77);
  std::normal_distribution<float> normal;
  int decoded = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::vector<std::uint8_t> bytes;
    if (iter % 3 == 0) {
      bytes.resize(rng() % 80);
      // Three bytes in four are 0 to 2, which keeps the counts small enough for some random inputs
      // to parse.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    } else {
      const std::size_t n = rng() % 200;
      std::vector<float> x(n);
      for (auto& v : x) v = normal(rng);
      const auto g = 1 + static_cast<std::uint32_t>(rng() % 70);
      std::vector<std::uint64_t> shape;
      shape = (n % 2 == 0 && rng() % 2 == 0) ? std::vector<std::uint64_t>{2, n / 2} : std::vector<std::uint64_t>{n};
      bytes = wire(shape, g, rng() % 2 == 0, encode_ref(x, g));
      const int edits = static_cast<int>(rng() % 4);
      // A truncation can leave nothing, and the modulo by bytes.size() would then divide by zero,
      // so emptiness is tested before each edit.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        switch (rng() % 3) {
          case 0: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
          case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
          default: bytes.push_back(static_cast<std::uint8_t>(rng())); break;
        }
      }
    }
    const TensorLayout t = parse_tensor_code(bytes.data(), bytes.size());
    if (t.status != TensorParseStatus::kOk) continue;
    ASSERT_LE(t.end, bytes.size());
    // The parse has already found 8 bytes per dimension in the input, which bounds this
    // allocation.
    std::vector<std::uint64_t> shape(t.ndim);
    for (std::uint32_t i = 0; i < t.ndim; ++i) shape[i] = load_u64le(bytes.data() + t.shape_offset + 8 * i);
    const TensorDecodePlan plan = plan_tensor_decode(shape.data(), shape.size(), t.group_size, t.scale_count, t.sign_count);
    if (plan.status != TensorDecodeStatus::kOk) continue;
    ASSERT_LE(plan.num_elements, 8ULL * t.sign_count);  // the output is bounded by the input
    // The four-byte sign count sits between the two sections, so the scales end at signs_offset -
    // 4.
    const Code c{{bytes.begin() + static_cast<std::ptrdiff_t>(t.scales_offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(t.signs_offset - 4)},
                 {bytes.begin() + static_cast<std::ptrdiff_t>(t.signs_offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(t.end)}};
    // Decode straight from the received bytes too: scales at an odd address.
    std::vector<float> direct(plan.num_elements);
    decompress_tensor(bytes.data() + t.scales_offset, bytes.data() + t.signs_offset, plan.num_elements, t.group_size,
                      direct.data());
    ASSERT_EQ(bits_of(direct), bits_of(decode_all(c, plan.num_elements, t.group_size)));
    ++decoded;
  }
  // Guards against a run that rejects nearly everything and so tests no decoding; about a quarter
  // of the 20000 encoded inputs get no edits.
  EXPECT_GT(decoded, 1000);
}

}  // namespace
