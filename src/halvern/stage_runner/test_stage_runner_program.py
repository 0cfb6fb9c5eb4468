"""The blocking wrapper and the stage runner program."""
import asyncio
import gc
import os
import resource
import subprocess
import sys
import time

import pytest
from torch import nn

from halvern.stage_runner import LayerAssignment, OrvekStageRunner, OrvekStageRunnerSync
from testing.coordinator import GET_GRADIENT, Coordinator
from testing.processes import stop_process

# The program with ksx_layers hidden, so that its stages build plain layers.
PROGRAM = "import sys; sys.modules['halvern.ksx_layers'] = None; from halvern.stage_runner import main; main()"


def program(*args, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-c", PROGRAM, *args], capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def error_line(stderr):
    """The last line of a traceback's error, above the notes that say where it passed."""
    return [line for line in stderr.splitlines() if not line.startswith("in ")][-1]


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
    # started as a module, the program says so in its usage line, not "__main__.py"
    as_module = subprocess.run([sys.executable, "-m", "halvern.stage_runner", "--help"], capture_output=True, text=True,
                               timeout=120)
    assert as_module.stdout.startswith(f"usage: {os.path.basename(sys.executable)} -m halvern.stage_runner ")


def limit_memory():
    resource.setrlimit(resource.RLIMIT_DATA, (2 << 30, 2 << 30))


def test_program_refuses_an_assignment_of_more_layers_than_memory_holds(coordinator):
    coordinator.assign("solo", 0, 10**12, 0)
    start = time.monotonic()
    done = program("--task-id", "t", "--coordinator", coordinator.url, "--trainer-id", "solo",
                   preexec_fn=limit_memory)
    assert done.returncode != 0 and time.monotonic() - start < 60
    assert error_line(done.stderr) == (
        "ValueError: the layer assignment 0-1000000000000 holds 1000000000000 layers: as 768 x 768 layers they would "
        "need 4724736000000000000 bytes, more than the 8589934592 bytes available")
    assert "creating demo layers" not in done.stdout and "Downloading layers" not in done.stdout


def test_a_stage_whose_neighbour_dies_names_it_in_its_last_words():
    with Coordinator() as coordinator:
        coordinator.assign("first", 0, 1, 0, None, "second")
        coordinator.assign("second", 1, 2, 1, "first", None)
        args = ("--task-id", "pipe", "--coordinator", coordinator.url, "--rounds", "1000")
        procs = [subprocess.Popen([sys.executable, "-c", PROGRAM, *args, "--trainer-id", name], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for name in ("first", "second")]
        try:
            # The neighbour may start slowly on a busy machine; once both exchange, the wait is cut short.
            coordinator.wait_for(GET_GRADIENT, 2, timeout=120)
            coordinator.poll_timeout = 2
            stop_process(procs[1])
            out, err = procs[0].communicate(timeout=120)
        finally:
            for p in procs:
                stop_process(p)
    assert procs[0].returncode != 0
    last = out.splitlines()[-1]
    assert last.startswith("  Warning: Failed to receive gradient: 504")
    assert f" (gradient from second via GET {coordinator.url}/pipeline/gradient, micro-batch " in last
    assert f"url='{coordinator.url}/pipeline/gradient?" in error_line(err)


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


@pytest.mark.parametrize("rounds", ["9223372036854775808", "-9223372036854775809"])
def test_program_names_a_round_count_beyond_64_bits(coordinator, rounds):
    done = program("--task-id", "t", "--coordinator", coordinator.url, "--rounds", rounds, "--trainer-id", "solo")
    assert done.returncode == 1
    assert error_line(done.stderr) == (
        f"OverflowError: run_training_loop() argument 'num_rounds' must lie in [-2**63, 2**63 - 1], got {rounds}")
    assert done.stdout.splitlines()[-1] == f"Starting training ({rounds} rounds)..."
