#include "halvern/core/gradient/content.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "halvern/core/common/ceil_div.hpp"

namespace halvern::core::gradient {

namespace {

constexpr std::uint16_t kScaleSign = 0x8000;
constexpr std::uint16_t kExponent = 0x7C00;
constexpr std::uint16_t kMantissa = 0x03FF;

// What a group's scale does to its elements in the canonical form: the
// canonical sign bit of an element is 1 when its decoded value is not negative.
enum class SignRule : std::uint8_t {
  kKeep,    // a positive scale: value = +scale for bit 1, -scale for bit 0
  kInvert,  // a negative scale: the decoder's product flips every sign
  kOnes,    // a zero scale (+0.0 or -0.0, one value) or a NaN (its own bits for every bit)
};

struct Group {
  std::uint16_t magnitude;  // the scale without its sign bit; a NaN keeps all its bits
  SignRule rule;
};

inline Group group_of(std::uint16_t bits) noexcept {
  if ((bits & kExponent) == kExponent && (bits & kMantissa) != 0) return {bits, SignRule::kOnes};
  const auto magnitude = static_cast<std::uint16_t>(bits & ~kScaleSign);
  if (magnitude == 0) return {0, SignRule::kOnes};
  return {magnitude, (bits & kScaleSign) != 0 ? SignRule::kInvert : SignRule::kKeep};
}

struct CodeView {
  const std::uint8_t* scales;
  const std::uint8_t* signs;
  std::uint64_t n;
  std::uint64_t g;
  std::uint64_t groups;
  std::uint64_t sign_bytes;

  CodeView(const std::uint8_t* data, const DecodePlan& plan) noexcept
      : scales(data + kGradientHeaderBytes),
        signs(data + kGradientHeaderBytes + 2 * plan.num_groups),
        n(plan.num_gradients),
        g(plan.group_size),
        groups(plan.num_groups),
        sign_bytes(common::ceil_div(plan.num_gradients, std::uint64_t{8})) {}

  Group group(std::uint64_t k) const noexcept {
    return group_of(static_cast<std::uint16_t>(scales[2 * k] | (scales[2 * k + 1] << 8)));
  }

  // Sign bits of elements 64 j ... 64 j + 63 as read, least significant first;
  // bytes past the sign area read as zero.
  std::uint64_t raw_word(std::uint64_t j) const noexcept {
    const std::uint64_t first = 8 * j;
    const std::uint64_t count = std::min<std::uint64_t>(8, sign_bytes - first);
    std::uint64_t w = 0;
    if (count == 8) {
      for (int b = 0; b < 8; ++b) w |= std::uint64_t{signs[first + b]} << (8 * b);
    } else {
      for (std::uint64_t b = 0; b < count; ++b) w |= std::uint64_t{signs[first + b]} << (8 * b);
    }
    return w;
  }
};

// Maximal runs of elements with one magnitude, whatever groups they were
// written in; records on the way whether any group rewrites its signs.
class Runs {
 public:
  explicit Runs(const CodeView& code) noexcept : c_(code) {}

  bool next(std::uint16_t& magnitude, std::uint64_t& length) noexcept {
    if (k_ >= c_.groups) return false;
    const Group first = c_.group(k_);
    plain_ = plain_ && first.rule == SignRule::kKeep;
    const std::uint64_t start = k_ * c_.g;
    for (++k_; k_ < c_.groups; ++k_) {
      const Group next = c_.group(k_);
      if (next.magnitude != first.magnitude) break;
      plain_ = plain_ && next.rule == SignRule::kKeep;
    }
    magnitude = first.magnitude;
    length = std::min(k_ * c_.g, c_.n) - start;
    return true;
  }

  // Valid once next() has returned false.
  bool plain() const noexcept { return plain_; }

 private:
  const CodeView& c_;
  std::uint64_t k_ = 0;
  bool plain_ = true;
};

inline std::uint64_t bit_range(std::uint64_t lo, std::uint64_t hi) noexcept {  // bits [lo, hi), hi <= 64
  const std::uint64_t below_hi = hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return below_hi & ~((std::uint64_t{1} << lo) - 1);
}

// The canonical sign bits of elements 64 j ... 64 j + 63, zero past the last
// element. `plain`: no group rewrites its signs, so the bits are read as written.
std::uint64_t canonical_word(const CodeView& c, std::uint64_t j, bool plain) noexcept {
  std::uint64_t w = c.raw_word(j);
  const std::uint64_t begin = 64 * j;
  const std::uint64_t end = std::min(begin + 64, c.n);
  if (!plain) {
    for (std::uint64_t k = begin / c.g; k < c.groups && k * c.g < end; ++k) {
      const Group group = c.group(k);
      if (group.rule == SignRule::kKeep) continue;
      const std::uint64_t mask =
          bit_range(std::max(k * c.g, begin) - begin, std::min(k * c.g + c.g, end) - begin);
      w = group.rule == SignRule::kInvert ? w ^ mask : w | mask;
    }
  }
  return end - begin == 64 ? w : w & bit_range(0, end - begin);
}

// A keyed mix of 64-bit pairs (the multiply-fold step of wyhash): quick, and
// good enough to sort codes into candidates that same_gradient_content checks.
class Mix {
 public:
  explicit Mix(std::uint64_t key) noexcept
      : s_(key ^ 0xa0761d6478bd642fULL), k1_(key * 0xe7037ed1a0b428dbULL + 0x8ebc6af09c88c6e3ULL) {}

  void add(std::uint64_t a, std::uint64_t b) noexcept { s_ = fold(s_ ^ a ^ 0x589965cc75374cc3ULL, b ^ k1_); }
  std::uint64_t finish() const noexcept { return fold(s_ ^ 0x1d8e4e27c47d124fULL, k1_); }

 private:
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  std::uint64_t s_;
  std::uint64_t k1_;
};

}  // namespace

std::uint64_t gradient_content_fingerprint(const std::uint8_t* data, const DecodePlan& plan,
                                           std::uint64_t key) noexcept {
  const CodeView c(data, plan);
  Mix mix(key);
  mix.add(c.n, 0);
  Runs runs(c);
  std::uint16_t magnitude = 0;
  std::uint64_t length = 0;
  while (runs.next(magnitude, length)) mix.add(magnitude, length);
  const std::uint64_t words = common::ceil_div(c.n, std::uint64_t{64});
  const bool plain = runs.plain();
  std::uint64_t j = 0;
  for (; j + 1 < words; j += 2) mix.add(canonical_word(c, j, plain), canonical_word(c, j + 1, plain));
  if (j < words) mix.add(canonical_word(c, j, plain), 0);
  return mix.finish();
}

bool same_gradient_content(const std::uint8_t* a, const DecodePlan& plan_a, const std::uint8_t* b,
                           const DecodePlan& plan_b) noexcept {
  if (plan_a.num_gradients != plan_b.num_gradients) return false;
  const CodeView ca(a, plan_a), cb(b, plan_b);
  Runs ra(ca), rb(cb);
  for (;;) {
    std::uint16_t ma = 0, mb = 0;
    std::uint64_t la = 0, lb = 0;
    const bool more_a = ra.next(ma, la), more_b = rb.next(mb, lb);
    if (more_a != more_b || (more_a && (ma != mb || la != lb))) return false;
    if (!more_a) break;
  }
  const std::uint64_t words = common::ceil_div(ca.n, std::uint64_t{64});
  for (std::uint64_t j = 0; j < words; ++j) {
    if (canonical_word(ca, j, ra.plain()) != canonical_word(cb, j, rb.plain())) return false;
  }
  return true;
}

}  // namespace halvern::core::gradient
