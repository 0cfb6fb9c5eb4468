"""OrvekDaemon's construction, PID file, liveness probe and status reports.

A number in the PID file names the daemon only while the daemon holds the file's
lock: these tests use real processes that hold it (`_write_pid` in another
interpreter) and live processes that do not.
"""
import json
import logging
import os
import signal
import subprocess
import sys

import pytest

from testing.daemon_fixtures import alive, daemon_messages, wait_until


def holder(daemon_home):
    """A process that wrote the PID file as the daemon does and keeps its lock."""
    run = daemon_home.spawn("""
        d = daemon.OrvekDaemon()
        d._write_pid()
        print(f"pid={os.getpid()}")
        time.sleep(600)
    """)
    return int(run.line_value("pid"))


def bystander(daemon_home):
    """A live process that has nothing to do with the PID file."""
    run = daemon_home.spawn('print(f"pid={os.getpid()}"); time.sleep(600)')
    return int(run.line_value("pid"))


def write_pid_file(daemon, text):
    daemon.CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    daemon.PID_FILE.write_text(text)


# --- construction ------------------------------------------------------------------------

def test_constructor_defaults_and_attributes(daemon):
    d = daemon.OrvekDaemon()
    assert list(vars(d)) == ["rpc_url", "private_key", "auto_select", "min_reward", "logger", "state", "_running",
                             "_shutdown_event", "_trainer"]
    assert (d.rpc_url, d.private_key, d.auto_select, d.min_reward) == ("http://127.0.0.1:9545", None, True, 1)
    assert d.logger is logging.getLogger("orvek_daemon") and d.logger.level == logging.INFO
    assert type(d.state) is daemon.DaemonState and d._running is False and d._trainer is None
    assert not d._shutdown_event.is_set() and d._shutdown_event.wait(0) is False

    d = daemon.OrvekDaemon("http://node:1", "ab" * 32, 0, 2.7, 10.5)
    assert (d.rpc_url, d.private_key, d.auto_select, d.min_reward, d.logger.level) == (
        "http://node:1", "ab" * 32, False, 2, 10)
    assert daemon.OrvekDaemon(auto_select=[1]).auto_select is True


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"rpc_url": None}, "rpc_url"), ({"rpc_url": Text("http://x")}, "rpc_url"), ({"rpc_url": b"http://x"}, "rpc_url"),
    ({"private_key": 5}, "private_key"), ({"min_reward": "1"}, "min_reward"), ({"log_level": "INFO"}, "log_level"),
])
def test_constructor_refuses_wrong_types_before_creating_anything(daemon, kwargs, name):
    with pytest.raises(TypeError, match=name):
        daemon.OrvekDaemon(**kwargs)
    assert not daemon.CONFIG_DIR.exists()


def test_constructor_state_is_read_once(daemon, daemon_home):
    state = daemon.DaemonState()
    state.total_batches, state.total_rewards, state.current_task = 10, 25.0, "t1"
    state.save()
    d = daemon.OrvekDaemon()
    run = daemon_home.spawn("""
        s = daemon.DaemonState.load()
        s.total_batches += 100
        s.started_at = "2026-03-04T05:06:07"
        s.save()
    """)
    assert run.wait() == 0
    assert {k: d.status()[k] for k in ("total_batches", "total_rewards", "current_task")} == {
        "total_batches": 10, "total_rewards": 25.0, "current_task": "t1"}
    assert daemon.get_daemon_status() == {"running": False, "pid": None, "started_at": "2026-03-04T05:06:07",
                                          "restart_count": 0, "total_batches": 110, "total_rewards": 25.0,
                                          "current_task": "t1", "log_file": str(daemon.LOG_FILE)}


# --- reading and probing -------------------------------------------------------------------------

@pytest.mark.parametrize("content, pid", [
    (None, None), ("4242", 4242), ("4242\n", 4242), ("  +4242 \t", 4242), ("", None), ("abc", None),
    ("42 43", None), ("0", None), ("-1", None), ("-4242", None), ("99999999999", None), ("4.5", None),
])
def test_get_pid_reads_only_positive_process_ids(daemon, content, pid):
    if content is not None:
        write_pid_file(daemon, content)
    d = daemon.OrvekDaemon()
    assert d._get_pid() == pid
    assert daemon.PID_FILE.exists() == (content is not None)
    report = d.status()
    assert (report["running"], report["pid"]) == (False, None) or pid is not None


def test_is_process_running_probes_one_process_only(daemon):
    d = daemon.OrvekDaemon()
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    assert d._is_process_running(os.getpid()) is True
    assert d._is_process_running(float(os.getpid()) + 0.7) is True
    assert d._is_process_running(child.pid) is False
    # 0 and negative numbers address process groups: never "the daemon".
    assert d._is_process_running(0) is False
    assert d._is_process_running(-1) is False
    with pytest.raises(TypeError, match="pid"):
        d._is_process_running("1")
    with pytest.raises(OverflowError):
        d._is_process_running(2**70)


def test_write_pid_writes_its_own_id_and_locks_the_file(daemon, daemon_home):
    d = daemon.OrvekDaemon()
    status_code = 'import json; print("status=" + json.dumps(daemon.get_daemon_status()))'
    try:
        d._write_pid()
        assert daemon.PID_FILE.read_bytes() == str(os.getpid()).encode()
        seen = json.loads(daemon_home.spawn(status_code).line_value("status"))
        assert (seen["running"], seen["pid"]) == (True, os.getpid())
        assert (d.status()["running"], d.status()["pid"]) == (True, os.getpid())
    finally:
        d._remove_pid()
    assert not daemon.PID_FILE.exists()
    d._remove_pid()  # nothing to remove: no error
    seen = json.loads(daemon_home.spawn(status_code).line_value("status"))
    assert (seen["running"], seen["pid"]) == (False, None)


def test_status_counts_a_pid_only_while_the_file_is_locked(daemon, daemon_home):
    other = bystander(daemon_home)
    write_pid_file(daemon, str(other))
    d = daemon.OrvekDaemon()
    for report in (d.status(), daemon.get_daemon_status()):
        assert (report["running"], report["pid"]) == (False, None)
    assert daemon.PID_FILE.read_text() == str(other)

    pid = holder(daemon_home)
    assert daemon.PID_FILE.read_text() == str(pid)
    for report in (d.status(), daemon.get_daemon_status()):
        assert (report["running"], report["pid"]) == (True, pid)
    assert list(d.status()) == ["running", "pid", "started_at", "restart_count", "total_batches", "total_rewards",
                                "current_task", "log_file"]


def test_a_second_writer_cannot_take_a_held_pid_file(daemon, daemon_home):
    pid = holder(daemon_home)
    d = daemon.OrvekDaemon()
    with pytest.raises(BlockingIOError, match="held by another running daemon"):
        d._write_pid()
    assert daemon.PID_FILE.read_text() == str(pid)


# --- start and stop decisions on the PID file ----------------------------------------------------

def test_start_refuses_while_a_daemon_holds_the_pid_file(daemon, daemon_home, caplog):
    pid = holder(daemon_home)
    d = daemon.OrvekDaemon()
    assert d.start() is False
    assert d.start(daemon=True) is False
    assert daemon_messages(caplog) == [("WARNING", f"Daemon already running with PID {pid}")] * 2
    assert daemon.PID_FILE.read_text() == str(pid) and alive(pid)


@pytest.mark.parametrize("content", [None, "", "junk", "0", "-1", "-4242", "99999999999"])
def test_stop_without_a_usable_pid_signals_nothing(daemon, caplog, content):
    if content is not None:
        write_pid_file(daemon, content)
    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", "Daemon not running (no PID file)")]
    assert daemon.PID_FILE.exists() == (content is not None)


def test_stop_never_signals_a_process_that_does_not_hold_the_pid_file(daemon, daemon_home, caplog):
    other = bystander(daemon_home)
    write_pid_file(daemon, f"{other}\n")
    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", "Daemon not running (stale PID file)")]
    assert not daemon.PID_FILE.exists()
    assert alive(other)


def test_stop_of_a_holder_without_handler_leaves_a_stale_file(daemon, daemon_home, caplog):
    pid = holder(daemon_home)
    d = daemon.OrvekDaemon()
    assert d.stop() is True
    assert not alive(pid)
    assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                       ("INFO", "Daemon stopped gracefully")]
    # The holder died without its clean-up: its file stays, but no longer counts.
    assert daemon.PID_FILE.read_text() == str(pid)
    assert daemon.get_daemon_status()["running"] is False
    caplog.clear()
    assert d.stop() is True
    assert daemon_messages(caplog) == [("INFO", "Daemon not running (stale PID file)")]
    assert not daemon.PID_FILE.exists()


def test_remove_pid_leaves_a_running_daemons_file_alone(daemon, daemon_home):
    pid = holder(daemon_home)
    d = daemon.OrvekDaemon()
    d._remove_pid()
    assert daemon.PID_FILE.read_text() == str(pid)
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not alive(pid), what="the holder to die")
    d._remove_pid()
    assert not daemon.PID_FILE.exists()


def test_stop_reports_a_daemon_that_vanishes_before_the_signal(daemon, daemon_home, caplog, monkeypatch):
    pid = holder(daemon_home)
    real_os = daemon.os

    class VanishingOs:
        """The daemon exits between stop's probe and its termination signal."""

        def __getattr__(self, name):
            return getattr(real_os, name)

        @staticmethod
        def kill(target, sig):
            if sig == signal.SIGTERM:
                real_os.kill(pid, signal.SIGKILL)
                # Gone, not only ended: a zombie that its reaper has not collected yet still takes signals.
                wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the holder to be reaped")
            return real_os.kill(target, sig)

    monkeypatch.setattr(daemon, "os", VanishingOs())
    assert daemon.OrvekDaemon().stop() is False
    assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                       ("ERROR", "Failed to stop daemon: [Errno 3] No such process")]


def test_without_flock_the_probe_alone_decides(daemon_home):
    # As on a platform without fcntl: the PID file goes unlocked and counts while its process lives.
    run = daemon_home.spawn("""
        sys.modules["fcntl"] = None
        d = daemon.OrvekDaemon()
        daemon.PID_FILE.write_text(str(os.getpid()))  # written by hand: nobody holds a lock
        print(f"status={d.status()['running']} {daemon.get_daemon_status()['pid'] == os.getpid()}")
        d._write_pid()
        print(f"text={daemon.PID_FILE.read_text() == str(os.getpid())}")
        d._remove_pid()
        print(f"removed={not daemon.PID_FILE.exists()}")
    """)
    assert run.wait() == 0, run.err
    assert [run.line_value(k) for k in ("status", "text", "removed")] == ["True True", "True", "True"]


def test_start_reports_a_failed_fork(daemon, caplog, monkeypatch):
    real_os = daemon.os

    class NoFork:
        def __getattr__(self, name):
            return getattr(real_os, name)

        @staticmethod
        def fork():
            raise BlockingIOError(11, "Resource temporarily unavailable")

    monkeypatch.setattr(daemon, "os", NoFork())
    assert daemon.OrvekDaemon().start(daemon=True) is False
    assert daemon_messages(caplog) == [("ERROR", "Failed to daemonize: [Errno 11] Resource temporarily unavailable")]
    assert not daemon.PID_FILE.exists()


def test_foreground_start_off_the_main_thread_fails_before_the_loop(daemon):
    import threading

    d = daemon.OrvekDaemon()
    errors = []
    thread = threading.Thread(target=lambda: errors.append(pytest.raises(ValueError, d.start)))
    thread.start()
    thread.join()
    assert len(errors) == 1 and "main thread" in str(errors[0].value)
    assert not daemon.PID_FILE.exists() and d._running is False
