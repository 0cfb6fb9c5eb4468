// The checks that guard the low-bit weight rebuild against saved layer state:
// codes, scales and residual bytes against the declared shape and width, then
// the rebuild itself, the outlier scatter and the store's error fed to the
// error-feedback total straight from the codes, on whatever passed.
//
// Input: u8 width (any value) | u32 rows | u32 cols | u16 lengths of the codes,
// weight scales, residual bytes and residual scales | those four buffers
// (int8, float32, bytes, float32) | u8 outlier count k | k int64 positions |
// k float32 values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.hpp"
#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/dequantize.hpp"

namespace {

using namespace halvern::core::ksx;
using halvern::fuzz::check;
using halvern::fuzz::Input;
using halvern::fuzz::same_bits;

// Rows with no columns rebuild nothing; more than this many are not worth the
// fuzzer's time.
constexpr std::size_t kMaxEmptyRows = 1 << 16;

std::vector<std::uint8_t> rebuild(const QuantizedMatrix& m, OutType type,
                                  void (*kernel)(const QuantizedMatrix&, std::size_t, std::size_t, OutType, void*),
                                  std::size_t cut) {
  const std::size_t row_bytes = m.cols * out_type_size(type);
  std::vector<std::uint8_t> out(m.rows * row_bytes);
  kernel(m, 0, cut, type, out.data());
  kernel(m, cut, m.rows, type, out.data() + cut * row_bytes);
  return out;
}

bool is_nan(const std::uint8_t* p, OutType type) {
  switch (type) {
    case OutType::kFloat32: { float v; std::memcpy(&v, p, 4); return v != v; }
    case OutType::kFloat64: { double v; std::memcpy(&v, p, 8); return v != v; }
    case OutType::kFloat16: return ((p[1] & 0x7c) == 0x7c) && (((p[1] & 0x03) | p[0]) != 0);
    case OutType::kBFloat16: return (p[1] & 0x7f) == 0x7f && (p[0] & 0x80) != 0 && (p[0] & 0x7f) != 0;
  }
  return false;
}

// The same bits, except that any NaN equals any NaN: when a weight scale and a
// residual scale are both NaN, which of the two payloads their sum keeps is up
// to the operand order the compiler picks for the addition.
bool same_weights(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, OutType type) {
  const std::size_t size = out_type_size(type);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i += size) {
    if (std::memcmp(&a[i], &b[i], size) != 0 && !(is_nan(&a[i], type) && is_nan(&b[i], type))) return false;
  }
  return true;
}

template <class Index>
void check_scatter(const std::vector<std::uint8_t>& weight, std::size_t n, const std::vector<Index>& index,
                   const std::vector<float>& values) {
  std::vector<std::uint8_t> out = weight;
  const std::size_t placed = scatter_outliers(out.data(), sizeof(float), n, index.data(), values.data(), index.size());
  if (placed == index.size()) {
    for (Index i : index) check(i >= 0 && static_cast<std::size_t>(i) < n, "every placed position is inside the weight");
  } else {
    check(placed < index.size() && (index[placed] < 0 || static_cast<std::size_t>(index[placed]) >= n),
          "the position reported is outside the weight");
    check(same_bits(out, weight), "a refused scatter writes nothing");
  }
}

// Outlier positions in any order and of any value: refused, writing nothing,
// unless ascending inside the weight; then the same bits as the reference.
template <class Index>
void check_store_error(const QuantizedMatrix& m, const std::vector<Index>& index, const std::vector<float>& values) {
  const std::size_t n = m.rows * m.cols;
  std::vector<float> acc(n), err(n), wanted(n);
  for (std::size_t i = 0; i < n; ++i) {
    acc[i] = static_cast<float>(i % 7) * 0.25F;
    err[i] = static_cast<float>(i % 3) * 1e-8F;
    wanted[i] = values.empty() ? 1.0F : values[i % values.size()];
  }
  std::vector<float> a(n, 7.0F), e(n, 7.0F);
  const bool fits = accum_store_error(m, index.data(), values.data(), index.size(), acc.data(), err.data(),
                                      wanted.data(), a.data(), e.data(), 3);
  bool ascending = true;
  for (std::size_t i = 0; i < index.size(); ++i) {
    ascending = ascending && index[i] >= 0 && static_cast<std::size_t>(index[i]) < n && (i == 0 || index[i - 1] <= index[i]);
  }
  check(fits == ascending, "the positions are taken exactly when they ascend inside the weight");
  if (!fits) {
    check(std::all_of(a.begin(), a.end(), [](float v) { return v == 7.0F; }) &&
              std::all_of(e.begin(), e.end(), [](float v) { return v == 7.0F; }),
          "refused positions write nothing");
    return;
  }
  std::vector<std::int64_t> wide(index.begin(), index.end());
  std::vector<float> ra(n), re(n);
  accum_store_error_ref(m, wide.data(), values.data(), wide.size(), acc.data(), err.data(), wanted.data(), ra.data(),
                        re.data());
  // NaN payloads may differ with the operand order of a sum whose two sides are both NaN.
  const auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::memcmp(&x[i], &y[i], sizeof(float)) != 0 && !(x[i] != x[i] && y[i] != y[i])) return false;
    }
    return true;
  };
  check(same(a, ra) && same(e, re), "the store's error from the codes equals the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  QuantizedMatrix m;
  m.bits = in.take<std::uint8_t>();
  m.rows = in.take<std::uint32_t>();
  m.cols = in.take<std::uint32_t>();
  const std::size_t lengths[4] = {in.take<std::uint16_t>(), in.take<std::uint16_t>(), in.take<std::uint16_t>(),
                                  in.take<std::uint16_t>()};
  if (!in.has(lengths[0], 1)) return 0;
  const auto codes = in.take_array<std::int8_t>(lengths[0]);
  if (!in.has(lengths[1], sizeof(float))) return 0;
  const auto weight_scale = in.take_array<float>(lengths[1]);
  if (!in.has(lengths[2], 1)) return 0;
  const auto residual = in.take_array<std::uint8_t>(lengths[2]);
  if (!in.has(lengths[3], sizeof(float))) return 0;
  const auto residual_scale = in.take_array<float>(lengths[3]);
  m.codes = codes.data();
  m.codes_len = codes.size();
  m.weight_scale = weight_scale.data();
  m.weight_scale_len = weight_scale.size();
  m.residual = residual.data();
  m.residual_len = residual.size();
  m.residual_scale = residual_scale.data();
  m.residual_scale_len = residual_scale.size();

  if (check_layout(m) != LayoutStatus::kOk) return 0;
  if (m.cols == 0 && m.rows > kMaxEmptyRows) return 0;

  const std::size_t cut = m.rows / 2 + (m.rows % 3 == 1 ? 1 : 0);
  std::vector<std::uint8_t> weight;
  for (OutType type : {OutType::kFloat32, OutType::kFloat16, OutType::kBFloat16, OutType::kFloat64}) {
    const auto ref = rebuild(m, type, dequantize_rows_ref, m.rows);
    check(same_weights(rebuild(m, type, dequantize_rows, cut), ref, type), "fast rebuild equals the reference");
    check(same_weights(rebuild(m, type, dequantize_rows_portable, cut), ref, type),
          "portable rebuild equals the reference");
    if (type == OutType::kFloat32) weight = ref;
  }

  const std::size_t k = in.take<std::uint8_t>();
  if (!in.has(k, sizeof(std::int64_t) + sizeof(float))) return 0;
  const auto index = in.take_array<std::int64_t>(k);
  const auto values = in.take_array<float>(k);
  const std::size_t n = m.rows * m.cols;
  check_scatter(weight, n, index, values);
  std::vector<std::int32_t> narrow(index.size());
  std::transform(index.begin(), index.end(), narrow.begin(), [](std::int64_t i) { return static_cast<std::int32_t>(i); });
  check_scatter(weight, n, narrow, values);
  check_store_error(m, index, values);
  check_store_error(m, narrow, values);
  return 0;
}
