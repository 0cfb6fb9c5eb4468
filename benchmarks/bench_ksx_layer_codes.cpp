// The codes a low-bit layer writes in every training step, on one 1024 x 256
// weight (262,144 values): the sign code of its gradient (encode, and decode
// from binary16 scales) and the residual code of its updated weight (row
// scales and packing, split over the team in runs of 8 rows as the layer
// does). Each fast variant at 1 and 8 threads, beside its scalar reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"

using namespace halvern::core;
using namespace halvern::core::ksx;

namespace {

// Times sign encoding, sign decoding and residual storing on one shared set of 262,144 values.
// Thread counts arrive as benchmark arguments and serve the fast variants; the references do not
// use them, but still need the argument because the bodies read it first. The residual store
// splits the rows over threads itself, while the sign kernels take the thread count as a
// parameter. Rates count values, so they compare across bit widths and variants.
constexpr std::size_t kRows = 1024, kCols = 256, kN = kRows * kCols, kGroup = 64;

const std::vector<float>& values() {
  static const std::vector<float> v = [] {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0F, 1e-3F);
    std::vector<float> x(kN);
    for (auto& e : x) e = normal(rng);
    return x;
  }();
  return v;
}

template <bool kRef>
void BM_KsxLayerSignEncode(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint16_t> scales(sign_group_count(kN, kGroup));
  // 262,144 values in groups of 64 give 4,096 scales, and the sign bytes follow from that count.
  std::vector<std::uint8_t> signs(sign_byte_count(scales.size(), kGroup));
  for (auto _ : state) {
    if (kRef) encode_sign_ref(values().data(), kN, kGroup, scales.data(), signs.data());
    else encode_sign(values().data(), kN, kGroup, scales.data(), signs.data(), threads);
    benchmark::DoNotOptimize(signs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

template <bool kRef>
void BM_KsxLayerSignDecode(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint16_t> scales(sign_group_count(kN, kGroup));
  std::vector<std::uint8_t> signs(sign_byte_count(scales.size(), kGroup));
  // Encoded once, untimed, so both decoders read the same scales and signs.
  encode_sign(values().data(), kN, kGroup, scales.data(), signs.data());
  std::vector<float> wide(scales.size()), out(kN);
  for (auto _ : state) {
    if (kRef) {
      // The reference decoder takes float scales, so the 4,096 binary16 scales are widened inside
      // the timed loop. The fast decoder starts from the binary16 form too, which keeps the two
      // timings comparable.
      for (std::size_t k = 0; k < scales.size(); ++k) wide[k] = static_cast<float>(common::half_bits_to_double(scales[k]));
      decode_sign_ref(wide.data(), signs.data(), kGroup, 0, kN, out.data());
    } else {
      decode_sign(scales.data(), signs.data(), kGroup, 0, kN, out.data(), threads);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

template <bool kRef>
void BM_KsxLayerResidualStore(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const std::size_t per = residual_per_byte(bits);
  std::vector<float> scale(kRows);
  std::vector<std::uint8_t> out(residual_bytes(kN, bits));
  const float* e = values().data();
  for (auto _ : state) {
    if (kRef) {
      residual_scales(e, kRows, kCols, true, bits, scale.data());
      pack_residual_ref(e, kRows, kCols, RowScales{scale.data(), true}, bits, 0, TailFill::kLevelZero, out.data());
    } else {
      // Work is handed out in units of 8 rows: 1024 / 8 = 128 units. Eight rows hold a multiple of
      // 8 values whatever the column count, so with 1, 2, 4 or 8 values to a byte a run starts on
      // a byte boundary and no two threads write the same byte.
      common::parallel_for(threads, common::ceil_div(kRows, std::size_t{8}), [&](std::size_t u0, std::size_t u1) {
        // Units [16, 32) become rows [128, 256). The clamp matters only when the row count is not
        // a multiple of 8.
        const std::size_t r0 = u0 * 8, r1 = std::min(kRows, u1 * 8);
        residual_scales(e + r0 * kCols, r1 - r0, kCols, true, bits, scale.data() + r0);
        // Packing reads the scales just computed for these rows. The output offset counts bytes:
        // at r0 = 128 and four values to a byte it is 128 x 256 / 4 = 8,192.
        pack_residual(e + r0 * kCols, r1 - r0, kCols, RowScales{scale.data() + r0, true}, bits, 0, TailFill::kLevelZero,
                      out.data() + r0 * kCols / per);
      });
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

}  // namespace

BENCHMARK(BM_KsxLayerSignEncode<false>)->Name("BM_KsxLayerSignEncode")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxLayerSignEncode<true>)->Name("BM_KsxLayerSignEncode_ref")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxLayerSignDecode<false>)->Name("BM_KsxLayerSignDecode")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxLayerSignDecode<true>)->Name("BM_KsxLayerSignDecode_ref")->Arg(1)->Unit(benchmark::kMicrosecond);
// Arguments are bits, then threads; the product gives 4 x 2 = 8 runs.
BENCHMARK(BM_KsxLayerResidualStore<false>)
    ->Name("BM_KsxLayerResidualStore")
    ->ArgsProduct({{2, 1, 4, 8}, {1, 8}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KsxLayerResidualStore<true>)->Name("BM_KsxLayerResidualStore_ref")->Args({2, 1})->Unit(benchmark::kMicrosecond);
