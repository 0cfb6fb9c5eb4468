// The store of one low-bit layer's weight each training step, at the size of a
// GPT-2 projection (1024 x 256): the outlier statistics, the outlier split and
// the fixed-scale code, on 1 and 8 threads, each beside its scalar reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "halvern/core/ksx/weight_code.hpp"

using namespace halvern::core::ksx;

namespace {

// Times three kernels on one shared weight: finding outlier bounds, splitting values by those
// bounds, and coding values with scales given in advance. The split needs the bounds and their
// count before its buffers can be sized, so it computes them ahead of its timed loop. The
// benchmark argument is the thread count, which the references read but do not use.
constexpr std::size_t kRows = 1024, kCols = 256, kN = kRows * kCols;

struct Weight {
  std::vector<float> x = std::vector<float>(kN);
  std::vector<float> scale = std::vector<float>(kRows);
  Weight() {
    std::mt19937 rng(0);
    std::normal_distribution<float> normal(0.0F, 0.02F);
    for (auto& v : x) v = normal(rng);
    // One scale per row: the largest magnitude divided by 127, so value / scale stays within about
    // -127 to 127 and fits an int8. A row peaking at 0.0635 gets 0.0005, and its peak maps to 127.
    for (std::size_t r = 0; r < kRows; ++r) {
      float amax = 0.0F;
      for (std::size_t c = 0; c < kCols; ++c) amax = std::fmax(amax, std::fabs(x[r * kCols + c]));
      scale[r] = amax / 127.0F;
    }
  }
};

const Weight& weight() {
  static const Weight w;
  return w;
}

template <bool kRef>
void BM_KsxOutlierBounds(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const OutlierBounds b = kRef ? outlier_bounds_ref(weight().x.data(), kN, 3.0F)
                                 : outlier_bounds(weight().x.data(), kN, 3.0F, threads);
    benchmark::DoNotOptimize(b.count);
  }
}

template <bool kRef>
void BM_KsxSplitOutliers(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  // The reference bounds serve both variants, so they split at the same limits. b.count then fixes
  // the size of the two outlier lists.
  const OutlierBounds b = outlier_bounds_ref(weight().x.data(), kN, 3.0F);
  std::vector<float> clamped(kN);
  std::vector<std::uint16_t> values(b.count);
  // Positions run up to 262,143, too large for 16 bits, so the index entries are wider than the
  // values.
  std::vector<std::int32_t> index(b.count);
  for (auto _ : state) {
    if (kRef) split_outliers_ref(weight().x.data(), kN, b, clamped.data(), values.data(), index.data());
    else split_outliers(weight().x.data(), kN, b, clamped.data(), values.data(), index.data(), threads);
    benchmark::DoNotOptimize(clamped.data());
  }
  // Reported beside the time, as the number of outliers sets how long the two lists are.
  state.counters["outliers"] = static_cast<double>(b.count);
}

template <bool kRef>
void BM_KsxQuantizeFixed(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::int8_t> codes(kN);
  std::vector<float> residual(kN);
  // Borrows the scales of the static weight, so the loop times coding without deriving scales.
  const RowScales s{weight().scale.data(), true};
  for (auto _ : state) {
    if (kRef) quantize_fixed_ref(weight().x.data(), kRows, kCols, s, codes.data(), residual.data());
    else quantize_fixed(weight().x.data(), kRows, kCols, s, codes.data(), residual.data(), threads);
    benchmark::DoNotOptimize(codes.data());
  }
}

}  // namespace

BENCHMARK(BM_KsxOutlierBounds<false>)->Name("BM_KsxOutlierBounds")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxOutlierBounds<true>)->Name("BM_KsxOutlierBounds_ref")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxSplitOutliers<false>)->Name("BM_KsxSplitOutliers")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxSplitOutliers<true>)->Name("BM_KsxSplitOutliers_ref")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxQuantizeFixed<false>)->Name("BM_KsxQuantizeFixed")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxQuantizeFixed<true>)->Name("BM_KsxQuantizeFixed_ref")->Arg(1)->Unit(benchmark::kMicrosecond);
