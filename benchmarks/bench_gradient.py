"""halvern.gradient against plain NumPy on 16M-element float32 gradients.

Prints, per operation, the module's time, the NumPy baseline's time (the same
arithmetic in NumPy, gradient_numpy_baseline.py) and a NumPy copy of the same
input (the memory-bandwidth floor), with the ratios. Run on one core:

    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_gradient.py
"""
import argparse
import time

import numpy as np

import gradient_numpy_baseline as baseline  # noqa: E402 (benchmarks/ is the script's folder)
import halvern.gradient as gradient


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=16 * 1024 * 1024)
    parser.add_argument("--trainers", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    grads = [rng.standard_normal(args.elements, dtype=np.float32) for _ in range(args.trainers)]
    x = grads[0]
    code = gradient.compress_gradients(x)
    assert code == baseline.compress(x)

    rows = []
    copy_one = best_of(lambda: x.copy(), args.repeat)
    rows.append(("compress_gradients", best_of(lambda: gradient.compress_gradients(x), args.repeat),
                 best_of(lambda: baseline.compress(x), 2), copy_one))
    rows.append(("decompress_gradients", best_of(lambda: gradient.decompress_gradients(code), args.repeat),
                 best_of(lambda: baseline.decompress(code), 2), copy_one))
    copy_all = best_of(lambda: [g.copy() for g in grads], args.repeat)
    rows.append((f"ksx_aggregate_fast x{args.trainers}",
                 best_of(lambda: gradient.ksx_aggregate_fast(grads, show_progress=False), args.repeat),
                 best_of(lambda: baseline.aggregate(grads), 1), copy_all))

    print(f"{args.elements:,} float32 elements per gradient, best of {args.repeat}")
    print(f"{'operation':<26}{'module ms':>11}{'numpy ms':>11}{'copy ms':>10}{'vs numpy':>11}{'vs copy':>10}")
    for name, ours, numpy_time, copy_time in rows:
        print(f"{name:<26}{ours * 1e3:>11.1f}{numpy_time * 1e3:>11.1f}{copy_time * 1e3:>10.1f}"
              f"{numpy_time / ours:>10.1f}x{ours / copy_time:>9.2f}x")


if __name__ == "__main__":
    main()
