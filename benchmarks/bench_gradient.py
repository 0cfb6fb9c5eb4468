"""halvern.gradient against plain NumPy on 16M-element float32 gradients.

Prints, per operation, the NumPy baseline's time (the same arithmetic in NumPy,
testing/reference/gradient.py), the module's time on one core and on all cores,
both speed-ups over NumPy side by side, and the time of a single-threaded NumPy
copy of the larger side of the operation (compress: its input; decompress: its
float64 output; aggregate: all its inputs), the memory-bandwidth floor of one
core.
The module's thread count follows OMP_NUM_THREADS (torch is not loaded here):
this script sets it to 1, then to the number of CPUs it may run on. Run:

    .venv/bin/python benchmarks/bench_gradient.py
"""
import argparse
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for testing/
from testing.reference import gradient as baseline  # noqa: E402
from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)
import halvern.gradient as gradient  # noqa: E402


def on_threads(threads, fn, repeat):
    saved = os.environ.get("OMP_NUM_THREADS")
    os.environ["OMP_NUM_THREADS"] = str(threads)
    try:
        return best_of(fn, repeat)
    finally:
        if saved is None:
            del os.environ["OMP_NUM_THREADS"]
        else:
            os.environ["OMP_NUM_THREADS"] = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=16 * 1024 * 1024)
    parser.add_argument("--trainers", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    rng = np.random.default_rng(0)
    grads = [rng.standard_normal(args.elements, dtype=np.float32) for _ in range(args.trainers)]
    x = grads[0]
    code = gradient.compress_gradients(x)
    assert code == baseline.compress(x)
    decoded = gradient.decompress_gradients(code)
    mean = gradient.ksx_aggregate_fast(grads, show_progress=False)
    for threads in (1, cpus):  # the same bits on any number of threads
        os.environ["OMP_NUM_THREADS"] = str(threads)
        assert gradient.compress_gradients(x) == code
        assert gradient.decompress_gradients(code).tobytes() == decoded.tobytes()
        assert gradient.ksx_aggregate_fast(grads, show_progress=False).tobytes() == mean.tobytes()
    del os.environ["OMP_NUM_THREADS"]

    cases = [
        ("compress_gradients", lambda: gradient.compress_gradients(x), lambda: baseline.compress(x), 2,
         lambda: x.copy()),
        ("decompress_gradients", lambda: gradient.decompress_gradients(code), lambda: baseline.decompress(code), 2,
         lambda: decoded.copy()),
        (f"ksx_aggregate_fast x{args.trainers}", lambda: gradient.ksx_aggregate_fast(grads, show_progress=False),
         lambda: baseline.aggregate(grads), 1, lambda: [g.copy() for g in grads]),
    ]

    print(f"{args.elements:,} float32 elements per gradient, best of {args.repeat}; all cores = {cpus}")
    print(f"{'operation':<26}{'numpy ms':>10}{'1 core ms':>11}{'all ms':>9}{'vs numpy 1 core':>17}"
          f"{'vs numpy all':>14}{'copy ms':>9}")
    for name, ours, numpy_fn, numpy_repeat, copy in cases:
        numpy_time = best_of(numpy_fn, numpy_repeat)
        one = on_threads(1, ours, args.repeat)
        every = on_threads(cpus, ours, args.repeat)
        copy_time = best_of(copy, args.repeat)
        print(f"{name:<26}{numpy_time * 1e3:>10.1f}{one * 1e3:>11.1f}{every * 1e3:>9.1f}"
              f"{numpy_time / one:>16.1f}x{numpy_time / every:>13.1f}x{copy_time * 1e3:>9.1f}")


if __name__ == "__main__":
    main()
