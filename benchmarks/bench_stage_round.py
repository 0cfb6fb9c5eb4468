"""One pipeline round of two stage runners on loopback against the stages' own compute.

Two stages (tasks on one event loop, the coordinator stand-in on loopback), each
with two 768 x 768 KSX linear layers in streaming training (plain nn.Linear
layers when halvern.ksx_layers cannot be imported, or with --plain), train on
activations of (2, 512, 768). Reported: the round's wall time; the stages' own
compute (forward, backward and update of both stages, timed alone on the same
layers); the codec (compress_tensor + to_bytes and from_bytes +
decompress_tensor of the round's activation and gradient); and what is left,
the HTTP exchange with the bookkeeping. Run on one core:

    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_stage_round.py
"""
import argparse
import asyncio
import sys
import time
from pathlib import Path

import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # the repository, for testing/

from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)
from halvern.stage_runner import (CompressedTensor, LayerAssignment, OrvekStageRunner, compress_tensor,  # noqa: E402
                                  decompress_tensor)
from testing.coordinator import Coordinator  # noqa: E402

SHAPE = (2, 512, 768)
LR = 1e-4


def make_layers(plain):
    layers = [nn.Linear(768, 768) for _ in range(2)]
    if plain:
        return nn.ModuleList(layers), "nn.Linear"
    try:
        from halvern.ksx_layers import KSXTrainableLinear
    except ImportError:
        return nn.ModuleList(layers), "nn.Linear (halvern.ksx_layers not available)"
    ksx = [KSXTrainableLinear.from_linear(layer) for layer in layers]
    for layer in ksx:
        layer.enable_streaming_training()
    return nn.ModuleList(ksx), "KSXTrainableLinear, streaming training"


def stage(name, url, upstream, downstream, layers):
    r = OrvekStageRunner(name, url, device="cpu")
    r.layer_assignment = LayerAssignment("bench", name, 0, 2, 0, upstream, downstream, "")
    r.layers = layers
    return r


def timed(runner, clock):
    """Records when the runner's forward, backward and update start and end, round by round."""
    for name in ("forward_stage", "backward_stage", "update_layers"):
        real = getattr(runner, name)

        async def wrapper(*args, _real=real, _name=name, **kwargs):
            start = time.perf_counter()
            result = await _real(*args, **kwargs)
            clock.append((_name, start, time.perf_counter()))
            return result
        setattr(runner, name, wrapper)


def stage_compute(clock, last):
    """The stage's own compute in one round. A last stage computes its loss and runs its backward between
    forward_stage and backward_stage, with no exchange in between: that whole stretch counts."""
    spans = {name: (start, end) for name, start, end in clock}
    update = spans["update_layers"][1] - spans["update_layers"][0]
    if last:
        return spans["backward_stage"][1] - spans["forward_stage"][0] + update
    return sum(end - start for _, start, end in clock)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--plain", action="store_true", help="plain nn.Linear layers")
    args = parser.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(0)

    layers_a, kind = make_layers(args.plain)
    layers_b, _ = make_layers(args.plain)

    t = torch.randn(SHAPE)
    data = compress_tensor(t).to_bytes()
    codec = 2 * (best_of(lambda: compress_tensor(t).to_bytes(), args.repeat) +
                 best_of(lambda: decompress_tensor(CompressedTensor.from_bytes(data)), args.repeat))

    with Coordinator() as coordinator:
        a = stage("stage_a", coordinator.url, None, "stage_b", layers_a)
        b = stage("stage_b", coordinator.url, "stage_a", None, layers_b)
        clock_a, clock_b = [], []
        timed(a, clock_a)
        timed(b, clock_b)
        walls, computes = [], []

        async def rounds(n):
            for _ in range(n):
                clock_a.clear()
                clock_b.clear()
                start = time.perf_counter()
                await asyncio.gather(a.run_pipeline_round(lr=LR), b.run_pipeline_round(lr=LR))
                walls.append(time.perf_counter() - start)
                computes.append(stage_compute(clock_a, False) + stage_compute(clock_b, True))

        asyncio.run(rounds(3))  # warm-up: allocator, first streaming gradients
        walls.clear()
        computes.clear()
        asyncio.run(rounds(args.rounds))
    # the round with the median wall time, and its own compute
    order = sorted(range(len(walls)), key=walls.__getitem__)
    wall, compute = walls[order[len(order) // 2]], computes[order[len(order) // 2]]
    overhead = wall - compute
    print(f"2 stages x 2 layers 768x768 ({kind}), activations {SHAPE}, one thread, "
          f"median of {args.rounds} rounds")
    print(f"{'round wall time':<44}{wall * 1e3:>9.1f} ms")
    print(f"{'stage compute (fwd+bwd+update, both stages)':<44}{compute * 1e3:>9.1f} ms")
    print(f"{'codec (2 x compress+to_bytes, 2 x decode)':<44}{codec * 1e3:>9.1f} ms")
    print(f"{'HTTP exchange and bookkeeping':<44}{(overhead - codec) * 1e3:>9.1f} ms")
    print(f"{'overhead (round - compute) / compute':<44}{overhead / compute * 100:>9.1f} %   (goal: under 10 %)")


if __name__ == "__main__":
    main()
