// The fused KSX weight rebuild (codes x scale + residual x residual scale) on a
// 4096 x 4096 weight with 2-bit residuals, into a buffer that is already
// mapped: the kernel's own cost, without the page faults of a fresh tensor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"

namespace {

namespace ksx = halvern::core::ksx;

constexpr std::size_t kRows = 4096;
constexpr std::size_t kCols = 4096;

struct Weight {
  std::vector<std::int8_t> codes;
  std::vector<std::uint8_t> residual;
  std::vector<float> scale, residual_scale;
  ksx::QuantizedMatrix m;
  explicit Weight(int bits) {
    std::mt19937 rng(1);
    codes.resize(kRows * kCols);
    residual.resize(ksx::residual_bytes(kRows * kCols, bits));
    for (auto& c : codes) c = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    for (auto& r : residual) r = static_cast<std::uint8_t>(rng());
    scale.assign(kRows, 0.01F);
    residual_scale.assign(kRows, 0.001F);
    m = {kRows, kCols, bits, codes.data(), codes.size(), scale.data(), kRows,
         residual.data(), residual.size(), residual_scale.data(), kRows};
  }
};

template <int Bits, ksx::OutType Type, bool kFast>
void BM_KsxDequantize(benchmark::State& state) {
  static const Weight w(Bits);
  std::vector<unsigned char> out(kRows * kCols * ksx::out_type_size(Type));
  for (auto _ : state) {
    if (kFast) ksx::dequantize_rows(w.m, 0, kRows, Type, out.data());
    else ksx::dequantize_rows_ref(w.m, 0, kRows, Type, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}

// The error of a store added to the error-feedback total: from the codes in
// one pass, against rebuilding the weight and then adding the difference.
template <bool kFused>
void BM_KsxStoreError(benchmark::State& state) {
  static const Weight w(2);
  const std::size_t n = kRows * kCols;
  std::vector<float> acc(n, 1e-3F), err(n, 0.0F), wanted(n, 0.02F), rebuilt(n), acc_out(n), err_out(n);
  const std::int64_t none = 0;
  for (auto _ : state) {
    if (kFused) {
      ksx::accum_store_error(w.m, &none, nullptr, 0, acc.data(), err.data(), wanted.data(), acc_out.data(),
                             err_out.data());
    } else {
      ksx::dequantize_rows(w.m, 0, kRows, ksx::OutType::kFloat32, rebuilt.data());
      ksx::accum_difference(acc.data(), err.data(), wanted.data(), rebuilt.data(), n, acc_out.data(), err_out.data());
    }
    benchmark::DoNotOptimize(acc_out.data());
  }
}

}  // namespace

BENCHMARK(BM_KsxStoreError<true>)->Name("BM_KsxStoreErrorFromCodes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxStoreError<false>)->Name("BM_KsxStoreErrorRebuildThenAdd")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantize<2, ksx::OutType::kFloat32, true>)->Name("BM_KsxDequantize2bitF32")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantize<2, ksx::OutType::kFloat32, false>)->Name("BM_KsxDequantize2bitF32Ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantize<2, ksx::OutType::kFloat16, true>)->Name("BM_KsxDequantize2bitF16")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantize<4, ksx::OutType::kFloat32, true>)->Name("BM_KsxDequantize4bitF32")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantize<1, ksx::OutType::kFloat32, true>)->Name("BM_KsxDequantize1bitF32")->Unit(benchmark::kMillisecond);
