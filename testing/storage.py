"""A local Cloud Storage bucket for development and tests: gcp-storage-emulator behind its signing gateway.

The emulator runs in memory as a child process on a free loopback port; in
front of it sits the gateway of `testing.storage_gateway`, which grants OAuth
tokens to a service account made for this run and checks bearer tokens and V4
signatures as the real service does. A fresh service-account key file (a new
2048-bit RSA key) is written into a working folder. Everything stays on
127.0.0.1.

Starting it
-----------
From a shell, in the repository root::

    python -m testing.storage [--port 0] [--bucket NAME] [--workdir DIR] [--env-file FILE]

It prints the environment a process needs to reach the bucket, one
``export NAME=VALUE`` line each, then "Orvek storage emulator listening on URL"
once it accepts requests, and runs until interrupted (Ctrl-C or SIGTERM):

- STORAGE_EMULATOR_HOST: the gateway's URL. Every `google.cloud.storage.Client`
  made with it set talks to the emulator, and the signed URLs it makes name it.
- GOOGLE_APPLICATION_CREDENTIALS: the service-account key file; pass it as
  ``service_account_path`` (`OrvekTaskSubmitter`, `FirebaseGradientStorage`).
- ORVEK_STORAGE_BUCKET: the bucket created at start, the deployment's default.

With --env-file the same lines are also written to FILE once the bucket is
ready (written whole, then renamed into place), so a shell script can start the
program in the background, wait for the file and source it. The key file is
removed when the program ends (once the gateway is gone it opens nothing), and
without --workdir so is the temporary folder it lives in. The emulator ends
with this program, also when it is killed.

From Python::

    with StorageService(workdir) as service:   # free ports, bucket created
        env = service.environment()

`start_storage_process()` starts the program as a child process that ends
with its parent and returns a `StorageProcess` (its environment and the child),
stopped with `stop()`.

Signed URLs are bearer credentials: `hide_url_queries(text)` is the text with
the query of every URL in it left out, for whatever a demo prints.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from testing.processes import child_command, stop_process

# The deployment's default bucket; FirebaseGradientStorage uses it when no bucket is named.
DEFAULT_BUCKET = "orvek-network.appspot.com"
PROJECT_ID = "orvek-test"
CLIENT_EMAIL = f"halvern-tests@{PROJECT_ID}.iam.gserviceaccount.com"

REPO_ROOT = Path(__file__).resolve().parent.parent
READY_PREFIX = "Orvek storage emulator listening on "
KEY_FILE_NAME = "service-account.json"
_URL_QUERY = re.compile(r"(\b[a-zA-Z][a-zA-Z0-9+.-]*://[^\s?#'\"<>]*)\?[^\s#'\"<>]*")


def hide_url_queries(text: str) -> str:
    """`text` with the query string of every URL in it replaced by "?...": a signed URL's query is its credential."""
    return _URL_QUERY.sub(r"\1?...", text)


@dataclass(frozen=True)
class StorageEmulator:
    """What a running bucket offers: its URL, bucket, key file and clients with those credentials."""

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

    def environment(self) -> dict[str, str]:
        return {"STORAGE_EMULATOR_HOST": self.url, "GOOGLE_APPLICATION_CREDENTIALS": str(self.key_file),
                "ORVEK_STORAGE_BUCKET": self.bucket_name}


def free_port() -> int:
    """A port on the loopback address that no one listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_key_file(path: Path, token_uri: str, key=None) -> None:
    """A service account's key file whose tokens come from `token_uri`, with `key` (a new 2048-bit RSA key if none)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    if key is None:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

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
    path = Path(path)
    path.touch(mode=0o600)
    path.write_text(json.dumps(info))


# --- what a script playing the storage service on a raw socket answers ----------------------------

def storage_answer(request_line: bytes) -> bytes:
    """What a minimal storage service answers to a request: an OAuth token, an object's bytes ("gradient") to a
    download, and else the bucket's metadata (which the storage library fetches in a thread of its own)."""
    if request_line.startswith(b"POST /token"):
        reply, kind = b'{"access_token": "t", "expires_in": 3600}', b"json"
    elif request_line.startswith(b"GET /download/"):
        reply, kind = b"gradient", b"octet-stream"
    else:
        reply, kind = b'{"name": "b"}', b"json"
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/%s\r\nContent-Length: %d\r\n\r\n%s" % (kind, len(reply), reply)


def _start_emulator(workdir: Path, bucket: str) -> tuple[subprocess.Popen, int]:
    """Starts the emulator on a free port; tries a new port if another process took it meanwhile."""
    for _attempt in range(5):
        port = free_port()
        log = open(workdir / f"emulator-{port}.log", "wb")
        # A child that ends with this process, so no emulator outlives an interrupted or killed run.
        proc = subprocess.Popen(
            child_command(sys.executable, "-m", "gcp_storage_emulator", "start", "--host", "127.0.0.1", "--port",
                          str(port), "--in-memory", "--default-bucket", bucket, "--quiet"),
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


class StorageService:
    """The emulator process and its gateway, with a key file in `workdir`."""

    def __init__(self, workdir: Path, bucket: str = DEFAULT_BUCKET, port: int = 0):
        self.workdir = Path(workdir)
        self.bucket_name = bucket
        self.port = port
        self.emulator: Optional[StorageEmulator] = None
        self._proc: Optional[subprocess.Popen] = None
        self._gateway = None

    def start(self) -> "StorageService":
        from cryptography.hazmat.primitives.asymmetric import rsa

        from testing.storage_gateway import StorageGateway

        self.workdir.mkdir(parents=True, exist_ok=True)
        self._proc, emulator_port = _start_emulator(self.workdir, self.bucket_name)
        try:
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            self._gateway = StorageGateway("127.0.0.1", emulator_port, key.public_key(), CLIENT_EMAIL, port=self.port)
            key_file = self.workdir / KEY_FILE_NAME
            write_key_file(key_file, self._gateway.token_uri, key)
            self._gateway.start()
        except BaseException:
            self.stop()
            raise
        self.emulator = StorageEmulator(url=self._gateway.url, bucket_name=self.bucket_name, key_file=key_file,
                                        project_id=PROJECT_ID, client_email=CLIENT_EMAIL,
                                        emulator_url=f"http://127.0.0.1:{emulator_port}")
        return self

    def environment(self) -> dict[str, str]:
        return self.emulator.environment()

    def stop(self) -> None:
        if self._gateway is not None:
            self._gateway.stop()
            self._gateway = None
        if self._proc is not None:
            stop_process(self._proc)
            self._proc = None

    def __enter__(self) -> "StorageService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def environment_lines(env: dict[str, str]) -> list[str]:
    return [f"export {name}={shlex.quote(value)}" for name, value in env.items()]


def parse_environment_line(line: str) -> tuple[str, str]:
    words = shlex.split(line)
    if len(words) != 2 or words[0] != "export" or "=" not in words[1]:
        raise ValueError(f"not an environment line: {line!r}")
    name, _, value = words[1].partition("=")
    return name, value


@dataclass
class StorageProcess:
    """`python -m testing.storage` running as a child: its environment and the process."""

    env: dict[str, str]
    process: subprocess.Popen

    @property
    def url(self) -> str:
        return self.env["STORAGE_EMULATOR_HOST"]

    def stop(self) -> None:
        stop_process(self.process)
        if self.process.stdout is not None:
            self.process.stdout.close()


def start_storage_process(*extra_args: str, timeout: float = 60.0) -> StorageProcess:
    """Starts `python -m testing.storage` and reads its environment; the caller stops it."""
    env = dict(os.environ)
    env.pop("STORAGE_EMULATOR_HOST", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
    proc = subprocess.Popen(child_command(sys.executable, "-m", "testing.storage", *extra_args), cwd=REPO_ROOT, env=env,
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    started = StorageProcess({}, proc)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                # The lines come together once the bucket is ready; EOF means the program failed.
                for line in proc.stdout:
                    if line.startswith(READY_PREFIX):
                        return started
                    name, value = parse_environment_line(line)
                    started.env[name] = value
                break
    except BaseException:
        started.stop()
        raise
    started.stop()
    raise RuntimeError(f"the storage process did not start (exit status {proc.returncode})")


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.storage",
                                     description="Local Cloud Storage emulator with its signing gateway (loopback)")
    parser.add_argument("--port", type=int, default=0, help="the gateway's port (0: any free port)")
    parser.add_argument("--bucket", default=DEFAULT_BUCKET, help="the bucket to create")
    parser.add_argument("--workdir", help="folder for the key file and the emulator's log (default: a temporary one)")
    parser.add_argument("--env-file", help="also write the environment lines to this file once ready")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be 0 to 65535, not {args.port}")

    def _terminate(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, _terminate)
    workdir = Path(args.workdir) if args.workdir else Path(tempfile.mkdtemp(prefix="orvek-storage-"))
    service = StorageService(workdir, bucket=args.bucket, port=args.port)
    try:
        try:
            service.start()
        except (OSError, RuntimeError) as exc:  # the port is taken, or the emulator would not start
            parser.exit(2, f"storage: {exc}\n")
        lines = environment_lines(service.environment())
        if args.env_file:
            partial = Path(args.env_file + ".partial")
            partial.write_text("".join(line + "\n" for line in lines))
            os.replace(partial, args.env_file)
        print("\n".join(lines), flush=True)
        print(f"{READY_PREFIX}{service.emulator.url}", flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
    finally:
        service.stop()
        if args.workdir:
            (workdir / KEY_FILE_NAME).unlink(missing_ok=True)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
