// Writes the seed corpus of every fuzz target with the encoders: valid codes of
// several sizes and the edge cases the decoders are known to meet.
//   make_fuzz_corpus <corpus dir>    (writes <corpus dir>/<target>/<seed>)
// The seeds are committed; run it again only when a format changes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"
#include "halvern/core/wire/tensor_codec.hpp"

namespace {

namespace fs = std::filesystem;
namespace gradient = halvern::core::gradient;
namespace ksx = halvern::core::ksx;
namespace wire = halvern::core::wire;
using Bytes = std::vector<std::uint8_t>;
using halvern::fuzz::Seed;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Set once by main before the seed functions run; write() puts every target directory below it.
fs::path g_root;

// Opening the stream truncates a seed of the same name, so a new run replaces it, and the
// temporary stream closes the file at the end of the statement.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
}

// A fixed seed repeats the same numbers on one standard library, but the algorithm of
// std::normal_distribution is left to the library, so another one may give other seeds.
std::vector<float> values(std::size_t n, unsigned seed, float spread = 1.0F) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, spread);
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

// Values with a zero, a negative zero, both infinities and a NaN at the front.
std::vector<float> hostile(std::size_t n, unsigned seed) {
  std::vector<float> x = values(n, seed);
  // 65504 is the largest finite binary16 value, while 1e-8 lies below half the smallest binary16
  // subnormal (about 6e-8) and rounds to zero as a scale.
  const float special[] = {0.0F, -0.0F, kInf, -kInf, kNaN, 65504.0F, 1e-8F};
  // A vector shorter than the list takes only its front; a longer one keeps random values after
  // the seventh element.
  for (std::size_t i = 0; i < n && i < std::size(special); ++i) x[i] = special[i];
  return x;
}

Bytes gradient_code(const std::vector<float>& x, std::uint32_t g) {
  Bytes out(gradient::compressed_gradient_size(x.size(), g));
  gradient::compress_gradient(x.data(), x.size(), g, out.data());
  return out;
}

// A gradient header with no body, so whatever n and g promise beyond the 12 bytes is absent.
Bytes header(std::uint64_t n, std::uint32_t g) { return Seed().put(n).put(g).bytes(); }

void gradient_seeds() {
  struct Case { const char* name; std::size_t n; std::uint32_t g; bool hostile; };
  // The sizes sit around group and byte edges: 64 elements in groups of 64 take 12 + 2 + 8 = 22
  // bytes, and one element more opens a second group and a ninth sign byte, 12 + 4 + 9 = 25.
  const Case cases[] = {{"empty", 0, 64, false},      {"one", 1, 64, false},        {"five-g2", 5, 2, false},
                        {"group-64", 64, 64, false},  {"group-65", 65, 64, false},  {"odd-g7", 100, 7, false},
                        {"g1", 33, 1, false},         {"large", 3000, 64, false},   {"specials", 40, 8, true}};
  for (const Case& c : cases) {
    const Bytes code = gradient_code(c.hostile ? hostile(c.n, 1) : values(c.n, 2), c.g);
    write("gradient_decode", c.name, code);
  }
  // The refusals, in the order the plan meets them.
  write("gradient_decode", "short-header", Bytes(11, 0));
  write("gradient_decode", "zero-group", header(8, 0));
  Bytes odd = header(8, 4);
  // A single byte after the header is half of a two-byte scale.
  odd.push_back(0);
  write("gradient_decode", "odd-scale-area", odd);
  // 1000 elements in groups of 4 need 250 scales, or 500 bytes, and none follow.
  write("gradient_decode", "scales-missing", header(1000, 4));
  Bytes signs_missing = header(64, 64);
  // The one scale that 64 elements need is present (0x3c00, which is 1.0, low byte first), so only
  // the eight sign bytes are lacking.
  signs_missing.insert(signs_missing.end(), {0x00, 0x3c});
  write("gradient_decode", "signs-missing", signs_missing);
  // With groups of one, 2^64 - 1 elements need nearly 2^65 scale bytes, more than 64 bits can
  // count, so the size arithmetic itself is exercised.
  write("gradient_decode", "huge-count", header(~std::uint64_t{0}, 1));

  // Rounds of uploads: equal lengths, different lengths, one refused.
  auto round = [](const std::vector<Bytes>& uploads) {
    Seed s;
    // Each upload is preceded by its length as a u16, so an upload added here must stay below
    // 65536 bytes; the longest now is 60.
    for (const Bytes& u : uploads) s.put(static_cast<std::uint16_t>(u.size())).put_array(u);
    return s.bytes();
  };
  write("gradient_mean", "one", round({gradient_code(values(50, 3), 8)}));
  write("gradient_mean", "three-equal",
        round({gradient_code(values(200, 4), 64), gradient_code(values(200, 5), 64), gradient_code(values(200, 6), 64)}));
  // Lengths 300, 17 and 0 with differing group sizes; the last upload is a bare header, which is
  // still a valid code.
  write("gradient_mean", "padded",
        round({gradient_code(values(300, 7), 64), gradient_code(values(17, 8), 4), gradient_code(values(0, 9), 64)}));
  write("gradient_mean", "specials", round({gradient_code(hostile(64, 10), 8), gradient_code(hostile(64, 11), 16)}));
  write("gradient_mean", "one-refused", round({gradient_code(values(40, 12), 8), header(1000, 4)}));
}

// The shape is written as given and never compared with x, so the caller must pass exactly as many
// values as the product of the dimensions.
Bytes tensor_code(const std::vector<std::uint64_t>& shape, const std::vector<float>& x, std::uint32_t g,
                  bool backward) {
  const std::uint64_t groups = wire::tensor_group_count(x.size(), g);
  // The encoder writes through raw pointers, so both buffers get their full size first: two bytes
  // per group, and the sign bytes the codec asks for with this group size.
  Bytes scales(2 * groups), signs(wire::tensor_sign_bytes(x.size(), g));
  wire::compress_tensor(x.data(), x.size(), g, scales.data(), signs.data());
  const auto s = static_cast<std::uint32_t>(groups), m = static_cast<std::uint32_t>(signs.size());
  Bytes out(wire::tensor_code_size(static_cast<std::uint32_t>(shape.size()), s, m));
  wire::write_tensor_code(shape.data(), static_cast<std::uint32_t>(shape.size()), g, backward, scales.data(), s,
                          signs.data(), m, out.data());
  return out;
}

void tensor_seeds() {
  struct Case { const char* name; std::vector<std::uint64_t> shape; std::uint32_t g; bool backward; bool hostile; };
  const Case cases[] = {{"scalar", {}, 64, false, false},        {"empty", {0}, 64, false, false},
                        {"vector-5", {5}, 64, true, false},      {"matrix-3x4-g1", {3, 4}, 1, false, false},
                        {"batch-2x3x70", {2, 3, 70}, 64, true, false}, {"g7", {100}, 7, false, false},
                        {"specials", {4, 10}, 8, false, true},   {"large", {16, 256}, 64, false, false}};
  for (const Case& c : cases) {
    // Starting from 1 gives the empty shape of a scalar one element, while a zero dimension brings
    // n to 0.
    std::size_t n = 1;
    for (std::uint64_t d : c.shape) n *= d;
    write("tensor_code", c.name, tensor_code(c.shape, c.hostile ? hostile(n, 20) : values(n, 21), c.g, c.backward));
  }
  const Bytes whole = tensor_code({3, 5}, values(15, 22), 4, false);
  // Ten bytes end inside the first dimension, which occupies bytes 4 to 11.
  write("tensor_code", "short-field", Bytes(whole.begin(), whole.begin() + 10));
  // With two dimensions the direction byte is at 4 + 16 + 4 = 24, so this cut keeps it and one
  // byte more.
  write("tensor_code", "short-scales", Bytes(whole.begin(), whole.begin() + 26));
  // The signs are the last section, so dropping one byte leaves them one short.
  write("tensor_code", "short-signs", Bytes(whole.begin(), whole.end() - 1));
  // The product is 2^80, which no 64-bit element count can hold; the sections stay empty, so the
  // code is only as long as its fixed fields and two dimensions.
  const std::uint64_t big[] = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  Bytes overflow(wire::tensor_code_size(2, 0, 0));
  wire::write_tensor_code(big, 2, 64, false, nullptr, 0, nullptr, 0, overflow.data());
  write("tensor_code", "element-overflow", overflow);
  Bytes zero_group = tensor_code({5}, values(5, 23), 64, false);
  // Clearing one byte is enough, because 64 fits in the low byte and the other three are already
  // zero.
  zero_group[12] = 0;  // the group size field after u32 ndim and one u64 dimension
  write("tensor_code", "zero-group", zero_group);
}

void residual_seeds() {
  const int widths[] = {8, 4, 2, 1};
  for (unsigned w = 0; w < 4; ++w) {
    for (bool per_row : {true, false}) {
      // An offset of 3 makes the codes narrower than 8 bits start in the middle of a byte.
      for (std::size_t first : {std::size_t{0}, std::size_t{3}}) {
        const std::size_t rows = 5, cols = 13;
        const std::vector<float> e = values(rows * cols, 30 + w, 0.01F);
        std::vector<float> scale(rows);  // one per row, all equal when shared
        ksx::residual_scales(e.data(), rows, cols, per_row, widths[w], scale.data());
        // A shared scale is cut to one entry before packing, so the seed stores just the scale
        // that the packing used.
        scale.resize(per_row ? rows : 1);
        // The skipped elements in front take room too: 3 + 65 = 68 codes, which fill 34 bytes at 4
        // bits.
        Bytes packed(ksx::residual_bytes(first + rows * cols, widths[w]), 0);
        ksx::pack_residual(e.data(), rows, cols, ksx::RowScales{scale.data(), per_row}, widths[w], first,
                           ksx::TailFill::kZeroBits, packed.data());
        Seed s;
        // The low two bits are the index into widths, not the width, and bit 2 marks a scale per
        // row: 1-bit codes with row scales give 3 | 4 = 7.
        s.put(static_cast<std::uint8_t>(w | (per_row ? 4U : 0U))).put(static_cast<std::uint8_t>(first));
        s.put(static_cast<std::uint16_t>(rows)).put(static_cast<std::uint16_t>(cols)).put_array(scale).put_array(packed);
        write("residual_unpack", std::to_string(widths[w]) + "-bit" + (per_row ? "-rows" : "-shared") + "-first" +
                                     std::to_string(first), s.bytes());
      }
    }
  }
  Seed nan;
  // The byte 4 selects index 0, 8-bit codes, with a scale per row; two rows of three then take the
  // two scales and six code bytes below.
  nan.put(std::uint8_t{4}).put(std::uint8_t{0}).put(std::uint16_t{2}).put(std::uint16_t{3});
  nan.put_array(std::vector<float>{kNaN, kInf}).put_array(Bytes{0x81, 0x7f, 0x00, 0x80, 0x01, 0xff});
  write("residual_unpack", "8-bit-nan-inf-scales", nan.bytes());
}

void sign_seeds() {
  struct Case { const char* name; std::size_t g, first, count; bool hostile; };
  const Case cases[] = {{"g64", 64, 0, 200, false}, {"g1", 1, 0, 9, false},       {"g5-offset", 5, 3, 40, false},
                        {"g3-odd", 3, 7, 1, false},  {"specials", 8, 0, 32, true}, {"large", 128, 5, 2000, false}};
  for (const Case& c : cases) {
    // The encoder starts at element 0, so everything up to the end of the wanted range is encoded
    // and the decoder is asked for [first, end) alone.
    const std::size_t end = c.first + c.count;
    const std::vector<float> x = c.hostile ? hostile(end, 40) : values(end, 41);
    const std::size_t groups = ksx::sign_group_count(end, c.g);
    std::vector<std::uint16_t> scales(groups);
    Bytes signs(ksx::sign_byte_count(groups, c.g));
    ksx::encode_sign(x.data(), end, c.g, scales.data(), signs.data());
    // Keeps only the bytes that hold a sign of a real element: 200 elements in groups of 64 fill
    // four groups, 32 bytes of signs, of which 25 remain.
    signs.resize(end / 8 + (end % 8 != 0 ? 1 : 0));
    Seed s;
    s.put(static_cast<std::uint16_t>(c.g)).put(static_cast<std::uint16_t>(c.first)).put(static_cast<std::uint16_t>(c.count));
    write("sign_decode", c.name, s.put_array(scales).put_array(signs).bytes());
  }
}

// A layer's saved buffers as the quantiser writes them, with its outliers.
Bytes layout_seed(std::size_t rows, std::size_t cols, int bits, bool per_row, std::size_t drop_codes,
                  std::size_t extra_scales) {
  // drop_codes must not exceed n, since the unsigned subtraction below would wrap. Both it and
  // extra_scales act after all encoding is done, so they change lengths and not the encoded
  // values.
  const std::size_t n = rows * cols;
  std::vector<float> x = values(n, 50 + bits, 0.05F);
  if (n > 2) x[n / 2] = 3.0F;  // an outlier
  // The count has to be known first, because split_outliers fills the value and index arrays
  // through raw pointers.
  const ksx::OutlierBounds bounds = ksx::outlier_bounds(x.data(), n, 3.0F);
  std::vector<float> clamped(n);
  std::vector<std::uint16_t> outlier_values(bounds.count);
  std::vector<std::int32_t> outlier_index(bounds.count);
  ksx::split_outliers(x.data(), n, bounds, clamped.data(), outlier_values.data(), outlier_index.data());
  // The kernels write one scale per row; a shared scale is stored once.
  std::vector<float> scale(rows), residual(n), residual_scale(rows);
  std::vector<std::int8_t> codes(n);
  // The order matters: quantize works on the clamped values and leaves the residual, the residual
  // gives its scales, and packing needs both.
  ksx::quantize(clamped.data(), rows, cols, per_row, true, scale.data(), codes.data(), residual.data());
  ksx::residual_scales(residual.data(), rows, cols, per_row, bits, residual_scale.data());
  Bytes packed(ksx::residual_bytes(n, bits), 0);
  ksx::pack_residual(residual.data(), rows, cols, ksx::RowScales{residual_scale.data(), per_row}, bits, 0,
                     ksx::TailFill::kLevelZero, packed.data());
  residual_scale.resize(per_row ? rows : 1);
  codes.resize(n - drop_codes);
  scale.resize((per_row ? rows : 1) + extra_scales, 1.0F);

  Seed s;
  s.put(static_cast<std::uint8_t>(bits)).put(static_cast<std::uint32_t>(rows)).put(static_cast<std::uint32_t>(cols));
  // The counts are taken after the resizing, so they describe the arrays that follow even when
  // those disagree with rows and cols: a 4 by 4 layout with one code dropped announces 15.
  s.put(static_cast<std::uint16_t>(codes.size())).put(static_cast<std::uint16_t>(scale.size()));
  s.put(static_cast<std::uint16_t>(packed.size())).put(static_cast<std::uint16_t>(residual_scale.size()));
  s.put_array(codes).put_array(scale).put_array(packed).put_array(residual_scale);
  // One more than the real outliers, for the extra index n and the extra value 1.0 that end the
  // two lists; indices and values must stay equal in number.
  s.put(static_cast<std::uint8_t>(bounds.count + 1));
  for (std::int32_t i : outlier_index) s.put(std::int64_t{i});
  s.put(static_cast<std::int64_t>(n));  // one past the end: the scatter must refuse it
  for (std::uint16_t v : outlier_values) {
    // Outliers are kept as binary16 but stored in the seed as float32, a widening that loses
    // nothing.
    s.put_array(std::vector<float>{static_cast<float>(halvern::core::common::half_bits_to_double(v))});
  }
  s.put_array(std::vector<float>{1.0F});
  return s.bytes();
}

void layout_seeds() {
  for (int bits : {8, 4, 2, 1}) {
    // 66 codes end inside a byte at 2 and 1 bits, which brings the tail fill into play; the 24
    // codes of the shared case fill whole bytes at every width.
    write("ksx_layout", std::to_string(bits) + "-bit-rows", layout_seed(6, 11, bits, true, 0, 0));
    write("ksx_layout", std::to_string(bits) + "-bit-shared", layout_seed(3, 8, bits, false, 0, 0));
  }
  write("ksx_layout", "codes-short", layout_seed(4, 4, 2, true, 1, 0));
  write("ksx_layout", "scale-length", layout_seed(4, 4, 2, true, 0, 1));
  write("ksx_layout", "width-3", Seed().put(std::uint8_t{3}).put(std::uint32_t{1}).put(std::uint32_t{1}).bytes());
  // The product of the two dimensions still fits in 64 bits, but in 32 bits it would wrap to 1.
  write("ksx_layout", "too-large",
        Seed().put(std::uint8_t{8}).put(~std::uint32_t{0}).put(~std::uint32_t{0}).bytes());
  // A thousand rows hold no elements, so there are no codes or packed bytes, and the single scale
  // of each kind stands against 1000 rows.
  write("ksx_layout", "rows-without-columns",
        Seed().put(std::uint8_t{2}).put(std::uint32_t{1000}).put(std::uint32_t{0}).put(std::uint16_t{0})
            .put(std::uint16_t{1}).put(std::uint16_t{0}).put(std::uint16_t{1}).put_array(std::vector<float>{1.0F, 1.0F})
            .bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Must come before the seed functions, since write() builds its paths from it.
  g_root = argv[1];
  gradient_seeds();
  tensor_seeds();
  residual_seeds();
  sign_seeds();
  layout_seeds();
  return 0;
}
