"""Child processes of the test run and the demos, and the end of a stand-in's command line.

Children that end with their parent
-----------------------------------
A demo or a test that is killed (SIGKILL, or a crash) runs no clean-up of its
own, so its children must end by themselves. `child_command(*command)` gives
the command line that runs `command` as such a child: it starts this file as a
small launcher, which asks the kernel to send the child SIGTERM when its parent
ends (Linux's parent-death signal), makes sure the parent has not ended
already, and then replaces itself with `command` (same process id, so the
parent's Popen object controls the command itself). The same from a shell
script, run from its main shell (whose process id is `$$`)::

    python -P testing/processes.py --parent $$ -- PROGRAM ARGS... &

(`$BASHPID` would not do: the words of a command run with `&` are expanded in
the forked child.)

The kernel ties the signal to the parent *thread* that started the child: start
such children from a thread that lives as long as they should (the main
thread). Elsewhere than on Linux the launcher runs the command without that
guarantee.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import signal
import subprocess
import sys
from pathlib import Path
from typing import Callable, Optional

_LAUNCHER = str(Path(__file__).resolve())
_PR_SET_PDEATHSIG = 1


def stop_process(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Terminates a child and waits for it, killing it when it does not end in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def child_command(*command: str) -> list[str]:
    """The command line that runs `command` as a child of this process that ends (SIGTERM) when this process does."""
    return [sys.executable, "-P", _LAUNCHER, "--parent", str(os.getpid()), "--", *command]


def end_with_parent(parent_pid: int, signum: int = signal.SIGTERM) -> None:
    """Has the kernel send `signum` to this process when its parent ends; exits at once when the parent process
    `parent_pid` is no longer its parent (it ended before the request was made)."""
    if not sys.platform.startswith("linux"):
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"prctl(PR_SET_PDEATHSIG): {os.strerror(errno)}")
    if os.getppid() != parent_pid:
        print(f"process {parent_pid} is not this process's parent (any more): ending", file=sys.stderr)
        raise SystemExit(128 + int(signum))


def exit_on_signals(*signums: int) -> None:
    """Turns each of these signals into SystemExit(128 + signal), so that `finally` blocks stop what was started.
    Once one has arrived the others are ignored, so that a second signal cannot cut the clean-up short."""
    def _exit(signum, frame):
        for s in signums:
            signal.signal(s, signal.SIG_IGN)
        raise SystemExit(128 + signum)

    for s in signums:
        signal.signal(s, _exit)


def quiet_after_broken_pipe() -> int:
    """For a program whose reader went away (`... | head`): sends what is still to be written to the null device,
    so that the interpreter's last flush raises nothing, and gives the exit status of a SIGPIPE death."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in (sys.stdout, sys.stderr):
        try:
            os.dup2(devnull, stream.fileno())
        except (OSError, ValueError):
            pass
    os.close(devnull)
    return 128 + signal.SIGPIPE


def serve_until_stopped(ready_line: str, stop: Callable[[], None]) -> None:
    """Prints the ready line, serves until Ctrl-C or SIGTERM, then calls stop(). SIGTERM is handled before the
    line goes out, so a caller that stops the program as soon as it reads the line is never too early."""
    def _terminate(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, _terminate)
    try:
        print(ready_line, flush=True)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        stop()


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python testing/processes.py",
                                     description="Runs a command that ends (SIGTERM) when the given parent ends")
    parser.add_argument("--parent", type=int, required=True, help="process id of the parent the command ends with")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- PROGRAM ARGS...")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    end_with_parent(args.parent)
    try:
        os.execvp(command[0], command)
    except OSError as exc:
        parser.exit(127, f"{parser.prog}: cannot run {command[0]}: {exc}\n")
    return 0  # not reached


if __name__ == "__main__":
    sys.exit(main())
