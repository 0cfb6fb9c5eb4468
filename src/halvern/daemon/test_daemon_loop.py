"""The supervised training loop's mechanics: failures, back-off, the failure limit,
shutdown and clean-up. The iteration is replaced where only the loop is under
test, and the shutdown event by a recording clock, so waits cost no time."""
import json
import os
import re

import pytest

from testing.daemon_fixtures import RecordingEvent, daemon_messages

ISO = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$")
RULE = "=" * 60


def make_daemon(daemon, clock, outcomes, **kwargs):
    """A daemon whose iterations play `outcomes` in turn: None returns, an exception instance is raised."""
    d = daemon.OrvekDaemon(**kwargs)
    d._shutdown_event = clock
    d.calls = 0

    def iteration():
        outcome = outcomes[d.calls] if d.calls < len(outcomes) else outcomes[-1]
        d.calls += 1
        if outcome is not None:
            raise outcome

    d._training_iteration = iteration
    return d


def banner(rpc="http://127.0.0.1:9545"):
    return [("INFO", RULE), ("INFO", "ORVEK Trainer Daemon started"), ("INFO", f"PID: {os.getpid()}"),
            ("INFO", f"RPC: {rpc}"), ("INFO", RULE)]


@pytest.mark.parametrize("limit, waits", [
    (10, [5, 10, 20, 40, 80, 160, 300, 300, 300]),
    (3, [5, 10]),
])
def test_failures_back_off_and_stop_at_the_limit(daemon, caplog, monkeypatch, limit, waits):
    monkeypatch.setattr(daemon, "MAX_RESTART_ATTEMPTS", limit)
    previous = daemon.DaemonState()
    previous.restart_count = 4
    previous.save()
    clock = RecordingEvent()
    d = make_daemon(daemon, clock, [ValueError(f"boom {n}") for n in range(1, 11)])
    assert d._run_training_loop() is None
    assert d.calls == limit and clock.waits == waits
    assert d._running is False and not daemon.PID_FILE.exists()

    logged = daemon_messages(caplog)
    assert logged[:5] == banner()
    expected = []
    for n in range(1, limit + 1):
        assert logged[5 + len(expected)] == ("ERROR", f"Training error: boom {n}")
        trace = logged[6 + len(expected)]
        assert trace[0] == "ERROR" and trace[1].startswith("Traceback (most recent call last):\n")
        assert trace[1].endswith(f"ValueError: boom {n}\n")
        expected += [logged[5 + len(expected)], trace]
        if n < limit:
            expected.append(("INFO", f"Restarting in {waits[n - 1]}s (attempt {n}/{limit})..."))
    expected += [("ERROR", f"Max restart attempts ({limit}) reached. Stopping."),
                 ("INFO", "ORVEK Trainer Daemon stopped")]
    assert logged[5:] == expected

    assert d.state.restart_count == 4 + limit and ISO.match(d.state.last_restart) and ISO.match(d.state.started_at)
    assert [e["error"] for e in d.state.errors] == [f"boom {n}" for n in range(1, limit + 1)]
    saved = json.loads(daemon.STATE_FILE.read_text())
    assert saved["restart_count"] == 4 + limit and saved["errors"] == d.state.errors
    for record in saved["errors"]:
        assert list(record) == ["time", "error", "traceback"] and ISO.match(record["time"])
        assert "Traceback (most recent call last):" in record["traceback"]


def test_a_successful_iteration_resets_the_back_off(daemon, caplog):
    clock = RecordingEvent(set_at_wait=3)
    d = make_daemon(daemon, clock, [RuntimeError("a"), RuntimeError("b"), None, RuntimeError("c")])
    d._run_training_loop()
    assert d.calls == 4 and clock.waits == [5, 10, 5]
    restarts = [m for level, m in daemon_messages(caplog) if m.startswith("Restarting")]
    assert restarts == ["Restarting in 5s (attempt 1/10)...", "Restarting in 10s (attempt 2/10)...",
                        "Restarting in 5s (attempt 1/10)..."]
    assert d.state.restart_count == 3 and len(d.state.errors) == 3


def test_shutdown_during_a_back_off_wait_ends_the_loop_at_once(daemon, caplog):
    clock = RecordingEvent(set_at_wait=1)
    d = make_daemon(daemon, clock, [OSError("node gone")])
    d._run_training_loop()
    assert d.calls == 1 and clock.waits == [5]
    assert daemon_messages(caplog)[-2:] == [("INFO", "Restarting in 5s (attempt 1/10)..."),
                                            ("INFO", "ORVEK Trainer Daemon stopped")]
    assert not daemon.PID_FILE.exists() and d._running is False


def test_shutdown_already_requested_runs_no_iteration(daemon, caplog):
    d = make_daemon(daemon, RecordingEvent(already_set=True), [None])
    d._run_training_loop()
    assert d.calls == 0
    assert daemon_messages(caplog) == banner() + [("INFO", "ORVEK Trainer Daemon stopped")]
    assert ISO.match(json.loads(daemon.STATE_FILE.read_text())["started_at"])
    assert not daemon.PID_FILE.exists()


def test_the_loop_holds_the_pid_file_while_it_runs(daemon, caplog):
    clock = RecordingEvent()
    d = make_daemon(daemon, clock, [None])
    seen = []

    def iteration():
        seen.append((daemon.PID_FILE.read_text(), d._running, d.status()["running"], d.status()["pid"],
                     daemon.get_daemon_status()["pid"]))
        clock.set()

    d._training_iteration = iteration
    d._run_training_loop()
    me = os.getpid()
    assert seen == [(str(me), True, True, me, me)]
    assert daemon.get_daemon_status()["running"] is False and not daemon.PID_FILE.exists()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_an_interrupt_leaves_through_the_clean_up_uncounted(daemon, caplog, interrupt):
    d = make_daemon(daemon, RecordingEvent(), [interrupt])
    with pytest.raises(type(interrupt)):
        d._run_training_loop()
    assert d.calls == 1 and d.state.restart_count == 0 and d.state.errors == []
    assert daemon_messages(caplog)[-1] == ("INFO", "ORVEK Trainer Daemon stopped")
    assert not daemon.PID_FILE.exists() and d._running is False


def test_an_error_while_recording_a_failure_leaves_through_the_clean_up(daemon, caplog):
    d = make_daemon(daemon, RecordingEvent(), [ValueError("first")])
    d.state.restart_count = None  # as loaded from a file holding null: cannot be counted up
    with pytest.raises(TypeError):
        d._run_training_loop()
    assert d.calls == 1 and daemon_messages(caplog)[-1] == ("INFO", "ORVEK Trainer Daemon stopped")
    assert not daemon.PID_FILE.exists()


def test_back_off_follows_the_module_constants(daemon, caplog, monkeypatch):
    monkeypatch.setattr(daemon, "INITIAL_BACKOFF_SECONDS", 0.25)
    monkeypatch.setattr(daemon, "MAX_BACKOFF_SECONDS", 1.5)
    monkeypatch.setattr(daemon, "MAX_RESTART_ATTEMPTS", 6)
    clock = RecordingEvent()
    d = make_daemon(daemon, clock, [ValueError("x")])
    d._run_training_loop()
    assert clock.waits == [0.25, 0.5, 1.0, 1.5, 1.5]
    assert ("INFO", "Restarting in 0.25s (attempt 1/6)...") in daemon_messages(caplog)


@pytest.mark.parametrize("url, shown, secret", [
    ("http://alice:s3cret@127.0.0.1:9545/rpc", "http://127.0.0.1:9545/rpc", "alice:s3cret"),
    ("https://tok3n@node.example:8443", "https://node.example:8443", "tok3n"),
    ("http://u:p%40ss@h:1/x?y=a@b", "http://h:1/x?y=a@b", "p%40ss"),
    ("http://127.0.0.1:9545/path@v1", "http://127.0.0.1:9545/path@v1", None),
])
def test_credentials_of_the_node_url_are_never_logged_or_stored(daemon, caplog, url, shown, secret):
    d = make_daemon(daemon, RecordingEvent(set_at_wait=1), [RuntimeError(f"node at {url} did not answer")], rpc_url=url)
    d._run_training_loop()
    assert daemon_messages(caplog)[:6] == banner(shown) + [("ERROR", f"Training error: node at {shown} did not answer")]
    assert d.state.errors[0]["error"] == f"node at {shown} did not answer"
    assert d.rpc_url == url
    if secret:
        assert secret not in caplog.text and secret not in daemon.STATE_FILE.read_text()
        assert secret not in str(d.state.errors)
