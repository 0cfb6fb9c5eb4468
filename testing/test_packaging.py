"""The dependency declaration: pyproject.toml is the one list, requirements.txt follows it."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_requirements(*args):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "requirements"), *args],
                          capture_output=True, text=True, timeout=60)


def test_requirements_txt_is_generated_from_pyproject():
    result = run_requirements("--check")
    assert result.returncode == 0, result.stderr


def test_group_all_installs_what_every_module_calls():
    listed = run_requirements("all").stdout.split()
    names = {line.split("=")[0].split(">")[0].split("<")[0].split("[")[0] for line in listed}
    called = {"numpy", "pycryptodome", "torch", "transformers", "requests", "aiohttp", "google-cloud-storage",
              "google-auth", "eth-keys", "coincurve", "cryptography"}
    assert called <= names
    assert "pytest" not in names  # test tools have their own group


def test_unknown_group_is_refused():
    result = run_requirements("nonesuch")
    assert result.returncode != 0 and "no optional dependency group 'nonesuch'" in result.stderr
