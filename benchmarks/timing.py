"""Timing and memory helpers shared by the Python benchmarks."""
import pathlib
import time


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock times of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rss_kib(field):
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM), in KiB."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def peak_extra_bytes(fn):
    """Peak resident memory added while fn runs (the kernel's high-water mark is reset first), and fn's result."""
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    before = rss_kib("VmRSS")
    result = fn()
    return (rss_kib("VmHWM") - before) * 1024, result
