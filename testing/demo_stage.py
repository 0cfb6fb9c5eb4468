"""One stage of the demo pipeline (scripts/demo-pipeline starts three of these).

    python -m testing.demo_stage --task-id T --trainer-id stage_a --coordinator URL --rounds 6 --lr 0.002

It joins the pipeline through the coordinator, trains its slice for the given
rounds on one fixed batch (the first stage feeds its inputs, the last stage
scores the output against its labels; both draw the same batch from --seed),
and prints "round K: loss L" after every round, L being the loss that the last
stage computed for that micro-batch ("none" when a round brought no loss).
"""
from __future__ import annotations

import argparse
import sys
from typing import Optional

import torch

from halvern.stage_runner import OrvekStageRunnerSync


def demo_batch(seed: int, batch: int, features: int, classes: int):
    """The fixed batch that the first and the last stage both draw: inputs and class labels."""
    generator = torch.Generator().manual_seed(seed)
    return (torch.randn(batch, features, generator=generator),
            torch.randint(0, classes, (batch,), generator=generator))


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.demo_stage", description="One stage of the demo pipeline")
    parser.add_argument("--task-id", required=True)
    parser.add_argument("--trainer-id", required=True)
    parser.add_argument("--coordinator", required=True)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--lr", type=float, default=0.002)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--features", type=int, required=True, help="inputs of the model's first layer")
    parser.add_argument("--classes", type=int, required=True, help="outputs of the model's last layer")
    args = parser.parse_args(argv)

    stage = OrvekStageRunnerSync(trainer_id=args.trainer_id, coordinator_url=args.coordinator, device="cpu")
    stage.join_pipeline(args.task_id)

    def report(round_idx, loss):
        print(f"round {round_idx}: loss {'none' if loss is None else format(loss, '.6f')}", flush=True)

    metrics = stage.run_training_loop(dataloader=[demo_batch(args.seed, args.batch, args.features, args.classes)],
                                      num_rounds=args.rounds, lr=args.lr, on_round_complete=report)
    return 0 if metrics["rounds_completed"] == args.rounds else 1


if __name__ == "__main__":
    sys.exit(main())
