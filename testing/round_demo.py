"""Whole training rounds on this machine: a task owner and trainer processes meet through the local node and
the emulated bucket.

The owner runs `OrvekTaskSubmitter.train_loop` over a model of the trainers' own demo architecture; each
trainer is a separate process that registers with the node, builds its demo network from the task's
`model_params` and, per round, trains one batch, encrypts its code with the task's key, uploads it through its
signed URL and submits its commitment with the round as the batch index. After the last round each trainer
claims its rewards.

Nothing in the system hands the task's key or the upload URLs to trainers, so this glue does: the owner writes
them into an exchange folder (``task.json``, ``round-N.json``) and the trainers read them from there; the
trainers write their addresses (``trainer-I.address``) and, once done, their claims (``trainer-I.json``).

From a shell (what ``scripts/demo-round`` runs)::

    python -m testing.round_demo [--rounds 2] [--trainers 3]

starts a local node and the storage emulator on free loopback ports, runs the rounds, prints each round's
contributors and each trainer's balance and exits non-zero on any failure. Everything it started is stopped
whichever way it ends (normal end, failure, SIGINT, SIGTERM, SIGHUP, a reader of its output that went away),
before it writes anything more; when it is killed outright its children end with it. Nothing it prints shows
the query of a signed URL. `run_rounds` does the same against a node and a bucket that are already running.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from testing.processes import child_command, exit_on_signals, quiet_after_broken_pipe
from testing.storage import hide_url_queries

REPO_ROOT = Path(__file__).resolve().parent.parent
DATASET_URI = "synthetic://random-128x10"
REWARD_PER_BATCH = 5
UNIT = 10**18
# The demo network's width h is int(sqrt(model_params / 3)); at h = 70 its parameter count
# (h*h + 140*h + 10 = 14,710) gives back h = 70, so the trainers' networks are the owner's shape.
DEMO_WIDTH = 70
WAIT_SECONDS = 300


class DemoFailure(Exception):
    """A step of the demonstration that did not happen as it must."""


def demo_network(width: int = DEMO_WIDTH):
    """The trainers' demo architecture, as the owner's model."""
    from torch import nn

    return nn.Sequential(nn.Linear(128, width), nn.ReLU(), nn.Dropout(0.1), nn.Linear(width, width), nn.ReLU(),
                         nn.Dropout(0.1), nn.Linear(width, 10))


def _write_json(path: Path, value) -> None:
    partial = path.with_name(path.name + ".partial")
    partial.write_text(json.dumps(value))
    os.replace(partial, path)  # readers never see half a file


def _wait_for(path: Path, what: str, alive=lambda: True, timeout: float = WAIT_SECONDS) -> str:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            raise DemoFailure(f"gave up waiting for {what} after {timeout:.0f} s")
        if not alive():
            raise DemoFailure(f"{what} will not come: a process it depends on has ended")
        time.sleep(0.1)
    return path.read_text()


# --- the trainer's side --------------------------------------------------------------------------------------
def run_trainer(rpc_url: str, exchange: Path, index: int, rounds: int) -> None:
    import torch

    from halvern.trainer import OrvekTrainer

    torch.manual_seed(1000 + index)  # trainers of one run differ, and a run repeats
    trainer = OrvekTrainer(rpc_url=rpc_url)
    trainer.register()
    _write_json(exchange / f"trainer-{index}.address", trainer.address)

    shared = json.loads(_wait_for(exchange / "task.json", "the task"))
    task = next((t for t in trainer.get_compatible_tasks() if t.task_id == shared["task_id"]), None)
    if task is None:
        raise DemoFailure(f"task {shared['task_id']} is not offered to trainer {trainer.address}")
    trainer.set_task_encryption(shared["public_key_hex"])
    model, optimizer, loader = trainer._create_demo_model(task)

    for round_num in range(rounds):
        urls = json.loads(_wait_for(exchange / f"round-{round_num}.json", f"the upload URLs of round {round_num}"))
        trainer.set_upload_url(urls[trainer.address])

        def as_round(_batch, result, round_num=round_num):
            # The node counts a round's uploads under the round's batch index, as the distributed path sends it.
            result.batch_start, result.batch_end = round_num, round_num + 1

        trainer.train_task(task, model=model, optimizer=optimizer, dataloader=loader, num_batches=1,
                           on_batch_complete=as_round)
    claim = trainer.claim_rewards(task.task_id, rounds)
    _write_json(exchange / f"trainer-{index}.json", {"address": trainer.address, "claim": claim})


# --- the owner's side ----------------------------------------------------------------------------------------
def _submitter_class():
    from halvern.submitter import OrvekTaskSubmitter

    class PublishingSubmitter(OrvekTaskSubmitter):
        """Hands the task's key and each round's upload URLs to the trainers through the exchange folder."""

        def bind(self, exchange: Path, trainers: list[str]) -> None:
            self._exchange, self._trainers = exchange, trainers

        def publish_round(self, round_num: int) -> None:
            urls = self.generate_upload_urls(self.current_task.task_id, round_num, self._trainers)
            _write_json(self._exchange / f"round-{round_num}.json", urls)

        def create_task(self, *args, **kwargs):
            task = super().create_task(*args, **kwargs)
            _write_json(self._exchange / "task.json",
                        {"task_id": task.task_id, "public_key_hex": self.encryption.get_public_key_hex()})
            self.publish_round(0)
            return task

    return PublishingSubmitter


def _start_trainers(rpc_url: str, exchange: Path, count: int, rounds: int, env: dict) -> list[subprocess.Popen]:
    procs = []
    for index in range(count):
        log = open(exchange / f"trainer-{index}.log", "wb")
        procs.append(subprocess.Popen(
            child_command(sys.executable, "-m", "testing.round_demo", "trainer", "--rpc", rpc_url, "--exchange",
                          str(exchange), "--index", str(index), "--rounds", str(rounds)),
            cwd=REPO_ROOT, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
        log.close()
    return procs


def _trainer_output(exchange: Path, index: int) -> str:
    return hide_url_queries((exchange / f"trainer-{index}.log").read_text(errors="replace"))


def run_rounds(rpc_url: str, storage_env: dict, exchange: Path, rounds: int = 2, trainers: int = 3) -> dict:
    """Runs the owner here and the trainers as child processes; returns what happened.

    The result: "task_id", "metrics" (the loop's), "rounds" (per round the contributors' addresses, in the
    order the owner counted them), "trainers" (addresses in start order) and "balances" (units per address).
    Raises DemoFailure when a trainer fails or a round does not come together.
    """
    import torch

    from halvern.client import OrvekRPCClient

    exchange.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, **storage_env}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), str(REPO_ROOT / "src"),
                                                      env.get("PYTHONPATH")]))
    procs = _start_trainers(rpc_url, exchange, trainers, rounds, env)
    all_alive = lambda: all(p.poll() is None for p in procs)  # noqa: E731
    try:
        addresses = [json.loads(_wait_for(exchange / f"trainer-{i}.address", f"trainer {i}'s registration",
                                          all_alive)) for i in range(trainers)]
        submitter = _submitter_class()(rpc_url=rpc_url,
                                       service_account_path=storage_env["GOOGLE_APPLICATION_CREDENTIALS"])
        submitter.bind(exchange, addresses)
        seen: list[list[str]] = []

        def on_round_complete(round_num, result):
            seen.append(list(result.contributors))
            print(f"Round {round_num + 1}: {result.num_contributors} contributors: {', '.join(result.contributors)}",
                  flush=True)
            if round_num + 1 < rounds:
                submitter.publish_round(round_num + 1)

        torch.manual_seed(0)
        model = demo_network()
        metrics = submitter.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.01), DATASET_URI,
                                       num_rounds=rounds, min_trainers=trainers, reward_per_batch=REWARD_PER_BATCH,
                                       on_round_complete=on_round_complete)
        if metrics["rounds_completed"] != rounds:
            raise DemoFailure(f"{metrics['rounds_completed']} of {rounds} rounds were aggregated")
        for index, proc in enumerate(procs):
            try:
                status = proc.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                raise DemoFailure(f"trainer {index} did not finish; its output:\n{_trainer_output(exchange, index)}")
            if status != 0:
                raise DemoFailure(f"trainer {index} failed (exit status {status}); its output:\n"
                                  f"{_trainer_output(exchange, index)}")
    except DemoFailure as failure:
        failed = [i for i, p in enumerate(procs) if p.poll() not in (None, 0)]
        if failed and "its output" not in str(failure):
            raise DemoFailure(f"{failure}; trainer {failed[0]} failed, its output:\n"
                              f"{_trainer_output(exchange, failed[0])}") from None
        raise
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    client = OrvekRPCClient(rpc_url)
    balances = {a: client.get_balance(a) for a in addresses}
    for index, address in enumerate(addresses):
        print(f"Trainer {index + 1} {address}: balance {balances[address] / UNIT:.4f} $OVK", flush=True)
    return {"task_id": metrics["task_id"], "metrics": metrics, "rounds": seen, "trainers": addresses,
            "balances": balances}


def check_everyone_paid(summary: dict, rounds: int) -> None:
    """Every trainer contributed to every round and was paid for each: rounds x reward at its multipliers."""
    for round_num, contributors in enumerate(summary["rounds"]):
        if sorted(contributors) != sorted(summary["trainers"]):
            raise DemoFailure(f"round {round_num + 1} was aggregated from {contributors}, "
                              f"not from every trainer {summary['trainers']}")
    for address, units in summary["balances"].items():
        # Momentum raises the pay per batch above the offer, never below it.
        if units < rounds * REWARD_PER_BATCH * UNIT:
            raise DemoFailure(f"trainer {address} was paid {units / UNIT:.4f} $OVK for {rounds} rounds of "
                              f"{REWARD_PER_BATCH} $OVK")


def _trainer_main(argv: list) -> int:
    """One trainer process, started by the owner as `python -m testing.round_demo trainer ...`."""
    parser = argparse.ArgumentParser(prog="python -m testing.round_demo trainer")
    parser.add_argument("--rpc", required=True)
    parser.add_argument("--exchange", required=True)
    parser.add_argument("--index", type=int, required=True)
    parser.add_argument("--rounds", type=int, required=True)
    args = parser.parse_args(argv)
    run_trainer(args.rpc, Path(args.exchange), args.index, args.rounds)
    return 0


def main(argv: Optional[list] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    # The trainers' own entry is no option of the demo, and its usage does not show it.
    if argv[:1] == ["trainer"]:
        return _trainer_main(argv[1:])
    parser = argparse.ArgumentParser(prog="python -m testing.round_demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2, help="training rounds (default 2)")
    parser.add_argument("--trainers", type=int, default=3, help="trainer processes (default 3)")
    args = parser.parse_args(argv)

    # A round count beyond 64 bits would fail only once everything has started (the owner's loop takes no more);
    # the trainers' count is held to the same bound, as scripts/demo-round holds it.
    if not (1 <= args.rounds <= 2**63 - 1 and 1 <= args.trainers <= 2**63 - 1):
        parser.error(f"--rounds and --trainers must be from 1 to {2**63 - 1}")

    exit_on_signals(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    try:
        return _run_demo(args.rounds, args.trainers)
    except BrokenPipeError:  # what it started is stopped by now
        return quiet_after_broken_pipe()


def _run_demo(rounds: int, trainers: int) -> int:
    """The demo with a node and a bucket of its own; stops both before it reports."""
    from testing.node_fixtures import start_node_process, stop_node_process
    from testing.storage import start_storage_process

    node = storage = None
    with tempfile.TemporaryDirectory(prefix="orvek-round-demo-") as exchange:
        try:
            node = start_node_process("--no-demo")
            storage = start_storage_process()
            print(f"Local node: {node.url}", flush=True)
            print(f"Storage emulator: {storage.url} (bucket {storage.env['ORVEK_STORAGE_BUCKET']})", flush=True)
            os.environ.update(storage.env)  # the owner's own storage client reaches the emulator
            summary = run_rounds(node.url, storage.env, Path(exchange), rounds, trainers)
            check_everyone_paid(summary, rounds)
        except DemoFailure as failure:
            failed = failure
        else:
            failed = None
        finally:
            if storage is not None:
                storage.stop()
            if node is not None:
                stop_node_process(node)
    if failed is not None:
        print(f"round demo failed: {hide_url_queries(str(failed))}", file=sys.stderr, flush=True)
        return 1
    print(f"\u2713 {rounds} rounds with {trainers} trainers: every trainer was paid for every round", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
