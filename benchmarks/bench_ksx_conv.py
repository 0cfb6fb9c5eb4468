"""halvern.ksx_layers convolution layers and conversion walk against plain torch.

Prints, on one pinned core with one torch thread:
- the forward of a KSX 3x3 convolution against torch's Conv2d with the float32 weight,
  in a fresh process and in one that did other work first;
- `_dequantize` of a 512x512x3x3 weight against the same rebuild composed of torch
  ops from the same buffers, and against a float32 `clone()` of the weight;
- the conversion walk over 4 x Linear(4096, 4096) against a walk composed of torch
  ops that quantises layer by layer with the same garbage collections, both with
  the collections' time taken out; the collections' time per converted layer; the
  peak memory growth during the walk; the bytes per weight of the stored code.

    .venv/bin/python benchmarks/bench_ksx_conv.py
"""
import argparse
import gc
import math
import os
import pathlib
import statistics
import subprocess
import sys
import time

import torch
from torch import nn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for testing/
from testing.reference import ksx_codes as ref  # noqa: E402
from testing.reference import ksx_layers as lref  # noqa: E402

import halvern.ksx_layers as ksx  # noqa: E402
from timing import best_of, peak_extra_bytes  # noqa: E402 (benchmarks/ is the script's folder)


def pin_one_core():
    core = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    torch.set_num_threads(1)
    return core


class GcClock:
    """Total time the interpreter spends in garbage collections while installed."""

    def __init__(self):
        self.total = 0.0
        self.count = 0
        self._start = None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.total += time.perf_counter() - self._start
            self.count += 1
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def torch_rebuild(layer):
    """The weight rebuilt from the layer's buffers with torch ops."""
    shape = tuple(layer._weight_shape)
    return lref.dequantize(layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale, shape[0],
                           math.prod(shape[1:]), layer.error_bits, torch.float32, layer.outlier_values,
                           layer.outlier_indices).view(shape)


def torch_store(weight, bias, bits):
    """A module holding the code of `weight` made with torch ops, as the KSX layers store it."""
    codes, scale, residual, values, index = ref.quantize_int4(weight, mse_refine=True, outlier_sigma=3.0)
    packed, residual_scale = ref.quantize_error(residual, bits)
    holder = nn.Module()
    for name, tensor in [("weight_int4", codes), ("weight_scale", scale.half()), ("error_packed", packed),
                         ("error_scale", residual_scale.half()), ("outlier_values", values),
                         ("outlier_indices", index)]:
        holder.register_buffer(name, tensor)
    holder.bias = None if bias is None else nn.Parameter(bias.data.clone())
    return holder


FORWARD_CASES = [(256, 256, 14), (64, 64, 56), (512, 512, 7)]


def other_work():
    """What a process may have done before: tensors of many sizes made, used and freed."""
    keep = []
    for size in (3000, 700, 5000, 1200, 2500, 4000):
        keep.append(torch.randn(size, size) @ torch.randn(size, 64))
    return keep


def forward_child(state, repeat):
    """Prints, for each case, the medians of the KSX and torch forwards, called alternately."""
    pin_one_core()
    keep = other_work() if state == "after-work" else None
    for cin, cout, hw in FORWARD_CASES:
        src = nn.Conv2d(cin, cout, 3, padding=1)
        layer = ksx.KSXTrainableConv2d.from_conv2d(src)
        x = torch.randn(1, cin, hw, hw)
        ours, theirs = [], []
        with torch.no_grad():
            for _ in range(repeat):
                start = time.perf_counter()
                layer(x)
                ours.append(time.perf_counter() - start)
                start = time.perf_counter()
                src(x)
                theirs.append(time.perf_counter() - start)
        print(statistics.median(ours), statistics.median(theirs))
    del keep


def bench_forward(repeat):
    print("KSX conv forward vs torch Conv2d (float32 weight), 3x3, padding 1; medians of alternated calls,")
    print("in a fresh process and in one that did other work first (the allocator as the process has it)")
    print(f"{'case':<28}{'state':<12}{'ksx ms':>9}{'torch ms':>10}{'ratio':>8}")
    for state in ("fresh", "after-work"):
        out = subprocess.run([sys.executable, __file__, "--forward-child", state, "--repeat", str(repeat)],
                             capture_output=True, text=True, check=True)
        for (cin, cout, hw), line in zip(FORWARD_CASES, out.stdout.splitlines()):
            ours, theirs = map(float, line.split())
            print(f"{f'{cin}->{cout} on 1x{cin}x{hw}x{hw}':<28}{state:<12}{ours * 1e3:>9.2f}{theirs * 1e3:>10.2f}"
                  f"{ours / theirs:>7.2f}x")


def bench_dequantize(repeat):
    src = nn.Conv2d(512, 512, 3, padding=1)
    layer = ksx.KSXTrainableConv2d.from_conv2d(src)
    weight = src.weight.data
    assert torch.equal(layer._dequantize(), torch_rebuild(layer))
    ours = best_of(layer._dequantize, repeat)
    composed = best_of(lambda: torch_rebuild(layer), repeat)
    copy = best_of(weight.clone, repeat)
    stored = sum(b.numel() * b.element_size() for b in layer.buffers())
    print(f"\n_dequantize of 512x512x3x3 ({weight.numel():,} weights, at rest {stored / weight.numel():.4f} bytes "
          f"per weight, {layer.outlier_values.numel() if layer.outlier_values is not None else 0} outliers)")
    print(f"  ksx {ours * 1e3:.2f} ms, torch-composed {composed * 1e3:.2f} ms ({composed / ours:.1f}x), "
          f"float32 clone {copy * 1e3:.2f} ms ({ours / copy:.2f}x the clone)")


def torch_walk(model, error_bits):
    """The walk with the quantiser composed of torch ops, one layer at a time."""
    found = [(parent, name) for parent in model.modules() for name, child in parent.named_children()
             if isinstance(child, nn.Linear)]
    for parent, name in found:
        child = getattr(parent, name)
        replacement = torch_store(child.weight.data, child.bias, error_bits)
        del child
        setattr(parent, name, replacement)
        del replacement
        gc.collect()
    return model


def make_model(layers, width):
    torch.manual_seed(0)
    return nn.Sequential(*[nn.Linear(width, width) for _ in range(layers)])


def bench_walk(layers, width):
    fp32_kib = layers * width * width * 4 / 1024
    results = {}
    for name, walk in [("ksx", lambda m: ksx.make_ksx_trainable(m, verbose=False)),
                       ("torch-composed", lambda m: torch_walk(m, 2))]:
        model = make_model(layers, width)
        gc.collect()
        with GcClock() as clock:
            start = time.perf_counter()
            peak, _ = peak_extra_bytes(lambda: walk(model))
            elapsed = time.perf_counter() - start
        results[name] = (elapsed, clock.total, clock.count, peak / 1024, model)
    print(f"\nWalk over {layers} x Linear({width}, {width}) ({layers * width * width:,} weights, "
          f"{fp32_kib / 1024:.0f} MiB float32), with transformers loaded: {ksx.HAS_CONV1D}")
    print(f"{'walk':<16}{'total s':>9}{'gc s':>8}{'gc/layer s':>12}{'without gc s':>14}{'peak growth':>13}")
    for name, (elapsed, gc_time, count, peak, _) in results.items():
        print(f"{name:<16}{elapsed:>9.3f}{gc_time:>8.3f}{gc_time / layers:>12.3f}{elapsed - gc_time:>14.3f}"
              f"{peak / fp32_kib:>12.2f}x")
    ours, theirs = results["ksx"], results["torch-composed"]
    print(f"  speed-up without gc: {(theirs[0] - theirs[1]) / (ours[0] - ours[1]):.1f}x")

    model = ours[4]
    stored = sum(b.numel() * b.element_size() for m in model for b in m.buffers())
    weights = layers * width * width
    print(f"  at rest: {stored / weights:.4f} bytes per weight ({stored / (weights * 4):.3f}x float32); "
          f"codes alone 1 + 2/8 = 1.25")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=50)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--width", type=int, default=4096)
    parser.add_argument("--forward-child", choices=["fresh", "after-work"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.forward_child:
        forward_child(args.forward_child, args.repeat)
        return
    core = pin_one_core()
    print(f"core {core}, torch {torch.__version__}, {torch.get_num_threads()} thread\n")
    bench_forward(args.repeat)
    bench_dequantize(args.repeat)
    bench_walk(args.layers, args.width)


if __name__ == "__main__":
    main()
