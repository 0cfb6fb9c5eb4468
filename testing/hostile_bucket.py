"""A bucket that misbehaves on request: a loopback proxy in front of the storage gateway.

A storage client reaches it as it reaches the gateway: point STORAGE_EMULATOR_HOST at
``url`` before the client is made. Every request is forwarded to the gateway unchanged,
except where the test has said otherwise:

- ``stall_downloads = True``: object downloads (``GET ...?alt=media``) get no answer
  until the proxy is closed or ``STALL_LIMIT`` seconds pass, like a bucket that hangs
  after the listing. ``stalled`` counts them.
- ``list_size(name, size)``: listings report ``size`` bytes for the object ``name``.
- ``list_field(name, field, text)``: listings give the object ``name`` the field
  ``field`` as ``text``, whatever it is (a size or a time that is none).
- ``pad(name, total, every=0)``: the download of ``name`` goes on past the object's
  bytes with zeros up to ``total`` bytes, as its Content-Length says, in chunks of 64 KiB
  ``every`` seconds apart; the zeros are made as they are sent, never held.
  ``sent_to_client(name)`` waits until that download has ended and gives what the
  client took before it hung up.
- ``drip_heads(every)``: object downloads get their status line and headers one byte
  every ``every`` seconds, then the body at once, like a bucket that holds a client
  while never quite going silent. ``hung_up(name)`` waits until the reply to that
  download has ended and says whether the client closed the connection first.
- ``before(kind, action)``: runs ``action()`` once, before the next request of that
  kind ("list", "download" or "delete") is forwarded.

``connect(make)`` calls ``make()`` with STORAGE_EMULATOR_HOST pointed at the proxy, so
the storage clients it creates go through it while every other client of the test
still reaches the gateway. The fixture ``hostile_bucket`` gives a proxy in front of the
session's emulator and closes it after the test.

``downloads`` lists the object names whose download was asked for, in order. Tokens
and signed-URL requests pass through like everything else.
"""

from __future__ import annotations

import http.client
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from testing.storage_gateway import HOP_BY_HOP, forward

STALL_LIMIT = 60.0
_CHUNK = 1 << 16
# What the proxy never copies from the emulator's reply: it writes its own length.
_HOP_BY_HOP = HOP_BY_HOP | {"content-length"}


def _request_kind(method: str, path: str) -> tuple[str | None, str | None]:
    """("list" | "download" | "delete" | None, object name or None) of a JSON API request."""
    parts = urllib.parse.urlsplit(path)
    query = urllib.parse.parse_qs(parts.query)
    segments = parts.path.split("/o/", 1)
    name = urllib.parse.unquote(segments[1]) if len(segments) == 2 else None
    if method == "GET" and name is None and parts.path.endswith("/o"):
        return "list", None
    if method == "GET" and name is not None and query.get("alt") == ["media"]:
        return "download", name
    if method == "DELETE" and name is not None:
        return "delete", name
    return None, name


class HostileBucket:
    """The proxy: a threaded HTTP server on 127.0.0.1 in front of ``upstream_url``. Close it when done."""

    def __init__(self, upstream_url: str):
        upstream = urllib.parse.urlsplit(upstream_url)
        self._upstream = (upstream.hostname, upstream.port)
        self._lock = threading.Lock()
        self._closed = threading.Event()
        self._listed_fields: dict[str, dict[str, str]] = {}
        self._padding: dict[str, tuple[int, float]] = {}
        self._before: dict[str, list] = {}
        self.stall_downloads = False
        self.stalled = 0
        self._drip_heads: float | None = None
        self._sent: dict[str, int] = {}
        self._hung_up: dict[str, bool] = {}
        self._sent_changed = threading.Condition()
        self.downloads: list[str] = []
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._make_handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="hostile-bucket", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def list_size(self, name: str, size: int) -> None:
        self.list_field(name, "size", str(size))

    def list_field(self, name: str, field: str, text: str) -> None:
        self._listed_fields.setdefault(name, {})[field] = text

    def pad(self, name: str, total: int, every: float = 0.0) -> None:
        self._padding[name] = (total, every)

    def drip_heads(self, every: float) -> None:
        self._drip_heads = every

    def sent_to_client(self, name: str, timeout: float = 30.0) -> int:
        with self._sent_changed:
            assert self._sent_changed.wait_for(lambda: name in self._sent, timeout), f"{name} is still being sent"
            return self._sent[name]

    def hung_up(self, name: str, timeout: float = 30.0) -> bool:
        with self._sent_changed:
            assert self._sent_changed.wait_for(lambda: name in self._hung_up, timeout), f"{name} is still being sent"
            return self._hung_up[name]

    def _ended(self, name: str, hung_up: bool, sent: int | None = None) -> None:
        with self._sent_changed:
            self._hung_up[name] = hung_up
            if sent is not None:
                self._sent[name] = sent
            self._sent_changed.notify_all()

    def before(self, kind: str, action) -> None:
        with self._lock:
            self._before.setdefault(kind, []).append(action)

    def connect(self, make):
        old = os.environ.get("STORAGE_EMULATOR_HOST")
        os.environ["STORAGE_EMULATOR_HOST"] = self.url
        try:
            return make()
        finally:
            if old is None:
                del os.environ["STORAGE_EMULATOR_HOST"]
            else:
                os.environ["STORAGE_EMULATOR_HOST"] = old

    def close(self) -> None:
        self._closed.set()  # ends every stall
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    # --- forwarding ------------------------------------------------------------------
    def _relist(self, body: bytes) -> bytes:
        listing = json.loads(body)
        for item in listing.get("items", []):
            item.update(self._listed_fields.get(item.get("name"), {}))
        return json.dumps(listing).encode()

    def _make_handler(self):
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def _headers(self, status: int, headers: list, length: int, drop=()) -> None:
                self.send_response(status)
                for name, value in headers:
                    if name.lower() not in _HOP_BY_HOP and name.lower() not in drop:
                        self.send_header(name, value)
                self.send_header("Content-Length", str(length))
                self.end_headers()

            def _padded(self, name: str, status: int, headers: list, body: bytes, total: int, every: float) -> None:
                # The object's own checksum no longer fits what is sent.
                self._headers(status, headers, total, drop=("x-goog-hash", "x-goog-stored-content-length"))
                sent, hung_up = 0, False
                try:
                    while sent < total:
                        chunk = body[sent:sent + _CHUNK] if sent < len(body) else bytes(min(_CHUNK, total - sent))
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        sent += len(chunk)
                        if every and proxy._closed.wait(every):
                            break
                except OSError:
                    hung_up = True
                finally:
                    proxy._ended(name, hung_up, sent)
                self.close_connection = True

            def _dripped(self, name: str, status: int, headers: list, body: bytes, every: float) -> None:
                lines = [f"{self.protocol_version} {status} {http.HTTPStatus(status).phrase}"]
                lines += [f"{k}: {v}" for k, v in headers if k.lower() not in _HOP_BY_HOP]
                lines.append(f"Content-Length: {len(body)}")
                head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
                hung_up = False
                try:
                    for at in range(len(head)):
                        if proxy._closed.wait(every):
                            return
                        self.wfile.write(head[at:at + 1])
                    self.wfile.write(body)
                except OSError:
                    hung_up = True
                finally:
                    proxy._ended(name, hung_up)
                    self.close_connection = True

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                kind, name = _request_kind(self.command, self.path)
                with proxy._lock:
                    actions = proxy._before.get(kind, [])
                    action = actions.pop(0) if actions else None
                if action is not None:
                    action()
                if kind == "download":
                    proxy.downloads.append(name)
                    if proxy.stall_downloads:
                        proxy.stalled += 1
                        proxy._closed.wait(STALL_LIMIT)
                        self.close_connection = True
                        return
                try:
                    status, headers, reply = forward(proxy._upstream, self.command, self.path, self.headers, body)
                except (OSError, http.client.HTTPException):
                    self.send_error(502)
                    return
                if kind == "list" and status == 200:
                    reply = proxy._relist(reply)
                if kind == "download" and status == 200 and name in proxy._padding:
                    self._padded(name, status, headers, reply, *proxy._padding[name])
                    return
                if kind == "download" and status == 200 and proxy._drip_heads is not None:
                    self._dripped(name, status, headers, reply, proxy._drip_heads)
                    return
                self._headers(status, headers, len(reply))
                if self.command != "HEAD":
                    self.wfile.write(reply)

            do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = _handle

            def log_message(self, format, *args):  # keep the test output clean
                pass

        return Handler


@pytest.fixture
def hostile_bucket(storage_emulator):
    """A HostileBucket in front of the session's storage emulator."""
    proxy = HostileBucket(storage_emulator.url)
    yield proxy
    proxy.close()


def bounded(call, seconds=60):
    """call() on a thread of its own; what it returned or raised, or a failure when it has not ended in time."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as exc:
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"still running after {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
