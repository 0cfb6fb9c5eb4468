// Where each level of the KSX residual code sits in its byte, shared by the
// code itself, the rebuild and the streaming update (private to the core).
// Elements are packed in flat row-major order, the first at the top of byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstring>
#endif

#include "halvern/core/ksx/residual_code.hpp"

namespace halvern::core::ksx::detail {

// Field of a level in the packed code.
inline unsigned field_of(int level, int bits) noexcept {
  switch (bits) {
    case 8: return static_cast<std::uint8_t>(static_cast<std::int8_t>(level));
    case 4: return static_cast<unsigned>(level + 8);
    case 2: return static_cast<unsigned>(level + 2);
    default: return level > 0 ? 1U : 0U;
  }
}

// Shift of element j's field inside its byte.
inline unsigned shift_of(std::size_t j, int bits) noexcept {
  switch (bits) {
    case 8: return 0;
    case 4: return (j % 2 == 0) ? 4U : 0U;
    case 2: return 6U - 2U * static_cast<unsigned>(j % 4);
    default: return 7U - static_cast<unsigned>(j % 8);
  }
}

inline unsigned field_mask(int bits) noexcept { return (1U << bits) - 1U; }

inline int level_of_field(unsigned field, int bits) noexcept {
  switch (bits) {
    case 8: return static_cast<std::int8_t>(static_cast<std::uint8_t>(field));
    case 4: return static_cast<int>(field) - 8;
    case 2: return static_cast<int>(field) - 2;
    default: return field != 0 ? 1 : -1;
  }
}

// The stored level of element j.
inline int level_at(const std::uint8_t* packed, std::size_t j, int bits) noexcept {
  return level_of_field((packed[j / residual_per_byte(bits)] >> shift_of(j, bits)) & field_mask(bits), bits);
}

// The bits of the places after element end - 1 in its byte (end not on a byte
// boundary): the low bits below that element's field.
inline std::uint8_t places_after(std::size_t end, int bits) noexcept {
  return static_cast<std::uint8_t>((1U << shift_of(end - 1, bits)) - 1U);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight residual levels from flat position j on (j a multiple of 8), as int32.
template <int Bits>
[[gnu::target("avx2")]] inline __m256i levels8(const std::uint8_t* code, std::size_t j) noexcept {
  if constexpr (Bits == 8) {
    std::int64_t raw;
    std::memcpy(&raw, code + j, 8);
    return _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(raw));
  } else if constexpr (Bits == 4) {
    std::uint32_t raw;
    std::memcpy(&raw, code + j / 2, 4);
    const __m256i v = _mm256_set1_epi32(static_cast<int>(raw));
    const __m256i shifts = _mm256_setr_epi32(4, 0, 12, 8, 20, 16, 28, 24);
    const __m256i f = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi32(15));
    return _mm256_sub_epi32(f, _mm256_set1_epi32(8));
  } else if constexpr (Bits == 2) {
    std::uint16_t raw;
    std::memcpy(&raw, code + j / 4, 2);
    // Little-endian pair: the first byte's fields sit in bits 7..0, the second's in 15..8.
    const __m256i v = _mm256_set1_epi32(raw);
    const __m256i shifts = _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8);
    const __m256i f = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi32(3));
    return _mm256_sub_epi32(f, _mm256_set1_epi32(2));
  } else {
    const __m256i v = _mm256_set1_epi32(code[j / 8]);
    const __m256i shifts = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i f = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi32(1));
    return _mm256_sub_epi32(_mm256_add_epi32(f, f), _mm256_set1_epi32(1));
  }
}

// Eight weights rebuilt from flat position j on (j a multiple of 8): code x s
// plus level x es, in float32, each product rounded on its own.
template <int Bits>
[[gnu::target("avx2")]] inline __m256 rebuild8(const std::int8_t* codes, const std::uint8_t* residual, std::size_t j,
                                               __m256 s, __m256 es) noexcept {
  std::int64_t raw;
  std::memcpy(&raw, codes + j, 8);
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(raw)));
  const __m256 level = _mm256_cvtepi32_ps(levels8<Bits>(residual, j));
  return _mm256_add_ps(_mm256_mul_ps(q, s), _mm256_mul_ps(level, es));
}
#endif

}  // namespace halvern::core::ksx::detail
