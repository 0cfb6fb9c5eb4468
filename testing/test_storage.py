"""`python -m testing.storage`: another process reaches the bucket with the environment it prints alone,
and nothing it started outlives it."""
import os
import signal
import subprocess
import sys
import urllib.request

import pytest

from testing.storage import REPO_ROOT, parse_environment_line, start_storage_process

# A trainer-and-owner exchange in a fresh interpreter: signed upload URL, plain-HTTP upload, listing.
CHILD = """
import os
from halvern.bucket_io import FirebaseGradientStorage, upload_with_signed_url
storage = FirebaseGradientStorage(os.environ["ORVEK_STORAGE_BUCKET"],
                                  service_account_path=os.environ["GOOGLE_APPLICATION_CREDENTIALS"])
url = storage.generate_signed_upload_url(task_id="t1", round_num=0, trainer_address="0x" + "ab" * 20)
assert upload_with_signed_url(url, b"payload") is True
print([e["trainer"] for e in storage.list_gradients("t1", 0)])
"""


def emulator_answers(url):
    try:
        with urllib.request.urlopen(url + "/", timeout=2) as resp:
            return resp.status == 200
    except OSError:
        return False


def test_the_printed_environment_reaches_the_bucket_and_sigterm_stops_everything(tmp_path):
    env_file = tmp_path / "storage.env"
    service = start_storage_process("--env-file", str(env_file))
    try:
        assert set(service.env) == {"STORAGE_EMULATOR_HOST", "GOOGLE_APPLICATION_CREDENTIALS",
                                    "ORVEK_STORAGE_BUCKET"}
        assert service.url.startswith("http://127.0.0.1:")
        assert dict(parse_environment_line(line) for line in env_file.read_text().splitlines()) == service.env
        key_dir = os.path.dirname(service.env["GOOGLE_APPLICATION_CREDENTIALS"])
        emulator_logs = [n for n in os.listdir(key_dir) if n.startswith("emulator-")]
        emulator_url = "http://127.0.0.1:" + emulator_logs[0].split("-")[1].split(".")[0]
        assert emulator_answers(emulator_url)

        child_env = {k: v for k, v in os.environ.items() if k != "STORAGE_EMULATOR_HOST"}
        child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT / "src"), os.environ.get("PYTHONPATH")]))
        done = subprocess.run([sys.executable, "-c", CHILD], env={**child_env, **service.env}, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(["0x" + "ab" * 20])

        service.process.send_signal(signal.SIGTERM)
        assert service.process.wait(timeout=20) == 0
        assert not emulator_answers(emulator_url)
        assert not os.path.exists(key_dir)  # its temporary folder and key are gone
    finally:
        service.stop()


@pytest.mark.parametrize("args", [["--port", "-5"], ["--bogus"]])
def test_bad_arguments_exit_with_status_2(args):
    done = subprocess.run([sys.executable, "-m", "testing.storage", *args], cwd=REPO_ROOT, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and "storage" in done.stderr
