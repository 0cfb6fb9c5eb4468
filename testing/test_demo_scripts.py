"""The three demo scripts agree on their options and leave nothing behind, however they end.

Every process a run starts inherits a marker in its environment, so a test finds whatever is still running
from that run, also a process that has lost its parent, by looking through /proc.
"""
import os
import re
import select
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from testing.storage import REPO_ROOT, free_port

MARK = "HALVERN_DEMO_TEST_RUN"


# name, arguments of a short run, a line that shows every child is up, how many processes are then running at
# least (the demo's own included), arguments that keep it running long enough to be killed.
SCRIPTS = {
    "demo": (["--batches", "1"], r"ORVEK AI Trainer", 3, ["--batches", "500"]),
    "demo-round": (["--rounds", "1", "--trainers", "1"], r"Waiting\.\.\.", 6, ["--rounds", "50", "--trainers", "2"]),
    "demo-pipeline": (["--rounds", "1"], r"^round 0: loss", 8, ["--rounds", "1000"]),
}


def script_args(name, args, tmp_path, port):
    """The options that keep a run to itself: scripts/demo's node port, the pipeline's kept folder."""
    if name == "demo":
        return [*args, "--port", str(port)]
    if name == "demo-pipeline":
        return [*args, "--workdir", str(tmp_path / "work")]
    return args


def run_env(tmp_path, mark):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "STORAGE_EMULATOR_HOST"}
    return {**env, MARK: mark, "TMPDIR": str(tmpdir)}


def marked(mark):
    """(pid, command line) of every process that carries this run's marker."""
    needle = f"{MARK}={mark}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if needle in (entry / "environ").read_bytes().split(b"\0"):
                found.append((int(entry.name), (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()))
        except OSError:  # ended meanwhile, or not ours to read
            continue
    return found


def assert_nothing_left(mark, timeout):
    deadline = time.monotonic() + timeout
    while (left := marked(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid, _ in left:  # leave nothing running, whatever the outcome
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    assert not left, f"still running after {timeout} s: {left}"


def read_until(proc, pattern, timeout):
    seen, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.2)[0]:
            line = proc.stdout.readline()
            if not line:
                break
            seen.append(line)
            if re.search(pattern, line):
                return
    raise AssertionError(f"no line matching {pattern!r} in {timeout} s; output: {''.join(seen)[-3000:]}")


@pytest.mark.parametrize("name, args", [
    ("demo", ["--help"]),
    ("demo-round", ["--rounds", "1", "--help"]),
    ("demo-pipeline", ["-h", "--no-setup"]),
])
def test_help_prints_the_usage_and_runs_nothing(name, args, tmp_path):
    mark = uuid.uuid4().hex
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / name), *args], capture_output=True, text=True,
                          timeout=60, env=run_env(tmp_path, mark))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Usage: bash scripts/{name} [--no-setup]") and "-h, --help" in done.stdout
    assert done.stderr == ""  # set-up writes its progress there
    assert marked(mark) == []


@pytest.fixture
def sandbox(tmp_path):
    """A copy of the scripts whose set-up and venv python only record that they ran (with what)."""
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    for name in SCRIPTS:
        (root / "scripts" / name).write_text((REPO_ROOT / "scripts" / name).read_text())
    stubs = {root / "scripts" / "setup": f'echo setup >>"{root}/ran"\n',
             root / ".venv" / "bin" / "python": f'echo "$*" >>"{root}/ran"\n'}
    for path, body in stubs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
    return root


def run_sandboxed(root, name, args, env=()):
    done = subprocess.run(["bash", str(root / "scripts" / name), *args], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **dict(env)})
    ran = root / "ran"
    return done, ran.read_text().splitlines() if ran.exists() else []


@pytest.mark.parametrize("name, args, env, complaint", [
    ("demo", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo", ["--batches", "0"], {}, "--batches must be a whole number of at least 1, not '0'"),
    ("demo", [], {"BATCHES": "some"}, "--batches must be a whole number of at least 1, not 'some'"),
    ("demo-round", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo-round", ["--no-setup", "--rounds"], {}, "--rounds needs a value"),
    ("demo-round", ["--rounds", "0"], {}, "--rounds must be a whole number of at least 1, not '0'"),
    ("demo-round", ["--trainers=-1"], {}, "--trainers must be a whole number of at least 1, not '-1'"),
    ("demo-round", [], {"TRAINERS": "2.5"}, "--trainers must be a whole number of at least 1, not '2.5'"),
    ("demo-pipeline", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo-pipeline", ["trainer"], {}, "unknown argument: trainer"),
    ("demo-pipeline", ["--rounds=0"], {}, "--rounds must be a whole number of at least 1, not '0'"),
    ("demo-pipeline", ["--lr", "fast"], {}, "--lr must be a decimal number such as 0.002 or 2e-3, not 'fast'"),
    ("demo-pipeline", ["--lr", "nan"], {}, "--lr must be a decimal number such as 0.002 or 2e-3, not 'nan'"),
])
def test_options_are_refused_before_the_set_up_runs(sandbox, name, args, env, complaint):
    # No venv exists yet in the sandbox, as on a fresh machine: the check needs none.
    (sandbox / ".venv" / "bin" / "python").unlink()
    done, ran = run_sandboxed(sandbox, name, args, env)
    assert done.returncode == 2 and ran == [], (done.stderr, ran)
    first, *usage = done.stderr.splitlines()
    assert first == f"scripts/{name}: {complaint}"
    assert usage[0].startswith(f"Usage: bash scripts/{name} [--no-setup]") and "{" not in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("name, args, env, program", [
    ("demo-round", [], {}, "-m testing.round_demo --rounds 2 --trainers 3"),
    ("demo-round", ["--trainers=2", "--rounds", "007"], {"ROUNDS": "9"},
     "-m testing.round_demo --rounds 007 --trainers 2"),
    ("demo-round", [], {"ROUNDS": "4", "TRAINERS": "1"}, "-m testing.round_demo --rounds 4 --trainers 1"),
    ("demo-pipeline", [], {}, "-m testing.demo_pipeline"),
    ("demo-pipeline", ["--rounds", "3", "--lr", "-2e-3", "--workdir", "a b"], {},
     "-m testing.demo_pipeline --rounds=3 --lr=-2e-3 --workdir=a b"),
    ("demo-pipeline", ["--lr=.5", "--workdir="], {}, "-m testing.demo_pipeline --lr=.5 --workdir="),
])
def test_accepted_options_reach_the_demo_program_after_the_set_up(sandbox, name, args, env, program):
    done, ran = run_sandboxed(sandbox, name, args, env)
    assert done.returncode == 0, done.stderr
    assert ran == ["setup", program]
    done, ran = run_sandboxed(sandbox, name, ["--no-setup", *args], env)
    assert ran == ["setup", program, program]


def test_the_round_demos_usage_shows_no_internal_entry():
    done = subprocess.run([sys.executable, "-m", "testing.round_demo", "--bogus"], capture_output=True, text=True,
                          timeout=60, cwd=REPO_ROOT)
    usage = " ".join(done.stderr.split())
    assert done.returncode == 2
    assert usage == ("usage: python -m testing.round_demo [-h] [--rounds ROUNDS] [--trainers TRAINERS] "
                     "python -m testing.round_demo: error: unrecognized arguments: --bogus")


@pytest.mark.parametrize("name", SCRIPTS)
def test_a_run_cut_short_by_its_reader_stops_everything_and_the_next_run_succeeds(name, tmp_path):
    args, _, _, _ = SCRIPTS[name]
    mark, port = uuid.uuid4().hex, free_port()
    argv = " ".join(["bash", str(REPO_ROOT / "scripts" / name), *script_args(name, args, tmp_path, port)])
    # --no-setup anywhere among the arguments
    cut = subprocess.run(["bash", "-c", f"{argv} --no-setup 2>&1 | head -5"], capture_output=True, text=True,
                         timeout=300, env=run_env(tmp_path, mark))
    assert len(cut.stdout.splitlines()) == 5, cut.stdout + cut.stderr
    assert_nothing_left(mark, timeout=5)
    assert list((tmp_path / "tmp").iterdir()) == []  # no log or key left in TMPDIR
    if name == "demo-pipeline":
        assert not (tmp_path / "work" / "storage" / "service-account.json").exists()

    # scripts/demo uses the same port again: the node of the run cut short has let it go.
    again = subprocess.run(["bash", str(REPO_ROOT / "scripts" / name), "--no-setup",
                            *script_args(name, args, tmp_path, port)], capture_output=True, text=True, timeout=300,
                           env=run_env(tmp_path, mark))
    assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
    assert_nothing_left(mark, timeout=5)


@pytest.mark.parametrize("name", SCRIPTS)
def test_killing_the_demo_outright_ends_every_process_it_started(name, tmp_path):
    _, ready, at_least, long_args = SCRIPTS[name]
    mark = uuid.uuid4().hex
    proc = subprocess.Popen(["bash", str(REPO_ROOT / "scripts" / name), "--no-setup",
                             *script_args(name, long_args, tmp_path, free_port())],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=run_env(tmp_path, mark))
    try:
        read_until(proc, ready, timeout=120)
        running = marked(mark)
        assert len(running) >= at_least, running
        # Signed URLs are bearer credentials: none is on a command line, where ps shows it.
        assert not [cmd for _, cmd in running if "X-Goog-Signature" in cmd]
        proc.kill()
        proc.wait(timeout=10)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        assert_nothing_left(mark, timeout=30)
