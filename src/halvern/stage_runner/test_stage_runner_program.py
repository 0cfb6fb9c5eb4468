"""The blocking wrapper and the stage runner program."""
import asyncio
import gc
import subprocess
import sys

import pytest
from torch import nn

from halvern.stage_runner import LayerAssignment, OrvekStageRunner, OrvekStageRunnerSync

# The program with ksx_layers hidden, so that its stages build plain layers.
PROGRAM = "import sys; sys.modules['halvern.ksx_layers'] = None; from halvern.stage_runner import main; main()"


def program(*args, timeout=120):
    return subprocess.run([sys.executable, "-c", PROGRAM, *args], capture_output=True, text=True, timeout=timeout)


def test_wrapper_owns_a_runner_and_a_loop_of_its_own():
    w = OrvekStageRunnerSync("trainer_1", device="cpu")
    assert isinstance(w._trainer, OrvekStageRunner) and w._trainer.coordinator_url == "http://127.0.0.1:9545"
    assert w.layer_assignment is None and w.layers is w._trainer.layers == []
    loop = w._loop
    assert not loop.is_running() and not loop.is_closed()
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()
    del w
    gc.collect()
    assert loop.is_closed()


def test_wrapper_rounds_continue_the_runners_state():
    w = OrvekStageRunnerSync("solo", "http://127.0.0.1:9", "cpu")
    w._trainer.layer_assignment = LayerAssignment("t", "solo", 0, 1, 0, None, None, "")
    w._trainer.layers = nn.ModuleList([nn.Linear(768, 2)])
    assert isinstance(w.run_pipeline_round(lr=0.001), float)
    assert w.run_training_loop(num_rounds=2)["rounds_completed"] == 2
    assert w.run_training_loop(num_rounds=0) == {"rounds_completed": 0, "total_loss": 0.0, "losses": []}
    assert w._trainer.micro_batch_idx == 3
    with pytest.raises(TypeError):
        w.run_pipeline_round(None, None, 0.001)
    with pytest.raises(TypeError):
        w.run_training_loop(None)
    with pytest.raises(TypeError, match="task_id"):
        w.join_pipeline(5)
    # an error of the operation reaches the caller, and the loop stays usable
    with pytest.raises(ValueError, match="First stage doesn't receive activations"):
        w._run(w._trainer.receive_activation())
    assert isinstance(w.run_pipeline_round(), float)


def test_program_without_a_task_id_prints_its_usage_only():
    done = program()
    assert done.returncode == 2 and done.stdout == "" and "--task-id" in done.stderr
    helped = program("--help")
    assert helped.returncode == 0 and "ORVEK Stage Runner" in helped.stdout and "Pipeline task ID" in helped.stdout


def test_program_without_a_coordinator_ends_at_the_first_gradient_fetch():
    done = program("--task-id", "task-without-coordinator", "--coordinator", "http://127.0.0.1:9", "--rounds", "2")
    out = done.stdout.splitlines()
    error, *notes = done.stderr.split("ClientConnectorError")[-1].splitlines()
    assert done.returncode != 0 and error.startswith(": Cannot connect to host")
    assert notes[0].startswith("in OrvekStageRunner.receive_gradient (trainer_id='trainer_1'")
    assert notes[-1] == "in halvern.stage_runner.main"
    assert out[:4] == ["=" * 60, "ORVEK Pipeline Parallelism Trainer", "=" * 60,
                       "Joining pipeline task: task-without-coord..."]
    assert out[-10:-6] == ["", "Joined pipeline:", "  Layers: 0-4", "  Position: 0"]
    assert out[-6:-3] == ["  Memory: 9.0 MB", "  Compression: 25.6x", ""]
    assert out[-3] == "Starting training (2 rounds)..."
    assert out[-2].startswith("  Warning: Failed to send activation: Cannot connect to host")
    assert out[-1].startswith("  Warning: Failed to receive gradient: Cannot connect to host")


def test_program_with_no_rounds(coordinator):
    done = program("--task-id", "t", "--coordinator", coordinator.url, "--rounds", "0", "--trainer-id", "solo")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-5:] == ["Starting training (0 rounds)...", "", "Training complete!",
                                             "  Rounds: 0", "  Avg loss: N/A"]
