"""halvern.ksx_layers' low-bit linear layer against plain torch, on one pinned core.

Prints, for a 4096 x 4096 layer with 2-bit residuals:
- _dequantize against the same arithmetic in plain torch
  (testing/reference/ksx_layers.py) and against a clone of the float32 result;
- the frozen forward against nn.Linear for 1, 64 and 256 tokens;
- a streaming forward + backward on 64 tokens against nn.Linear's;
- the bytes the layer holds per weight.

    .venv/bin/python benchmarks/bench_ksx_layers.py
"""
import argparse
import os
import pathlib
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for testing/
from testing.reference import ksx_layers as lref  # noqa: E402

import halvern.ksx_layers as kl  # noqa: E402
from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)


def layer_bytes(layer):
    tensors = list(layer.buffers()) + list(layer.parameters())
    return sum(t.numel() * t.element_size() for t in tensors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--bits", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--core", type=int, default=0)
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.core})
    torch.set_num_threads(1)
    torch.manual_seed(0)
    n = args.size
    dense = torch.nn.Linear(n, n)
    layer = kl.KSXTrainableLinear.from_linear(dense, error_bits=args.bits)
    weight = layer._dequantize()
    assert torch.equal(weight, lref.dequantize_layer(layer))

    rows = []
    ours = best_of(lambda: layer._dequantize(), args.repeat)
    plain = best_of(lambda: lref.dequantize_layer(layer), 3)
    clone = best_of(lambda: weight.clone(), args.repeat)
    rows.append(("_dequantize", ours, plain, clone))

    with torch.no_grad():
        for tokens in (1, 64, 256):
            x = torch.randn(tokens, n)
            rows.append((f"frozen forward, {tokens} tokens", best_of(lambda: layer(x), args.repeat), None,
                         best_of(lambda: dense(x), args.repeat)))

    layer.enable_streaming_training()
    x = torch.randn(64, n, requires_grad=True)

    def streaming_step():
        layer(x).sum().backward()
        layer.disable_streaming_training()  # drop the pending code, as an update would
        layer._streaming_mode = True

    def dense_step():
        dense.zero_grad(set_to_none=True)
        dense(x).sum().backward()

    rows.append(("streaming fwd+bwd, 64 tokens", best_of(streaming_step, args.repeat), None,
                 best_of(dense_step, args.repeat)))

    print(f"{n} x {n} layer, {args.bits}-bit residuals, one thread, best of {args.repeat}")
    print(f"{'operation':<32}{'ours ms':>9}{'torch ms':>10}{'ref ms':>9}{'vs torch':>10}{'vs ref':>9}")
    for name, t_ours, t_plain, t_ref in rows:
        ratio_plain = f"{t_plain / t_ours:>9.1f}x" if t_plain else f"{'':>10}"
        plain_ms = f"{t_plain * 1e3:>10.1f}" if t_plain else f"{'':>10}"
        print(f"{name:<32}{t_ours * 1e3:>9.1f}{plain_ms}{t_ref * 1e3:>9.1f}{ratio_plain}{t_ours / t_ref:>8.2f}x")
    print("ref: a clone of the float32 weight for _dequantize, nn.Linear for the forward and backward rows;")
    print("torch: the same arithmetic in plain torch (speed-up of ours over it)")
    layer.disable_streaming_training()
    print(f"bytes per weight held by the layer: {layer_bytes(layer) / (n * n):.3f}")


if __name__ == "__main__":
    main()
