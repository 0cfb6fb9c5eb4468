// Core kernels on 16M-element gradients: the fast paths against their scalar
// references and against a plain copy of the input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "halvern/core/common/parallel.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/compensated.hpp"
#include "halvern/core/gradient/round.hpp"
#include "halvern/core/wire/tensor_codec.hpp"

using namespace halvern::core::common;
using namespace halvern::core::gradient;
using namespace halvern::core::wire;

namespace {

// Times gradient and tensor kernels on seeded normal data, so that fast paths, references and a
// plain memcpy can be read side by side. Inputs and output buffers are set up before the timed
// loop, which leaves little in it besides kernel calls. Template arguments pick the variant, and
// the registrations at the end give it a report name. The gradients are cached for the whole
// process and shared between benchmarks, so kernels must only read them.
constexpr std::size_t kN = 16u << 20;

// seed must be 0 to 7, as the cache has eight slots. The outer vector never grows and a slot is
// filled once, so data() pointers stay valid while other seeds are generated; the eight-input
// means rely on that.
const std::vector<float>& gradient_f32(int seed = 0) {
  static std::vector<std::vector<float>> cache(8);
  auto& v = cache[seed];
  if (v.empty()) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    v.resize(kN);
    for (auto& x : v) x = normal(rng);
  }
  return v;
}

// The kernels' thread count: the benchmark's argument where it has one, else 1.
std::size_t threads(const benchmark::State& state) {
  // range(0) needs a registered argument, so the variants registered without one must not reach
  // this call. Zero or less gives 1 instead of wrapping to a huge size_t.
  return state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : 1;
}

// One core, then every core: wall-clock time, as the work is split over threads.
void on_one_and_all_cores(benchmark::internal::Benchmark* b) {
  // Without UseRealTime the rates would rest on the main thread's CPU time, which misses the work
  // of the other threads.
  b->ArgName("threads")->Arg(1)->Arg(static_cast<std::int64_t>(available_cpus()))->UseRealTime();
}

void BM_Copy(benchmark::State& state) {
  const auto& x = gradient_f32();
  std::vector<float> out(kN);
  for (auto _ : state) {
    std::memcpy(out.data(), x.data(), kN * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  // 16,777,216 floats of 4 bytes give 64 MiB per iteration. The compress benchmarks count the same
  // input bytes, not the bytes they write, so their rates compare with this one.
  state.SetBytesProcessed(state.iterations() * kN * sizeof(float));
}

void BM_Compress(benchmark::State& state) {
  const auto& x = gradient_f32();
  std::vector<std::uint8_t> out(compressed_gradient_size(kN, kDefaultGroupSize));
  for (auto _ : state) {
    compress_gradient(x.data(), kN, kDefaultGroupSize, out.data(), threads(state));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kN * sizeof(float));
}

void BM_CompressRef(benchmark::State& state) {
  const auto& x = gradient_f32();
  // The reference takes doubles. Widening float to double is exact, so it encodes the same values,
  // and doing it here keeps the conversion out of the timing.
  std::vector<double> wide(x.begin(), x.end());
  std::vector<std::uint8_t> out(compressed_gradient_size(kN, kDefaultGroupSize));
  for (auto _ : state) {
    compress_gradient_ref(wide.data(), kN, kDefaultGroupSize, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kN * sizeof(float));
}

template <bool kFast>
void BM_Decompress(benchmark::State& state) {
  const auto& x = gradient_f32();
  std::vector<std::uint8_t> code(compressed_gradient_size(kN, kDefaultGroupSize));
  compress_gradient(x.data(), kN, kDefaultGroupSize, code.data());
  // The plan is read from the finished code, so compression must come first. It is reused for
  // every iteration and its cost is not timed.
  const DecodePlan plan = plan_gradient_decode(code.data(), code.size());
  std::vector<double> out(kN);
  for (auto _ : state) {
    if (kFast) decompress_gradient(code.data(), plan, out.data(), threads(state));
    else decompress_gradient_ref(code.data(), plan, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the doubles written, 128 MiB per iteration, so at equal time per value this rate is
  // twice that of BM_Copy.
  state.SetBytesProcessed(state.iterations() * kN * sizeof(double));
}

template <bool kFast>
void BM_Mean8(benchmark::State& state) {
  std::vector<MeanInput> in;
  // The flag is true for these float inputs and false for the double inputs of BM_RoundMean8, so
  // it goes with the element type behind the pointer.
  for (int t = 0; t < 8; ++t) in.push_back({gradient_f32(t).data(), true, kN});
  std::vector<double> out(kN);
  for (auto _ : state) {
    if (kFast) compensated_mean(in.data(), in.size(), kN, out.data(), threads(state));
    else compensated_mean_ref(in.data(), in.size(), kN, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 8 * kN * sizeof(float));
}

// A submitter round's mean: 8 compressed gradients, decoded straight into the
// accumulation (fused), against decoding each in full and averaging those.
template <int kVariant>
void BM_RoundMean8(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> codes(8);
  std::vector<CodeInput> in;
  for (int t = 0; t < 8; ++t) {
    codes[t].resize(compressed_gradient_size(kN, kDefaultGroupSize));
    compress_gradient(gradient_f32(t).data(), kN, kDefaultGroupSize, codes[t].data());
    // The input keeps a raw pointer into codes[t], so the buffer has its final size and contents
    // before this line and is not resized after it.
    in.push_back({codes[t].data(), plan_gradient_decode(codes[t].data(), codes[t].size())});
  }
  std::vector<double> out(kN);
  // Only the decode-then-mean variant needs these buffers: 8 x 16,777,216 doubles take 1 GiB. The
  // others keep the list empty.
  std::vector<std::vector<double>> decoded(kVariant == 2 ? 8 : 0, std::vector<double>(kN));
  for (auto _ : state) {
    if (kVariant == 0) {
      compressed_gradient_mean(in.data(), in.size(), kN, out.data(), threads(state));
    } else if (kVariant == 1) {
      compressed_gradient_mean_portable(in.data(), in.size(), kN, out.data());
    } else {
      std::vector<MeanInput> views;
      for (int t = 0; t < 8; ++t) {
        decompress_gradient(codes[t].data(), in[t].plan, decoded[t].data());
        views.push_back({decoded[t].data(), false, kN, true});
      }
      compensated_mean(views.data(), views.size(), kN, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input values, 8 x 16,777,216 = 134,217,728 per iteration, which holds for all three
  // variants whatever width they pass through.
  state.SetItemsProcessed(state.iterations() * 8 * kN);
}

// The stage runner's tensor code on a 4096 x 4096 activation (16M float32).
template <bool kFast>
void BM_TensorCompress(benchmark::State& state) {
  const auto& x = gradient_f32();
  // Two bytes of scale per group. Both buffer sizes come from the count and group size that the
  // codec call gets, and must change with them.
  std::vector<std::uint8_t> scales(2 * tensor_group_count(kN, kTensorDefaultGroupSize));
  std::vector<std::uint8_t> signs(tensor_sign_bytes(kN, kTensorDefaultGroupSize));
  for (auto _ : state) {
    if (kFast) compress_tensor(x.data(), kN, kTensorDefaultGroupSize, scales.data(), signs.data());
    else compress_tensor_ref(x.data(), kN, kTensorDefaultGroupSize, scales.data(), signs.data());
    benchmark::DoNotOptimize(signs.data());
  }
  state.SetBytesProcessed(state.iterations() * kN * sizeof(float));
}

template <bool kFast>
void BM_TensorDecompress(benchmark::State& state) {
  const auto& x = gradient_f32();
  std::vector<std::uint8_t> scales(2 * tensor_group_count(kN, kTensorDefaultGroupSize));
  std::vector<std::uint8_t> signs(tensor_sign_bytes(kN, kTensorDefaultGroupSize));
  // The fast encoder makes the input of both decoders, so they are timed on identical bytes.
  compress_tensor(x.data(), kN, kTensorDefaultGroupSize, scales.data(), signs.data());
  std::vector<float> out(kN);
  for (auto _ : state) {
    if (kFast) decompress_tensor(scales.data(), signs.data(), kN, kTensorDefaultGroupSize, out.data());
    else decompress_tensor_ref(scales.data(), signs.data(), kN, kTensorDefaultGroupSize, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kN * sizeof(float));
}

}  // namespace

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->Apply(on_one_and_all_cores);
BENCHMARK(BM_CompressRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress<true>)->Name("BM_Decompress")->Unit(benchmark::kMillisecond)->Apply(on_one_and_all_cores);
BENCHMARK(BM_Decompress<false>)->Name("BM_DecompressRef")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mean8<true>)->Name("BM_CompensatedMean8")->Unit(benchmark::kMillisecond)->Apply(on_one_and_all_cores);
// Two fixed iterations bound the time of this run; otherwise the library would choose the count
// itself.
BENCHMARK(BM_Mean8<false>)->Name("BM_CompensatedMean8Ref")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RoundMean8<0>)->Name("BM_CompressedGradientMean8")->Unit(benchmark::kMillisecond)->Apply(on_one_and_all_cores);
BENCHMARK(BM_RoundMean8<1>)->Name("BM_CompressedGradientMean8Portable")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundMean8<2>)->Name("BM_DecodeThenMean8")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensorCompress<true>)->Name("BM_TensorCompress")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensorCompress<false>)->Name("BM_TensorCompressRef")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensorDecompress<true>)->Name("BM_TensorDecompress")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensorDecompress<false>)->Name("BM_TensorDecompressRef")->Unit(benchmark::kMillisecond);
