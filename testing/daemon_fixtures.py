"""pytest fixtures for halvern.daemon: the module with its files in a temporary
home, and real daemon processes started with HOME pointing there.

- `daemon`: the module, with CONFIG_DIR, PID_FILE, LOG_FILE and STATE_FILE moved
  to tmp_path/"home"/".orvek" for the test (the module itself is loaded once, with
  HOME set to a temporary folder, so the log-file default fixed at load never
  touches the real home).
- `daemon_home`: a `DaemonHome` for the same folder: `spawn(code)` runs launcher
  code in a fresh interpreter with HOME set to it, under a small reaper process
  (a child subreaper, standing in for init, so a daemon that ends is reaped at
  once and not left as a zombie that still answers the null signal). After the
  test every process whose HOME is that folder is killed with its process group.
"""
from __future__ import annotations

import importlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent

# Runs the launcher (argv[1]) as its child, reaps every descendant that is handed
# to it, and exits with the launcher's status once none is left.
_REAPER = textwrap.dedent("""
    import ctypes, os, subprocess, sys
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")
    launcher = subprocess.Popen([sys.executable, "-c", sys.argv[1]])
    status = 0
    while True:
        try:
            pid, wait_status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if pid == launcher.pid:
            status = os.waitstatus_to_exitcode(wait_status)
    sys.exit(status if status >= 0 else 128 - status)
""")

_PRELUDE = "import os, sys, time\nimport halvern.daemon as daemon\n"


class RecordingEvent:
    """Stands in for a daemon's shutdown event: every wait is recorded and returns
    at once (an injected clock for the 30-second and back-off waits); the event
    becomes set at the wait numbered `set_at_wait` (1-based), or from the start."""

    def __init__(self, set_at_wait=None, already_set=False):
        self.waits = []
        self.set_at_wait = set_at_wait
        self.flag = already_set

    def is_set(self):
        return self.flag

    def set(self):
        self.flag = True

    def wait(self, timeout=None):
        self.waits.append(timeout)
        if self.set_at_wait == len(self.waits):
            self.flag = True
        return self.flag


class FastClock:
    """A stand-in for the daemon module's `time`: each second of its sleeps lasts `scale` seconds."""

    def __init__(self, real, scale=0.1):
        self.real, self.scale = real, scale

    def __getattr__(self, name):
        return getattr(self.real, name)

    def sleep(self, seconds):
        self.real.sleep(seconds * self.scale)


def alive(pid: int) -> bool:
    """Whether the process runs (a zombie has ended: its files, and so its locks, are released)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone between open and read
        return False


class KillWaits:
    """A stand-in for the daemon module's `os` whose SIGKILL returns once the process has
    ended. The daemon gives a killed process a second to release the PID file's lock; a
    test that shortens that second must not outrun a busy machine."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def kill(self, pid, sig):
        self.real.kill(pid, sig)
        if sig == signal.SIGKILL:
            wait_until(lambda: not alive(pid), what=f"process {pid} to end after SIGKILL")


def daemon_messages(caplog):
    """(level, message) of every record of the daemon's logger that caplog saw."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "orvek_daemon"]


def wait_until(predicate, timeout: float = 30.0, interval: float = 0.05, what: str = "condition"):
    """Polls `predicate` until it returns something truthy; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Spawned:
    """One launcher run under the reaper; its standard output and error go to files."""

    def __init__(self, proc: subprocess.Popen, out: Path, err: Path):
        self.proc, self.out_path, self.err_path = proc, out, err

    @property
    def out(self) -> str:
        return self.out_path.read_text(errors="replace")

    @property
    def err(self) -> str:
        return self.err_path.read_text(errors="replace")

    def wait(self, timeout: float = 60.0) -> int:
        return self.proc.wait(timeout=timeout)

    def line_value(self, key: str, timeout: float = 30.0) -> str:
        """The text after "key=" on a line the launcher printed, waiting for it."""
        prefix = key + "="

        def find():
            for line in self.out.splitlines():
                if line.startswith(prefix):
                    return line[len(prefix):]
            return None

        return wait_until(find, timeout, what=f"{key!r} from the launcher (stderr: {self.err[-2000:]!r})")


class DaemonHome:
    """A temporary home for daemon processes (HOME=self.home)."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.config = self.home / ".orvek"
        self.pid_file = self.config / "trainer.pid"
        self.log_file = self.config / "trainer.log"
        self.state_file = self.config / "daemon_state.json"
        self._runs = 0
        self._spawned: list[Spawned] = []

    def env(self) -> dict:
        env = dict(os.environ)
        env["HOME"] = str(self.home)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
        env["PYTHONUNBUFFERED"] = "1"
        # The daemons train a tiny demo network: one thread is plenty, and torch's
        # spinning worker threads would only fight the test run for the CPUs.
        env["OMP_NUM_THREADS"] = "1"
        return env

    def spawn(self, code: str) -> Spawned:
        """Runs `code` (after `import os, sys, time` and `import halvern.daemon as daemon`)."""
        self._runs += 1
        out = self.root / f"run{self._runs}.out"
        err = self.root / f"run{self._runs}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen([sys.executable, "-c", _REAPER, _PRELUDE + textwrap.dedent(code)],
                                    cwd=self.root, env=self.env(), stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                    start_new_session=True)
        run = Spawned(proc, out, err)
        self._spawned.append(run)
        return run

    def log(self) -> str:
        return self.log_file.read_text() if self.log_file.exists() else ""

    def wait_for_log(self, text: str, timeout: float = 60.0, count: int = 1) -> str:
        return wait_until(lambda: self.log().count(text) >= count and self.log(), timeout,
                          what=f"{text!r} in the daemon log")

    def processes(self) -> list[int]:
        """Every live process whose environment has HOME set to this home."""
        marker = f"HOME={self.home}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def kill_all(self) -> None:
        own_group = os.getpgid(0)
        for _ in range(3):
            pids = self.processes()
            if not pids:
                break
            for pid in pids:
                try:
                    group = os.getpgid(pid)
                    if group != own_group:
                        os.killpg(group, signal.SIGKILL)
                    else:
                        os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        for run in self._spawned:
            try:
                run.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


@pytest.fixture(scope="session")
def daemon_module(tmp_path_factory):
    """halvern.daemon, loaded once with HOME pointing at a temporary folder."""
    if "halvern.daemon" in sys.modules:
        return sys.modules["halvern.daemon"]
    home = tmp_path_factory.mktemp("daemon-load-home")
    saved = os.environ.get("HOME")
    os.environ["HOME"] = str(home)
    try:
        module = importlib.import_module("halvern.daemon")
        # Daemon objects log to the load-time LOG_FILE, whose folder setup_logging
        # only creates while CONFIG_DIR still points there.
        module.CONFIG_DIR.mkdir(parents=True, exist_ok=True)
        return module
    finally:
        if saved is None:
            del os.environ["HOME"]
        else:
            os.environ["HOME"] = saved


@pytest.fixture
def daemon(daemon_module, tmp_path, monkeypatch):
    """halvern.daemon with its four paths under tmp_path/"home"/".orvek" for this test."""
    config = tmp_path / "home" / ".orvek"
    monkeypatch.setattr(daemon_module, "CONFIG_DIR", config)
    monkeypatch.setattr(daemon_module, "PID_FILE", config / "trainer.pid")
    monkeypatch.setattr(daemon_module, "LOG_FILE", config / "trainer.log")
    monkeypatch.setattr(daemon_module, "STATE_FILE", config / "daemon_state.json")
    yield daemon_module
    logger = logging.getLogger("orvek_daemon")
    for handler in list(logger.handlers):
        handler.close()
    logger.handlers = []


@pytest.fixture
def daemon_home(tmp_path):
    """A DaemonHome in tmp_path; every process started with its HOME is killed afterwards."""
    home = DaemonHome(tmp_path)
    try:
        yield home
    finally:
        home.kill_all()
