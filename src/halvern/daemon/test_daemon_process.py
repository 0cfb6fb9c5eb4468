"""Starting and stopping real daemon processes: foreground in a child process and
background by double fork, with HOME pointing at a temporary folder.

These tests are about process control only, so the launcher replaces the
training iteration with an idle one; the real trainer is driven in
test_daemon_trainer.py."""
import os
import signal

import pytest

from testing.daemon_fixtures import FastClock, alive, daemon_messages, wait_until

IDLE = """
def idle(self):
    print("printed by the iteration")
    self.logger.info("idle iteration")
    self._shutdown_event.wait(0.2)

daemon.OrvekDaemon._training_iteration = idle
"""

FOREGROUND = IDLE + """
d = daemon.OrvekDaemon()
print(f"pid={os.getpid()}")
print(f"returned={d.start()}")
print(f"again={d.start()}")
"""

BACKGROUND = IDLE + """
launcher = os.getpid()
d = daemon.OrvekDaemon()
ok = d.start(daemon=True)
if os.getpid() == launcher:
    print(f"launcher={launcher} {ok}")
else:
    # The daemon process: `start` returns here once its loop has ended.
    with open(os.path.join(os.environ["HOME"], "daemon-returned"), "w") as f:
        f.write(f"{ok} {os.getpid()} {sys.stdout.name} {sys.stderr.name} {sys.stdin.name}")
"""


def running_pid(daemon):
    report = daemon.get_daemon_status()
    return report["running"] and report["pid"]


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {"state": fields[0], "ppid": int(fields[1]), "pgid": int(fields[2]), "sid": int(fields[3])}


@pytest.mark.parametrize("how", ["stop", signal.SIGINT])
def test_foreground_daemon_runs_until_signalled(daemon, daemon_home, caplog, how):
    run = daemon_home.spawn(FOREGROUND)
    pid = int(run.line_value("pid"))
    assert wait_until(lambda: running_pid(daemon), what="the daemon to run") == pid
    assert daemon_home.pid_file.read_text() == str(pid)
    daemon_home.wait_for_log("ORVEK Trainer Daemon started")

    if how == "stop":
        assert daemon.OrvekDaemon().stop() is True
        assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                           ("INFO", "Daemon stopped gracefully")]
        number = 15
    else:
        os.kill(pid, how)
        number = 2
    assert run.wait() == 0
    assert "returned=True" in run.out
    log = daemon_home.log()
    assert f"[INFO] Received signal {number}, shutting down...\n" in log
    assert log.endswith("[INFO] ORVEK Trainer Daemon stopped\n")
    # The shutdown request stays: a second start of the same object runs no iteration.
    assert "again=True" in run.out
    assert log.count("ORVEK Trainer Daemon started") == 2
    assert "idle iteration" not in log.rsplit("ORVEK Trainer Daemon started", 1)[1]
    assert f"[INFO] PID: {pid}\n" in log
    assert not daemon_home.pid_file.exists()
    assert daemon.get_daemon_status()["running"] is False


def test_background_start_on_windows_runs_in_the_foreground(daemon, daemon_home):
    run = daemon_home.spawn(IDLE + """
import types
daemon.sys = types.SimpleNamespace(platform="win32")
print(f"pid={os.getpid()}")
print(f"returned={daemon.OrvekDaemon().start(daemon=True)}")
""")
    pid = int(run.line_value("pid"))
    assert wait_until(lambda: running_pid(daemon), what="the daemon to run") == pid
    assert daemon.OrvekDaemon().stop() is True
    assert run.wait() == 0 and "returned=True" in run.out
    assert "[INFO] Received signal 15, shutting down...\n" in daemon_home.log()


def test_start_is_refused_while_the_daemon_runs(daemon, daemon_home, caplog):
    first = daemon_home.spawn(FOREGROUND)
    pid = int(first.line_value("pid"))
    wait_until(lambda: running_pid(daemon), what="the daemon to run")

    second = daemon_home.spawn(FOREGROUND)
    assert second.wait() == 0
    assert "returned=False" in second.out
    assert f"[WARNING] Daemon already running with PID {pid}\n" in daemon_home.log()
    assert daemon.OrvekDaemon().start(daemon=True) is False
    assert daemon_messages(caplog) == [("WARNING", f"Daemon already running with PID {pid}")]
    assert daemon_home.pid_file.read_text() == str(pid)

    assert daemon.OrvekDaemon().stop() is True
    assert first.wait() == 0


def test_a_stale_pid_file_does_not_block_start_and_its_process_is_left_alone(daemon, daemon_home):
    other = daemon_home.spawn('print(f"pid={os.getpid()}"); time.sleep(600)')
    other_pid = int(other.line_value("pid"))
    daemon_home.config.mkdir(parents=True)
    daemon_home.pid_file.write_text(str(other_pid))
    assert daemon.get_daemon_status()["running"] is False

    run = daemon_home.spawn(FOREGROUND)
    pid = int(run.line_value("pid"))
    assert wait_until(lambda: running_pid(daemon), what="the daemon to run") == pid
    assert daemon_home.pid_file.read_text() == str(pid)
    assert daemon.OrvekDaemon().stop() is True
    assert run.wait() == 0
    assert alive(other_pid)


def test_background_daemon_detaches_and_stops_cleanly(daemon, daemon_home, caplog):
    run = daemon_home.spawn(BACKGROUND)
    launcher, started = run.line_value("launcher").split()
    assert started == "True"
    launcher = int(launcher)
    pid = wait_until(lambda: running_pid(daemon), what="the daemon to run")
    assert pid != launcher

    # Double fork: a new session whose leader (the intermediate process) is gone,
    # so the daemon can never regain a controlling terminal.
    stat = proc_stat(pid)
    assert stat["sid"] == stat["pgid"] != pid and stat["sid"] != os.getsid(0)
    assert stat["ppid"] != launcher
    daemon_home.wait_for_log("[INFO] ORVEK Trainer Daemon started")
    # Its console log handler keeps the standard error it was made with (the
    # launcher's); what the process prints goes to the null device.
    wait_until(lambda: "ORVEK Trainer Daemon started" in run.err, what="the daemon's console log")
    assert "printed by the iteration" not in run.out

    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                       ("INFO", "Daemon stopped gracefully")]
    assert not alive(pid)
    # It ended like a foreground daemon: loop finished, PID file removed, stop logged.
    log = daemon_home.log()
    assert "[INFO] Received signal 15, shutting down...\n" in log
    assert log.endswith("[INFO] ORVEK Trainer Daemon stopped\n")
    assert not daemon_home.pid_file.exists()
    returned = (daemon_home.home / "daemon-returned").read_text().split()
    assert returned == ["True", str(pid), os.devnull, os.devnull, os.devnull]
    assert run.wait() == 0

    caplog.clear()
    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", "Daemon not running (no PID file)")]


def test_stop_escalates_to_sigkill_when_the_daemon_does_not_end(daemon, daemon_home, caplog, monkeypatch):
    run = daemon_home.spawn("""
        def stubborn(self):
            self.logger.info("long iteration")
            time.sleep(600)  # work in progress does not look at the shutdown event

        daemon.OrvekDaemon._training_iteration = stubborn
        print(f"pid={os.getpid()}")
        daemon.OrvekDaemon().start()
    """)
    pid = int(run.line_value("pid"))
    daemon_home.wait_for_log("long iteration")
    monkeypatch.setattr(daemon, "time", FastClock(daemon.time))
    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                       ("WARNING", "Daemon not responding, sending SIGKILL...")]
    assert run.wait() == 128 + signal.SIGKILL
    assert "[INFO] Received signal 15, shutting down...\n" in daemon_home.log()
    assert "ORVEK Trainer Daemon stopped" not in daemon_home.log()
    assert not daemon_home.pid_file.exists()
