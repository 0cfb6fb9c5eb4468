"""Child processes of the test run, and the end of a stand-in's command line."""
import signal
import subprocess
from typing import Callable


def stop_process(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Terminates a child and waits for it, killing it when it does not end in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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
