// The gradient codec's decoder on arbitrary bytes: an uploaded gradient.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/gradient/codec.hpp"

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

  if (canonical(data, size, plan)) {
    std::vector<std::uint8_t> again(compressed_gradient_size(n, plan.group_size));
    check(again.size() == size, "code size of the decoded values");
    compress_gradient(ref.data(), n, plan.group_size, again.data());
    check(same_bits(again, std::vector<std::uint8_t>(data, data + size)), "a canonical code re-encodes to itself");
  }
  return 0;
}
