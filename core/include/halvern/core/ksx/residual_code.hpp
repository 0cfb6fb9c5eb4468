// The KSX residual code: the residual of the weight code in 8, 4, 2 or 1 bits
// per value with one float32 scale per row. Elements are packed in flat
// row-major order, so a row may start inside a byte:
//   8 bits: byte j holds the level as int8 (-127..127)
//   4 bits: level + 8 in bits 7-4 (j even) or 3-0 (j odd) of byte j / 2
//   2 bits: level + 2 in bits 7-6, 5-4, 3-2, 1-0 of byte j / 4 for j mod 4 = 0..3
//   1 bit:  bit 7 - (j mod 8) of byte j / 8, set for a positive residual
// Decoding gives level * scale (1 bit: +scale for a set bit, -scale else).
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvern/core/ksx/weight_code.hpp"

namespace halvern::core::ksx {

// Largest level of a width: 127, 7, 1, 1; 0 for an unsupported width.
int residual_limit(int bits) noexcept;
// Values per byte of a supported width: 1, 2, 4, 8.
std::size_t residual_per_byte(int bits) noexcept;
// Bytes that n values take: ceil(n / per_byte).
std::size_t residual_bytes(std::size_t n, int bits) noexcept;

// Level of one residual: clamp(round(e / s), -limit, limit), ties to even, a
// NaN quotient giving 0. The 1-bit code stores only whether e > 0: a residual
// that rounds to zero still comes back with its own sign.
std::int8_t residual_level_ref(float e, float s, int bits) noexcept;

// Residual scales: amax / limit + 1e-10 of each row, or of the whole block
// given to every row (per_row false).
void residual_scales(const float* e, std::size_t rows, std::size_t cols, bool per_row, int bits,
                     float* scale) noexcept;

// What the unused places of the last byte hold: the field of level 0 (as the
// whole-tensor code writes them) or zero bits.
enum class TailFill : std::uint8_t { kLevelZero, kZeroBits };

// Codes the rows x cols residuals e as the elements first, first + 1, ... of a
// packed code whose byte 0 is out[0]. Fields of other elements in the first
// byte are kept; the places after the last element in its byte get `tail`.
void pack_residual_ref(const float* e, std::size_t rows, std::size_t cols, RowScales scale, int bits,
                       std::size_t first, TailFill tail, std::uint8_t* out) noexcept;
void pack_residual(const float* e, std::size_t rows, std::size_t cols, RowScales scale, int bits,
                   std::size_t first, TailFill tail, std::uint8_t* out) noexcept;

// Decodes the elements first .. first + rows * cols - 1 of the packed code whose
// byte 0 is packed[0] into out (row-major, rows x cols), each level times its
// row's scale in float32. The caller checks that the bytes exist.
void unpack_residual_ref(const std::uint8_t* packed, int bits, std::size_t first, std::size_t rows,
                         std::size_t cols, RowScales scale, float* out) noexcept;
void unpack_residual(const std::uint8_t* packed, int bits, std::size_t first, std::size_t rows, std::size_t cols,
                     RowScales scale, float* out, std::size_t threads = 1) noexcept;

}  // namespace halvern::core::ksx
