"""halvern.ksx_layers in whole models, side by side with the same models in float32.

Prints the ratio low-bit / float32 of:
1. the frozen forward of Linear(128, 128) and Linear(1024, 1024) on 16 tokens
   (goals <= 2x and <= 1.3x), and the streaming step (forward, backward, update)
   of 64x64, 128x128 and 512x512 layers against nn.Linear + AdamW;
2. a training step of a 4-layer GPT-2 (width 256, vocabulary 1024, batch 8 x 128)
   converted by make_ksx_trainable and trained through the streaming path (its
   other parameters by AdamW) against the float model with AdamW (goals <= 1.15x
   on all cores, <= 1.1x on one thread); the bytes per weight the low-bit layers
   hold; the loss of both models after 50 steps on one fixed token stream;
3. the forward of two converted convolution networks on one thread (goals <= 1.3x),
   in a fresh process and after other work, calls alternated one by one and in
   blocks, with the allocator as the process has it;
4. the row-chunked update of a 4096x4096 layer against a copy of its weight_int4
   and error_packed (goal <= 6x).
Sections 1 and 2 run with one torch thread and then with torch's default count.

    .venv/bin/python benchmarks/bench_ksx_models.py            # everything
    .venv/bin/python benchmarks/bench_ksx_models.py --only conv
"""
import argparse
import copy
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import torch
from torch import nn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root
import halvern.ksx_layers as kl  # noqa: E402
from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)

ALL_THREADS = torch.get_num_threads()


def median_pair(ours, theirs, calls, rounds=5):
    """Median times of ours() and theirs(), called alternately one by one."""
    a, b = [], []
    for _ in range(rounds):
        for _ in range(calls):
            start = time.perf_counter()
            ours()
            a.append(time.perf_counter() - start)
            start = time.perf_counter()
            theirs()
            b.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


def median_blocks(ours, theirs, calls, rounds=5):
    """Median times of ours() and theirs(), each called `calls` times in a row, blocks alternated."""
    a, b = [], []
    for _ in range(rounds):
        for fn, out in ((ours, a), (theirs, b)):
            for _ in range(calls):
                start = time.perf_counter()
                fn()
                out.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


def row(name, ours, theirs, goal=None):
    ratio = ours / theirs
    mark = "" if goal is None else f"  (goal <= {goal}x: {'met' if ratio <= goal else 'MISSED'})"
    unit, scale = ("ms", 1e3) if max(ours, theirs) >= 1e-3 else ("us", 1e6)
    print(f"  {name:<58}{ours * scale:>9.2f}{theirs * scale:>9.2f} {unit}{ratio:>7.2f}x{mark}")


# --- 1. single layers ---------------------------------------------------------------------------------

def frozen_forward(size, tokens, goal, calls):
    torch.manual_seed(0)
    dense = nn.Linear(size, size)
    layer = kl.KSXTrainableLinear.from_linear(dense)
    x = torch.randn(tokens, size)
    with torch.no_grad():
        for _ in range(20):
            layer(x), dense(x)
        ours, theirs = median_pair(lambda: layer(x), lambda: dense(x), calls)
    row(f"frozen forward Linear({size}, {size}), {tokens} tokens", ours, theirs, goal)


def streaming_step(size, tokens, calls):
    torch.manual_seed(0)
    dense = nn.Linear(size, size)
    layer = kl.KSXTrainableLinear.from_linear(dense)
    layer.enable_streaming_training()
    optimiser = torch.optim.AdamW(dense.parameters(), lr=1e-4)
    x = torch.randn(tokens, size, requires_grad=True)

    def ours():
        x.grad = None
        layer(x).square().mean().backward()
        layer.update_from_gradient(1e-4)

    def theirs():
        x.grad = None
        optimiser.zero_grad()
        dense(x).square().mean().backward()
        optimiser.step()

    for _ in range(5):
        ours(), theirs()
    t_ours, t_theirs = median_pair(ours, theirs, calls)
    row(f"streaming step {size}x{size}, {tokens} tokens (vs nn.Linear+AdamW)", t_ours, t_theirs)


def single_layers(calls):
    frozen_forward(128, 16, 2.0, calls * 10)
    frozen_forward(1024, 16, 1.3, calls * 4)
    for size in (64, 128, 512):
        streaming_step(size, 16, calls)


# --- 2. GPT-2 training ----------------------------------------------------------------------------------

def token_stream(vocab, length, seed=1234):
    """A fixed stream with structure to learn: each token has four likely successors."""
    g = torch.Generator().manual_seed(seed)
    successors = torch.randint(0, vocab, (vocab, 4), generator=g)
    stream = torch.empty(length, dtype=torch.long)
    stream[0] = 0
    picks = torch.randint(0, 4, (length,), generator=g)
    noise = torch.rand(length, generator=g) < 0.1
    random_tokens = torch.randint(0, vocab, (length,), generator=g)
    for i in range(1, length):
        stream[i] = random_tokens[i] if noise[i] else successors[stream[i - 1], picks[i]]
    return stream


def gpt2_models():
    from transformers import GPT2Config, GPT2LMHeadModel
    from transformers.utils import logging
    logging.set_verbosity_error()
    config = GPT2Config(n_layer=4, n_embd=256, n_head=4, vocab_size=1024, n_positions=128)
    torch.manual_seed(0)
    float_model = GPT2LMHeadModel(config)
    low_bit = kl.make_ksx_trainable(copy.deepcopy(float_model), verbose=False)
    return float_model, low_bit


class FloatTrainer:
    def __init__(self, model, lr):
        self.model = model
        self.optimiser = torch.optim.AdamW(model.parameters(), lr=lr)

    def step(self, batch):
        self.optimiser.zero_grad(set_to_none=True)
        loss = self.model(batch, labels=batch).loss
        loss.backward()
        self.optimiser.step()
        return loss.item()


class StreamingTrainer:
    """The low-bit layers update themselves from their pending sign code; AdamW takes the rest."""

    def __init__(self, model, lr, ksx_lr):
        self.model = model
        self.layers = kl.get_ksx_layers(model)
        for layer in self.layers:
            layer.enable_streaming_training()
        markers = {id(layer._grad_marker) for layer in self.layers}
        rest = [p for p in model.parameters() if id(p) not in markers]
        self.optimiser = torch.optim.AdamW(rest, lr=lr)
        self.ksx_lr = ksx_lr

    def step(self, batch):
        self.optimiser.zero_grad(set_to_none=True)
        loss = self.model(batch, labels=batch).loss
        loss.backward()
        for layer in self.layers:
            layer.update_from_gradient(self.ksx_lr)
        self.optimiser.step()
        return loss.item()


def low_bit_bytes_per_weight(model):
    held = weights = 0
    for layer in kl.get_ksx_layers(model):
        weights += layer.weight_int4.numel()
        held += sum(b.numel() * b.element_size() for b in layer.buffers())
    return held / weights


def gpt2_child(model, threads, steps):
    """One model's trainer in this process, stepping on the parent's word: reads a batch number per
    line, answers with a JSON line of the step's time (seconds) and loss."""
    torch.set_num_threads(threads)
    float_model, low_bit = gpt2_models()
    trainer = FloatTrainer(float_model, 1e-3) if model == "float" else StreamingTrainer(low_bit, 1e-3, 1e-3)
    del float_model, low_bit
    stream = token_stream(1024, 8 * 128 * (steps + 1) + 1)
    batches = [stream[i * 1024:(i + 1) * 1024].view(8, 128) for i in range(steps + 1)]
    info = {"bytes_per_weight": low_bit_bytes_per_weight(trainer.model) if model == "low-bit" else None,
            "layers": len(kl.get_ksx_layers(trainer.model))}
    print(json.dumps(info), flush=True)
    for line in sys.stdin:
        i = int(line)
        start = time.perf_counter()
        loss = trainer.step(batches[i])
        print(json.dumps({"time": time.perf_counter() - start, "loss": loss}), flush=True)


def gpt2_training(steps, threads, timed):
    """The two models in two processes of their own, taking turns step by step: both see the same
    machine, and neither sees the other's memory. In one process, the float model's step leaves
    the allocator's heap trimmed for the low-bit step's larger one, which then faults in thousands
    of fresh pages per step that neither model meets when it runs alone, as users run it."""
    children = {name: subprocess.Popen([sys.executable, __file__, "--gpt2-child", name, str(threads), str(steps)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for name in ("float", "low-bit")}
    try:
        info = {name: json.loads(child.stdout.readline()) for name, child in children.items()}
        print(f"  low-bit layers hold {info['low-bit']['bytes_per_weight']:.3f} bytes per weight "
              f"({info['low-bit']['layers']} layers; float32: 4)")
        losses = {name: [] for name in children}
        times = {name: [] for name in children}
        for i in range(steps + 1):
            for name, child in children.items():
                child.stdin.write(f"{i}\n")
                child.stdin.flush()
                answer = json.loads(child.stdout.readline())
                losses[name].append(answer["loss"])
                times[name].append(answer["time"])
    finally:
        for child in children.values():
            child.stdin.close()
            if child.wait(timeout=60) != 0:
                raise RuntimeError(f"a GPT-2 child process exited with {child.returncode}")
    first = {name: values[0] for name, values in losses.items()}
    later = {name: values[1:] for name, values in losses.items()}
    # The first step (and a few after it) warm up caches and the allocator.
    t_ours = statistics.median(times["low-bit"][1 + timed:])
    t_theirs = statistics.median(times["float"][1 + timed:])
    return first, later, t_ours, t_theirs


def gpt2_section(steps, threads, timed_steps):
    """With one thread the full run and its losses; with more, only `timed_steps` steps for the time."""
    goal = 1.1 if threads == 1 else 1.15
    run = steps if threads == 1 else timed_steps
    first, losses, t_ours, t_theirs = gpt2_training(run, threads, timed=3)
    row(f"GPT-2 4x256 training step, batch 8x128 ({threads} thread{'s' if threads > 1 else ''})", t_ours, t_theirs,
        goal)
    if threads == 1:
        print(f"  loss: low-bit {first['low-bit']:.3f} -> {losses['low-bit'][-1]:.3f} after {run + 1} steps, "
              f"float {first['float']:.3f} -> {losses['float'][-1]:.3f}")


# --- 3. convolution networks ------------------------------------------------------------------------------

def conv_stack():
    """7 conv layers 64 -> 512 with stride-2 steps, BatchNorm and ReLU, on one 64x56x56 image."""
    layers, c = [], 64
    for cout, stride in [(64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 2), (512, 1)]:
        layers += [nn.Conv2d(c, cout, 3, stride=stride, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]
        c = cout
    return nn.Sequential(*layers), torch.randn(1, 64, 56, 56)


def small_net():
    """6 conv layers 64 -> 256 with BatchNorm and ReLU, on 8 x 3 x 64 x 64."""
    layers, c = [], 3
    for cout, stride in [(64, 1), (64, 1), (128, 2), (128, 1), (256, 2), (256, 1)]:
        layers += [nn.Conv2d(c, cout, 3, stride=stride, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]
        c = cout
    return nn.Sequential(*layers), torch.randn(8, 3, 64, 64)


CONV_NETS = {"stack": conv_stack, "small": small_net}


def other_work():
    """What a process has done before: models built and trained, tensors of many sizes made and freed."""
    keep = []
    for size in (3000, 700, 5000, 1200, 2500):
        keep.append(torch.randn(size, size) @ torch.randn(size, 64))
    float_model, low_bit = gpt2_models()
    trainer = StreamingTrainer(low_bit, 1e-3, 1e-3)
    batch = torch.randint(0, 1024, (2, 64))
    for _ in range(2):
        trainer.step(batch)
    del float_model, low_bit, trainer
    gc.collect()
    return keep


def conv_child(net, state, order):
    """One measurement in this process: prints the two medians in seconds."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    torch.set_num_threads(1)
    torch.manual_seed(0)
    keep = other_work() if state == "after-work" else None
    model, x = CONV_NETS[net]()
    model.eval()
    low_bit = kl.make_ksx_trainable(copy.deepcopy(model), verbose=False).eval()
    measure = median_pair if order == "alternate" else median_blocks
    with torch.no_grad():
        ours, theirs = measure(lambda: low_bit(x), lambda: model(x), calls=8, rounds=3)
    del keep
    print(ours, theirs)


def conv_section():
    print("  (one thread; each case in its own process)")
    for net, label in [("stack", "7-conv stack 64->512, 1x64x56x56"), ("small", "6-conv net 64->256, 8x3x64x64")]:
        for state in ("fresh", "after-work"):
            for order in ("alternate", "blocks"):
                out = subprocess.run([sys.executable, __file__, "--conv-child", net, state, order],
                                     capture_output=True, text=True, check=True)
                ours, theirs = map(float, out.stdout.split()[-2:])
                row(f"{label}, {state}, {order}", ours, theirs, 1.3)


# --- 4. row-chunked update --------------------------------------------------------------------------------

def chunked_update(size, calls):
    torch.manual_seed(0)
    layer = kl.KSXTrainableLinear(size, size)
    layer.enable_streaming_training()
    layer(torch.randn(4, size)).square().mean().backward()
    slots = {s: getattr(layer, s) for s in ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                                            "_grad_n_groups")}

    def ours():
        for name, value in slots.items():
            setattr(layer, name, value)
        layer._update_from_gradient_chunked(1e-4, 0.01)

    def copy_buffers():
        layer.weight_int4.clone()
        layer.error_packed.clone()

    ours(), copy_buffers()
    t_ours, t_copy = median_pair(ours, copy_buffers, calls)
    row(f"row-chunked update {size}x{size} (vs copy of codes + residual)", t_ours, t_copy, 6.0)


# --- main ---------------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=["layers", "gpt2", "conv", "chunked"], action="append")
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--steps", type=int, default=49, help="GPT-2 steps after the first")
    parser.add_argument("--timed-steps", type=int, default=9, help="GPT-2 steps on all cores (time only)")
    parser.add_argument("--conv-child", nargs=3, metavar=("NET", "STATE", "ORDER"), help=argparse.SUPPRESS)
    parser.add_argument("--gpt2-child", nargs=3, metavar=("MODEL", "THREADS", "STEPS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.conv_child:
        conv_child(*args.conv_child)
        return
    if args.gpt2_child:
        model, threads, steps = args.gpt2_child
        gpt2_child(model, int(threads), int(steps))
        return
    only = set(args.only or ["layers", "gpt2", "conv", "chunked"])
    print(f"torch {torch.__version__}, default threads {ALL_THREADS}, load {os.getloadavg()[0]:.1f} "
          f"(1 min) on {os.cpu_count()} CPUs")
    print(f"  {'case':<58}{'low-bit':>9}{'float':>9}    {'ratio':>7}")
    for threads in (1, ALL_THREADS):
        if "layers" in only:
            torch.set_num_threads(threads)
            print(f"single layers, {threads} thread(s)")
            single_layers(args.calls)
        if "gpt2" in only:
            print(f"GPT-2, {threads} thread(s)")
            gpt2_section(args.steps, threads, args.timed_steps)
    if "conv" in only:
        print("convolution networks, forward")
        conv_section()
    if "chunked" in only:
        for threads in (1, ALL_THREADS):
            torch.set_num_threads(threads)
            print(f"row-chunked update, {threads} thread(s)")
            chunked_update(4096, args.calls // 2)
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
