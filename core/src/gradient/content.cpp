#include "halvern/core/gradient/content.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

inline std::uint16_t load_u16le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline bool is_nan(std::uint16_t bits) noexcept {
  return (bits & kExponent) == kExponent && (bits & kMantissa) != 0;
}

inline std::uint16_t magnitude_of(std::uint16_t bits) noexcept {
  return is_nan(bits) ? bits : static_cast<std::uint16_t>(bits & ~kScaleSign);
}

// A positive scale, zero and NaN left out (+infinity is one): its group keeps its signs.
inline bool keeps_signs(std::uint16_t bits) noexcept { return bits != 0 && bits <= kExponent; }

inline Group group_of(std::uint16_t bits) noexcept {
  if (keeps_signs(bits)) return {bits, SignRule::kKeep};
  const std::uint16_t magnitude = magnitude_of(bits);
  if (magnitude == 0 || is_nan(bits)) return {magnitude, SignRule::kOnes};
  return {magnitude, SignRule::kInvert};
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

  Group group(std::uint64_t k) const noexcept { return group_of(load_u16le(scales + 2 * k)); }

  // Sign bits of elements 64 j ... 64 j + 63 as read, least significant first;
  // bytes past the sign area read as zero.
  std::uint64_t raw_word(std::uint64_t j) const noexcept {
    const std::uint64_t first = 8 * j;
    const std::uint64_t count = std::min<std::uint64_t>(8, sign_bytes - first);
    std::uint64_t w = 0;
    if (count == 8 && std::endian::native == std::endian::little) {
      std::memcpy(&w, signs + first, 8);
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
  explicit Runs(const CodeView& code) noexcept : scales_(code.scales), n_(code.n), g_(code.g), groups_(code.groups) {}

  bool next(std::uint16_t& magnitude, std::uint64_t& length) noexcept {
    std::uint64_t k = k_;
    if (k >= groups_) return false;
    std::uint16_t bits = load_u16le(scales_ + 2 * k);
    const std::uint16_t m = magnitude_of(bits);
    bool plain = plain_ && keeps_signs(bits);
    const std::uint64_t start = k;
    for (++k; k < groups_; ++k) {
      bits = load_u16le(scales_ + 2 * k);
      if (magnitude_of(bits) != m) break;
      plain = plain && keeps_signs(bits);
    }
    k_ = k;
    plain_ = plain;
    magnitude = m;
    length = std::min(k * g_, n_) - start * g_;
    return true;
  }

  // Valid once next() has returned false.
  bool plain() const noexcept { return plain_; }

 private:
  const std::uint8_t* scales_;
  std::uint64_t n_, g_, groups_;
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

// A keyed hash of a stream of 64-bit words (the multiply-fold step of
// wyhash, on two independent lanes so that the multiplications overlap):
// quick, and good enough to sort codes into candidates that
// same_gradient_content then checks.
class WordHash {
 public:
  explicit WordHash(std::uint64_t key) noexcept
      : a_(key ^ 0xa0761d6478bd642fULL), b_(key * 0xe7037ed1a0b428dbULL + 0x8ebc6af09c88c6e3ULL) {}

  void add(std::uint64_t w) noexcept {
    buf_[fill_++] = w;
    if (fill_ == 4) {
      add4(buf_[0], buf_[1], buf_[2], buf_[3]);
      fill_ = 0;
    }
  }

  // Four words at once, when nothing is buffered.
  void add4(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) noexcept {
    a_ = fold(w0 ^ a_ ^ 0x589965cc75374cc3ULL, w1 ^ 0x1d8e4e27c47d124fULL);
    b_ = fold(w2 ^ b_ ^ 0xeb44accab455d165ULL, w3 ^ 0x9e3779b97f4a7c15ULL);
  }

  bool aligned() const noexcept { return fill_ == 0; }

  std::uint64_t finish() noexcept {
    const std::uint64_t tail = fill_;
    while (fill_ != 0) add(tail);  // pads the last four with their count
    return fold(a_ ^ 0x1d8e4e27c47d124fULL, b_ ^ 0x589965cc75374cc3ULL);
  }

 private:
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  std::uint64_t a_;
  std::uint64_t b_;
  std::uint64_t buf_[4] = {};
  unsigned fill_ = 0;
};

// Elements of the sample beside the first and last 64.
constexpr int kSampleSpots = 8;

// The next value of a SplitMix64 sequence (Steele, Lea and Flood): spots
// spread over the elements that only the key tells.
inline std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t gradient_content_fingerprint(const std::uint8_t* data, const DecodePlan& plan,
                                           std::uint64_t key) noexcept {
  const CodeView c(data, plan);
  WordHash hash(key);
  hash.add(c.n);
  Runs runs(c);
  std::uint16_t magnitude = 0;
  std::uint64_t length = 0;
  while (runs.next(magnitude, length)) hash.add(magnitude ^ (length << 16));
  const std::uint64_t words = common::ceil_div(c.n, std::uint64_t{64});
  const bool plain = runs.plain();
  std::uint64_t j = 0;
  while (j < words && !hash.aligned()) hash.add(canonical_word(c, j++, plain));
  if (plain) {
    // The signs as written, four words at a time; the last word is masked below.
    for (; j + 4 < words; j += 4) hash.add4(c.raw_word(j), c.raw_word(j + 1), c.raw_word(j + 2), c.raw_word(j + 3));
  }
  for (; j < words; ++j) hash.add(canonical_word(c, j, plain));
  return hash.finish();
}

std::uint64_t gradient_content_sample(const std::uint8_t* data, const DecodePlan& plan, std::uint64_t key) noexcept {
  const CodeView c(data, plan);
  WordHash hash(key);
  hash.add(c.n);
  if (c.n != 0) {
    const std::uint64_t words = common::ceil_div(c.n, std::uint64_t{64});
    hash.add(canonical_word(c, 0, false));
    hash.add(canonical_word(c, words - 1, false));
    std::uint64_t spot = key;
    for (int s = 0; s < kSampleSpots; ++s) {
      const std::uint64_t i = splitmix(spot) % c.n;
      const Group group = c.group(i / c.g);
      const unsigned bit = (c.signs[i / 8] >> (i % 8)) & 1U;
      const unsigned sign = group.rule == SignRule::kKeep ? bit : group.rule == SignRule::kInvert ? bit ^ 1U : 1U;
      hash.add(group.magnitude | (std::uint64_t{sign} << 16));
    }
  }
  return hash.finish();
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
