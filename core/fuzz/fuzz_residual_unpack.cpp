// The residual unpacker of the low-bit layers on arbitrary packed bytes, as
// they come from saved layer state or a layer slice.
//
// Input: u8 width selector (bits 0-1: 8, 4, 2 or 1 bits; bit 2: one scale per
// row) | u8 first element | u16 rows | u16 cols | the float32 scales (rows or
// one) | the packed code of elements first .. first + rows * cols - 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/ksx/residual_code.hpp"

namespace {

using namespace halvern::core::ksx;
using halvern::fuzz::check;
using halvern::fuzz::Input;
using halvern::fuzz::same_bits;

constexpr int kWidths[4] = {8, 4, 2, 1};

// Decoded values re-encode to the same bytes when every level is one the
// encoder writes and every scale divides back exactly enough: positive, normal,
// and with 127 * scale finite.
bool reencodable(const std::vector<float>& levels, const std::vector<float>& scales, int bits) {
  for (float s : scales) {
    if (!(std::isnormal(s) && s > 0.0F && std::isfinite(127.0F * s))) return false;
  }
  for (float l : levels) {
    if (std::fabs(l) > static_cast<float>(residual_limit(bits))) return false;
  }
  return true;
}

// The packed bytes with the places after the last element cleared, as the
// encoder leaves them with TailFill::kZeroBits (it writes nothing at all for
// no elements). Places are filled from the most significant bit down.
std::vector<std::uint8_t> with_zero_tail(std::vector<std::uint8_t> packed, std::size_t first, std::size_t n, int bits) {
  const std::size_t per = residual_per_byte(bits);
  const std::size_t end = first + n;
  if (n == 0 || end % per == 0) return packed;
  for (std::size_t place = end % per; place < per; ++place) {
    const unsigned shift = 8 - static_cast<unsigned>((place + 1) * bits);
    packed[end / per] = static_cast<std::uint8_t>(packed[end / per] & ~(((1U << bits) - 1U) << shift));
  }
  return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto selector = in.take<std::uint8_t>();
  const int bits = kWidths[selector & 3U];
  const bool per_row = (selector & 4U) != 0;
  const std::size_t first = in.take<std::uint8_t>();
  const std::size_t rows = in.take<std::uint16_t>();
  const std::size_t cols = in.take<std::uint16_t>();
  const std::size_t n = rows * cols;
  const std::size_t scale_count = per_row ? rows : 1;
  if (!in.has(scale_count, sizeof(float))) return 0;
  const std::vector<float> scales = in.take_array<float>(scale_count);
  const std::size_t packed_len = residual_bytes(first + n, bits);
  if (!in.has(packed_len, 1)) return 0;
  const std::vector<std::uint8_t> packed = in.take_array<std::uint8_t>(packed_len);
  if (cols == 0) return 0;

  const RowScales scale{scales.data(), per_row};
  std::vector<float> ref(n), fast(n), threaded(n);
  unpack_residual_ref(packed.data(), bits, first, rows, cols, scale, ref.data());
  unpack_residual(packed.data(), bits, first, rows, cols, scale, fast.data());
  unpack_residual(packed.data(), bits, first, rows, cols, scale, threaded.data(), 4);
  check(same_bits(ref, fast), "fast unpack equals the reference");
  check(same_bits(ref, threaded), "threaded unpack equals the reference");

  const float one = 1.0F;
  std::vector<float> levels(n);
  unpack_residual_ref(packed.data(), bits, first, rows, cols, RowScales{&one, false}, levels.data());
  if (reencodable(levels, scales, bits)) {
    const std::vector<std::uint8_t> expected = with_zero_tail(packed, first, n, bits);
    std::vector<std::uint8_t> again = packed, again_fast = packed;
    pack_residual_ref(ref.data(), rows, cols, scale, bits, first, TailFill::kZeroBits, again.data());
    pack_residual(ref.data(), rows, cols, scale, bits, first, TailFill::kZeroBits, again_fast.data());
    check(same_bits(again, expected), "unpacked residuals re-pack to the same bytes");
    check(same_bits(again_fast, again), "fast pack equals the reference");
  }
  return 0;
}
