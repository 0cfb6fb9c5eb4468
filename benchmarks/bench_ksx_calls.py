"""The cost of one call of the low-bit layers' most frequent paths, on one torch thread:
the frozen forward of Linear(128, 128) and Linear(1024, 1024) on 16 tokens, the streaming
update of a 32 x 32 layer (the whole-buffer path) and of a 4096 x 4096 layer (the row-chunked
path), each the same pending gradient applied again. Prints the median of each in microseconds,
on one line, so that two builds can be run one after the other and compared:

    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_ksx_calls.py
"""
import statistics
import time

import torch

import halvern.ksx_layers as kl

# The hand-over slots of a pending gradient, put back before each update.
SLOTS = ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n", "_grad_n_groups")


def median_us(fn, calls, rounds=5):
    for _ in range(max(3, calls // 10)):
        fn()
    times = []
    for _ in range(rounds * calls):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def frozen_forward(size, calls):
    torch.manual_seed(0)
    layer = kl.KSXTrainableLinear.from_linear(torch.nn.Linear(size, size))
    x = torch.randn(16, size)
    with torch.no_grad():
        return median_us(lambda: layer(x), calls)


def update(size, calls):
    torch.manual_seed(0)
    layer = kl.KSXTrainableLinear(size, size)
    layer.enable_streaming_training()
    layer(torch.randn(4, size)).square().mean().backward()
    pending = {name: getattr(layer, name) for name in SLOTS}

    def step():
        for name, value in pending.items():
            setattr(layer, name, value)
        layer.update_from_gradient(1e-4, 0.01)

    return median_us(step, calls)


def main():
    torch.set_num_threads(1)
    figures = {"Linear(128) forward": frozen_forward(128, 400), "Linear(1024) forward": frozen_forward(1024, 60),
               "32x32 update": update(32, 400), "4096x4096 update": update(4096, 4)}
    print("  ".join(f"{name}: {us:.1f} us" for name, us in figures.items()))


if __name__ == "__main__":
    main()
