// The sign-coded streaming gradient: the values in groups of g, one scale per
// group (its mean magnitude, stored as binary16) and one sign bit per value,
// bit i mod 8 of byte i / 8 (least significant first), set for a value >= 0.
// A value decodes as 1.25 * scale * (+1 or -1) in float32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::ksx {

inline constexpr float kSignDecodeGain = 1.25F;
inline constexpr std::uint16_t kHalfMaxBits = 0x7bff;  // 65504

// ceil(n / g); g >= 1.
std::size_t sign_group_count(std::size_t n, std::size_t g) noexcept;
// ceil(g * groups / 8). The caller keeps g * groups within size_t.
std::size_t sign_byte_count(std::size_t groups, std::size_t g) noexcept;

// Encodes x[0..n) as the tensor encoder does: the values padded with zeros to
// whole groups; each scale is float32(sum |x| of the group, in double) / g in
// float32, rounded to binary16 (a partial group divides by g too). A finite
// group whose mean overflows binary16 gets 65504, not infinity; a group with
// inf or NaN keeps inf or NaN. Padding values are zeros and so set their bits;
// places after g * groups in the last byte are 0.
void encode_sign_ref(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales,
                     std::uint8_t* signs) noexcept;
void encode_sign(const float* x, std::size_t n, std::size_t g, std::uint16_t* scales, std::uint8_t* signs,
                 std::size_t threads = 1) noexcept;

// Decodes the values first .. first + count - 1: out[k] = (1.25 * scale[i / g]) * sign
// of bit i, i = first + k. Scales as float32 or as binary16 bits. The caller
// checks that the scales and bytes exist.
void decode_sign_ref(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t first,
                     std::size_t count, float* out) noexcept;
void decode_sign(const float* scales, const std::uint8_t* signs, std::size_t g, std::size_t first, std::size_t count,
                 float* out, std::size_t threads = 1) noexcept;
void decode_sign(const std::uint16_t* scales, const std::uint8_t* signs, std::size_t g, std::size_t first,
                 std::size_t count, float* out, std::size_t threads = 1) noexcept;

}  // namespace halvern::core::ksx
