"""The storage emulator fixture: what it offers, and that no emulator outlives its test session."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

INNER = """
    import os, time

    def test_session(storage_emulator):
        bucket = storage_emulator.bucket()
        bucket.blob("probe/x.bin").upload_from_string(b"x")
        storage_emulator.wipe()
        assert list(bucket.list_blobs()) == []
        assert os.environ["STORAGE_EMULATOR_HOST"] == storage_emulator.url
        print("EMULATOR", storage_emulator.emulator_url, storage_emulator.url, flush=True)
        if os.environ.get("HOLD"):
            time.sleep(600)
"""


def start_session(tmp_path, hold):
    test = tmp_path / "test_inner.py"
    test.write_text(textwrap.dedent(INNER))
    env = {**os.environ, "HOLD": "1" if hold else ""}
    env.pop("STORAGE_EMULATOR_HOST", None)
    return subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-p", "testing.storage_fixtures",
         "--rootdir", str(tmp_path), str(test)],
        cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )


def urls_of(line):
    assert line.startswith("EMULATOR "), line
    return line.split()[1:]


def is_down(url, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(url + "/", timeout=1).close()
        except urllib.error.HTTPError:
            pass  # something still answers
        except OSError:
            return True
        time.sleep(0.1)
    return False


def read_until_urls(proc):
    for line in proc.stdout:
        if line.startswith("EMULATOR "):
            return urls_of(line)
    pytest.fail("the inner session printed no emulator address")


def test_session_end_stops_emulator_and_gateway(tmp_path):
    proc = start_session(tmp_path, hold=False)
    urls = read_until_urls(proc)
    rest = proc.communicate(timeout=120)[0]
    assert proc.returncode == 0, rest
    assert all(is_down(url, within=1.0) for url in urls)


def test_a_killed_session_takes_its_emulator_along(tmp_path):
    proc = start_session(tmp_path, hold=True)
    try:
        emulator_url, _ = read_until_urls(proc)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
    assert is_down(emulator_url)
