// The stage runner's compressed tensor code on arbitrary bytes: an activation
// or gradient from a neighbouring stage.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/wire/tensor_codec.hpp"

namespace {

using namespace halvern::core::wire;
using halvern::core::common::half_bits_to_double;
using halvern::fuzz::check;
using halvern::fuzz::same_bits;

std::vector<std::uint8_t> slice(const std::uint8_t* data, std::size_t begin, std::size_t end) {
  return {data + begin, data + end};
}

bool positive_finite_scales(const std::vector<std::uint8_t>& scales) {
  for (std::size_t k = 0; k + 1 < scales.size(); k += 2) {
    const unsigned bits = scales[k] | (scales[k + 1] << 8);
    if (bits == 0 || (bits & 0x8000) != 0 || (bits & 0x7c00) == 0x7c00) return false;
  }
  return true;
}

// The decoded values re-encode to the same scales and to the same sign bits of
// the elements; the bits past them are the encoder's padding, which a peer may
// have written otherwise.
void check_reencodes(const std::vector<float>& values, std::uint32_t g, const std::vector<std::uint8_t>& scales,
                     const std::vector<std::uint8_t>& signs) {
  const std::size_t n = values.size();
  if (!positive_finite_scales(scales) || signs.size() != tensor_sign_bytes(n, g)) return;
  std::vector<std::uint8_t> scales_again(scales.size()), signs_again(signs.size());
  compress_tensor_ref(values.data(), n, g, scales_again.data(), signs_again.data());
  check(same_bits(scales_again, scales), "decoded values re-encode to their scales");
  for (std::size_t i = 0; i < n; ++i) {
    check(((signs_again[i / 8] ^ signs[i / 8]) >> (i % 8) & 1U) == 0, "decoded values re-encode to their signs");
  }
  std::vector<std::uint8_t> scales_fast(scales.size()), signs_fast(signs.size());
  compress_tensor(values.data(), n, g, scales_fast.data(), signs_fast.data());
  check(same_bits(scales_fast, scales_again) && same_bits(signs_fast, signs_again), "fast encode equals the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TensorLayout t = parse_tensor_code(data, size);
  if (t.status != TensorParseStatus::kOk) return 0;
  check(t.end <= size, "an accepted layout ends inside the bytes");

  std::vector<std::uint64_t> shape(t.ndim);
  for (std::uint32_t i = 0; i < t.ndim; ++i) shape[i] = load_u64le(data + t.shape_offset + 8 * std::size_t{i});
  // Each section in a buffer of its own size, so that a read past it is caught.
  const auto scales = slice(data, t.scales_offset, t.scales_offset + 2 * std::size_t{t.scale_count});
  const auto signs = slice(data, t.signs_offset, t.end);

  // The wire form written back from the parsed fields is the same bytes, the
  // direction byte aside: any non-zero value there reads as backward.
  std::vector<std::uint8_t> again(tensor_code_size(t.ndim, t.scale_count, t.sign_count));
  check(again.size() == t.end, "parsed sections add up to the code size");
  write_tensor_code(shape.data(), t.ndim, t.group_size, t.is_backward, scales.data(), t.scale_count, signs.data(),
                    t.sign_count, again.data());
  auto original = slice(data, 0, t.end);
  const std::size_t direction = 4 + 8 * std::size_t{t.ndim} + 4;
  check(again[direction] == (original[direction] != 0 ? 1 : 0), "direction byte written as 0 or 1");
  original[direction] = again[direction];
  check(same_bits(again, original), "the wire form re-writes to the same bytes");

  const TensorDecodePlan plan = plan_tensor_decode(shape.data(), t.ndim, t.group_size, t.scale_count, t.sign_count);
  if (plan.status != TensorDecodeStatus::kOk) return 0;
  check(plan.signs_needed <= signs.size() && 2 * plan.num_groups == scales.size(), "plan fits the sections");
  const std::size_t n = plan.num_elements;
  std::vector<float> ref(n), fast(n), portable(n);
  decompress_tensor_ref(scales.data(), signs.data(), n, t.group_size, ref.data());
  decompress_tensor(scales.data(), signs.data(), n, t.group_size, fast.data());
  decompress_tensor_portable(scales.data(), signs.data(), n, t.group_size, portable.data());
  check(same_bits(ref, fast), "fast decode equals the reference");
  check(same_bits(ref, portable), "portable decode equals the reference");

  // The same scales as float32 values, as a record from Python carries them.
  std::vector<float> float_scales(plan.num_groups);
  for (std::size_t k = 0; k < float_scales.size(); ++k) {
    float_scales[k] = static_cast<float>(half_bits_to_double(static_cast<std::uint16_t>(scales[2 * k] | (scales[2 * k + 1] << 8))));
  }
  std::vector<float> float_ref(n), float_fast(n);
  decompress_tensor_ref(float_scales.data(), signs.data(), n, t.group_size, float_ref.data());
  decompress_tensor(float_scales.data(), signs.data(), n, t.group_size, float_fast.data());
  check(same_bits(float_ref, ref), "float32 scales decode as their binary16 bytes");
  check(same_bits(float_fast, float_ref), "fast decode of float32 scales equals the reference");

  check_reencodes(ref, t.group_size, scales, signs);
  return 0;
}
