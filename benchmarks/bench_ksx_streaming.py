"""Streaming training of halvern.ksx_layers' low-bit layers against plain torch, on one core.

Prints:
- a streaming step (forward, backward, update_from_gradient) of a 4096 x 4096
  layer on a 64 x 4096 input that needs its gradient, against the same
  nn.Linear stepped by torch's AdamW, and against the step's three matmuls;
- the row-chunked update of that layer against the same float32 steps in plain
  torch (testing/reference/ksx_update.py) and against a copy of weight_int4 and
  error_packed;
- the whole update of a 2048 x 2048 layer against plain torch doing its stages,
  the store and the error feedback;
- memory: anonymous resident bytes per weight of a streaming 8192 x 8192 layer
  with a gradient pending, the peak the row-chunked update of a 4097 x 2441
  layer adds, and what a whole-path layer's optimiser state adds per weight.
Each memory figure is measured in a fresh process.

    .venv/bin/python benchmarks/bench_ksx_streaming.py   # pins itself to one core, one torch thread
"""
import argparse
import ctypes
import gc
import os
import pathlib
import subprocess
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for testing/
from testing.reference import ksx_codes as codes_ref  # noqa: E402
from testing.reference import ksx_update as ref  # noqa: E402

import halvern.ksx_layers as kl  # noqa: E402
from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)

SLOTS = ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n", "_grad_n_groups")


def pending(layer):
    return {s: getattr(layer, s) for s in SLOTS}


def set_pending(layer, slots):
    for name, value in slots.items():
        setattr(layer, name, value)


def streaming_layer(rows, cols, seed=0):
    torch.manual_seed(seed)
    layer = kl.KSXTrainableLinear(cols, rows)
    layer.enable_streaming_training()
    return layer


def fill_gradient(layer, tokens=64):
    x = torch.randn(tokens, layer.in_features)
    layer(x).square().mean().backward()


# --- the plain-torch whole update: stages, store with the locked scale, error feedback ---------

def torch_store(buf, weight, bits):
    q, _, residual, values, index = codes_ref.quantize_int4(weight, outlier_sigma=3.0, fixed_scale=buf["weight_scale"])
    packed, es = codes_ref.quantize_error(residual, bits)
    buf.update(weight_int4=q, error_packed=packed, error_scale=es.half(), outlier_values=values, outlier_indices=index)


def torch_dequantize(buf, shape, bits):
    w = codes_ref.dequantize_int4(buf["weight_int4"], buf["weight_scale"], shape)
    w = w + codes_ref.dequantize_error(buf["error_packed"], buf["error_scale"], shape, bits)
    if buf["outlier_values"] is not None:
        w.view(-1)[buf["outlier_indices"].long()] = buf["outlier_values"].float()
    return w


def torch_whole_update(buf, state, slots, lr, bits):
    shape = tuple(slots["_grad_shape"])
    weight = torch_dequantize(buf, shape, bits)
    ref.whole_step(weight, slots["_grad_scales"], slots["_grad_packed_signs"], slots["_grad_n"],
                   slots["_grad_n_groups"], shape, state, lr)
    torch_store(buf, weight, bits)
    actual = torch_dequantize(buf, shape, bits)
    acc, err = state.setdefault("ef", (torch.zeros(shape), torch.zeros(shape)))
    state["ef"] = codes_ref.accum_precise(acc, err, weight - actual)


# --- timings ------------------------------------------------------------------------------------------

def streaming_step_rows(size, tokens, repeat):
    layer = streaming_layer(size, size)
    x = torch.randn(tokens, size, requires_grad=True)

    def ours():
        x.grad = None
        layer(x).square().mean().backward()
        layer.update_from_gradient(1e-4)

    dense = torch.nn.Linear(size, size)
    optimiser = torch.optim.AdamW(dense.parameters(), lr=1e-4)

    def adamw():
        x.grad = None
        optimiser.zero_grad()
        dense(x).square().mean().backward()
        optimiser.step()

    w = dense.weight.detach()
    g_out = torch.randn(tokens, size)

    def matmuls():
        torch.mm(x.detach(), w.t())
        torch.mm(g_out, w)
        torch.mm(g_out.t(), x.detach())

    ours()
    adamw()
    t_ours, t_adamw, t_mm = best_of(ours, repeat), best_of(adamw, repeat), best_of(matmuls, repeat)
    return [(f"streaming step {size}x{size}, {tokens} tokens", t_ours, "nn.Linear+AdamW", t_adamw),
            ("  (the same step)", t_ours, "its 3 matmuls", t_mm)]


def chunked_rows(size, repeat):
    layer = streaming_layer(size, size)
    fill_gradient(layer)
    slots = pending(layer)
    buf = {name: getattr(layer, name).clone() for name in ("weight_int4", "weight_scale", "error_packed", "error_scale")}
    buf["error_bits"] = layer.error_bits

    def ours():
        set_pending(layer, slots)
        layer._update_from_gradient_chunked(1e-4, 0.01)

    def plain():
        ref.chunked_update(buf, slots["_grad_scales"], slots["_grad_packed_signs"], size, size, 1e-4, 0.01)

    def copy_buffers():
        layer.weight_int4.clone()
        layer.error_packed.clone()

    t_ours = best_of(ours, repeat)
    return [(f"row-chunked update {size}x{size}", t_ours, "plain torch", best_of(plain, 1)),
            ("  (the same update)", t_ours, "copy of codes+residual", best_of(copy_buffers, repeat))]


def whole_rows(size, repeat):
    layer = streaming_layer(size, size)
    fill_gradient(layer)
    slots = pending(layer)
    buf = {name: getattr(layer, name).clone() if getattr(layer, name) is not None else None
           for name in ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values",
                        "outlier_indices")}
    state = {"_credit_scale": 1.0, "_variance_tracking_enabled": True, "_grad_prescale_enabled": True}

    def ours():
        set_pending(layer, slots)
        layer.update_from_gradient(1e-4)

    def plain():
        torch_whole_update(buf, state, slots, 1e-4, layer.error_bits)

    ours()
    plain()
    return [(f"whole update {size}x{size}", best_of(ours, repeat), "plain torch", best_of(plain, 2))]


# --- memory (each in a fresh process) -----------------------------------------------------------------

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def settle():
    """Collect garbage and hand freed heap pages back, so RSS shows what is held."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def rss_anon():
    return status("RssAnon")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(kind):
    torch.set_num_threads(1)
    if kind == "pending":
        settle()
        base = rss_anon()
        layer = streaming_layer(8192, 8192)
        fill_gradient(layer, tokens=4)
        settle()
        assert layer.has_streaming_gradient()
        print((rss_anon() - base) / (8192 * 8192))
    elif kind == "chunked":
        layer = streaming_layer(4097, 2441)
        fill_gradient(layer, tokens=4)
        settle()
        reset_peak()
        before = status("VmRSS")
        layer.update_from_gradient(1e-4)
        print(status("VmHWM") - before)
    elif kind == "whole":
        layer = streaming_layer(2048, 2048)
        fill_gradient(layer, tokens=4)
        settle()
        before = rss_anon()
        for _ in range(2):
            layer.update_from_gradient(1e-4)
            fill_gradient(layer, tokens=4)
        settle()
        print((rss_anon() - before) / (2048 * 2048))


def memory_rows():
    def run(kind):
        out = subprocess.run([sys.executable, __file__, "--measure", kind], capture_output=True, text=True, check=True)
        return float(out.stdout.split()[-1])
    return [("streaming 8192x8192 layer with a gradient pending", f"{run('pending'):.2f} bytes/weight (anon RSS)"),
            ("row-chunked update of 4097x2441: peak added", f"{run('chunked') / 2**20:.1f} MB"),
            ("whole-path layer: optimiser state added", f"{run('whole'):.1f} bytes/weight")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--measure", choices=["pending", "chunked", "whole"])
    parser.add_argument("--core", type=int, default=0)
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.core})
    if args.measure:
        measure(args.measure)
        return
    torch.set_num_threads(1)
    rows = streaming_step_rows(4096, 64, args.repeat) + chunked_rows(4096, args.repeat) + whole_rows(2048, args.repeat)
    print(f"one thread, best of {args.repeat}")
    print(f"{'operation':<44}{'ours ms':>9}  {'against':<24}{'ms':>9}{'ratio':>9}")
    for name, ours, other_name, other in rows:
        print(f"{name:<44}{ours * 1e3:>9.1f}  {other_name:<24}{other * 1e3:>9.1f}{other / ours:>8.2f}x")
    for name, value in memory_rows():
        print(f"{name:<52}{value}")


if __name__ == "__main__":
    main()
