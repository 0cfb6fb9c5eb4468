"""The launcher of children that end with their parent (the demos' kill tests show it at work)."""
import subprocess
import sys

from testing.processes import _LAUNCHER


def test_a_child_whose_parent_has_already_gone_does_not_start():
    # Its parent is this test, not process 1: as if the parent had ended before the child asked to end with it.
    done = subprocess.run([sys.executable, "-P", _LAUNCHER, "--parent", "1", "--", "echo", "started"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (143, "")
    assert "not this process's parent" in done.stderr
