"""The dependency declaration (pyproject.toml is the one list, requirements.txt follows it)
and the wheel built from it."""
import email
import itertools
import os
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
MODULES = ("gradient", "bucket_io", "trainer", "daemon", "submitter", "ksx_layers", "ksx_gpu_ops", "stage_runner")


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


def test_development_pins_stand_for_ranges_that_hold_them():
    optional = PROJECT["project"]["optional-dependencies"].values()
    declared = [Requirement(e) for e in itertools.chain(PROJECT["project"]["dependencies"], *optional)
                if not e.startswith("halvern[")]
    listed = run_requirements().stdout.split()
    pins = [Requirement(p) for p in PROJECT["tool"]["halvern"]["development-pins"]]
    assert pins
    for pin in pins:
        (exact,) = pin.specifier
        assert exact.operator == "=="
        ranges = [r for r in declared if canonicalize_name(r.name) == canonicalize_name(pin.name)]
        assert ranges, f"{pin} pins nothing the package asks for"
        for r in ranges:
            # The package takes the user's release where it may: never an exact pin.
            assert r.specifier.contains(exact.version) and "==" not in str(r.specifier), (pin, r)
        named = [entry for entry in listed if canonicalize_name(Requirement(entry).name) == canonicalize_name(pin.name)]
        assert named == [str(pin)]


def test_wheel_holds_the_package_and_the_build_leaves_the_checkout_alone(tmp_path):
    build = ROOT / "build"
    before = sorted(os.listdir(build)) if build.is_dir() else []
    env = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "2"}
    run = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q",
                          "-w", str(tmp_path), str(ROOT)], capture_output=True, text=True, env=env, timeout=1200)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (sorted(os.listdir(build)) if build.is_dir() else []) == before

    (wheel,) = tmp_path.glob("halvern-*.whl")
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        meta_name = next(n for n in names if n.endswith(".dist-info/METADATA"))
        metadata = email.message_from_bytes(zf.read(meta_name))
    package = {n for n in names if n.startswith("halvern/")}
    for module in MODULES:
        assert any(n.startswith(f"halvern/{module}/__init__.") and n.endswith(".so") for n in package), module
    for module in ("gradient", "trainer", "submitter", "ksx_layers", "ksx_gpu_ops", "stage_runner"):
        assert f"halvern/{module}/__main__.py" in package
    assert {"halvern/__init__.py", "halvern/client.py", "halvern/crypto.py",
            "halvern/ksx_gpu_ops/kernels/int8_quantize.cu"} <= package
    # Sources, build files, tests and the test-only host kernels stay out.
    unwanted = [n for n in package if n.endswith((".cpp", ".hpp", ".cmake", "CMakeLists.txt", "conftest.py"))
                or "/test_" in n or "_host_kernels" in n]
    assert unwanted == []

    requires = [Requirement(r) for r in metadata.get_all("Requires-Dist")]

    def names_for(extra):  # what installing halvern[extra] brings, through the package's own extras
        names = set()
        for r in requires:
            if r.marker and r.marker.evaluate({"extra": extra}):
                names |= set().union(*map(names_for, r.extras)) if r.name == "halvern" else {r.name}
        return names
    assert "torch" in names_for("ksx-layers") and "transformers" not in names_for("ksx-layers")
    assert {"torch", "transformers"} <= names_for("all")
    assert all("==" not in str(r.specifier) for r in requires if r.name == "torch")
