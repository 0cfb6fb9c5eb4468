"""scripts/sanitized-python: the interpreter the sanitizer test phase runs in.
Its job is to make reports that pytest would swallow fail the run, from any
process the tests start; a package folder of our own stands in for the
sanitizer build, which the check does not need."""
import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "sanitized-python"

# The preloaded runtime reports a bad read at an unmapped address, as an
# instrumented module would.
BAD_READ = "import ctypes; ctypes.CDLL(None).__asan_report_load1(ctypes.c_void_p(4096))"


def run(code, tmp_path):
    (tmp_path / "halvern").mkdir(exist_ok=True)
    env = {**os.environ, "HALVERN_SANITIZE_PACKAGE": str(tmp_path), "TMPDIR": str(tmp_path)}
    return subprocess.run([str(SCRIPT), "-c", code], capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("code, status", [
    ("import sys; print('ran'); sys.exit(0)", 0),
    ("import sys; print('ran'); sys.exit(3)", 3),
])
def test_without_reports_the_commands_own_status(tmp_path, code, status):
    result = run(code, tmp_path)
    assert (result.returncode, result.stdout) == (status, "ran\n")
    assert "sanitizer report" not in result.stderr


def test_a_report_from_a_child_process_fails_the_run_and_is_shown(tmp_path):
    # The child's stderr is captured and dropped, as pytest does with a test's.
    code = f"""
import subprocess, sys
subprocess.run([sys.executable, "-c", {BAD_READ!r}], capture_output=True)
print("parent done")
"""
    result = run(code, tmp_path)
    assert result.returncode == 1
    assert result.stdout == "parent done\n"
    assert "==> sanitizer report asan." in result.stderr
    assert "ERROR: AddressSanitizer" in result.stderr
    # The reports' folder goes with the run.
    assert not list(tmp_path.glob("halvern-sanitize.*"))


def test_without_the_sanitizer_build_it_says_so(tmp_path):
    env = {**os.environ, "HALVERN_SANITIZE_PACKAGE": str(tmp_path / "missing")}
    result = subprocess.run([str(SCRIPT), "-c", "pass"], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 2
    assert "no sanitizer build" in result.stderr
