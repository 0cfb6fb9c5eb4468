"""The trainer's per-round overhead in distributed training, against the round's own compute.

Runs real rounds of `OrvekTrainer.train_distributed` on the demo network (CPU)
with an in-process node stand-in, and times inside each round:

- forward + backward: zero_grad, forward, cross-entropy and backward of the
  round's batches (the training itself);
- extract: `_extract_gradients_ksx` after each batch;
- mean: averaging the round's batch gradients;
- commitment: `compute_gradient_hash` (compress + Keccak-256), with the
  compression alone shown beside it;
- write-back: `_apply_aggregated_gradient` without its optimiser step (the
  step is training, not overhead, and is shown on its own line).

The overhead is extract + mean + commitment + write-back. Defaults: the demo
network at about 1M and at 17.35M parameters, 10 batches of 32 per round (the
daemon's setting), each figure the best of 5 rounds after one warm-up round. Run:

    .venv/bin/python benchmarks/bench_trainer_round.py
    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_trainer_round.py   # one core
"""
import argparse
import contextlib
import io
import math
import time

import torch

import halvern.trainer as trainer_module
from halvern.client import Task
from halvern.gradient import compress_gradients
from halvern.trainer import OrvekTrainer


class LocalOnlyNode:
    """Answers the round's node calls at once; the aggregate wait fails, so each
    round writes its own mean back, as a trainer alone on the network does."""

    def request_batches(self, task_id, trainer, count):
        return {"batch_start": 0, "batch_end": count}

    def submit_gradient(self, **kwargs):
        return {}

    def wait_for_aggregation(self, task_id, round_num, timeout_blocks=100):
        raise TimeoutError("no other trainers")


class Clock:
    def __init__(self):
        self.totals = {}
        self.marks = {}

    def add(self, key, seconds):
        self.totals[key] = self.totals.get(key, 0.0) + seconds

    def timed(self, key, fn):
        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                end = time.perf_counter()
                self.add(key, end - start)
                self.marks[key] = end
        return wrapper


def width_for(params):
    """The demo width h whose network has about `params` parameters (h^2 + 140h + 10)."""
    return max(32, min(4096, round((-140 + math.sqrt(140 * 140 + 4 * (params - 10))) / 2)))


def measure(width, batches, rounds):
    task = Task(task_id="0x" + "be" * 32, model_params=3 * width * width, dataset_uri="synthetic://bench")
    trainer = OrvekTrainer(rpc_url="http://127.0.0.1:9", address="0x" + "00" * 20)
    trainer.client = LocalOnlyNode()
    with contextlib.redirect_stdout(io.StringIO()):
        model, optimizer, loader = trainer._create_demo_model(task)
    count = sum(p.numel() for p in model.parameters())

    rows = []
    for _ in range(rounds + 1):  # the first round warms up allocator and thread pool and is dropped
        clock = Clock()
        # Instance attributes shadow the class's methods; train_distributed finds them there.
        trainer._extract_gradients_ksx = clock.timed("extract", OrvekTrainer._extract_gradients_ksx.__get__(trainer))
        apply = OrvekTrainer._apply_aggregated_gradient.__get__(trainer)
        trainer._apply_aggregated_gradient = clock.timed("apply", apply)
        step = torch.optim.AdamW.step.__get__(optimizer)
        optimizer.step = clock.timed("step", step)
        real_hash = trainer_module.compute_gradient_hash
        means = []

        def hash_and_note(gradient, salt):
            # The mean runs between the last extraction and the commitment.
            clock.add("mean", time.perf_counter() - clock.marks["extract"])
            means.append(gradient)
            return clock.timed("commitment", real_hash)(gradient, salt)

        trainer_module.compute_gradient_hash = hash_and_note
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                start = time.perf_counter()
                trainer.train_distributed(task, model, optimizer, loader, num_rounds=1, batches_per_round=batches)
                total = time.perf_counter() - start
        finally:
            trainer_module.compute_gradient_hash = real_hash
            del optimizer.step

        compress_start = time.perf_counter()
        compress_gradients(means[0])
        compress = time.perf_counter() - compress_start
        t = clock.totals
        write_back = t["apply"] - t["step"]
        overhead = t["extract"] + t["mean"] + t["commitment"] + write_back
        # Everything else in the round is the training itself (batches drawn, forward, backward)
        # plus the optimiser step; the node calls are instant here.
        compute = total - overhead - t["step"]
        rows.append(dict(compute=compute, extract=t["extract"], mean=t["mean"], commitment=t["commitment"],
                         compress=compress, write_back=write_back, step=t["step"], overhead=overhead, total=total))
    rows = rows[1:]
    # Each figure is its best over the rounds (the least disturbed measurement).
    best = {key: min(r[key] for r in rows) for key in rows[0]}
    best["overhead"] = best["extract"] + best["mean"] + best["commitment"] + best["write_back"]
    return count, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--params", type=int, nargs="+", default=[1_000_000, 17_350_666],
                        help="approximate parameter counts of the demo networks")
    parser.add_argument("--batches", type=int, default=10, help="batches per round")
    parser.add_argument("--rounds", type=int, default=5, help="rounds measured; each figure's best is shown")
    args = parser.parse_args()

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, CPU; "
          f"{args.batches} batches of 32 per round, best of {args.rounds} rounds")
    for params in args.params:
        width = width_for(params)
        count, r = measure(width, args.batches, args.rounds)
        print(f"\ndemo network h={width}: {count:,} parameters")
        print(f"  forward+backward ({args.batches} batches) {r['compute'] * 1e3:>10.1f} ms")
        print(f"  optimiser step (AdamW)          {r['step'] * 1e3:>10.1f} ms")
        print(f"  extract ({args.batches} x)                   {r['extract'] * 1e3:>10.1f} ms"
              f"  ({r['extract'] / args.batches * 1e3:.2f} ms each)")
        print(f"  mean of {args.batches}                      {r['mean'] * 1e3:>10.1f} ms")
        print(f"  commitment (compress + Keccak)  {r['commitment'] * 1e3:>10.1f} ms"
              f"  (compress alone {r['compress'] * 1e3:.1f} ms)")
        print(f"  write-back                      {r['write_back'] * 1e3:>10.1f} ms")
        print(f"  overhead                        {r['overhead'] * 1e3:>10.1f} ms"
              f"  = {100 * r['overhead'] / r['compute']:.1f}% of forward+backward")


if __name__ == "__main__":
    main()
