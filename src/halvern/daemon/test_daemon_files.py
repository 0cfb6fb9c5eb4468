"""halvern.daemon's files: module constants, the logger, and the JSON state file."""
import json
import logging
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] (.*)$")


def test_module_load_resolves_home_and_creates_nothing(tmp_path):
    code = textwrap.dedent("""
        import json, pathlib
        import halvern.daemon as d
        print(json.dumps({
            "paths": [str(d.CONFIG_DIR), str(d.PID_FILE), str(d.LOG_FILE), str(d.STATE_FILE)],
            "kinds": [type(p).__name__ for p in (d.CONFIG_DIR, d.PID_FILE, d.LOG_FILE, d.STATE_FILE)],
            "limits": [d.MAX_RESTART_ATTEMPTS, d.INITIAL_BACKOFF_SECONDS, d.MAX_BACKOFF_SECONDS],
            "configured": bool(__import__("logging").getLogger("orvek_daemon").handlers),
        }))
    """)
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "HOME": str(tmp_path)},
                         capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    base = tmp_path / ".orvek"
    assert got["paths"] == [str(base), str(base / "trainer.pid"), str(base / "trainer.log"),
                            str(base / "daemon_state.json")]
    assert got["kinds"] == ["PosixPath"] * 4
    assert got["limits"] == [10, 5, 300]
    assert not got["configured"]
    assert list(tmp_path.iterdir()) == []


# --- setup_logging --------------------------------------------------------------------

def test_setup_logging_builds_file_and_console_handlers(daemon, tmp_path):
    log_file = tmp_path / "own.log"
    assert not daemon.CONFIG_DIR.exists()
    logger = daemon.setup_logging(log_file, level=30)
    logger = daemon.setup_logging(str(log_file), 10)
    assert daemon.CONFIG_DIR.is_dir() and log_file.read_text() == ""
    assert logger is logging.getLogger("orvek_daemon") and logger.level == 10 and logger.propagate
    file_handler, console = logger.handlers
    assert type(file_handler) is logging.handlers.RotatingFileHandler
    assert (file_handler.maxBytes, file_handler.backupCount, file_handler.mode) == (10485760, 5, "a")
    assert file_handler.baseFilename == str(log_file) and file_handler.level == 10
    assert type(console) is logging.StreamHandler and console.stream is sys.stderr and console.level == 10
    assert file_handler.formatter is console.formatter
    assert console.formatter._fmt == "%(asctime)s [%(levelname)s] %(message)s"
    assert console.formatter.datefmt == "%Y-%m-%d %H:%M:%S"


def test_log_records_reach_file_and_stderr_in_the_fixed_format(daemon, tmp_path, capsys):
    log_file = tmp_path / "x.log"
    logger = daemon.setup_logging(log_file, 20.9)
    assert logger.level == 20
    logger.debug("too quiet")
    logger.info("hello 100%s")
    logger.error("two\nlines")
    file_lines = log_file.read_text().splitlines()
    err_lines = capsys.readouterr().err.splitlines()
    for lines in (file_lines, err_lines):
        assert [LINE.match(x).groups() for x in lines[:2]] == [("INFO", "hello 100%s"), ("ERROR", "two")]
        assert lines[2:] == ["lines"]


def test_log_level_must_be_a_number(daemon, tmp_path):
    before = logging.getLogger("orvek_daemon").level
    for bad in ("INFO", None, [20]):
        with pytest.raises(TypeError, match="level"):
            daemon.setup_logging(tmp_path / "x.log", bad)
    assert not daemon.CONFIG_DIR.exists() and not (tmp_path / "x.log").exists()
    assert logging.getLogger("orvek_daemon").level == before
    with pytest.raises(TypeError):
        daemon.setup_logging(tmp_path / "x.log", 20, 3)


def test_log_rotates_at_ten_mebibytes_keeping_five_copies(daemon, tmp_path):
    log_file = tmp_path / "r.log"
    for n in range(1, 6):
        Path(f"{log_file}.{n}").write_text(f"copy {n}\n")
    with open(log_file, "wb") as f:
        f.truncate(10485760 - 30)
    logger = daemon.setup_logging(log_file)
    logger.info("first after the full file")
    assert log_file.read_text().endswith("[INFO] first after the full file\n")
    assert os.path.getsize(f"{log_file}.1") == 10485760 - 30
    assert [Path(f"{log_file}.{n}").read_text() for n in range(2, 6)] == [f"copy {n}\n" for n in range(1, 5)]
    assert not Path(f"{log_file}.6").exists()


def test_log_file_default_is_the_path_of_module_load(daemon):
    # The fixture moved LOG_FILE for this test; the logger still writes to the load-time path.
    logger = daemon.setup_logging()
    assert logger.handlers[0].baseFilename != str(daemon.LOG_FILE)
    assert logger.handlers[0].baseFilename.endswith(os.path.join(".orvek", "trainer.log"))


# --- DaemonState ------------------------------------------------------------------------

FRESH = ('{\n  "started_at": null,\n  "restart_count": 0,\n  "last_restart": null,\n  "total_batches": 0,\n'
         '  "total_rewards": 0.0,\n  "current_task": null,\n  "errors": []\n}')


def test_fresh_state_defaults_and_file(daemon):
    state = daemon.DaemonState.load()
    assert vars(state) == {"started_at": None, "restart_count": 0, "last_restart": None, "total_batches": 0,
                           "total_rewards": 0.0, "current_task": None, "errors": []}
    assert type(state.total_rewards) is float and state.errors is not daemon.DaemonState().errors
    assert not daemon.CONFIG_DIR.exists()
    assert state.save() is None
    assert daemon.STATE_FILE.read_bytes() == FRESH.encode()
    assert sorted(p.name for p in daemon.CONFIG_DIR.iterdir()) == ["daemon_state.json"]


def test_state_file_keeps_the_last_ten_errors_in_ascii(daemon):
    state = daemon.DaemonState()
    state.started_at = "2026-01-02T03:04:05.123456"
    state.current_task = "tâsk"
    state.total_rewards = 12.5
    state.errors = [{"time": f"t{i}", "error": f"e{i}", "traceback": "Traceback\n  line\n"} for i in range(1, 13)]
    state.save()
    raw = daemon.STATE_FILE.read_bytes()
    assert raw.isascii() and b'"t\\u00e2sk"' in raw and b'"Traceback\\n  line\\n"' in raw
    doc = json.loads(raw)
    assert list(doc) == ["started_at", "restart_count", "last_restart", "total_batches", "total_rewards",
                         "current_task", "errors"]
    assert [e["error"] for e in doc["errors"]] == [f"e{i}" for i in range(3, 13)]
    assert list(doc["errors"][0]) == ["time", "error", "traceback"]
    assert len(state.errors) == 12
    assert raw.decode() == json.dumps(doc, indent=2)
    loaded = daemon.DaemonState.load()
    assert loaded.errors == doc["errors"] and loaded.current_task == "tâsk" and loaded.total_rewards == 12.5


@pytest.mark.parametrize("content, expected", [
    ('{"total_batches": 7}', {"total_batches": 7}),
    ('{"restart_count": null, "total_rewards": null}', {"restart_count": None, "total_rewards": None}),
    ('{"total_batches": "many", "errors": {"x": 1}}', {"total_batches": "many", "errors": {"x": 1}}),
    ("[1, 2, 3]", {}),
    ("", {}),
    ('{"total_batches": 3', {}),
    ("not json at all", {}),
    (b"\xff\xfe\x00garbage", {}),
])
def test_state_load_takes_what_it_can_and_never_raises(daemon, content, expected):
    daemon.CONFIG_DIR.mkdir(parents=True)
    if isinstance(content, bytes):
        daemon.STATE_FILE.write_bytes(content)
    else:
        daemon.STATE_FILE.write_text(content)
    state = daemon.DaemonState.load()
    defaults = vars(daemon.DaemonState())
    assert vars(state) == {**defaults, **expected}


def test_state_load_of_a_subclass_and_an_unreadable_file(daemon):
    class Mine(daemon.DaemonState):
        pass

    daemon.CONFIG_DIR.mkdir(parents=True)
    daemon.STATE_FILE.mkdir()  # exists, cannot be opened as a file
    state = Mine.load()
    assert type(state) is Mine and state.total_batches == 0


def test_state_file_follows_reassignment_and_needs_its_folder(daemon, monkeypatch, tmp_path):
    other = tmp_path / "elsewhere.json"
    monkeypatch.setattr(daemon, "STATE_FILE", other)
    state = daemon.DaemonState()
    state.total_batches = 41
    state.save()
    assert json.loads(other.read_text())["total_batches"] == 41
    assert daemon.DaemonState.load().total_batches == 41
    monkeypatch.setattr(daemon, "STATE_FILE", tmp_path / "missing" / "s.json")
    with pytest.raises(FileNotFoundError):
        state.save()
    assert daemon.CONFIG_DIR.is_dir()


def test_a_state_without_a_field_raises_instead_of_saving_or_reporting(daemon):
    state = daemon.DaemonState()
    del state.errors
    with pytest.raises(AttributeError):
        state.save()
    d = daemon.OrvekDaemon()
    del d.state.total_batches
    with pytest.raises(AttributeError):
        d.status()


def test_failed_save_keeps_the_previous_document(daemon):
    state = daemon.DaemonState()
    state.total_batches = 100
    state.total_rewards = 250.0
    state.save()
    before = daemon.STATE_FILE.read_bytes()
    state.total_batches = 110
    state.current_task = object()  # not JSON: the writer fails half-way through the document
    with pytest.raises(TypeError):
        state.save()
    assert daemon.STATE_FILE.read_bytes() == before
    assert sorted(p.name for p in daemon.CONFIG_DIR.iterdir()) == ["daemon_state.json"]
    state.current_task = None
    state.save()
    assert json.loads(daemon.STATE_FILE.read_text())["total_batches"] == 110


def test_copies_left_by_killed_writers_are_removed_when_the_daemon_starts(daemon, daemon_home, caplog):
    from testing.daemon_fixtures import RecordingEvent, wait_until

    # A writer killed in the middle of a save leaves its temporary copy behind.
    run = daemon_home.spawn("""
        class Stuck:
            def dump(self, doc, file, **options):
                file.write("{")
                file.flush()
                print(f"writer={os.getpid()}")
                time.sleep(60)
        daemon.json = Stuck()
        daemon.DaemonState().save()
    """)
    writer = int(run.line_value("writer"))
    os.kill(writer, signal.SIGKILL)
    wait_until(lambda: run.proc.poll() is not None, what="the killed writer to be reaped")
    (abandoned,) = daemon_home.config.glob(f".daemon_state.json.{writer}.*.tmp")
    # A save in progress in a live process, and files that are no such copies, stay.
    in_progress = daemon_home.config / f".daemon_state.json.{os.getpid()}.0123abcd.tmp"
    others = [daemon_home.config / name for name in (".daemon_state.json.notes.tmp", f".other.json.{writer}.0123abcd.tmp")]
    for path in [in_progress, *others]:
        path.write_text("{")

    d = daemon.OrvekDaemon()
    d._shutdown_event = RecordingEvent(already_set=True)
    d._run_training_loop()
    assert not abandoned.exists()
    assert in_progress.exists() and all(p.exists() for p in others)
    assert json.loads(daemon.STATE_FILE.read_text())["started_at"]
