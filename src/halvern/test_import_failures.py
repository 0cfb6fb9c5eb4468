"""A module that cannot load raises what stopped it, with its type and message,
and a note naming the module and the extra that installs what it needs."""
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
