"""The three demo scripts agree on their options and leave nothing behind, however they end.

Every process a run starts inherits a marker in its environment, so a test finds whatever is still running
from that run, also a process that has lost its parent, by looking through /proc.
"""
import os
import re
import select
import shutil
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
    (root / "scripts" / "lib").mkdir(parents=True)
    for name in [*SCRIPTS, "lib/demo-options.bash"]:
        (root / "scripts" / name).write_text((REPO_ROOT / "scripts" / name).read_text())
    stubs = {root / "scripts" / "setup": f'echo setup >>"{root}/ran"\n',
             root / ".venv" / "bin" / "python": f'echo "$*" >>"{root}/ran"\n'}
    for path, body in stubs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
    return root


def run_sandboxed(root, name, args, env=(), cwd=None):
    done = subprocess.run(["bash", str(root / "scripts" / name), *args], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **dict(env)}, cwd=cwd)
    ran = root / "ran"
    return done, ran.read_text().splitlines() if ran.exists() else []


COUNTS = "a whole number from 1 to 9223372036854775807"  # what the programs behind the demos take: 64 bits
FLOAT_MAX = "finite as a 64-bit float, whose largest is 1.7976931348623157e308"
HALFWAY = 2**1024 - 2**970  # between that largest float and 2**1024: from here on a decimal becomes inf
HALFWAY_E = f"{str(HALFWAY)[0]}.{str(HALFWAY)[1:]}e308"


@pytest.mark.parametrize("name, args, env, complaint", [
    ("demo", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo", ["--batches", "0"], {}, f"--batches must be {COUNTS}, not '0'"),
    ("demo", [], {"BATCHES": "some"}, f"--batches must be {COUNTS}, not 'some'"),
    ("demo", ["--batches", "99999999999999999999"], {}, f"--batches must be {COUNTS}, not '99999999999999999999'"),
    ("demo", [], {"BATCHES": "9223372036854775808"}, f"--batches must be {COUNTS}, not '9223372036854775808'"),
    # beyond what bash's test builtin holds, and one that its arithmetic would wrap to 1
    ("demo", ["--port", "99999999999999999999999"], {},
     "--port must be a port number from 1 to 65535, not '99999999999999999999999'"),
    ("demo", ["--port=18446744073709551617"], {},
     "--port must be a port number from 1 to 65535, not '18446744073709551617'"),
    ("demo", ["--port", "65536"], {}, "--port must be a port number from 1 to 65535, not '65536'"),
    ("demo-round", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo-round", ["--no-setup", "--rounds"], {}, "--rounds needs a value"),
    ("demo-round", ["--rounds", "0"], {}, f"--rounds must be {COUNTS}, not '0'"),
    ("demo-round", ["--rounds", "99999999999999999999"], {}, f"--rounds must be {COUNTS}, not '99999999999999999999'"),
    ("demo-round", ["--trainers=-1"], {}, f"--trainers must be {COUNTS}, not '-1'"),
    ("demo-round", [], {"TRAINERS": "2.5"}, f"--trainers must be {COUNTS}, not '2.5'"),
    ("demo-round", [], {"TRAINERS": "9223372036854775808"}, f"--trainers must be {COUNTS}, not '9223372036854775808'"),
    ("demo-pipeline", ["--bogus"], {}, "unknown argument: --bogus"),
    ("demo-pipeline", ["trainer"], {}, "unknown argument: trainer"),
    ("demo-pipeline", ["--rounds=0"], {}, f"--rounds must be {COUNTS}, not '0'"),
    ("demo-pipeline", ["--rounds", "99999999999999999999"], {},
     f"--rounds must be {COUNTS}, not '99999999999999999999'"),
    ("demo-pipeline", ["--lr", "fast"], {}, "--lr must be a decimal number such as 0.002 or 2e-3, not 'fast'"),
    ("demo-pipeline", ["--lr", "nan"], {}, "--lr must be a decimal number such as 0.002 or 2e-3, not 'nan'"),
    ("demo-pipeline", ["--lr", "1e999"], {}, f"--lr must be {FLOAT_MAX}, not '1e999'"),
    ("demo-pipeline", ["--lr", "-1" + "0" * 400], {}, f"--lr must be {FLOAT_MAX}, not '-1{'0' * 400}'"),
    # the least decimal that float() rounds up to infinity, written whole and with an exponent
    ("demo-pipeline", [f"--lr={HALFWAY}"], {}, f"--lr must be {FLOAT_MAX}, not '{HALFWAY}'"),
    ("demo-pipeline", ["--lr", f"-{HALFWAY_E}"], {}, f"--lr must be {FLOAT_MAX}, not '-{HALFWAY_E}'"),
    ("demo-pipeline", ["--lr", "0.0001e99999999999999999999"], {},
     f"--lr must be {FLOAT_MAX}, not '0.0001e99999999999999999999'"),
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
     "-m testing.round_demo --rounds 7 --trainers 2"),
    ("demo-round", [], {"ROUNDS": "4", "TRAINERS": "1"}, "-m testing.round_demo --rounds 4 --trainers 1"),
    # the largest counts; leading zeros dropped, as Python reads no int of more than 4300 digits
    ("demo-round", ["--rounds", "09223372036854775807"], {"TRAINERS": "0" * 5000 + "9223372036854775807"},
     "-m testing.round_demo --rounds 9223372036854775807 --trainers 9223372036854775807"),
    ("demo-pipeline", [], {}, "-m testing.demo_pipeline"),
    # a relative folder is where the user ran the script, not the checkout
    ("demo-pipeline", ["--rounds", "3", "--lr", "-2e-3", "--workdir", "a b"], {},
     "-m testing.demo_pipeline --rounds=3 --lr=-2e-3 --workdir={cwd}/a b"),
    ("demo-pipeline", ["--lr=.5", "--workdir="], {}, "-m testing.demo_pipeline --lr=.5 --workdir="),
    ("demo-pipeline", ["--workdir=/a/../b", "--rounds=9223372036854775807"], {},
     "-m testing.demo_pipeline --workdir=/a/../b --rounds=9223372036854775807"),
    # the largest decimal that stays finite, and one so small that it becomes 0
    ("demo-pipeline", [f"--lr={HALFWAY - 1}", "--lr", "1e-99999999999999999999"], {},
     f"-m testing.demo_pipeline --lr={HALFWAY - 1} --lr=1e-99999999999999999999"),
])
def test_accepted_options_reach_the_demo_program_after_the_set_up(sandbox, tmp_path, name, args, env, program):
    here = tmp_path / "here"
    here.mkdir()
    program = program.replace("{cwd}", str(here))
    done, ran = run_sandboxed(sandbox, name, args, env, cwd=here)
    assert done.returncode == 0, done.stderr
    assert ran == ["setup", program]
    done, ran = run_sandboxed(sandbox, name, ["--no-setup", *args], env, cwd=here)
    assert ran == ["setup", program, program]


def test_the_round_demos_usage_shows_no_internal_entry():
    done = subprocess.run([sys.executable, "-m", "testing.round_demo", "--bogus"], capture_output=True, text=True,
                          timeout=60, cwd=REPO_ROOT)
    usage = " ".join(done.stderr.split())
    assert done.returncode == 2
    assert usage == ("usage: python -m testing.round_demo [-h] [--rounds ROUNDS] [--trainers TRAINERS] "
                     "python -m testing.round_demo: error: unrecognized arguments: --bogus")


@pytest.mark.parametrize("command", [["bash", str(REPO_ROOT / "scripts" / "demo-pipeline"), "--no-setup"],
                                     [sys.executable, "-m", "testing.demo_pipeline"]], ids=["script", "program"])
def test_a_relative_workdir_is_kept_where_the_pipeline_demo_was_started(command, tmp_path):
    mark, here = uuid.uuid4().hex, tmp_path / "here"
    here.mkdir()
    name = f"out-{mark}"  # this run's alone, wherever it lands
    env = run_env(tmp_path, mark)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
    try:
        done = subprocess.run([*command, "--rounds", "1", "--workdir", name], cwd=here, capture_output=True,
                              text=True, timeout=300, env=env)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        kept = {p.name for p in (here / name).iterdir()}
        assert {"localnode.log", "coordinator.log", "stage_a.log", "stage_c.out", "storage"} <= kept, kept
        assert not (REPO_ROOT / name).exists()
    finally:
        shutil.rmtree(REPO_ROOT / name, ignore_errors=True)  # the checkout as it was, whatever the outcome
        assert_nothing_left(mark, timeout=5)


def test_a_negative_rate_reaches_every_stage(tmp_path):
    # -0.00001 reads back as -1e-05, which a stage's parser would take for an option of its own
    mark = uuid.uuid4().hex
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / "demo-pipeline"), "--no-setup", "--rounds", "1",
                           "--lr", "-0.00001", "--workdir", str(tmp_path / "work")], capture_output=True, text=True,
                          timeout=300, env=run_env(tmp_path, mark))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert re.fullmatch(r"round 0: loss \d+\.\d+\n", done.stdout)
    assert_nothing_left(mark, timeout=5)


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
