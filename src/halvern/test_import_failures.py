"""A module that cannot load raises what stopped it, with its type and message,
and a note naming the module and the extra that installs what it needs; so does
a call of a loaded module that ends on a library it loads only when it runs."""
import json
import tomllib
from pathlib import Path

import pytest

from testing.hidden_imports import run_without

LOAD = r"""
import importlib, json, sys
try:
    importlib.import_module("halvern." + sys.argv[2])
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", [])]))
else:
    print(json.dumps(None))
"""

EXTRA = {"gradient": None, "bucket_io": "bucket", "trainer": "trainer", "daemon": "daemon",
         "submitter": "submitter", "ksx_layers": "ksx-layers", "ksx_gpu_ops": "ksx-gpu-ops",
         "stage_runner": "stage-runner"}


def install_note(module):
    extra = EXTRA[module]
    command = f'pip install "halvern[{extra}]"' if extra else "pip install halvern"
    return f"halvern.{module} could not be loaded: {command} installs the libraries it needs"


def missing(name):
    return "ModuleNotFoundError", f"No module named {name!r} (hidden)"


# (module, hidden, error type and message, whether the install note belongs)
CASES = [
    ("gradient", "numpy", *missing("numpy"), True),
    ("trainer", "numpy", *missing("numpy"), True),
    ("trainer", "requests", *missing("requests"), True),  # through the node client
    ("submitter", "requests", *missing("requests"), True),
    ("submitter", "cryptography", *missing("cryptography"), True),  # through the crypto module
    ("ksx_layers", "torch", *missing("torch"), True),
    ("ksx_gpu_ops", "torch", *missing("torch"), True),
    ("ksx_gpu_ops", "numpy", *missing("numpy"), True),
    ("stage_runner", "numpy", *missing("numpy"), True),
    # bucket_io and the daemon load only the standard library: a hidden part of
    # it stands in for a missing library.
    ("bucket_io", "hashlib", *missing("hashlib"), True),
    ("daemon", "logging.handlers", *missing("logging.handlers"), True),
    # A library that is there but breaks is no matter of installing: it passes
    # bare, and ksx_layers, which only skips a GPU kernel module that is
    # missing, fails with it too.
    ("ksx_gpu_ops", "cupy:RuntimeError", "RuntimeError", "cupy failed to load (hidden)", False),
    ("ksx_layers", "cupy:RuntimeError", "RuntimeError", "cupy failed to load (hidden)", False),
]


@pytest.mark.parametrize("module, hidden, error, message, noted", CASES,
                         ids=[f"{c[0]}-without-{c[1]}" for c in CASES])
def test_a_module_that_cannot_load_raises_the_cause_with_an_install_note(module, hidden, error, message, noted):
    run = run_without([hidden], LOAD, module)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == [error, message, [install_note(module)] if noted else []]


def test_the_extras_that_the_notes_name_exist():
    pyproject = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())
    named = {extra for extra in EXTRA.values() if extra}
    assert named <= set(pyproject["project"]["optional-dependencies"])


def use_note(module):
    return (f'halvern.{module} needs a library that is not installed: pip install "halvern[{EXTRA[module]}]" '
            "installs the libraries it needs")


USE = r"""
import asyncio, importlib, json, os, sys, tempfile
os.environ["HOME"] = tempfile.mkdtemp()  # the daemon's files
m = importlib.import_module("halvern." + sys.argv[2])
try:
    exec(sys.argv[3])
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", [])]))
else:
    print(json.dumps(None))
"""

JOINED = ("r = m.OrvekStageRunner('trainer_2', 'http://127.0.0.1:9', device='cpu')\n"
          "r.layer_assignment = m.LayerAssignment('t', 'trainer_2', 0, 1, 1, 'trainer_1', None, '')\n")
TASK = "from halvern.client import Task\ntask = Task('task-1', model_params=1000)\n"
TRAINER = TASK + "t = m.OrvekTrainer(rpc_url='http://127.0.0.1:9')\n"
NO_TORCH_ROUND = "PyTorch required for pipeline training"

# (module, hidden, the call, error type and message, the note it carries first)
FIRST_USE = [
    ("stage_runner", "aiohttp", JOINED + "asyncio.run(r.receive_activation())", *missing("aiohttp"),
     use_note("stage_runner")),
    ("stage_runner", "torch", "m.compress_tensor(0)", "ImportError", "PyTorch required for tensor compression",
     use_note("stage_runner")),
    ("stage_runner", "torch", "m.decompress_tensor(0)", "ImportError", "PyTorch required for tensor decompression",
     use_note("stage_runner")),
    ("stage_runner", "torch", JOINED + "asyncio.run(r.run_pipeline_round())", "ImportError", NO_TORCH_ROUND,
     use_note("stage_runner")),
    ("stage_runner", "torch", JOINED + "asyncio.run(r._download_layers('t'))", "ImportError", NO_TORCH_ROUND,
     use_note("stage_runner")),
    ("bucket_io", "google", "m.FirebaseGradientStorage(service_account_path='key.json')", "ImportError",
     "google-cloud-storage required for Bucket IO. Install: pip install google-cloud-storage", use_note("bucket_io")),
    ("bucket_io", "google", "m.FirebaseGradientStorage().list_gradients('t', 1, timeout=5)", *missing("google"),
     use_note("bucket_io")),
    ("trainer", "torch", TRAINER + "t._create_demo_model(task)", "ImportError",
     "PyTorch is required for ORVEK training. Install with: pip install torch", use_note("trainer")),
    ("trainer", "torch", TRAINER + "t.train_distributed(task)", "ImportError",
     "PyTorch required for distributed training", use_note("trainer")),
    ("trainer", "cryptography", TRAINER + "import numpy as np\nt.set_task_encryption('00' * 32)\n"
     "t._submit_gradients([m.TrainingResult('task-1', 0, 1, np.ones(4, np.float32), 1.0, b'h' * 32, b's' * 32)])",
     *missing("cryptography"), use_note("trainer")),
    # The daemon loads the trainer at every iteration: the trainer's own load note.
    ("daemon", "requests", "m.OrvekDaemon()._training_iteration()", *missing("requests"), install_note("trainer")),
]


@pytest.mark.parametrize("module, hidden, call, error, message, note", FIRST_USE,
                         ids=[f"{c[0]}-without-{c[1]}-{i}" for i, c in enumerate(FIRST_USE)])
def test_a_call_that_needs_a_missing_library_raises_the_cause_with_an_install_note(module, hidden, call, error,
                                                                                   message, note):
    run = run_without([hidden], USE, module, call)
    assert run.returncode == 0, run.stderr
    got_error, got_message, notes = json.loads(run.stdout.splitlines()[-1])
    assert [got_error, got_message] == [error, message]
    assert notes[0] == note and notes.count(note) == 1, notes  # where the calls it passed through add theirs


PROGRAM = r"""
import runpy, sys
sys.argv = ["python -m halvern.stage_runner", *sys.argv[2:]]
runpy.run_module("halvern.stage_runner", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("hidden, error, warning", [
    # The join goes on with the stand-in assignment and demo layers; round 0's first exchange ends the program.
    ("aiohttp", "ModuleNotFoundError: No module named 'aiohttp' (hidden)",
     "  Warning: Using mock assignment (coordinator unavailable: No module named 'aiohttp' (hidden) (POST "),
    ("torch", "ImportError: PyTorch required for pipeline training",
     "  Warning: Using mock assignment (coordinator unavailable: Cannot connect to host 127.0.0.1:1 "),
])
def test_the_stage_program_ends_on_a_missing_library_with_the_install_note(hidden, error, warning):
    run = run_without([hidden], PROGRAM, "--task-id", "t", "--coordinator", "http://127.0.0.1:1", "--rounds", "1")
    assert run.returncode == 1, run.stdout + run.stderr
    assert any(line.startswith(warning) for line in run.stdout.splitlines()), run.stdout
    tail = run.stderr.splitlines()
    at = tail.index(error)
    assert tail[at + 1] == use_note("stage_runner"), run.stderr
