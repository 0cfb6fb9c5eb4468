"""Timing helper shared by the Python benchmarks."""
import time


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock times of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
