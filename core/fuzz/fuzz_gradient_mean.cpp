// The submitter's fused decode-and-mean over uploaded gradients: the codes its
// decode plan accepts, averaged over the longest one as a round of two or more
// uploads is. (A lone upload is returned as decoded, not averaged.)
//
// Input: a sequence of u16 length | that many bytes of one upload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/round.hpp"

namespace {

using namespace halvern::core::gradient;
using halvern::fuzz::check;
using halvern::fuzz::Input;
using halvern::fuzz::same_bits;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::vector<std::vector<std::uint8_t>> uploads;
  while (in.left() != 0) {
    const std::size_t len = std::min<std::size_t>(in.take<std::uint16_t>(), in.left());
    uploads.push_back(in.take_array<std::uint8_t>(len));
  }
  std::vector<CodeInput> inputs;
  std::size_t n = 0;
  for (const auto& upload : uploads) {
    const DecodePlan plan = plan_gradient_decode(upload.data(), upload.size());
    if (plan.status != DecodeStatus::kOk) continue;
    inputs.push_back({upload.data(), plan});
    n = std::max<std::size_t>(n, plan.num_gradients);
  }
  if (inputs.empty()) return 0;

  std::vector<double> ref(n), fast(n), threaded(n), portable(n);
  compressed_gradient_mean_ref(inputs.data(), inputs.size(), n, ref.data());
  compressed_gradient_mean(inputs.data(), inputs.size(), n, fast.data());
  compressed_gradient_mean(inputs.data(), inputs.size(), n, threaded.data(), 3);
  compressed_gradient_mean_portable(inputs.data(), inputs.size(), n, portable.data(), 2);
  check(same_bits(ref, fast), "fast mean equals the reference");
  check(same_bits(ref, threaded), "threaded mean equals the reference");
  check(same_bits(ref, portable), "portable mean equals the reference");
  return 0;
}
