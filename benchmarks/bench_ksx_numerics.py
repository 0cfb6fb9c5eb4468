"""halvern.ksx_layers numeric primitives against plain torch on a 4096 x 4096
float32 tensor, on one pinned core with one torch thread.

Prints, per operation, the module's time, the plain-torch version of the same
steps (testing/reference/ksx_codes.py, which the tests also use) and a torch
clone of the tensor (the memory-bandwidth floor), with the ratios; then the
peak memory of the quantise pair against the size of its results.

    .venv/bin/python benchmarks/bench_ksx_numerics.py
"""
import argparse
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import torch  # noqa: E402

import halvern.ksx_layers as K  # noqa: E402
from testing.reference import ksx_codes as ref  # noqa: E402
from timing import best_of, peak_extra_bytes  # noqa: E402 (benchmarks/ is the script's folder)

Q = K.KSXQuantizer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--cols", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--core", type=int, default=0)
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.core})
    torch.set_num_threads(1)

    torch.manual_seed(0)
    w = torch.randn(args.rows, args.cols) * 0.02
    shape = (args.rows, args.cols)

    def ours_quantize():
        codes, scale, residual, _, _ = Q.quantize_int4(w)
        return codes, scale, residual, Q.quantize_error(residual, 2)

    def torch_quantize():
        codes, scale, residual, _, _ = ref.quantize_int4(w)
        return codes, scale, ref.quantize_error(residual, 2)

    codes, scale, _, (packed, escale) = ours_quantize()

    def ours_dequantize():
        return Q.dequantize_int4(codes, scale, shape), Q.dequantize_error(packed, escale, shape, 2)

    def torch_dequantize():
        return ref.dequantize_int4(codes, scale, shape), ref.dequantize_error(packed, escale, shape, 2)

    signs = K._compress_orvek_grad(w)
    groups = signs[0].numel()
    acc, err = torch.zeros_like(w), torch.zeros_like(w)
    accumulator = K.KSX4Accumulator(shape, None)

    rows = [
        ("quantize_int4 + quantize_error(2)", ours_quantize, torch_quantize),
        ("dequantize_int4 + dequantize_error", ours_dequantize, torch_dequantize),
        ("sign encoder", lambda: K._compress_orvek_grad(w), lambda: ref.compress_orvek_grad(w)),
        ("sign decoder", lambda: K._decompress_orvek_grad(signs[0], signs[1], w.numel(), groups, "cpu"),
         lambda: ref.decompress_orvek_grad(signs[0], signs[1], w.numel(), groups)),
        ("accumulate", lambda: accumulator.accumulate(w),
         lambda: ref.accum_precise(acc, err, w.to(torch.float32))),
    ]
    clone = best_of(lambda: w.clone(), args.repeat)
    print(f"{args.rows} x {args.cols} float32, one core, best of {args.repeat}; clone {clone * 1e3:.1f} ms")
    print(f"{'operation':<36}{'module ms':>10}{'torch ms':>10}{'vs torch':>10}{'vs clone':>10}")
    for name, ours, theirs in rows:
        t_ours = best_of(ours, args.repeat)
        t_torch = best_of(theirs, max(2, args.repeat // 2))
        print(f"{name:<36}{t_ours * 1e3:>10.1f}{t_torch * 1e3:>10.1f}{t_torch / t_ours:>9.1f}x{t_ours / clone:>9.2f}x")

    del codes, scale, packed, escale
    extra, result = peak_extra_bytes(ours_quantize)
    results = sum(t.numel() * t.element_size() for t in (*result[:3], *result[3]))
    print(f"quantise pair peak {extra / 2**20:.1f} MiB for {results / 2**20:.1f} MiB of results "
          f"({extra / results:.2f}x)")
    sizes = {"codes": result[0].numel(), "residual bytes": result[3][0].numel(), "sign bytes": signs[1].numel(),
             "sign scales": signs[0].numel()}
    print("result sizes:", ", ".join(f"{k} {v:,}" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
