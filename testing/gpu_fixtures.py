"""Helpers for tests of the optional CuPy back-end: the NumPy-backed fake CuPy
(testing/fake_cupy), the real CuPy that scripts/setup installs into
.venv/cupy-real (kept off the main environment), and child interpreters with
either on their path."""
import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
SRC = REPO_ROOT / "src"
FAKE_CUPY = REPO_ROOT / "testing" / "fake_cupy"
REAL_CUPY = REPO_ROOT / ".venv" / "cupy-real"
KERNEL_DIR = SRC / "halvern" / "ksx_gpu_ops" / "kernels"
KERNEL_NAMES = ("int8_quantize", "int8_dequantize", "grad_compress", "fused_update")


def kernel_text(name: str) -> str:
    return (KERNEL_DIR / f"{name}.cu").read_text()


def load_fake_cupy():
    """A fresh copy of the fake `cupy` module that is not registered as `cupy`,
    so this process stays CuPy-free for every other test."""
    spec = importlib.util.spec_from_file_location("fake_cupy_for_tests", FAKE_CUPY / "cupy" / "__init__.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_python(code: str, *, paths=(), flags=(), module=None, timeout=120):
    """Runs `code` (or `-m module`) in a child interpreter with `paths` first on
    its import path, then the caller's own path entries (the sanitizer build's
    package tree, say), then this checkout's src/ and root."""
    env = dict(os.environ)
    inherited = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([*map(str, paths), *inherited, str(SRC), str(REPO_ROOT)])
    args = [sys.executable, *flags] + (["-m", module] if module else ["-c", textwrap.dedent(code)])
    return subprocess.run(args, capture_output=True, text=True, env=env, cwd=REPO_ROOT, timeout=timeout)


def real_cupy():
    """The folder of the real CuPy; its absence is a set-up fault, not a skip."""
    if not (REAL_CUPY / "cupy").is_dir():
        pytest.fail("real CuPy is not installed in .venv/cupy-real; run scripts/setup")
    return REAL_CUPY
