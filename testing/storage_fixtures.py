"""A real Cloud Storage stand-in for the tests: gcp-storage-emulator on loopback.

Use the session fixture ``storage_emulator``; it yields a ``StorageEmulator``:

- ``url``: what STORAGE_EMULATOR_HOST points at for the whole session, so every
  ``google.cloud.storage.Client`` made during the tests (also in subprocesses,
  which inherit the environment) talks to the emulator, and signed URLs name it.
- ``bucket_name``: the bucket created at start, the deployment's default bucket.
- ``key_file``: a service-account key file (JSON, a fresh 2048-bit RSA key) made
  for this session; ``FirebaseGradientStorage(service_account_path=...)`` and
  ``service_account.Credentials.from_service_account_file`` read it. V4 URLs
  signed with it are checked against its public key.
- ``client()`` / ``bucket()``: a storage client and the bucket handle with those
  credentials, for seeding or inspecting objects behind the code under test.
- ``wipe()``: removes every object, keeping the buckets.

The emulator runs as its own process (``python -m gcp_storage_emulator start``,
in memory) on a free port and is stopped when the session ends. In front of it
sits the gateway of ``testing.storage_gateway``, which supplies the OAuth token
endpoint that service-account credentials need and checks bearer tokens and V4
signatures as the real service does.
"""

from __future__ import annotations

import json
import os
import secrets
import socket
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

from testing.processes import stop_process
from testing.storage_gateway import StorageGateway

# The deployment's default bucket; FirebaseGradientStorage uses it when no bucket is named.
DEFAULT_BUCKET = "orvek-network.appspot.com"
PROJECT_ID = "orvek-test"
CLIENT_EMAIL = f"halvern-tests@{PROJECT_ID}.iam.gserviceaccount.com"

# The child asks the kernel to end it when the test run dies, so no emulator
# outlives an interrupted or killed session.
_EMULATOR_MAIN = (
    "import ctypes, signal, sys, runpy\n"
    "if sys.platform.startswith('linux'):\n"
    "    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)\n"  # PR_SET_PDEATHSIG
    "runpy.run_module('gcp_storage_emulator', run_name='__main__')\n"
)


@dataclass(frozen=True)
class StorageEmulator:
    url: str
    bucket_name: str
    key_file: Path
    project_id: str
    client_email: str
    emulator_url: str

    def client(self):
        from google.cloud import storage
        from google.oauth2 import service_account

        credentials = service_account.Credentials.from_service_account_file(str(self.key_file))
        return storage.Client(credentials=credentials, project=credentials.project_id)

    def bucket(self, name: str | None = None):
        return self.client().bucket(name or self.bucket_name)

    def wipe(self) -> None:
        with urllib.request.urlopen(self.emulator_url + "/wipe?keep-buckets=1", timeout=30) as resp:
            resp.read()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _write_key_file(path: Path, key, token_uri: str) -> None:
    from cryptography.hazmat.primitives import serialization

    pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()
    info = {
        "type": "service_account",
        "project_id": PROJECT_ID,
        "private_key_id": secrets.token_hex(20),
        "private_key": pem,
        "client_email": CLIENT_EMAIL,
        "client_id": str(secrets.randbelow(10**20)),
        "token_uri": token_uri,
    }
    path.touch(mode=0o600)
    path.write_text(json.dumps(info))


def _start_emulator(workdir: Path, bucket: str) -> tuple[subprocess.Popen, int]:
    """Starts the emulator on a free port; tries a new port if another process took it meanwhile."""
    for _attempt in range(5):
        port = _free_port()
        log = open(workdir / f"emulator-{port}.log", "wb")
        proc = subprocess.Popen(
            [sys.executable, "-c", _EMULATOR_MAIN, "start", "--host", "127.0.0.1", "--port", str(port),
             "--in-memory", "--default-bucket", bucket, "--quiet"],
            cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        )
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as resp:
                    if resp.read() == b"OK":
                        return proc, port
            except OSError:
                time.sleep(0.1)
        stop_process(proc)
    output = (workdir / f"emulator-{port}.log").read_text(errors="replace")
    raise RuntimeError(f"the storage emulator did not start; its last output:\n{output}")


@pytest.fixture(scope="session")
def storage_emulator(tmp_path_factory):
    """The storage emulator of this test session (see the module's docstring)."""
    workdir = tmp_path_factory.mktemp("storage-emulator")
    proc, port = _start_emulator(workdir, DEFAULT_BUCKET)
    gateway = None
    try:
        from cryptography.hazmat.primitives.asymmetric import rsa

        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        gateway = StorageGateway("127.0.0.1", port, key.public_key(), CLIENT_EMAIL)
        key_file = workdir / "service-account.json"
        _write_key_file(key_file, key, gateway.token_uri)
        gateway.start()
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("STORAGE_EMULATOR_HOST", gateway.url)
            yield StorageEmulator(
                url=gateway.url,
                bucket_name=DEFAULT_BUCKET,
                key_file=key_file,
                project_id=PROJECT_ID,
                client_email=CLIENT_EMAIL,
                emulator_url=f"http://127.0.0.1:{port}",
            )
    finally:
        if gateway is not None:
            gateway.stop()
        stop_process(proc)
