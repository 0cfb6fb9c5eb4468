"""The trainer program, as a real process and in-process against the local node."""
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import halvern.trainer
from testing.node_fixtures import start_node_process, stop_node_process

REPO_ROOT = Path(__file__).resolve().parents[3]
BANNER = [
    "\u2554" + "\u2550" * 40 + "\u2557",
    "\u2551         ORVEK AI Trainer v0.1.0          \u2551",
]


def run_program(*args, timeout=240):
    env = dict(os.environ, HF_HUB_OFFLINE="1", PYTHONPATH=str(REPO_ROOT / "src"))
    return subprocess.run([sys.executable, "-m", "halvern.trainer", *args], cwd=REPO_ROOT, env=env,
                          capture_output=True, text=True, timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def main_with_args(monkeypatch):
    def run(*args):
        monkeypatch.setattr(sys, "argv", ["halvern.trainer", *args])
        return halvern.trainer.main()
    return run


def test_program_end_to_end(local_node_process):
    node = local_node_process
    proc = run_program("--rpc", node.url, "--batches", "2", "--memory", "16")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[:2] == BANNER and len(out[2]) == 42 and out[3] == "\u255A" + "\u2550" * 40 + "\u255D" and out[4] == ""
    assert out[5:7] == ["\u2713 Connected to ORVEK node", "   Balance: 0.0000 $OVK"]
    assert out[7] == "\u2713 Registered as Gold tier trainer"
    address = out[8].removeprefix("  Address: ")
    assert out[9:11] == ["  Memory: 16GB", "  GPU: None"]

    tasks = node.state()["tasks"]
    first = next(iter(tasks.values()))
    assert out[11:13] == ["", "\U0001F4CB Found 4 compatible tasks:"]
    assert out[13] == f"   \u2022 {first['task_id'][:18]}... (small, 1.0 $OVK/batch)"
    assert f"\U0001F680 Starting training on task: {first['task_id'][:18]}..." in out
    assert out.count("\u2713 Gradients submitted") == 1
    assert "   Batch 2/2: loss=" in "\n".join(out)

    progress = out.index("\U0001F4CA Training Progress:")
    assert out[progress + 1] == f"   Batches: 2/{first['total_batches']}"
    assert out[progress + 2].startswith("   Loss: ") and out[progress + 3].startswith("   Trend: ")
    assert out[progress + 4].startswith("   Quality: ") and out[progress + 4].endswith("%")
    assert "\U0001F4B0 Claiming rewards for 2 batches..." in out
    # Two batches at 1.0 OVK with the multiplier after two submissions (1.10).
    assert out[-1] == "\u2705 Training complete! Final balance: 2.2000 $OVK"
    assert proc.stderr.count("Traceback") == 0

    submits = node.received("submit_gradient")
    assert [s["params"]["batchIndex"] for s in submits] == [0, 1]
    assert {s["params"]["trainer"] for s in submits} == {address.lower()}
    (claim,) = node.received("claim_reward")
    assert claim["params"]["batches"] == 2


def test_program_without_node_ends_normally():
    url = f"http://127.0.0.1:{free_port()}"
    proc = run_program("--rpc", url)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[5:] == [
        f"\u274C Cannot connect to ORVEK node at {url}",
        "   Start the node with: orvek-node run --rpc-addr 0.0.0.0:9545",
    ]


def test_usage_errors_come_from_the_parser():
    proc = run_program("--batches", "many")
    assert proc.returncode == 2 and "invalid int value: 'many'" in proc.stderr
    proc = run_program("--help")
    assert proc.returncode == 0 and "ORVEK AI Trainer" in proc.stdout and "Batches to train" in proc.stdout
    # The program calls itself by the command that started it.
    assert proc.stdout.startswith(f"usage: {os.path.basename(sys.executable)} -m halvern.trainer [-h] [--rpc RPC]")


def test_missing_progress_shows_defaults_and_still_claims(local_node, main_with_args, capsys):
    local_node.reply("get_training_progress", None)
    main_with_args("--rpc", local_node.url, "--batches", "1")
    out = capsys.readouterr().out
    assert ("\n\U0001F4CA Training Progress:\n   Batches: 0/0\n   Loss: N/A\n   Trend: N/A\n   Quality: 0.0%\n"
            "\n\U0001F4B0 Claiming rewards for 1 batches...\n") in out
    assert "\u2705 Training complete! Final balance: 1.0500 $OVK" in out
    assert len(local_node.received("claim_reward")) == 1


def test_many_tasks_lists_five_and_trains_the_first(local_node, main_with_args, capsys):
    for n in range(3):
        local_node.add_task(task_id=f"short-{n}", model_params=3000, reward_per_batch=0.5,
                            model_size_category="small", dataset_uri="synthetic://demo")
    main_with_args("--rpc", local_node.url, "--batches", "1", "--gpu", "--device", "Rig 1", "--memory", "8")
    out = capsys.readouterr().out
    assert "  GPU: Rig 1\n" in out and "  Memory: 8GB\n" in out
    # Silver tier: the three demo tasks up to "medium" plus the three added ones.
    assert "\n\U0001F4CB Found 6 compatible tasks:\n" in out
    assert out.count("   \u2022 ") == 5
    assert "   \u2022 short-1... (small, 0.5 $OVK/batch)\n" in out and "short-2" not in out
    (register,) = local_node.received("register_trainer")
    assert register["params"]["hasGpu"] is True and register["params"]["deviceName"] == "Rig 1"


def test_no_tasks_ends_after_the_count():
    node = start_node_process("--no-demo")
    try:
        proc = run_program("--rpc", node.url)
    finally:
        stop_node_process(node)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("\n\U0001F4CB Found 0 compatible tasks:\n")
