// The sign-code decoder of the low-bit layers' streaming gradient on arbitrary
// scales and sign bytes, as a saved or exchanged gradient holds them.
//
// Input: u16 group size | u16 first value | u16 value count | the binary16
// scales of every group up to the last value | the sign bytes up to it.
// The code is lossy by design (a value decodes as 1.25 times its group's mean
// magnitude), so decoded values are not re-encoded to the input; the encoder's
// fast form is checked against its reference on them instead.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/ksx/sign_code.hpp"

namespace {

using namespace halvern::core::ksx;
using halvern::core::common::half_bits_to_double;
using halvern::fuzz::check;
using halvern::fuzz::Input;
using halvern::fuzz::same_bits;

bool half_is_nan(std::uint16_t h) { return (h & 0x7c00U) == 0x7c00U && (h & 0x03ffU) != 0; }

// The same bits, except that any NaN equals any NaN: the payload of a group's
// NaN sum depends on the order its lanes meet the NaNs, which the vector and
// scalar sums do not share.
bool same_scales(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k] && !(half_is_nan(a[k]) && half_is_nan(b[k]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t g = in.take<std::uint16_t>();
  const std::size_t first = in.take<std::uint16_t>();
  const std::size_t count = in.take<std::uint16_t>();
  if (g == 0) return 0;
  const std::size_t end = first + count;
  const std::size_t groups = sign_group_count(end, g);
  if (!in.has(groups, sizeof(std::uint16_t))) return 0;
  const std::vector<std::uint16_t> half_scales = in.take_array<std::uint16_t>(groups);
  const std::size_t sign_len = end / 8 + (end % 8 != 0 ? 1 : 0);
  if (!in.has(sign_len, 1)) return 0;
  const std::vector<std::uint8_t> signs = in.take_array<std::uint8_t>(sign_len);

  std::vector<float> scales(groups);
  for (std::size_t k = 0; k < groups; ++k) scales[k] = static_cast<float>(half_bits_to_double(half_scales[k]));

  std::vector<float> ref(count), fast(count), threaded(count), from_half(count), from_half_threaded(count);
  decode_sign_ref(scales.data(), signs.data(), g, first, count, ref.data());
  decode_sign(scales.data(), signs.data(), g, first, count, fast.data());
  decode_sign(scales.data(), signs.data(), g, first, count, threaded.data(), 4);
  decode_sign(half_scales.data(), signs.data(), g, first, count, from_half.data());
  decode_sign(half_scales.data(), signs.data(), g, first, count, from_half_threaded.data(), 3);
  check(same_bits(ref, fast), "fast decode equals the reference");
  check(same_bits(ref, threaded), "threaded decode equals the reference");
  check(same_bits(ref, from_half), "binary16 scales decode as their float32 values");
  check(same_bits(ref, from_half_threaded), "threaded decode of binary16 scales equals the reference");

  // Two pieces split inside a group and a byte give the whole.
  const std::size_t cut = count / 2 + (count > 2 ? 1 : 0);
  std::vector<float> pieces(count);
  decode_sign(half_scales.data(), signs.data(), g, first, cut, pieces.data());
  decode_sign(half_scales.data(), signs.data(), g, first + cut, count - cut, pieces.data() + cut);
  check(same_bits(ref, pieces), "pieces decode as the whole");

  const std::size_t out_groups = sign_group_count(count, g);
  const std::size_t out_bytes = sign_byte_count(out_groups, g);
  std::vector<std::uint16_t> scales_ref(out_groups), scales_fast(out_groups);
  std::vector<std::uint8_t> signs_ref(out_bytes), signs_fast(out_bytes);
  encode_sign_ref(ref.data(), count, g, scales_ref.data(), signs_ref.data());
  encode_sign(ref.data(), count, g, scales_fast.data(), signs_fast.data(), 3);
  check(same_scales(scales_ref, scales_fast) && same_bits(signs_ref, signs_fast), "fast encode equals the reference");
  return 0;
}
