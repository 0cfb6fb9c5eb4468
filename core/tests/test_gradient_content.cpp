/*
 * Tests when two gradient codes count as holding the same content although their bytes differ.
 * same_decoded() is the yardstick: it decodes both with the reference decoder and compares values,
 * and same_gradient_content() has to give the same answer. Equal content must also have equal
 * fingerprints and samples under one key. The tests edit codes through the scale and sign helpers
 * or encode them again, and let the yardstick or a known rule say what the edit did to the
 * content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/content.hpp"

using namespace halvern::core::gradient;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kKey = 0x5eed;

Bytes encode(const std::vector<double>& x, std::uint32_t g = kDefaultGroupSize) {
  Bytes out(compressed_gradient_size(x.size(), g));
  compress_gradient_ref(x.data(), x.size(), g, out.data());
  return out;
}

DecodePlan plan_of(const Bytes& code) {
  const DecodePlan plan = plan_gradient_decode(code.data(), code.size());
  EXPECT_EQ(plan.status, DecodeStatus::kOk);
  return plan;
}

std::vector<double> decode(const Bytes& code) {
  const DecodePlan plan = plan_of(code);
  std::vector<double> out(plan.num_gradients);
  decompress_gradient_ref(code.data(), plan, out.data());
  return out;
}

// The definition itself: the same values, +0.0 and -0.0 as one, a NaN by its bits.
bool same_decoded(const Bytes& a, const Bytes& b) {
  const auto x = decode(a), y = decode(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The bit comparison also settles a NaN on one side only: the bits differ, so the codes do.
    // With == alone, a code holding a NaN would differ from itself.
    const bool same = std::isnan(x[i]) || std::isnan(y[i])
                          ? std::bit_cast<std::uint64_t>(x[i]) == std::bit_cast<std::uint64_t>(y[i])
                          : x[i] == y[i];
    if (!same) return false;
  }
  return true;
}

bool same(const Bytes& a, const Bytes& b) {
  return same_gradient_content(a.data(), plan_of(a), b.data(), plan_of(b));
}

std::uint64_t fingerprint(const Bytes& code, std::uint64_t key = kKey) {
  return gradient_content_fingerprint(code.data(), plan_of(code), key);
}

std::uint64_t sample(const Bytes& code, std::uint64_t key = kKey) {
  return gradient_content_sample(code.data(), plan_of(code), key);
}

std::size_t sign_offset(const Bytes& code) { return kGradientHeaderBytes + 2 * plan_of(code).num_groups; }

// k has to be below the plan's num_groups; a larger one would land in the sign bits or past the
// buffer. The low byte comes first, so 0x7E01 is stored as 01 7E.
void set_scale(Bytes& code, std::size_t k, std::uint16_t bits) {
  code[kGradientHeaderBytes + 2 * k] = static_cast<std::uint8_t>(bits);
  code[kGradientHeaderBytes + 2 * k + 1] = static_cast<std::uint8_t>(bits >> 8);
}

std::uint16_t scale(const Bytes& code, std::size_t k) {
  return static_cast<std::uint16_t>(code[kGradientHeaderBytes + 2 * k] | (code[kGradientHeaderBytes + 2 * k + 1] << 8));
}

void flip_sign(Bytes& code, std::size_t i) { code[sign_offset(code) + i / 8] ^= static_cast<std::uint8_t>(1U << (i % 8)); }

// A gradient of n elements: normal values, a few exact zeros of both signs.
std::vector<double> gradient(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  for (auto& v : x) v = normal(rng);
  for (std::size_t i = 5; i < n; i += 37) x[i] = (i % 2 != 0) ? 0.0 : -0.0;
  return x;
}

struct Variant {
  const char* name;
  Bytes (*make)(const Bytes& code);
};

// Codes other than the encoder's own that decode to the same values.
const Variant kSameContent[] = {
    {"trailing zero byte", [](const Bytes& c) { Bytes v = c; v.push_back(0); return v; }},
    {"trailing bytes", [](const Bytes& c) { Bytes v = c; v.insert(v.end(), 100, 0xAB); return v; }},
    {"unused sign bits set", [](const Bytes& c) { Bytes v = c; v.back() |= 0xE0; return v; }},  // 131 elements: 3 used
    {"negative scale, inverted signs",
     [](const Bytes& c) {
       Bytes v = c;
       // Negating a scale and inverting all its group's sign bits cancel out. With group size 64,
       // group 1 is elements 64 to 127, and one missed by the loop would decode negated.
       set_scale(v, 1, scale(v, 1) | 0x8000);
       for (std::size_t i = 64; i < 128; ++i) flip_sign(v, i);
       return v;
     }},
    {"group size 1", [](const Bytes& c) { return encode(decode(c), 1); }},
    {"group size 32", [](const Bytes& c) { return encode(decode(c), 32); }},
};

TEST(GradientContent, CodesOfOneGradientHoldTheSameContent) {
  const Bytes code = encode(gradient(131, 1));
  for (const Variant& variant : kSameContent) {
    SCOPED_TRACE(variant.name);
    const Bytes other = variant.make(code);
    // The variant itself is checked first: equal bytes would prove nothing. Encoding again in
    // groups of 1 or 32 keeps the values because each lies inside one old group, whose elements
    // share a magnitude that binary16 already holds exactly.
    ASSERT_NE(other, code);
    ASSERT_TRUE(same_decoded(code, other));
    EXPECT_TRUE(same(code, other));
    EXPECT_TRUE(same(other, code));
    EXPECT_EQ(fingerprint(other), fingerprint(code));
    EXPECT_EQ(sample(other), sample(code));
  }
}

TEST(GradientContent, ZeroAndNaNGroupsIgnoreTheirSignBits) {
  Bytes code = encode({0.0, -0.0, 0.0, 0.0, 1.0, -2.0, 3.0, 4.0}, 4);  // group 0: a zero scale
  Bytes signs_flipped = code;
  for (std::size_t i = 0; i < 4; ++i) flip_sign(signs_flipped, i);
  Bytes negative_zero = signs_flipped;
  set_scale(negative_zero, 0, 0x8000);
  for (const Bytes* other : {&signs_flipped, &negative_zero}) {
    EXPECT_TRUE(same(code, *other));
    EXPECT_EQ(fingerprint(*other), fingerprint(code));
    EXPECT_EQ(sample(*other), sample(code));
  }
  set_scale(code, 1, 0x7E01);  // a NaN: every element decodes to its bits
  Bytes nan_flipped = code;
  flip_sign(nan_flipped, 6);
  EXPECT_TRUE(same(code, nan_flipped));
  Bytes other_nan = code;
  // 0xFE01 differs from 0x7E01 in the top bit alone. That bit is part of the decoded NaN, unlike
  // the group's sign bits, so the content changes.
  set_scale(other_nan, 1, 0xFE01);  // another NaN
  EXPECT_FALSE(same(code, other_nan));
}

// Codes that decode to other values, however close.
const Variant kOtherContent[] = {
    {"one sign", [](const Bytes& c) { Bytes v = c; flip_sign(v, 70); return v; }},
    {"the last sign", [](const Bytes& c) { Bytes v = c; flip_sign(v, 130); return v; }},
    {"one scale's last bit", [](const Bytes& c) { Bytes v = c; set_scale(v, 2, scale(v, 2) ^ 1); return v; }},
    {"a scale's sign alone", [](const Bytes& c) { Bytes v = c; set_scale(v, 0, scale(v, 0) | 0x8000); return v; }},
    {"one element more", [](const Bytes& c) { auto x = decode(c); x.push_back(0.0); return encode(x); }},
    {"one element fewer", [](const Bytes& c) { auto x = decode(c); x.pop_back(); return encode(x); }},
};

TEST(GradientContent, OtherValuesAreOtherContent) {
  const Bytes code = encode(gradient(131, 2));
  std::vector<std::uint64_t> prints = {fingerprint(code)};
  for (const Variant& variant : kOtherContent) {
    SCOPED_TRACE(variant.name);
    const Bytes other = variant.make(code);
    ASSERT_FALSE(same_decoded(code, other));
    EXPECT_FALSE(same(code, other));
    EXPECT_FALSE(same(other, code));
    prints.push_back(fingerprint(other));
  }
  // Sorting brings equal fingerprints together for unique() to find, so the variants have to
  // differ from each other and not just from the original.
  std::sort(prints.begin(), prints.end());
  EXPECT_EQ(std::unique(prints.begin(), prints.end()), prints.end());
  EXPECT_NE(fingerprint(code, 1), fingerprint(code, 2)) << "the key changes the fingerprint";
  // The sample is held to less than the fingerprint: another seed's gradient must change it, but
  // the small edits above are not put to it.
  EXPECT_NE(sample(code), sample(encode(gradient(131, 3)))) << "the sample tells other gradients apart";
}

TEST(GradientContent, EmptyGradients) {
  const Bytes a = encode({}), b = encode({}, 7);
  EXPECT_TRUE(same(a, b));
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  EXPECT_EQ(sample(a), sample(b));
  EXPECT_FALSE(same(a, encode({0.0})));
}

// Random codes with every kind of scale, against the definition: the content
// test agrees with it, and equal content always has one fingerprint.
TEST(GradientContent, AgreesWithTheDecodedValuesOnHostileCodes) {
  std::mt19937_64 rng(7);
  const std::uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0xFE01};
  // Writes the bytes directly to reach codes the encoder does not give, such as negative scales
  // and set bits past the last element. The header has to be filled before plan_of() reads it,
  // since a group size still at zero is refused.
  auto random_code = [&](std::size_t n, std::uint32_t g) {
    Bytes code(compressed_gradient_size(n, g));
    for (int i = 0; i < 8; ++i) code[i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) code[8 + i] = static_cast<std::uint8_t>(g >> (8 * i));
    for (std::size_t i = kGradientHeaderBytes; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < plan_of(code).num_groups; ++k) {
      if (rng() % 3 == 0) set_scale(code, k, special[rng() % std::size(special)]);
    }
    return code;
  };
  int equal = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 300;
    const std::uint32_t g = std::uint32_t{1} + rng() % 80;
    const Bytes a = random_code(n, g);
    Bytes b;
    switch (rng() % 4) {
      case 0: b = random_code(n, g); break;
      case 1: b = encode(decode(a), std::uint32_t{1} + rng() % 80); break;  // NaNs re-encode to other bits
      case 2: {  // the same scales; the signs differ only where they do not count, or in one place
        b = a;
        const DecodePlan plan = plan_of(a);
        for (std::size_t k = 0; k < plan.num_groups; ++k) {
          if (rng() % 2 == 0) continue;
          const std::uint16_t s = scale(a, k);
          // Sign bit set and exponent bits not all ones, so neither infinity nor NaN. For example
          // 0xC200, -3.0, becomes 0x4200 and the group's sign bits are inverted, which keeps every
          // value. A NaN must stay out, as its top bit counts as content.
          const bool negative_finite = (s & 0x8000) != 0 && (s & 0x7C00) != 0x7C00;
          if (negative_finite || (s & 0x7FFF) == 0) {
            set_scale(b, k, s ^ 0x8000);
            for (std::size_t i = k * g; i < std::min<std::size_t>(k * g + g, n); ++i) flip_sign(b, i);
          }
        }
        // This changes the content unless the element's group has a zero or NaN scale, so the
        // expected answer comes from same_decoded() below.
        if (n > 0 && rng() % 3 == 0) flip_sign(b, rng() % n);
        break;
      }
      default:  // bytes after the code, and a set bit past the last element
        b = a;
        b.push_back(static_cast<std::uint8_t>(rng()));
        // b has just grown by a byte, so a.size() - 1 is still the last sign byte. When n % 8 is
        // not zero, its top bit belongs to no element.
        if (n % 8 != 0) b[a.size() - 1] |= 0x80;
    }
    const bool want = same_decoded(a, b);
    equal += want;
    ASSERT_EQ(same(a, b), want) << "round " << round;
    ASSERT_EQ(same(b, a), want) << "round " << round;
    if (want) {
      ASSERT_EQ(fingerprint(a), fingerprint(b)) << "round " << round;
      ASSERT_EQ(sample(a, round), sample(b, round)) << "round " << round;
    }
  }
  // Guards the test itself: 101 to 299 of the 400 rounds must be equal, so that both answers are
  // well exercised.
  EXPECT_GT(equal, 100);
  EXPECT_LT(equal, 300);
}

}  // namespace
