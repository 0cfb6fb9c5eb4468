// KSX kernels on a 4096 x 4096 float32 weight: each fast variant and its scalar
// reference, beside a plain copy of the weight.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "halvern/core/ksx/compensated.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"

using namespace halvern::core::ksx;

namespace {

// Times quantizing, residual packing, sign coding and accumulation on matrices of 16,777,216
// values, with a memcpy of the same 64 MiB as the yardstick. The template flag kRef is true for
// the scalar reference, so both variants run in one function body on equal buffers. Encoders read
// the shared weight(), while decoders get constant-filled input and so do not depend on an encoder
// having run. Only times are reported, and they compare directly because the value count is the
// same throughout.
constexpr std::size_t kRows = 4096, kCols = 4096, kN = kRows * kCols;

const std::vector<float>& weight() {
  // The lambda runs once, on the first call, and later calls return the same vector. The fixed
  // seed gives both variants of a kernel the same values.
  static const std::vector<float> w = [] {
    std::mt19937 rng(0);
    std::normal_distribution<float> normal(0.0F, 0.02F);
    std::vector<float> v(kN);
    for (auto& x : v) x = normal(rng);
    return v;
  }();
  return w;
}

void BM_KsxCopy(benchmark::State& state) {
  std::vector<float> out(kN);
  for (auto _ : state) {
    std::memcpy(out.data(), weight().data(), kN * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
}

template <bool kRef>
void BM_KsxQuantize(benchmark::State& state) {
  // Sized for the kernel's three outputs: one scale per row, and one code and one residual per
  // value.
  std::vector<float> scale(kRows), residual(kN);
  std::vector<std::int8_t> codes(kN);
  for (auto _ : state) {
    if (kRef) quantize_ref(weight().data(), kRows, kCols, true, true, scale.data(), codes.data(), residual.data());
    else quantize(weight().data(), kRows, kCols, true, true, scale.data(), codes.data(), residual.data());
    benchmark::DoNotOptimize(codes.data());
  }
}

template <bool kRef>
void BM_KsxDequantizeCodes(benchmark::State& state) {
  // Uniform input: a code times its row scale is 3 x 0.01, about 0.03 for every element.
  std::vector<std::int8_t> codes(kN, 3);
  std::vector<float> scale(kRows, 0.01F), out(kN);
  for (auto _ : state) {
    if (kRef) dequantize_codes_ref(codes.data(), kRows, kCols, RowScales{scale.data(), true}, out.data());
    else dequantize_codes(codes.data(), kRows, kCols, RowScales{scale.data(), true}, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

template <bool kRef>
void BM_KsxPackResidual(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  std::vector<float> scale(kRows);
  // The scales depend on the bit width, so they are computed for the width under test. This
  // happens before the loop, which therefore times packing alone.
  residual_scales(weight().data(), kRows, kCols, true, bits, scale.data());
  std::vector<std::uint8_t> out(residual_bytes(kN, bits));
  for (auto _ : state) {
    if (kRef) pack_residual_ref(weight().data(), kRows, kCols, RowScales{scale.data(), true}, bits, 0, TailFill::kLevelZero, out.data());
    else pack_residual(weight().data(), kRows, kCols, RowScales{scale.data(), true}, bits, 0, TailFill::kLevelZero, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

template <bool kRef>
void BM_KsxUnpackResidual(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  // The input is sized for kN values at this width, so runs with different arguments read
  // different amounts of packed data for the same number of outputs.
  std::vector<std::uint8_t> packed(residual_bytes(kN, bits), 0x6F);
  std::vector<float> scale(kRows, 0.001F), out(kN);
  for (auto _ : state) {
    if (kRef) unpack_residual_ref(packed.data(), bits, 0, kRows, kCols, RowScales{scale.data(), true}, out.data());
    else unpack_residual(packed.data(), bits, 0, kRows, kCols, RowScales{scale.data(), true}, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

template <bool kRef>
void BM_KsxSignEncode(benchmark::State& state) {
  std::vector<std::uint16_t> scales(sign_group_count(kN, 64));
  // 16,777,216 values in groups of 64 make 262,144 scales. The sign buffer is sized from that
  // group count, so scales has to be built first.
  std::vector<std::uint8_t> signs(sign_byte_count(scales.size(), 64));
  for (auto _ : state) {
    if (kRef) encode_sign_ref(weight().data(), kN, 64, scales.data(), signs.data());
    else encode_sign(weight().data(), kN, 64, scales.data(), signs.data());
    benchmark::DoNotOptimize(signs.data());
  }
}

template <bool kRef>
void BM_KsxSignDecode(benchmark::State& state) {
  // This decoder is given float scales, whereas the encoder above writes 16-bit ones, so its input
  // is built here and not taken from an encode.
  std::vector<float> scales(sign_group_count(kN, 64), 0.01F);
  // One bit per value: kN / 8 is 2,097,152 bytes, exact because kN is a multiple of 8.
  std::vector<std::uint8_t> signs(kN / 8, 0x5A);
  std::vector<float> out(kN);
  for (auto _ : state) {
    if (kRef) decode_sign_ref(scales.data(), signs.data(), 64, 0, kN, out.data());
    else decode_sign(scales.data(), signs.data(), 64, 0, kN, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

template <bool kRef>
void BM_KsxAccumulate(benchmark::State& state) {
  // Totals are read from acc and err and written to separate buffers, so every iteration adds the
  // weight to the same starting values instead of letting the sum grow.
  std::vector<float> acc(kN, 1.0F), err(kN, 0.0F), acc_out(kN), err_out(kN);
  for (auto _ : state) {
    if (kRef) accum_precise_ref(acc.data(), err.data(), weight().data(), kN, acc_out.data(), err_out.data());
    else accum_precise(acc.data(), err.data(), weight().data(), kN, acc_out.data(), err_out.data());
    benchmark::DoNotOptimize(acc_out.data());
  }
}

}  // namespace

BENCHMARK(BM_KsxCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxQuantize<false>)->Name("BM_KsxQuantize")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxQuantize<true>)->Name("BM_KsxQuantize_ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantizeCodes<false>)->Name("BM_KsxDequantizeCodes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxDequantizeCodes<true>)->Name("BM_KsxDequantizeCodes_ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxPackResidual<false>)->Name("BM_KsxPackResidual")->Arg(2)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
// The reference runs at 2 bits only, so it compares with the fast variant's run at argument 2. The
// argument is required, since the body reads range(0).
BENCHMARK(BM_KsxPackResidual<true>)->Name("BM_KsxPackResidual_ref")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxUnpackResidual<false>)->Name("BM_KsxUnpackResidual")->Arg(2)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxUnpackResidual<true>)->Name("BM_KsxUnpackResidual_ref")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxSignEncode<false>)->Name("BM_KsxSignEncode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxSignEncode<true>)->Name("BM_KsxSignEncode_ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxSignDecode<false>)->Name("BM_KsxSignDecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxSignDecode<true>)->Name("BM_KsxSignDecode_ref")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxAccumulate<false>)->Name("BM_KsxAccumulate")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsxAccumulate<true>)->Name("BM_KsxAccumulate_ref")->Unit(benchmark::kMillisecond);
