// Streaming-update kernels of the low-bit layers on a 4096 x 4096 weight:
// the fast paths against their references and against a copy of the buffers
// they rewrite.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/update.hpp"

using namespace halvern::core::common;
using namespace halvern::core::ksx;

namespace {

// Times update kernels on one shared, mutable fixture, next to a memcpy of its code and residual
// buffers. The plain step works on the fixture's own buffers, so its effect carries into the next
// iteration and into later benchmarks. The shape passes read the fixture's state but send their
// results to local buffers. Vector sizes, the views built by store() and grad(), and the call
// arguments must agree, as the views hold raw pointers.
constexpr std::size_t kRows = 4096;
constexpr std::size_t kCols = 4096;
constexpr std::size_t kN = kRows * kCols;

struct Fixture {
  std::vector<std::int8_t> codes = std::vector<std::int8_t>(kN);
  // The 2 here is the bit width that store() passes on, so the two must change together.
  std::vector<std::uint8_t> residual = std::vector<std::uint8_t>(residual_bytes(kN, 2));
  std::vector<float> wscale = std::vector<float>(kRows), rscale = std::vector<float>(kRows);
  // One scale per 64 values, matching the group size in grad(); the signs below take one bit per
  // value.
  std::vector<std::uint16_t> gscale = std::vector<std::uint16_t>(kN / 64);
  std::vector<std::uint8_t> signs = std::vector<std::uint8_t>(kN / 8);
  std::vector<std::int8_t> last = std::vector<std::int8_t>(kN);
  std::vector<float> buf = std::vector<float>(kN), var = std::vector<float>(kN), weight = std::vector<float>(kN);

  Fixture() {
    std::mt19937 rng(1);
    // rng() % 255 is 0 to 254, so codes run from -127 to 127 and -128 never occurs. The cast to
    // int comes before the subtraction, which would wrap in unsigned arithmetic.
    for (auto& q : codes) q = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    for (auto& b : residual) b = static_cast<std::uint8_t>(rng());
    for (auto& b : signs) b = static_cast<std::uint8_t>(rng());
    for (auto& s : last) s = static_cast<std::int8_t>(rng() & 1U);
    // The lower bound keeps the scales above zero, and keeps gscale above the smallest normal
    // binary16 value, about 6.1e-5.
    std::uniform_real_distribution<float> u(1e-4F, 1e-3F);
    for (auto& s : wscale) s = u(rng);
    for (auto& s : rscale) s = u(rng) / 4;
    for (auto& s : gscale) s = double_to_half_bits(u(rng));
    for (auto& x : buf) x = u(rng);
    for (auto& x : var) x = u(rng);
    for (auto& x : weight) x = u(rng);
  }
  Store store() {
    return {codes.data(), residual.data(), wscale.data(), rscale.data(), 1, kRows, kCols, 2};
  }
  SignGradient grad() const { return {gscale.data(), true, signs.data(), 64}; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_KsxCopyCodesAndResidual(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::int8_t> codes(kN);
  std::vector<std::uint8_t> residual(f.residual.size());
  for (auto _ : state) {
    std::memcpy(codes.data(), f.codes.data(), kN);
    std::memcpy(residual.data(), f.residual.data(), residual.size());
    benchmark::DoNotOptimize(codes.data());
    benchmark::DoNotOptimize(residual.data());
  }
}

template <bool kFast>
void BM_PlainStep(benchmark::State& state) {
  Fixture& f = fixture();
  const Store s = f.store();
  // Zero selects every CPU here. The reference reads the argument too but is called without a
  // thread count.
  const std::size_t threads = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : available_cpus();
  for (auto _ : state) {
    if (kFast) plain_step(s, f.grad(), {true, 0.999F, 1e-4F}, 128, threads);
    else plain_step_ref(s, f.grad(), {true, 0.999F, 1e-4F}, 128);
    benchmark::DoNotOptimize(f.codes.data());
  }
}

void BM_Pieces(benchmark::State& state) {
  Fixture& f = fixture();
  const Store s = f.store();
  std::vector<float> w(kN);
  for (auto _ : state) {
    quantize_rows(s, 0, kRows, f.weight.data());
    benchmark::DoNotOptimize(w.data());
  }
}

void BM_KsxShapePasses(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::int8_t> signs(kN);
  // w is a copy because the last pass gets a writable pointer to it, and the fixture's weight
  // should stay as it was. The local var takes output, while f.var is input state.
  std::vector<float> mom(kN), var(kN), w = f.weight;
  const ShapeState st{f.last.data(), f.buf.data(), f.var.data()};
  for (auto _ : state) {
    ShapeParams p;
    p.lr = 1e-4F;
    // The passes form a chain: the sum of squares gives the clip, and the clip goes into p before
    // shaped_abs_sum reads it.
    const GradientStats stats = gradient_stats(f.grad(), kN, st.last_signs);
    const Clip clip = compute_clip(stats.sum_squares, 1.0);
    p.clip = clip.apply;
    p.clip_factor = clip.factor;
    // shaped_abs_sum reads p before this assignment, so its sum sees the clip but not yet the new
    // prescale. The final pass gets both.
    p.prescale_twice_mean = 2.0F * mean_plus_eps(shaped_abs_sum(f.grad(), kN, st, p), kN);
    benchmark::DoNotOptimize(shape_and_step(f.grad(), kN, st, p, {signs.data(), mom.data(), var.data(), w.data()}));
  }
}

}  // namespace

BENCHMARK(BM_KsxCopyCodesAndResidual)->Unit(benchmark::kMillisecond);
// One thread, then every CPU (argument 0).
BENCHMARK(BM_PlainStep<true>)->Name("BM_KsxPlainStep")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Both variants read range(0), so the reference needs an argument as well.
BENCHMARK(BM_PlainStep<false>)->Name("BM_KsxPlainStepRef")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Pieces)->Name("BM_KsxQuantizeRows")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxShapePasses)->Unit(benchmark::kMillisecond);
