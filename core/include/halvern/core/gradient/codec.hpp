// The compressed gradient code: a 12-byte little-endian header (element count
// as u64, group size as u32), one binary16 scale per group (the group's largest
// magnitude) and one sign bit per element, least significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::gradient {

inline constexpr std::size_t kGradientHeaderBytes = 12;
inline constexpr std::uint32_t kDefaultGroupSize = 64;

// Number of bytes the code of n elements takes with group size g (g > 0).
std::size_t compressed_gradient_size(std::size_t n, std::uint32_t group_size) noexcept;

// Writes the code of x[0..n) into out, which holds compressed_gradient_size(n, g)
// bytes. The reference states the format once, element by element; the fast
// versions must match it bit for bit, on any number of threads (see
// common/parallel.hpp: the work is split in whole units of 8 * g elements).
void compress_gradient_ref(const double* x, std::size_t n, std::uint32_t group_size, std::uint8_t* out) noexcept;
void compress_gradient(const double* x, std::size_t n, std::uint32_t group_size, std::uint8_t* out,
                       std::size_t threads = 1) noexcept;
void compress_gradient(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* out,
                       std::size_t threads = 1) noexcept;
// The portable kernel that compress_gradient uses on CPUs without AVX2; exposed
// so that it is checked against the reference on every machine.
void compress_gradient_portable(const double* x, std::size_t n, std::uint32_t group_size, std::uint8_t* out,
                                std::size_t threads = 1) noexcept;
void compress_gradient_portable(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* out,
                                std::size_t threads = 1) noexcept;

// The sign-and-scale body that the gradient code and the stage runner's tensor
// code share: the binary16 scale of each group of g elements of x[0..n) (its
// largest magnitude; NaN when the group holds one), little-endian, into
// scales[0..2*ceil(n/g)), and the sign bits of x[0..n) (bit i%8 of byte i/8 set
// when x[i] >= 0) into signs[0..ceil(n/8)), the last byte's bits past n clear.
void encode_sign_scale(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* scales,
                       std::uint8_t* signs, std::size_t threads = 1) noexcept;
void encode_sign_scale_portable(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* scales,
                                std::uint8_t* signs, std::size_t threads = 1) noexcept;

// Why a byte string is not a whole code. The checks run on the lengths alone,
// before anything is allocated, in the order a reader meets the fields.
enum class DecodeStatus {
  kOk,
  kShortHeader,     // fewer than 12 bytes
  kZeroGroupSize,   // header group size 0
  kOddScaleArea,    // the bytes left for the scales end in half a value
  kScalesMissing,   // fewer scale bytes than the header's groups need
  kSignsMissing,    // fewer sign bytes than the header's elements need
};

struct DecodePlan {
  DecodeStatus status = DecodeStatus::kShortHeader;
  std::uint64_t num_gradients = 0;
  std::uint32_t group_size = 0;
  std::uint64_t num_groups = 0;
  std::size_t available = 0;  // bytes after the header
  std::size_t required = 0;   // bytes after the header that the code needs (when known)
};

DecodePlan plan_gradient_decode(const std::uint8_t* data, std::size_t size) noexcept;

// The first group of an accepted code whose scale is NaN or infinite, so that
// its elements decode to non-finite values; num_groups when there is none.
// Reads the scales alone, nothing is decoded.
std::uint64_t first_non_finite_scale(const std::uint8_t* data, const DecodePlan& plan) noexcept;

// Decodes a code that plan_gradient_decode accepted into out[0..num_gradients);
// the fast version splits whole groups over `threads` threads.
void decompress_gradient_ref(const std::uint8_t* data, const DecodePlan& plan, double* out) noexcept;
void decompress_gradient(const std::uint8_t* data, const DecodePlan& plan, double* out,
                         std::size_t threads = 1) noexcept;

// Decodes elements [begin, end) of an accepted code into out[0..end-begin);
// begin <= end <= num_gradients. Gives the same bits as the whole decode.
void decompress_gradient_range(const std::uint8_t* data, const DecodePlan& plan, std::size_t begin,
                               std::size_t end, double* out) noexcept;

}  // namespace halvern::core::gradient
