// The stage runner's compressed tensor code. A tensor of n float32 elements is
// cut into G = ceil(n/g) groups of g elements, the last padded with +0.0; each
// group keeps one binary16 scale (its largest magnitude) and each padded
// element one sign bit (set when the value is >= 0, so every pad bit is 1).
// Decoding gives every element plus or minus its group's scale. A finite group
// whose largest magnitude overflows binary16 keeps the largest finite half.
//
// Wire form, little-endian, fields back to back:
//   u32 d | d x u64 shape | u32 group size | u8 is_backward |
//   u32 S | S x binary16 scales | u32 M | M sign bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::core::wire {

inline constexpr std::uint32_t kTensorDefaultGroupSize = 64;
// The fixed-width fields of the wire form: shape length, group size,
// is_backward, scale count and sign byte count.
inline constexpr std::size_t kTensorFixedBytes = 17;

// ceil(n / g); g > 0.
std::uint64_t tensor_group_count(std::uint64_t n, std::uint64_t group_size) noexcept;
// Sign bytes the encoder writes: ceil(G * g / 8); saturates at UINT64_MAX.
std::uint64_t tensor_sign_bytes(std::uint64_t n, std::uint64_t group_size) noexcept;

// Encodes x[0..n) with group size g > 0 into scales (2*G bytes, binary16
// little-endian) and signs (tensor_sign_bytes(n, g) bytes). The reference
// states the arithmetic element by element; the fast version matches it bit
// for bit. A group holding a NaN gets the quiet NaN 0x7e00 as its scale, one
// holding inf gets infinity, and a group of finite values whose largest
// magnitude rounds past binary16 gets 65504, not infinity.
void compress_tensor_ref(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* scales,
                         std::uint8_t* signs) noexcept;
void compress_tensor(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* scales,
                     std::uint8_t* signs) noexcept;

// --- wire form ---------------------------------------------------------------
std::size_t tensor_code_size(std::uint32_t ndim, std::uint32_t scale_count, std::uint32_t sign_count) noexcept;

// Writes the wire form into out, which holds tensor_code_size(ndim, S, M) bytes.
// scales are binary16 values, little-endian.
void write_tensor_code(const std::uint64_t* shape, std::uint32_t ndim, std::uint32_t group_size, bool is_backward,
                       const std::uint8_t* scales, std::uint32_t scale_count, const std::uint8_t* signs,
                       std::uint32_t sign_count, std::uint8_t* out) noexcept;

// Why bytes from a peer are not a whole code. Every section is checked
// against the bytes that remain before anything is read from it.
enum class TensorParseStatus {
  kOk,
  kShortField,   // a fixed-width field runs past the end
  kShortScales,  // fewer bytes than 2 * scale_count remain
  kShortSigns,   // fewer bytes than sign_count remain
};

struct TensorLayout {
  TensorParseStatus status = TensorParseStatus::kShortField;
  std::uint32_t ndim = 0;
  std::uint32_t group_size = 0;
  bool is_backward = false;
  std::uint32_t scale_count = 0;
  std::uint32_t sign_count = 0;
  std::size_t shape_offset = 0;
  std::size_t scales_offset = 0;
  std::size_t signs_offset = 0;
  std::size_t end = 0;  // end of the sign section; bytes after it are ignored
  // When a field or section is short: where it starts, how many bytes it needs.
  std::size_t short_offset = 0;
  std::uint64_t short_needed = 0;
};

TensorLayout parse_tensor_code(const std::uint8_t* data, std::size_t size) noexcept;
std::uint64_t load_u64le(const std::uint8_t* p) noexcept;

// --- decoding ----------------------------------------------------------------
// Why a record cannot be decoded. The checks run on counts alone, before the
// output is allocated.
enum class TensorDecodeStatus {
  kOk,
  kZeroGroupSize,
  kElementCountOverflow,  // the product of the shape exceeds INT64_MAX
  kScaleCountMismatch,    // scale count != ceil(n / g)
  kSignsMissing,          // fewer than ceil(n / 8) sign bytes
};

struct TensorDecodePlan {
  TensorDecodeStatus status = TensorDecodeStatus::kOk;
  std::uint64_t num_elements = 0;
  std::uint64_t num_groups = 0;
  std::uint64_t signs_needed = 0;
};

TensorDecodePlan plan_tensor_decode(const std::uint64_t* shape, std::size_t ndim, std::uint64_t group_size,
                                    std::uint64_t scale_count, std::uint64_t sign_count) noexcept;

// Decodes n elements of an accepted plan into out[0..n): element i is
// +scale when its sign bit is set, else -scale, as the float32 product
// (+-1.0f) * scale gives it (a NaN scale comes back quieted, its sign kept).
// Scales are binary16 bytes (little-endian, any alignment) or float32 values.
void decompress_tensor_ref(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n,
                           std::uint64_t group_size, float* out) noexcept;
void decompress_tensor(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n,
                       std::uint64_t group_size, float* out) noexcept;
void decompress_tensor_ref(const float* scales, const std::uint8_t* signs, std::uint64_t n, std::uint64_t group_size,
                           float* out) noexcept;
void decompress_tensor(const float* scales, const std::uint8_t* signs, std::uint64_t n, std::uint64_t group_size,
                       float* out) noexcept;
// The kernels decompress_tensor uses on CPUs without AVX2, checked on every machine.
void decompress_tensor_portable(const std::uint8_t* half_scales, const std::uint8_t* signs, std::uint64_t n,
                                std::uint64_t group_size, float* out) noexcept;
void compress_tensor_portable(const float* x, std::size_t n, std::uint32_t group_size, std::uint8_t* scales,
                              std::uint8_t* signs) noexcept;

}  // namespace halvern::core::wire
