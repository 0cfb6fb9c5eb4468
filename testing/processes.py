"""Child processes of the test run."""
import subprocess


def stop_process(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Terminates a child and waits for it, killing it when it does not end in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
