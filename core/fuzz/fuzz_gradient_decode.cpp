// The gradient codec's decoder on arbitrary bytes: an uploaded gradient.
#include <cstddef>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/content.hpp"

namespace {

using namespace halvern::core::gradient;
using halvern::fuzz::check;
using halvern::fuzz::same_bits;

// Whether the encoder could have written these bytes: every scale a positive
// finite binary16, no bits set past the last element, nothing after the code.
// Only such a code re-encodes to itself (a zero scale loses its signs, a
// negative one flips them).
bool canonical(const std::uint8_t* data, std::size_t size, const DecodePlan& plan) {
  if (kGradientHeaderBytes + plan.required != size) return false;
  const std::uint8_t* scales = data + kGradientHeaderBytes;
  for (std::uint64_t k = 0; k < plan.num_groups; ++k) {
    const unsigned bits = scales[2 * k] | (scales[2 * k + 1] << 8);
    if (bits == 0 || (bits & 0x8000) != 0 || (bits & 0x7c00) == 0x7c00) return false;
  }
  const unsigned tail = plan.num_gradients % 8;
  return tail == 0 || (data[size - 1] >> tail) == 0;
}

// Whether two decodings hold the same values: +0.0 and -0.0 as one, a NaN by its bits.
bool same_values(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i]) ? std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(y[i])
                                             : x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

// The content test and the fingerprint of two codes, against their decodings.
void check_content(const std::uint8_t* a, const DecodePlan& plan_a, const std::vector<double>& values_a,
                   const std::vector<std::uint8_t>& b) {
  const DecodePlan plan_b = plan_gradient_decode(b.data(), b.size());
  check(plan_b.status == DecodeStatus::kOk, "the other code is accepted");
  std::vector<double> values_b(plan_b.num_gradients);
  decompress_gradient_ref(b.data(), plan_b, values_b.data());
  const bool same = same_values(values_a, values_b);
  check(same_gradient_content(a, plan_a, b.data(), plan_b) == same, "same content exactly when the values agree");
  check(same_gradient_content(b.data(), plan_b, a, plan_a) == same, "same content both ways");
  if (same) {
    check(gradient_content_fingerprint(a, plan_a, 17) == gradient_content_fingerprint(b.data(), plan_b, 17),
          "one content, one fingerprint");
    check(gradient_content_sample(a, plan_a, 17) == gradient_content_sample(b.data(), plan_b, 17),
          "one content, one sample");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DecodePlan plan = plan_gradient_decode(data, size);
  if (plan.status != DecodeStatus::kOk) return 0;
  check(plan.required <= size - kGradientHeaderBytes, "an accepted plan needs no more bytes than there are");
  const std::size_t n = plan.num_gradients;

  std::vector<double> ref(n), fast(n), threaded(n);
  decompress_gradient_ref(data, plan, ref.data());
  decompress_gradient(data, plan, fast.data());
  decompress_gradient(data, plan, threaded.data(), 3);
  check(same_bits(ref, fast), "fast decode equals the reference");
  check(same_bits(ref, threaded), "threaded decode equals the reference");

  // A range that starts and ends inside groups and sign bytes.
  const std::size_t begin = n / 3, end = n - n / 5;
  std::vector<double> range(end - begin), expected(ref.begin() + begin, ref.begin() + end);
  decompress_gradient_range(data, plan, begin, end, range.data());
  check(same_bits(range, expected), "range decode equals the same slice of the whole");

  // The same values in other bytes: another group size, a byte appended, and
  // the last sign byte's unused bits set; each with one sign bit changed too.
  std::vector<std::uint8_t> regrouped(compressed_gradient_size(n, 1 + static_cast<std::uint32_t>(size % 61)));
  compress_gradient_ref(ref.data(), n, 1 + static_cast<std::uint32_t>(size % 61), regrouped.data());
  std::vector<std::uint8_t> padded(data, data + kGradientHeaderBytes + plan.required);
  padded.push_back(0);
  if (n % 8 != 0) padded[padded.size() - 2] |= 0x80;
  for (auto* other : {&regrouped, &padded}) {
    check_content(data, plan, ref, *other);
    if (n > 0) {
      const std::size_t i = size % n, at = other->size() - (other == &padded) - (n + 7) / 8 + i / 8;
      (*other)[at] ^= static_cast<std::uint8_t>(1U << (i % 8));
      check_content(data, plan, ref, *other);
    }
  }

  if (canonical(data, size, plan)) {
    std::vector<std::uint8_t> again(compressed_gradient_size(n, plan.group_size));
    check(again.size() == size, "code size of the decoded values");
    compress_gradient(ref.data(), n, plan.group_size, again.data());
    check(same_bits(again, std::vector<std::uint8_t>(data, data + size)), "a canonical code re-encodes to itself");
  }
  return 0;
}
