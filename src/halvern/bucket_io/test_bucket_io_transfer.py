"""Signed URLs and the plain-HTTP transfers: a loopback status server, and the storage emulator end to end."""
import collections
import contextlib
import dataclasses
import hashlib
import inspect
import json
import os
import random
import subprocess
import sys
import socket
import textwrap
import threading
import time
import traceback
import urllib.parse
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import NamedTuple

import pytest
import requests
import urllib3

import halvern.bucket_io as bucket_io
from halvern.bucket_io import FirebaseGradientStorage, download_with_signed_url, upload_with_signed_url
from testing import hostile_http
from testing.hostile_http import HostileServer, Reply, tls_context

OCTET = "application/octet-stream"


class StatusServer:
    """Answers /reply/<status>?body=<text> with that status and body, and records every request."""

    def __init__(self):
        self.seen = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.seen.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                    "body": body})
                parts = urllib.parse.urlsplit(self.path)
                status = int(parts.path.split("/")[2])
                reply = urllib.parse.parse_qs(parts.query).get("body", [""])[0].encode()
                self.send_response(status)
                if status not in (204, 304):
                    self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                if status not in (204, 304):
                    self.wfile.write(reply)

            do_GET = do_PUT = _answer

            def log_message(self, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def reply(self, status, body=""):
        return f"{self.url}/reply/{status}" + (f"?body={urllib.parse.quote(body)}" if body else "")

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


@pytest.fixture(scope="module")
def status_server_once():
    server = StatusServer()
    yield server
    server.close()


@pytest.fixture
def status_server(status_server_once):
    status_server_once.seen.clear()
    return status_server_once


# A script's opening that makes the repository's testing package importable, after whatever PYTHONPATH puts first
# (the modules under test).
WITH_TESTING = f"import sys\nsys.path.append({str(Path(hostile_http.__file__).resolve().parent.parent)!r})\n"


def run_without(hidden, code, *args, quiet=False):
    """Runs `code` in a fresh interpreter in which the modules `hidden` cannot be imported; with `quiet`, it must write
    nothing to stderr (no exception a finaliser ignored)."""
    prelude = WITH_TESTING + "".join(f"sys.modules[{m!r}] = None\n" for m in hidden)
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *args],
                            capture_output=True, text=True, check=False, timeout=120)
    assert result.returncode == 0, result.stderr
    if quiet:
        assert result.stderr == ""
    return result.stdout


@pytest.fixture
def storage(storage_emulator):
    return FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file))


@pytest.fixture
def task():
    return "t" + uuid.uuid4().hex[:15]


def query_of(url):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))


# --- the HTTP helpers, with requests ------------------------------------------------------

@pytest.mark.parametrize("status, ok", [(200, True), (201, False), (204, False), (403, False), (500, False)])
def test_upload_is_true_only_for_status_200(status_server, status, ok):
    data = os.urandom(300)
    assert upload_with_signed_url(status_server.reply(status), data) is ok
    [seen] = status_server.seen
    assert (seen["method"], seen["headers"]["Content-Type"], seen["body"]) == ("PUT", OCTET, data)


def test_download_returns_the_body_and_raises_for_error_statuses(status_server):
    assert download_with_signed_url(status_server.reply(200, "slice bytes")) == b"slice bytes"
    empty = download_with_signed_url(url=status_server.reply(200))
    assert type(empty) is bytes and empty == b""
    for status in (404, 500):
        with pytest.raises(requests.HTTPError):
            download_with_signed_url(status_server.reply(status, "error page"))
    assert [s["method"] for s in status_server.seen] == ["GET"] * 4


def test_requests_calls_carry_the_time_out(status_server, monkeypatch):
    calls = []
    real_put, real_get = requests.Session.put, requests.Session.get
    monkeypatch.setattr(requests.Session, "put",
                        lambda self, *a, **k: calls.append(("put", a, k)) or real_put(self, *a, **k))
    monkeypatch.setattr(requests.Session, "get",
                        lambda self, *a, **k: calls.append(("get", a, k)) or real_get(self, *a, **k))
    upload_with_signed_url(status_server.reply(200), b"d")
    download_with_signed_url(status_server.reply(200, "b"))
    [(put, put_args, put_kwargs), (get, get_args, get_kwargs)] = calls
    # each streams its reply (an upload never reads its body) and gives each step what is left of its 120 s
    assert (put, put_args, put_kwargs.pop("timeout")) == ("put", (status_server.reply(200),), pytest.approx(120, abs=1))
    assert put_kwargs == {"data": b"d", "headers": {"Content-Type": OCTET}, "stream": True}
    assert (get, get_args, get_kwargs["stream"]) == ("get", (status_server.reply(200, "b"),), True)
    assert 119 < get_kwargs["timeout"] <= 120


class Bytes(bytes):
    pass


class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda url: upload_with_signed_url(url, bytearray(b"x")),
    lambda url: upload_with_signed_url(url, memoryview(b"x")),
    lambda url: upload_with_signed_url(url, Bytes(b"x")),
    lambda url: upload_with_signed_url(url, "x"),
    lambda url: upload_with_signed_url(url.encode(), b"x"),
    lambda url: upload_with_signed_url(Text(url), b"x"),
    lambda url: download_with_signed_url(url.encode()),
    lambda url: download_with_signed_url(None),
])
def test_wrong_argument_types_send_nothing(status_server, call):
    with pytest.raises(TypeError):
        call(status_server.reply(200))
    assert status_server.seen == []


def test_an_import_error_while_downloading_falls_back_but_not_while_uploading(status_server, monkeypatch):
    def broken(*args, **kwargs):
        raise ImportError("a lazily imported part of requests is missing")

    monkeypatch.setattr(requests.Session, "put", broken)
    monkeypatch.setattr(requests.Session, "get", broken)
    with pytest.raises(ImportError):
        upload_with_signed_url(status_server.reply(200), b"x")
    assert status_server.seen == []
    assert download_with_signed_url(status_server.reply(200, "fresh")) == b"fresh"
    [seen] = status_server.seen
    assert seen["headers"]["User-Agent"].startswith("Python-urllib/")


# --- signed URLs in errors -----------------------------------------------------------------

SIGNATURE = "X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Signature=" + "5e" * 64


@pytest.fixture
def refused_url():
    """A loopback port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/bucket/gradients/t/round_0/0xab.bin"


def shown(exc):
    """Everything a traceback of exc prints, and the URLs it carries."""
    urls = [getattr(exc, "url", None), getattr(exc, "filename", None),
            getattr(getattr(exc, "request", None), "url", None), getattr(getattr(exc, "response", None), "url", None)]
    return "".join(traceback.format_exception(exc)) + repr([u for u in urls if u])


@pytest.mark.parametrize("call, error, status", [
    (lambda reply, refused: upload_with_signed_url(refused, b"x"), requests.ConnectionError, None),
    (lambda reply, refused: download_with_signed_url(refused), requests.ConnectionError, None),
    (lambda reply, refused: download_with_signed_url(reply(404)), requests.HTTPError, 404),
    (lambda reply, refused: download_with_signed_url(reply(403)), requests.HTTPError, 403),
])
def test_errors_show_a_signed_url_without_its_query(status_server, refused_url, call, error, status):
    with pytest.raises(error) as info:
        call(lambda code: f"{status_server.reply(code)}?{SIGNATURE}", f"{refused_url}?{SIGNATURE}")
    text = shown(info.value)
    assert "X-Goog-Signature" not in text and "5e5e5e" not in text
    # What failed, and where, is still said.
    if status is None:
        assert "Connection refused" in text and "/bucket/gradients/t/round_0/0xab.bin" in text
    else:
        assert info.value.response.status_code == status
        assert str(info.value).startswith(f"{status} Client Error") and f"/reply/{status}" in str(info.value)


def test_errors_without_requests_show_a_signed_url_without_its_query(status_server, refused_url):
    out = run_without(["requests"], """
        import json, traceback, urllib.error
        from halvern.bucket_io import upload_with_signed_url, download_with_signed_url

        def outcome(call):
            try:
                call()
            except Exception as e:
                text = "".join(traceback.format_exception(e)) + repr([getattr(e, "url", None), getattr(e, "filename", None)])
                return [type(e).__name__, getattr(e, "code", None), "X-Goog-Signature" in text]

        signature, base, refused = sys.argv[1:4]
        print(json.dumps([
            outcome(lambda: download_with_signed_url(base + "/reply/404?" + signature)),
            outcome(lambda: upload_with_signed_url(base + "/reply/403?" + signature, b"x")),
            outcome(lambda: download_with_signed_url(refused + "?" + signature)),
        ]))
    """, SIGNATURE, status_server.url, refused_url)
    assert json.loads(out) == [["HTTPError", 404, False], ["HTTPError", 403, False], ["URLError", None, False]]


# --- the HTTP helpers, without requests -------------------------------------------------

FALLBACK_CASES = """
    import json, urllib.error, urllib.request
    from halvern.bucket_io import upload_with_signed_url, download_with_signed_url

    opened = []
    real_open = urllib.request.OpenerDirector.open
    def open_(self, fullurl, data=None, timeout=None):
        response = real_open(self, fullurl, data, timeout)
        opened.append((fullurl.get_method(), timeout, response))
        return response
    urllib.request.OpenerDirector.open = open_

    def outcome(call):
        try:
            value = call()
            return ["value", value.decode() if isinstance(value, bytes) else value]
        except urllib.error.HTTPError as e:
            return ["HTTPError", e.code]
        except Exception as e:
            return [type(e).__name__, str(e)]

    base, secret_file = sys.argv[1], sys.argv[2]
    results = {
        "put 200": outcome(lambda: upload_with_signed_url(base + "/reply/200", b"abc")),
        "put 201": outcome(lambda: upload_with_signed_url(base + "/reply/201", b"abc")),
        "put 204": outcome(lambda: upload_with_signed_url(base + "/reply/204", b"abc")),
        "put 403": outcome(lambda: upload_with_signed_url(base + "/reply/403", b"abc")),
        "get 200": outcome(lambda: download_with_signed_url(base + "/reply/200?body=hello")),
        "get empty": outcome(lambda: download_with_signed_url(base + "/reply/200")),
        "get 404": outcome(lambda: download_with_signed_url(base + "/reply/404?body=gone")),
        "get file": outcome(lambda: download_with_signed_url("file://" + secret_file)),
        "put file": outcome(lambda: upload_with_signed_url("file://" + secret_file, b"overwrite")),
        "get data": outcome(lambda: download_with_signed_url("data:,hello")),
        "get ftp": outcome(lambda: download_with_signed_url("ftp://127.0.0.1/x")),
        "get FILE": outcome(lambda: download_with_signed_url("FILE://" + secret_file)),
    }
    results["time-outs"] = [[m, t] for m, t, _ in opened]
    results["all closed"] = all(r.closed for _, _, r in opened)
    print(json.dumps(results))
"""


def test_standard_library_fall_back(status_server, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("not for the network")
    results = json.loads(run_without(["requests"], FALLBACK_CASES, status_server.url, str(secret)))

    # the opener raises before returning for 403 and 404; each transfer gives each step what is left of its 120 s
    time_outs = results.pop("time-outs")
    assert [m for m, _ in time_outs] == ["PUT"] * 3 + ["GET"] * 2
    assert all(119 < t <= 120 for _, t in time_outs)
    assert results.pop("all closed") is True
    refused = "opens only http and https URLs, not a URL of scheme"
    assert results == {
        "put 200": ["value", True],
        "put 201": ["value", False],
        "put 204": ["value", False],
        "put 403": ["HTTPError", 403],
        "get 200": ["value", "hello"],
        "get empty": ["value", ""],
        "get 404": ["HTTPError", 404],
        "get file": ["ValueError", f"download_with_signed_url() {refused} 'file'"],
        "put file": ["ValueError", f"upload_with_signed_url() {refused} 'file'"],
        "get data": ["ValueError", f"download_with_signed_url() {refused} 'data'"],
        "get ftp": ["ValueError", f"download_with_signed_url() {refused} 'ftp'"],
        "get FILE": ["ValueError", f"download_with_signed_url() {refused} 'file'"],
    }
    assert secret.read_text() == "not for the network"
    puts = [s for s in status_server.seen if s["method"] == "PUT"]
    assert len(puts) == 4
    assert all(s["headers"]["Content-Type"] == OCTET and s["body"] == b"abc" for s in puts)


# --- downloads bounded in time and size, against a hostile server ---------------------------

HUGE = 256 << 20          # far beyond the limit of the cases below
LIMIT = 1 << 20
READ_AT_MOST = 32 << 20   # what a client that stops reading in time lets through, loopback buffers included


def gzip_of_zeros(n):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return packer.compress(bytes(n)) + packer.flush()


BOMB = gzip_of_zeros(HUGE)  # a quarter of a megabyte that decodes to HUGE bytes

LONGER = "is longer than the 1048576 bytes it may take; the read stopped there"


class Case(NamedTuple):
    """A hostile reply (and replies of other paths), the transfer's keywords, and its outcome (as the table of cases
    says); a dict when it differs between requests and urllib. `size`: the bytes an upload sends (None: a short
    gradient code)."""
    reply: Reply
    kwargs: dict
    outcome: object
    routes: dict = None
    tls: bool = False
    size: int = None


# A transfer that moves less than 16 KiB/s over a window of its time-out (1 s here) fails at the window's end.
DRIPPED = ("TimeoutError", "moved less than 16 KiB/s over 1 s")

# The outcome of a download: an error's type and its text after "the download from <URL without its query> ", or
# the body's length.
BOUNDED_CASES = {
    # one byte every 0.25 s, 40 bytes in all: a client without a deadline over the whole transfer gets them all
    "dripping body": Case(Reply(length=40, drip=0.25), {"timeout": 1}, DRIPPED),
    "dripping head": Case(Reply(length=0, drip=0.25, drip_head=True), {"timeout": 1}, DRIPPED),
    "dripping body over TLS": Case(Reply(length=40, drip=0.25), {"timeout": 1}, DRIPPED, tls=True),
    "dripping head over TLS": Case(Reply(length=0, drip=0.25, drip_head=True), {"timeout": 1}, DRIPPED, tls=True),
    "flood": Case(Reply(length=HUGE), {"max_bytes": LIMIT},
                  ("ValueError", f"declares {HUGE} bytes, more than the 1048576 it may take")),
    "flood, chunked": Case(Reply(length=HUGE, content_length=False), {"max_bytes": LIMIT}, ("ValueError", LONGER)),
    # a chunked body that claims a small Content-Length as well
    "lying length": Case(Reply(length=HUGE, content_length=False, headers={"Content-Length": "1000"}),
                         {"max_bytes": LIMIT}, ("ValueError", LONGER)),
    # requests decodes it, past the limit; urllib hands over the compressed bytes
    "gzip bomb": Case(Reply(head=BOMB, headers={"Content-Encoding": "gzip"}), {"max_bytes": LIMIT},
                      {"requests": ("ValueError", LONGER), "urllib": len(BOMB)}),
    # the redirect's own body is never read, only the body it leads to
    "flooding redirect": Case(Reply(status=302, headers={"Location": "/slice"}, length=HUGE), {"max_bytes": LIMIT},
                              len(b"the slice"), routes={"/slice": Reply(head=b"the slice")}),
}

BOUNDED_DOWNLOAD = """
    import json, time, traceback
    from halvern.bucket_io import download_with_signed_url

    started = time.monotonic()
    try:
        got = len(download_with_signed_url(sys.argv[1], **json.loads(sys.argv[2])))
    except Exception as e:
        got = [type(e).__name__, str(e), "".join(traceback.format_exception(e))]
    print(json.dumps([got, time.monotonic() - started]))
"""


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    return tls_context(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def tls(tls_files, monkeypatch):
    """The server's TLS context, with its throwaway certificate trusted by the transfers of this test."""
    context, certificate = tls_files
    for trusted in ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE"):  # requests', and the standard library's
        monkeypatch.setenv(trusted, str(certificate))
    return context


def against_hostile_server(case, library, tls, path, transfer, program):
    """Runs a transfer through a signed URL of a HostileServer that answers as `case` says: `transfer(url, **kwargs)`
    here, with requests, or `program` in an interpreter without requests. Gives what the transfer returned (or its
    error's type, text and traceback), the seconds it took, the outcome `case` expects of the library, the URL without
    its query, and the server's first connection once it has ended."""
    outcome = case.outcome[library] if isinstance(case.outcome, dict) else case.outcome
    with HostileServer(case.reply, case.routes, tls=tls if case.tls else None) as server:
        url = f"{server.url}{path}"
        signed = f"{url}?{SIGNATURE}"
        if library == "requests":
            started = time.monotonic()
            try:
                got = transfer(signed, **case.kwargs)
            except Exception as e:  # as the program does
                got = [type(e).__name__, str(e), "".join(traceback.format_exception(e))]
            took = time.monotonic() - started
        else:
            got, took = json.loads(run_without(["requests"], program, signed, json.dumps(case.kwargs)))
        # A server that takes an upload slowly sees the client go only once it has read what the loopback buffers
        # still hold, long after.
        stalled_read = case.reply.read_rate is not None and isinstance(got, list)
        first = server.connections[0] if stalled_read else server.wait_for_hangup()
    return got, took, outcome, url, first


def check_outcome(case, got, took, outcome, url):
    """The transfer's result, or its error: one that shows the URL without its query and, for a transfer that stopped
    moving, came within two windows of its time-out."""
    if not isinstance(outcome, tuple):
        assert got == outcome and type(got) is type(outcome)
        return
    kind, text = outcome
    assert got[:2] == [kind, text.format(url=url)]
    assert "X-Goog-Signature" not in got[2] and "During handling" not in got[2] and "caused" not in got[2]
    if kind == "TimeoutError":
        assert took < 2 * case.kwargs["timeout"] + 1


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("case", BOUNDED_CASES)
def test_a_download_stops_at_its_deadline_and_its_limit(library, case, tls):
    got, took, outcome, url, first = against_hostile_server(
        BOUNDED_CASES[case], library, tls, "/layers/t/layers_0_4.bin",
        lambda signed, **kwargs: len(download_with_signed_url(signed, **kwargs)), BOUNDED_DOWNLOAD)
    if isinstance(outcome, tuple):
        outcome = (outcome[0], "the download from {url} " + outcome[1])
    check_outcome(BOUNDED_CASES[case], got, took, outcome, url)
    # the transfer ended where it stopped reading, with its connection (a gzip bomb is small: it goes out whole)
    if case != "gzip bomb":
        assert first.hung_up and first.body_sent < READ_AT_MOST


# A body that ends before its Content-Length (the server closes the connection) fails the download, as each library
# says it: requests' ChunkedEncodingError, http.client's IncompleteRead, with the URL's query nowhere.
@pytest.mark.parametrize("library, error", [("requests", "ChunkedEncodingError"), ("urllib", "IncompleteRead")])
@pytest.mark.parametrize("over_tls", [False, True], ids=["http", "https"])
def test_a_body_that_ends_before_its_declared_length_fails(library, error, over_tls, tls):
    case = Case(Reply(length=50_000, declared=100_000), {"timeout": 5}, None, tls=over_tls)
    got, _, _, _, _ = against_hostile_server(case, library, tls, "/layers/t/layers_0_4.bin",
                                             lambda signed, **kwargs: len(download_with_signed_url(signed, **kwargs)),
                                             BOUNDED_DOWNLOAD)
    assert isinstance(got, list) and got[0] == error and "50000" in got[1], got
    assert "X-Goog-Signature" not in got[2]


@pytest.mark.parametrize("transfer, kwargs, error, text", [
    (download_with_signed_url, {"max_bytes": -1}, ValueError, "max_bytes must not be negative"),
    (download_with_signed_url, {"max_bytes": 1.0}, TypeError, "max_bytes"),
    (download_with_signed_url, {"max_bytes": True}, TypeError, "max_bytes"),
    (download_with_signed_url, {"timeout": 0}, ValueError, "timeout must be positive"),
    (download_with_signed_url, {"timeout": float("nan")}, ValueError, "timeout must be positive"),
    (download_with_signed_url, {"timeout": None}, TypeError, "timeout must be a number of seconds"),
    (download_with_signed_url, {"timeout": True}, TypeError, "timeout must be a number of seconds"),
    (lambda url, **k: upload_with_signed_url(url, b"x", **k), {"timeout": -1}, ValueError, "timeout must be positive"),
    (lambda url, **k: upload_with_signed_url(url, b"x", **k), {"timeout": "1"}, TypeError,
     "timeout must be a number of seconds"),
])
def test_transfer_bounds_that_bound_nothing_are_refused(status_server, transfer, kwargs, error, text):
    with pytest.raises(error, match=text):
        transfer(status_server.reply(200, "x"), **kwargs)
    assert status_server.seen == []


def test_a_body_within_its_bounds_arrives_whole(status_server):
    body = os.urandom(3000)
    assert download_with_signed_url(status_server.reply(200, body.hex()), max_bytes=6000, timeout=1e12) == \
        body.hex().encode()
    assert download_with_signed_url(status_server.reply(200), max_bytes=0) == b""


# --- uploads bounded in time, their replies left unread, against a hostile server -----------

# The outcome of an upload: its result, or an error's type and text ("{url}": the URL without its query); a dict
# when it differs between requests and urllib (which follows no redirect of a PUT and raises for an error status).
UPLOAD_CASES = {
    # one byte of the status line and headers every 0.25 s: a client without a bound on the reply waits for them all
    "dripping head": Case(Reply(length=0, drip=0.25, drip_head=True), {"timeout": 1},
                          ("TimeoutError", "the upload to {url} moved less than 16 KiB/s over 1 s")),
    "dripping head over TLS": Case(Reply(length=0, drip=0.25, drip_head=True), {"timeout": 1},
                                   ("TimeoutError", "the upload to {url} moved less than 16 KiB/s over 1 s"), tls=True),
    # the server takes the upload's body one byte every 0.25 s, once the loopback buffers are full
    "dripping read": Case(Reply(read_rate=4), {"timeout": 1},
                          ("TimeoutError", "the upload to {url} moved less than 16 KiB/s over 1 s"), size=8 << 20),
    "dripping read over TLS": Case(Reply(read_rate=4), {"timeout": 1},
                                   ("TimeoutError", "the upload to {url} moved less than 16 KiB/s over 1 s"),
                                   tls=True, size=8 << 20),
    "dripping body": Case(Reply(length=40, drip=0.25), {}, True),
    "flood": Case(Reply(length=HUGE), {}, True),
    "flood, chunked": Case(Reply(length=HUGE, content_length=False), {}, True),
    "flooding error": Case(Reply(status=500, length=HUGE), {},
                           {"requests": False, "urllib": ("HTTPError", "HTTP Error 500: Internal Server Error")}),
    "flooding redirect": Case(Reply(status=307, headers={"Location": "/stored"}, length=HUGE), {},
                              {"requests": True,
                               "urllib": ("HTTPError", "HTTP Error 307: Temporary Redirect")},
                              routes={"/stored": Reply()}),
}

BOUNDED_UPLOAD = """
    import json, random, time, traceback
    from halvern.bucket_io import upload_with_signed_url

    kwargs = json.loads(sys.argv[2])
    size = kwargs.pop("size", None)
    data = b"gradient code" if size is None else random.Random(size).randbytes(size)
    started = time.monotonic()
    try:
        got = upload_with_signed_url(sys.argv[1], data, **kwargs)
    except Exception as e:
        got = [type(e).__name__, str(e), "".join(traceback.format_exception(e))]
    print(json.dumps([got, time.monotonic() - started]))
"""


def upload_case(case):
    """The case with its size among the keywords the program reads (and the transfer is not given)."""
    return case if case.size is None else case._replace(kwargs={**case.kwargs, "size": case.size})


def upload_body(size=None):
    """What an upload of `size` bytes sends, here and in the program: bytes that differ, so that a piece sent twice
    or left out shows."""
    return b"gradient code" if size is None else random.Random(size).randbytes(size)


def upload(signed, size=None, **kwargs):
    return upload_with_signed_url(signed, upload_body(size), **kwargs)


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("case", UPLOAD_CASES)
def test_an_upload_stops_at_its_deadline_and_reads_no_reply_body(library, case, tls):
    got, took, outcome, url, first = against_hostile_server(
        upload_case(UPLOAD_CASES[case]), library, tls, "/gradients/t/round_0/0xab.bin", upload, BOUNDED_UPLOAD)
    check_outcome(UPLOAD_CASES[case], got, took, outcome, url)
    if UPLOAD_CASES[case].reply.read_rate:
        assert first.body_received < UPLOAD_CASES[case].size // 2  # the upload stopped with the reads
    else:  # the connection was closed with the reply's body unread
        assert first.hung_up and first.body_sent < READ_AT_MOST


# --- transfers that are slow but steady run as long as they need ---------------------------

WINDOW = 2

# A download sent at four times the floor rate, and an upload taken at 4 MiB/s (far above the floor: the loopback
# buffers take a few MiB of it at once, which the server then reads while the client, all sent, waits for the reply),
# each over about two and a half windows of their time-out.
STEADY_RATE = 64 << 10
STEADY_DOWNLOAD = int(STEADY_RATE * 2.5 * WINDOW)
STEADY_READ_RATE = 4 << 20
STEADY_UPLOAD = int(STEADY_READ_RATE * 2.5 * WINDOW)


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("over_tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("direction", ["download", "upload"])
def test_a_steady_transfer_runs_past_its_time_out(library, over_tls, direction, tls):
    if direction == "download":
        case = Case(Reply(length=STEADY_DOWNLOAD, rate=STEADY_RATE), {"timeout": WINDOW}, STEADY_DOWNLOAD, tls=over_tls)
        got, took, _, _, first = against_hostile_server(
            case, library, tls, "/layers/t/layers_0_4.bin",
            lambda signed, **kwargs: len(download_with_signed_url(signed, **kwargs)), BOUNDED_DOWNLOAD)
        assert got == STEADY_DOWNLOAD and first.finished
    else:
        case = Case(Reply(read_rate=STEADY_READ_RATE), {"timeout": WINDOW}, True, tls=over_tls, size=STEADY_UPLOAD)
        got, took, _, _, first = against_hostile_server(
            upload_case(case), library, tls, "/gradients/t/round_0/0xab.bin", upload, BOUNDED_UPLOAD)
        assert got is True and first.body_received == STEADY_UPLOAD
        assert first.body_hash.digest() == hashlib.sha256(upload_body(STEADY_UPLOAD)).digest()
    assert took > 2 * WINDOW  # it did outlast its time-out


# An upload counts what its peer has taken, not what its kernel has: the loopback send buffer takes a few MiB at once,
# and drains while the client, all sent, waits for the reply. Each reader takes the body at its rate (in multiples of
# the 16 KiB/s floor) from a small receive buffer.
FLOOR_RATE = 16 << 10
UPLOAD_READERS = {
    # in the send buffer as soon as it is sent, then drained for almost three windows
    "fits in the send buffer, read at 16x the floor": (16 * FLOOR_RATE, 1_500_000, True),
    # the send buffer's last 4 MiB drain for two windows
    "larger than the send buffer, read at 64x the floor": (64 * FLOOR_RATE, 6 << 20, True),
    # the peer's kernel takes what its receive buffer holds at once, then next to nothing
    "one byte every 0.25 s": (4, 1_500_000, False),
}


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("over_tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("reader", UPLOAD_READERS)
def test_an_upload_counts_what_its_peer_has_taken(library, over_tls, reader, tls):
    rate, size, finishes = UPLOAD_READERS[reader]
    case = Case(Reply(read_rate=rate), {"timeout": WINDOW}, finishes, tls=over_tls, size=size)
    got, took, _, url, first = against_hostile_server(
        upload_case(case), library, tls, "/gradients/t/round_0/0xab.bin", upload, BOUNDED_UPLOAD)
    if finishes:
        assert got is True and first.body_received == size
        assert first.body_hash.digest() == hashlib.sha256(upload_body(size)).digest()
        assert took > 2 * WINDOW
    else:
        assert got[:2] == ["TimeoutError", f"the upload to {url} moved less than 16 KiB/s over {WINDOW} s"]
        assert took < 2 * WINDOW


# Where the system does not say what the peer has acknowledged (other systems; a preloaded library makes Linux fail
# to say it here), a transfer counts what it hands to the kernel and keeps the send buffer small while it runs. The
# program uploads 4 MiB at timeout=1 to a server of its own; with requests, it then downloads a gradient through a
# storage client whose bucket (the same server, which keeps its connections open, as the real service does) keeps the
# connection in the client's pool. It gives the seconds the upload took, and the send buffer of each transfer's
# socket while it ran, after it (the download's pooled one), and what the system gives a socket asked for the size
# it had before.
FALLBACK = r"""
    import json, os, socket, threading, time
    from halvern.bucket_io import FirebaseGradientStorage, upload_with_signed_url
    from testing.hostile_http import read_request_head
    from testing.storage import storage_answer, write_key_file

    with socket.socket() as s:
        try:
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
            raise SystemExit("TCP_INFO still answers: the library is not preloaded")
        except OSError:
            pass

    def send_buffer(fd):
        with socket.fromfd(fd, socket.AF_INET, socket.SOCK_STREAM) as s:
            return s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)

    # Each connection by its port, as it is made: a copy of its descriptor (which outlives the socket object) and its
    # send buffer.
    connected = {}
    connect = socket.socket.connect

    def recording_connect(self, address):
        connect(self, address)
        own = self.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
        connected[self.getsockname()[1]] = (os.dup(self.fileno()), own)

    socket.socket.connect = recording_connect

    # A request's path: the port of its connection, and that connection's send buffer once the server has the head.
    during = {}

    def serve(conn):
        with conn:
            while (head := read_request_head(conn)) is not None:
                head, body = head.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1].split("?")[0]
                port = conn.getpeername()[1]
                during[path] = port, send_buffer(connected[port][0])
                length = next((int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:")), 0)
                left = length - len(body)
                while left > 0:
                    piece = conn.recv(min(left, 1 << 20))
                    if not piece:
                        return
                    left -= len(piece)
                conn.sendall(storage_answer(lines[0].encode("latin-1")))

    listener = socket.create_server(("127.0.0.1", 0))

    def accept():
        while True:
            threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    server = f"http://127.0.0.1:{listener.getsockname()[1]}"
    started = time.monotonic()
    assert upload_with_signed_url(f"{server}/upload?X-Goog-Signature=s", os.urandom(4 << 20), timeout=1) is True
    outcome = {"took": time.monotonic() - started, "during": [during["/upload"][1]]}
    if sys.argv[1] == "requests":
        write_key_file(sys.argv[2], f"{server}/token")
        os.environ["STORAGE_EMULATOR_HOST"] = server
        storage = FirebaseGradientStorage(service_account_path=sys.argv[2])
        assert storage.download_gradient("gradients/t/round_0/0xab.bin", timeout=1) == b"gradient"
        [(port, sent)] = [during[p] for p in during if p.startswith("/download/")]
        fd, own = connected[port]
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, own // 2)  # Linux doubles what it is given
            outcome["during"].append(sent)
            outcome["restored"] = [send_buffer(fd), probe.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)]
    print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def without_acknowledgements(tmp_path_factory):
    """A library that makes getsockopt(TCP_INFO) fail, for LD_PRELOAD."""
    source = Path(hostile_http.__file__).with_name("no_tcp_info.c")
    built = tmp_path_factory.mktemp("preload") / "no_tcp_info.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(built), str(source), "-ldl"], check=True, timeout=120)
    return built


@pytest.mark.parametrize("library", ["requests", "urllib"])
def test_without_acknowledgements_the_send_buffer_is_bounded_below_and_given_back(library, without_acknowledgements,
                                                                                tmp_path, monkeypatch):
    preloaded = os.environ.get("LD_PRELOAD", "")  # a sanitizer's runtime stays first
    monkeypatch.setenv("LD_PRELOAD", f"{preloaded} {without_acknowledgements}".strip())
    outcome = json.loads(run_without(["requests"] if library == "urllib" else [], FALLBACK, library,
                                     str(tmp_path / "key.json")))
    # A buffer below a loopback segment stalls TCP, and on a real link caps the rate at a buffer per round trip: a
    # quarter of what a 1 s window must move (4 KiB) made this upload take seconds.
    assert all(size >= 64 << 10 for size in outcome["during"]), outcome
    assert outcome["took"] < 30
    if library == "requests":  # the pooled connection has its own send buffer back
        restored, asked_for_its_own = outcome["restored"]
        assert restored == asked_for_its_own


# The storage library's connection through an HTTPS proxy: CONNECT goes out on the plain socket, which TLS then wraps
# on the same descriptor. Each connection the client makes (to the proxy) by its descriptor's copy and its send buffer
# as made; then that buffer once the download is over, and a fresh socket's given the same size.
PROXIED = r"""
    import json, os, select, socket, ssl, threading
    from halvern.bucket_io import FirebaseGradientStorage
    from testing.hostile_http import read_request_head
    from testing.storage import storage_answer, write_key_file

    certificate, private_key, key_path = sys.argv[1:4]
    connected = []
    connect = socket.socket.connect

    def recording_connect(self, address):
        connect(self, address)
        if address[1] == proxy_port:
            connected.append((os.dup(self.fileno()), self.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)))

    socket.socket.connect = recording_connect
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, private_key)

    def serve(conn):
        with context.wrap_socket(conn, server_side=True) as conn:
            while (head := read_request_head(conn)) is not None:
                conn.sendall(storage_answer(head.split(b"\r\n", 1)[0]))

    def tunnel(conn):
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(4096)
        host, port = head.split(b" ")[1].decode().rsplit(":", 1)
        with conn, socket.create_connection((host, int(port))) as upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            while True:
                for ready in select.select([conn, upstream], [], [])[0]:
                    piece = ready.recv(65536)
                    if not piece:
                        return
                    (upstream if ready is conn else conn).sendall(piece)

    def listen(handler):
        listener = socket.create_server(("127.0.0.1", 0))

        def accept():
            while True:
                threading.Thread(target=handler, args=(listener.accept()[0],), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        return listener.getsockname()[1]

    server = f"https://127.0.0.1:{listen(serve)}"
    proxy_port = listen(tunnel)
    write_key_file(key_path, f"{server}/token")
    for name in ("NO_PROXY", "no_proxy"):
        os.environ.pop(name, None)
    os.environ["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy_port}"
    os.environ["STORAGE_EMULATOR_HOST"] = server
    storage = FirebaseGradientStorage(service_account_path=key_path)
    assert storage.download_gradient("gradients/t/round_0/0xab.bin", timeout=1) == b"gradient"
    outcome = []
    for fd, own in connected:
        with socket.fromfd(fd, socket.AF_INET, socket.SOCK_STREAM) as s, socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, own // 2)  # Linux doubles what it is given
            outcome.append([s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF),
                            probe.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)])
    print(json.dumps(outcome))
"""


def test_without_acknowledgements_a_connection_through_a_proxy_gets_its_send_buffer_back(
        without_acknowledgements, tls_files, tmp_path, monkeypatch):
    preloaded = os.environ.get("LD_PRELOAD", "")
    monkeypatch.setenv("LD_PRELOAD", f"{preloaded} {without_acknowledgements}".strip())
    _, certificate = tls_files
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate))
    outcome = json.loads(run_without([], PROXIED, str(certificate), str(certificate.with_name("server.key")),
                                     str(tmp_path / "key.json")))
    # the token's and the download's connections, each still pooled
    assert outcome and all(restored == its_own for restored, its_own in outcome), outcome


# A storage stand-in in a process of its own (so that it answers while the client's interpreter shuts down): the token
# and the object at once, the bucket's metadata, which the storage library fetches in a daemon thread of its own, a
# second later. Prints its port.
LATE_METADATA_SERVER = r"""
    import socket, threading, time
    from testing.hostile_http import read_request_head
    from testing.storage import storage_answer

    def serve(conn):
        with conn:
            while (head := read_request_head(conn)) is not None:
                line = head.split(b"\r\n", 1)[0]
                if not line.startswith((b"POST /token", b"GET /download/")):
                    time.sleep(1)
                conn.sendall(storage_answer(line))

    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
"""

# The client: one download, then an exit whose teardown takes a while (as a large program's does), during which the
# library's thread gets its reply on a connection the transfer used.
EXIT_DURING_METADATA = r"""
    import os, time
    from halvern.bucket_io import FirebaseGradientStorage
    from testing.storage import write_key_file

    server, key_path = f"http://127.0.0.1:{sys.argv[1]}", sys.argv[2]
    write_key_file(key_path, f"{server}/token")
    os.environ["STORAGE_EMULATOR_HOST"] = server
    storage = FirebaseGradientStorage(service_account_path=key_path)
    assert storage.download_gradient("gradients/t/round_0/0xab.bin", timeout=5) == b"gradient"

    class SlowTeardown:
        def __del__(self):
            time.sleep(2)

    slow = SlowTeardown()
"""


def test_a_program_exits_cleanly_while_the_storage_librarys_own_thread_waits_on_a_transfers_connection(tmp_path):
    server = subprocess.Popen([sys.executable, "-c", WITH_TESTING + textwrap.dedent(LATE_METADATA_SERVER)],
                              stdout=subprocess.PIPE, text=True)
    try:
        run_without([], EXIT_DURING_METADATA, server.stdout.readline().strip(), str(tmp_path / "key.json"))
    finally:
        server.kill()
        server.wait(timeout=30)


# --- the caller's own errors end a transfer as they would without its deadline ------------------

# A transfer whose peer holds it (a reply that drips, or a body taken one byte every 0.25 s), given 20 s, ended after
# 1 s by the caller: with its own TimeoutError from a signal handler, or an exception raised in its thread from
# another. The outcome: the seconds it took, the chain of the error it raised (its type and text, then those of its
# cause or context, and so on), and whether the caller's own exception is among them.
INTERRUPTED = """
    import ctypes, json, os, signal, threading, time
    from halvern.bucket_io import download_with_signed_url, upload_with_signed_url

    direction, by = sys.argv[2], sys.argv[3]

    class Injected(TimeoutError):
        pass

    own = []

    def on_alarm(signum, frame):
        own.append(TimeoutError("the caller's own bound"))
        raise own[-1]

    failed = []

    def transfer():
        try:
            if direction == "download":
                download_with_signed_url(sys.argv[1], timeout=20)
            else:
                upload_with_signed_url(sys.argv[1], os.urandom(16 << 20), timeout=20)
        except BaseException as e:
            failed.append(e)

    started = time.monotonic()
    if by == "alarm":
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        transfer()
    else:
        thread = threading.Thread(target=transfer)
        thread.start()
        time.sleep(1)
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(Injected))
        thread.join()
    took = time.monotonic() - started
    chain, e = [], failed[0] if failed else None
    while e is not None and len(chain) < 10:
        chain.append(e)
        e = e.__cause__ or e.__context__
    print(json.dumps([took, [f"{type(e).__name__}: {e}" for e in chain],
                      any(e in own or type(e) is Injected for e in chain)]))
"""

PEERS_THAT_HOLD = {"download": Reply(length=0, drip=0.25, drip_head=True), "upload": Reply(read_rate=4)}


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("direction, over_tls, by", [
    ("download", False, "alarm"), ("download", True, "alarm"), ("upload", False, "alarm"), ("upload", True, "alarm"),
    # An exception raised in a thread from another arrives when Python code runs in it: over TLS, as each byte of
    # the dripping reply is read (the ssl module's methods are Python code).
    ("download", True, "thread"),
], ids=["download, alarm", "download over TLS, alarm", "upload, alarm", "upload over TLS, alarm",
        "download over TLS, exception in the thread"])
def test_the_callers_own_interruption_ends_a_transfer_at_once(library, direction, over_tls, by, tls):
    with HostileServer(PEERS_THAT_HOLD[direction], tls=tls if over_tls else None) as server:
        out = run_without(["requests"] if library == "urllib" else [], INTERRUPTED,
                          f"{server.url}/o?{SIGNATURE}", direction, by)
    took, chain, own_among_them = json.loads(out)
    # The library may wrap it (requests: ReadTimeout or ConnectionError; urllib: URLError for an upload), as it does
    # without a deadline; the transfer's own time-out is none of them.
    assert own_among_them, chain
    assert not any("moved less than" in e for e in chain), chain
    assert took < 5, chain


# --- no signature on a failed transfer's error, nor on anything it holds ---------------------

def error_facts(exc, own_file):
    """What a caller, a log or an error reporter can read of `exc`: its type, its reply's status, the Location headers
    of the replies it holds, the path and query of the URL it names, and the places where a signature shows among the
    texts reachable from it (its printed traceback; its arguments, notes, chained exceptions, attributes and slots,
    request, response, redirects, raw reply and reply object, their headers, and the locals of the frames of its
    tracebacks that are not own_file's), up to 12 steps away. Dicts, lists and tuples are read as they store their
    items, whatever their own methods say."""
    import email.message
    import traceback
    import types
    import urllib.parse
    from collections import deque
    from collections.abc import Mapping

    leaks, seen = [], set()

    def walk(obj, depth, path):
        if isinstance(obj, (bytes, bytearray)):
            obj = bytes(obj).decode("latin-1")
        if isinstance(obj, str):
            if "X-Goog-Signature" in obj:
                leaks.append(path)
            return
        if (depth == 0 or obj is None or id(obj) in seen or callable(obj) or
                isinstance(obj, (int, float, types.ModuleType, types.FrameType, types.TracebackType))):
            return
        seen.add(id(obj))

        def step(value, name):
            walk(value, depth - 1, path + name)

        if isinstance(obj, BaseException):
            step("".join(traceback.format_exception(obj)), ".<printed>")
            for name in ("args", "__notes__", "__cause__", "__context__"):
                step(getattr(obj, name, None), "." + name)
            tb = obj.__traceback__
            while tb is not None:
                if tb.tb_frame.f_code.co_filename != own_file:
                    step(dict(tb.tb_frame.f_locals), f".<locals of {tb.tb_frame.f_code.co_name}>")
                tb = tb.tb_next
        if isinstance(obj, (Mapping, email.message.Message)):
            for key, value in list(dict.items(obj) if isinstance(obj, dict) else obj.items()):
                step(key, f"[key {key!r}]")
                step(value, f"[{key!r}]")
        elif isinstance(obj, (list, tuple, set, frozenset, deque)):
            stored = list.__iter__ if isinstance(obj, list) else tuple.__iter__ if isinstance(obj, tuple) else iter
            for i, value in enumerate(stored(obj)):
                step(value, f"[{i}]")
        for cls in type(obj).__mro__:
            for name, member in list(vars(cls).items()):
                if type(member) is types.MemberDescriptorType:
                    try:
                        step(member.__get__(obj, type(obj)), "." + name)
                    except AttributeError:
                        pass
        for name in ("response", "request", "history", "raw", "fp", "url", "filename", "headers"):
            try:
                step(getattr(obj, name, None), "." + name)
            except Exception:
                pass
        for name, value in list(getattr(obj, "__dict__", {}).items()):
            step(value, "." + name)

    walk(exc, 12, "error")
    response = getattr(exc, "response", None)
    replies = [*response.history, response] if response is not None else [exc] if hasattr(exc, "headers") else []
    named = [getattr(response, "url", None), getattr(getattr(exc, "request", None), "url", None),
             getattr(exc, "url", None)]
    url = next((u for u in named if u), None)
    return {"type": type(exc).__name__,
            "status": response.status_code if response is not None else getattr(exc, "code", None),
            "locations": [r.headers["Location"] for r in replies if r.headers.get("Location")],
            "names": urllib.parse.urlsplit(url)._replace(scheme="", netloc="").geturl() if url else None,
            "signature shows in": leaks}


SIGNATURE_2 = "X-Goog-Signature=" + "6f" * 64  # other signed URLs a redirect leads to
SIGNATURE_3 = "X-Goog-Signature=" + "7a" * 64
SLICE = "/layers/t/layers_0_4.bin"


class Failure(NamedTuple):
    """A transfer ("get" or "put") through a signed URL of a HostileServer that answers with `reply` (None: of a port
    where nothing listens; "{refused}" in a header: that port's URL), and what its error shows, with requests and
    with urllib: the type, the status and the Location headers, and the URL named; or the result when it raises
    nothing."""
    transfer: str
    reply: Reply
    outcome: dict
    routes: dict = None
    kwargs: dict = {}


def shows(kind, status=None, locations=(), names=None):
    return {"type": kind, "status": status, "locations": list(locations), "names": names}


FAILURES = {
    "404": Failure("get", Reply(status=404, head=b"gone"),
                   {"requests": shows("HTTPError", 404, names=SLICE), "urllib": shows("HTTPError", 404, names=SLICE)}),
    "403": Failure("put", Reply(status=403),
                   {"requests": False, "urllib": shows("HTTPError", 403, names=SLICE)}),
    "refused": Failure("get", None, {"requests": shows("ConnectionError", names="/bucket/gradients/t/round_0/0xab.bin"),
                                     "urllib": shows("URLError")}),
    "refused upload": Failure("put", None,
                              {"requests": shows("ConnectionError", names="/bucket/gradients/t/round_0/0xab.bin"),
                               "urllib": shows("URLError")}),
    "time-out": Failure("get", Reply(length=0, drip=0.25, drip_head=True), shows("TimeoutError"),
                        kwargs={"timeout": 1}),
    "time-out upload": Failure("put", Reply(length=0, drip=0.25, drip_head=True), shows("TimeoutError"),
                               kwargs={"timeout": 1}),
    "too large": Failure("get", Reply(length=HUGE), shows("ValueError"), kwargs={"max_bytes": LIMIT}),
    "redirect chain": Failure("get", Reply(status=302, headers={"Location": f"/hop?{SIGNATURE_2}"}),
                              {"requests": shows("HTTPError", 404, ["/hop", "/end"], "/end"),
                               "urllib": shows("HTTPError", 404, names="/end")},
                              routes={"/hop": Reply(status=302, headers={"Location": f"/end?{SIGNATURE_3}"}),
                                      "/end": Reply(status=404)}),
    # urllib follows no redirect of a PUT
    "redirected upload": Failure("put", Reply(status=307, headers={"Location": f"/stored?{SIGNATURE_2}"}),
                                 {"requests": False, "urllib": shows("HTTPError", 307, ["/stored"], SLICE)},
                                 routes={"/stored": Reply(status=403)}),
    # requests follows the Location re-encoded and keeps it as sent: "/end?X-Goog-Signature=... and more"
    "redirect whose query holds spaces": Failure("get", Reply(status=302,
                                                              headers={"Location": f"/end?{SIGNATURE_2} and more"}),
                                                 {"requests": shows("HTTPError", 404, ["/end"], "/end"),
                                                  "urllib": shows("HTTPError", 404, names="/end")},
                                                 routes={"/end": Reply(status=404)}),
    "redirect to a refused port": Failure("get", Reply(status=302, headers={"Location": f"{{refused}}?{SIGNATURE_2}"}),
                                          {"requests": shows("ConnectionError",
                                                             names="/bucket/gradients/t/round_0/0xab.bin"),
                                           "urllib": shows("URLError")}),
    # refused by both; the target carries the signed URL's query on, and another
    "redirect to a file": Failure("get", Reply(status=302, headers={
                                      "Location": f"file:///etc/hostname?{SIGNATURE}&{SIGNATURE_2}"}),
                                  {"requests": shows("InvalidSchema"),
                                   "urllib": shows("HTTPError", 302, ["file:///etc/hostname"], "/etc/hostname")}),
}

FAILED_TRANSFER = """
    import json
    from halvern.bucket_io import download_with_signed_url, upload_with_signed_url

    transfer, url, kwargs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    try:
        got = (download_with_signed_url(url, **kwargs) if transfer == "get" else
               upload_with_signed_url(url, b"gradient code", **kwargs))
    except Exception as e:
        got = error_facts(e, "<string>")
    print(json.dumps(got if isinstance(got, (bool, dict)) else len(got)))
"""


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("case", FAILURES)
def test_a_failed_transfer_shows_no_signature_anywhere(library, case, refused_url):
    failure = FAILURES[case]
    outcome = failure.outcome.get(library, failure.outcome)
    with contextlib.ExitStack() as stack:
        if failure.reply is None:
            url = refused_url
        else:
            headers = {k: v.format(refused=refused_url) for k, v in failure.reply.headers.items()}
            server = stack.enter_context(HostileServer(dataclasses.replace(failure.reply, headers=headers),
                                                       failure.routes))
            url = server.url + SLICE
        signed = f"{url}?{SIGNATURE}"
        if library == "requests":
            try:
                got = (download_with_signed_url(signed, **failure.kwargs) if failure.transfer == "get" else
                       upload_with_signed_url(signed, b"gradient code", **failure.kwargs))
            except Exception as e:
                got = error_facts(e, __file__)
        else:
            program = inspect.getsource(error_facts) + textwrap.dedent(FAILED_TRANSFER)
            got = json.loads(run_without(["requests"], program, failure.transfer, signed, json.dumps(failure.kwargs)))
    if isinstance(outcome, bool):
        assert got is outcome
    else:
        assert got == {**outcome, "signature shows in": []}


def test_the_callers_own_error_is_left_as_it_is(status_server):
    """A transfer that fails while its caller handles an error of its own: that error, chained to the transfer's, is
    the caller's, with its texts and the locals of its frames."""
    signed = f"{status_server.reply(404)}?{SIGNATURE}"

    def retry(url):
        last = url
        raise LookupError(f"retrying {last}")

    try:
        retry(signed)
    except LookupError as own:
        with pytest.raises(requests.HTTPError) as info:
            download_with_signed_url(signed)
        caller = own
    assert info.value.__context__ is caller and str(caller) == f"retrying {signed}"
    assert caller.__traceback__.tb_next.tb_frame.f_locals["last"] == signed


class Described(Exception):
    """An error whose text comes from a function it holds, which no walk enters."""

    def __init__(self, text, describe=None):
        super().__init__(text)
        self.describe = describe

    def __str__(self):
        return self.describe() if self.describe else self.args[0]


@pytest.mark.parametrize("chained", [False, True])
def test_an_error_whose_text_cannot_be_cleaned_is_raised_anew(status_server, monkeypatch, chained):
    """Only a text the walk cannot reach still shows the query: the error is then made anew, of its type, with its
    text without the query; a chained error that shows it is left off the chain."""
    def get(self, url, **kwargs):
        opaque = Described("", describe=lambda: f"no reply from {url}")
        if not chained:
            raise opaque
        try:
            raise opaque
        except Described:
            raise Described("no reply")

    monkeypatch.setattr(requests.Session, "get", get)
    url = status_server.reply(200)
    with pytest.raises(Described) as info:
        download_with_signed_url(f"{url}?{SIGNATURE}")
    assert str(info.value) == ("no reply" if chained else f"no reply from {url}")
    assert info.value.__context__ is None and info.value.__cause__ is None


# --- what a peer sends, and objects that refuse to be read or written, never take the error's place ----------------

def against_the_library(base, signature, queries, own_file):
    """A GET and a PUT through signed URLs of a HostileServer at `base` that answers /404 with a 404 and /redirect with
    a redirect: what the HTTP library alone gives (requests when it imports, else urllib) and what this module gives,
    with the places where a signature shows among what its error holds. An error is told by its type, its reply's
    status, its text (the library's without the signed URL's query and the `queries` of the peer's URLs where they show
    as queries, after a "?", as they are and as repr() quotes them, and without the signed URL's query wherever it
    shows when it is long enough to be no ordinary text, as this module removes them), the errors chained to it, and
    the three innermost frames that raised it that are not own_file's."""
    import os
    import traceback
    import urllib.request
    try:
        import requests
    except ImportError:
        requests = None
    from halvern.bucket_io import download_with_signed_url, upload_with_signed_url

    def library(url, method):
        if requests is not None:
            with requests.Session() as session:
                if method == "PUT":
                    return session.put(url, data=b"gradient code", timeout=30).status_code == 200
                reply = session.get(url, timeout=30)
                reply.raise_for_status()
                return len(reply.content)
        request = urllib.request.Request(url, data=b"gradient code" if method == "PUT" else None, method=method)
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=30) as reply:
            return reply.status == 200 if method == "PUT" else len(reply.read())

    def ours(url, method):
        return upload_with_signed_url(url, b"gradient code") if method == "PUT" else len(download_with_signed_url(url))

    def without_queries(text):
        for query in sorted({signature, *queries}, key=len, reverse=True):
            for form in {query, repr(query)[1:-1]}:
                text = text.replace("?" + form, "")
                if query == signature and len(query) >= 16:
                    text = text.replace(form, "")
        return text

    def told(e, text):
        response, chain, link = getattr(e, "response", None), [], e
        while (link := link.__cause__ or link.__context__) is not None and len(chain) < 8:
            chain.append(type(link).__name__)
        frames = [[os.path.basename(f.filename), f.name] for f in traceback.extract_tb(e.__traceback__)
                  if f.filename != own_file]
        return {"type": type(e).__name__,
                "status": response.status_code if response is not None else getattr(e, "code", None),
                "text": text, "chain": chain, "raised in": frames[-3:]}

    results = {}
    for path in ("/404", "/redirect"):
        for method in ("GET", "PUT"):
            url, got = f"{base}{path}?{signature}", {}
            try:
                got["library"] = library(url, method)
            except Exception as e:
                got["library"] = told(e, without_queries(str(e)))
            try:
                got["ours"] = ours(url, method)
            except Exception as e:
                got["ours"] = told(e, str(e))
                got["signature shows in"] = error_facts(e, own_file)["signature shows in"]
            results[f"{method} {path}"] = got
    return results


def utf8(text):
    """`text` as the UTF-8 bytes a server sends (HostileServer sends a header's characters as Latin-1 bytes)."""
    return text.encode().decode("latin-1")


def against_the_library_in(library, server_url, signature, queries=(), quiet=False):
    """against_the_library in a fresh interpreter, with requests or with urllib (requests hidden)."""
    program = ("import json\n" + inspect.getsource(error_facts) + inspect.getsource(against_the_library) +
               "print(json.dumps(against_the_library(*map(json.loads, sys.argv[1:4]), '<string>')))")
    hidden = [] if library == "requests" else ["requests"]
    arguments = [json.dumps(a) for a in (server_url, signature, list(queries))]  # a NUL cannot be an argument
    return json.loads(run_without(hidden, program, *arguments, quiet=quiet))


def ours_and_the_library(got):
    return ({transfer: [o["ours"], o.get("signature shows in", [])] for transfer, o in got.items()},
            {transfer: [o["library"], []] for transfer, o in got.items()})


# Headers with URLs urlsplit refuses, or with a query of one letter, on a 404 and on a redirect that leads to a 404
# (unless they bring a Location of their own, which the redirect then follows).
HOSTILE_HEADERS = {
    "unbalanced [": {"X-Note": "http://[oops?x"},
    "unbalanced ]": {"X-Note": "http://oops]/?x"},
    "bracketed name": {"X-Note": "http://[oops]/?x", "Link": "http://[oops?x"},
    "Location with an unbalanced [": {"Location": "http://[oops?x"},
    "bad ports": {"X-Note": "http://[127.0.0.1]:99999/?x", "Link": "http://[::1]x:-1/?x"},
    "Location with a bad port": {"Location": "http://127.0.0.1:9x/?x"},
    "non-ASCII": {"X-Note": "http://\u00e9[?x", "Link": utf8("http://[\uff03]/?x")},
    # requests reads a Location as UTF-8: NFKC normalisation makes a "#" of the host's fullwidth one
    "non-ASCII Location": {"Location": utf8("http://h\uff03x/?x"), "Link": "http://[\u00e9?x"},
    "very long": {"X-Note": "http://[" + "a" * 60_000 + "?x"},
    "very long Location": {"Location": "http://[" + "a" * 60_000 + "?x", "Link": "/end?" + "x" * 60_000},
    "one-letter query": {"X-Note": "/?e", "Link": "http://[e?e"},
}


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("case", HOSTILE_HEADERS)
def test_a_peers_headers_never_take_the_errors_place(library, case):
    """Whatever a peer's headers hold, a failed transfer raises the library's own error, from where the library raised
    it, with its status and text, and no signature is reachable from it."""
    headers = HOSTILE_HEADERS[case]
    queries = sorted({value.partition("?")[2].partition("#")[0] for value in headers.values()} - {""})
    routes = {"/redirect": Reply(status=302, headers={"Location": "/end", **headers}),
              "/end": Reply(status=404, headers=headers)}
    with HostileServer(Reply(status=404, head=b"gone", headers=headers), routes) as server:
        if library == "requests":
            got = json.loads(json.dumps(against_the_library(server.url, SIGNATURE, queries, __file__)))
        else:
            got = against_the_library_in(library, server.url, SIGNATURE, queries)
    assert got["GET /404"]["library"]["status"] == 404
    ours, theirs = ours_and_the_library(got)
    assert ours == theirs


PLAIN_ROUTES = {"/redirect": Reply(status=302, headers={"Location": "/end"}), "/end": Reply(status=404)}


# Queries of plain URLs, too short to be a signature: a cache-buster, a page, jQuery's "_=" with a time in milliseconds.
@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("query", ["1", "e", "t", "response", "_=1700000000000"])
def test_a_short_query_goes_only_where_it_shows_as_a_query(library, query):
    """The query of a URL that is no signed one goes after its "?" only: the error is the library's, with its status
    and its text, no name of an attribute loses the query's letters, and no object the error holds, nor any the
    library keeps, is broken by the cleaning (no finaliser fails, before the interpreter ends or as it does)."""
    with HostileServer(Reply(status=404, head=b"gone"), PLAIN_ROUTES) as server:
        got = against_the_library_in(library, server.url, query, quiet=True)
    assert got["GET /404"]["library"]["status"] == 404
    ours, theirs = ours_and_the_library(got)
    assert ours == theirs


# Signed URLs whose query holds characters http.client refuses, quoting the URL escaped by repr() in its error, or
# that requests re-encodes, at a server and with no host (whose URL requests quotes by repr()). The odd characters
# come before "X-Goog-Signature", so that whatever is left of the query shows it.
ODD_CHARACTERS = {"NUL": "\x00", "newline": "\n", "header injected": "\r\nX-Injected: 1", "tab": "\t",
                  "DEL and escape": "\x7f\x1b", "backslash and quotes": "\\'\"", "line separator": "\u2028"}


@pytest.mark.parametrize("library", ["requests", "urllib"])
@pytest.mark.parametrize("host", [True, False], ids=["server", "no host"])
@pytest.mark.parametrize("case", ODD_CHARACTERS)
def test_a_signed_query_shows_in_no_form_the_libraries_quote_it_in(library, host, case):
    odd = ODD_CHARACTERS[case]
    if library == "urllib" and host and not odd.isascii():
        pytest.skip("http.client cannot encode the request line: the text of its UnicodeEncodeError is made from "
                    "that line, query included, and says where the character was in it")
    signature = f"X-Goog-Algorithm=GOOG4-RSA-SHA256{odd}&X-Goog-Signature=" + "5e" * 64
    # what requests sends and keeps: the query percent-encoded
    queries = [requests.utils.requote_uri(signature)] if library == "requests" else []
    with HostileServer(Reply(status=404, head=b"gone"), PLAIN_ROUTES) as server:
        got = against_the_library_in(library, server.url if host else "http://", signature, queries)
    ours, theirs = ours_and_the_library(got)
    assert ours == theirs


@pytest.mark.parametrize("reply, kwargs, outcome", [
    (Reply(status=404), {}, ("HTTPError", "404 Client Error: Not Found for url: {quoted}")),
    (Reply(length=0, drip=0.25, drip_head=True), {"timeout": 1},
     ("TimeoutError", "the download from {url} moved less than 16 KiB/s over 1 s")),
    (Reply(length=HUGE), {"max_bytes": LIMIT},
     ("ValueError", f"the download from {{url}} declares {HUGE} bytes, more than the 1048576 it may take")),
], ids=["404", "time-out", "too large"])
def test_a_signed_url_that_urlsplit_refuses_fails_with_the_transfers_own_error(reply, kwargs, outcome):
    """requests takes a URL whose user name opens a "[" (as a coordinator may hand one out), which urlsplit refuses."""
    with HostileServer(reply) as server:
        url = server.url.replace("http://", "http://[u@") + SLICE
        with pytest.raises(Exception) as info:
            download_with_signed_url(f"{url}?{SIGNATURE}", **kwargs)
    kind, text = outcome
    assert [type(info.value).__name__, str(info.value)] == [kind, text.format(url=url, quoted=url.replace("[", "%5B"))]
    assert error_facts(info.value, __file__)["signature shows in"] == []


class ItemsRaise(dict):
    def items(self):
        raise KeyError("items")


class LengthOverflows(list):
    def __len__(self):
        return 1 << 64


class RefusesWrites(dict):
    def __setitem__(self, key, value):
        raise TypeError("read-only")

    def __delitem__(self, key):
        raise TypeError("read-only")


class IgnoresWrites(dict):
    def __setitem__(self, key, value):
        pass


class ListRefusesWrites(list):
    def __setitem__(self, index, value):
        raise TypeError("read-only")


class DequeWithoutLength(collections.deque):
    def __len__(self):
        raise OverflowError("no length")


class Holder:
    def __init__(self, attributes):
        self.__dict__ = attributes


def another_signed_url_parsed(url):
    """Another signed URL (as a redirect may lead to), with urlsplit's and urllib3's parts of it, whose query field
    holds the query alone."""
    other = f"http://other.example/o?{SIGNATURE_2}"
    return [other, urllib.parse.urlsplit(other), urllib3.util.parse_url(other)]


def error_refusing_writes(url):
    error = LookupError("no reply")
    error.__dict__ = RefusesWrites(url=url)
    return error


# An object holding the signed URL that an HTTP error holds (chained to it when it is an exception), and the type of
# what the error holds in its place once cleaned: None when it is dropped.
CRAFTED = {
    # read as stored, without its own methods
    "a dict whose items() raises": (lambda url: ItemsRaise(url=url), ItemsRaise),
    "a list whose len() overflows": (lambda url: LengthOverflows([url]), LengthOverflows),
    "a tuple as a dict's key": (lambda url: {(url, "GET"): 1}, dict),
    "a structure sequence": (lambda url: os.stat_result([url] * 10), tuple),
    "another signed URL, parsed": (another_signed_url_parsed, list),
    # cannot be cleaned
    "a dict that refuses writes": (lambda url: RefusesWrites(url=url), None),
    "a dict that ignores writes": (lambda url: IgnoresWrites(url=url), None),
    "a list that refuses writes": (lambda url: ListRefusesWrites([url]), None),
    "a deque without a length": (lambda url: DequeWithoutLength([url]), None),
    "an attribute that cannot be set": (lambda url: slice(url), None),
    "an object whose __dict__ refuses writes": (lambda url: Holder(RefusesWrites(url=url)), None),
    "a chained error whose __dict__ refuses writes": (error_refusing_writes, None),
}


def holding(monkeypatch, make):
    """requests' HTTP errors, from now on, hold what make(the reply's URL) gives; the list of the errors raised."""
    raised = []
    real = requests.Response.raise_for_status

    def raise_for_status(self):
        try:
            real(self)
        except requests.HTTPError as e:
            held = make(self.url)
            if isinstance(held, BaseException):
                e.__cause__ = held
            else:
                e.held = held
            raised.append(e)
            raise

    monkeypatch.setattr(requests.Response, "raise_for_status", raise_for_status)
    return raised


@pytest.mark.parametrize("case", CRAFTED)
def test_what_refuses_the_cleaning_goes_and_the_error_stays(status_server, monkeypatch, case):
    make, kept = CRAFTED[case]
    raised = holding(monkeypatch, make)
    with pytest.raises(requests.HTTPError) as info:
        download_with_signed_url(f"{status_server.reply(404)}?{SIGNATURE}")
    error = info.value
    assert error is raised[0] and error.response.status_code == 404
    assert str(error) == f"404 Client Error: Not Found for url: {status_server.reply(404)}"
    held = getattr(error, "held", error.__cause__)
    assert (None if held is None else type(held)) is kept
    assert error_facts(error, __file__)["signature shows in"] == []


class InterruptedWrite(dict):
    def __setitem__(self, key, value):
        raise KeyboardInterrupt


class ExitingLength(collections.deque):
    def __len__(self):
        raise SystemExit(3)


@pytest.mark.parametrize("make, interrupt", [(lambda url: InterruptedWrite(url=url), KeyboardInterrupt),
                                             (lambda url: ExitingLength([url]), SystemExit)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_inside_the_cleaning_is_raised_once_it_is_done(status_server, monkeypatch, make, interrupt):
    """An interrupt raised by an object's own method while the error is cleaned comes after the cleaning, with the
    cleaned error as its context; the object is dropped, and the frames that raised the interrupt keep no locals."""
    raised = holding(monkeypatch, make)
    with pytest.raises(interrupt) as info:
        download_with_signed_url(f"{status_server.reply(404)}?{SIGNATURE}")
    error = info.value.__context__
    assert error is raised[0] and error.response.status_code == 404 and error.held is None
    assert error_facts(info.value, __file__)["signature shows in"] == []
    frames, tb = [], info.value.__traceback__.tb_next  # past this test's own frame
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    assert frames and all(frame.f_locals == {} for frame in frames)


# Queries of URLs an error holds: sharing their first characters or not, of every size, in texts of each width (Latin-1,
# two and four bytes a character), one holding "?" or the signed URL's own query; and many sizes that share their first
# characters, each beginning the next, with branches.
LEAD = "lead=0?1"
FOUND_QUERIES = ["a", "ab", "a?b", "abcdefg", "abcdefgh", "abcdefghij", "abcdefghijXYZ", "\u00e9", "\u00e9\u00e9?x",
                 "\u20acuro-query", "\U0001f600emoji", "k=1&sig=" + "z" * 40, SIGNATURE + "&x-id=1",
                 *(LEAD + "x" * k for k in range(20)), *(LEAD + "x" * k + "y" for k in (3, 7, 12)),
                 LEAD + "z?" + "w" * 30]
# Texts that show them, and do not read as URLs themselves.
SHOWING_QUERIES = ["see x?abcdefghijXYZ y", "see ?abcdefghij?abcdefgh?abcdefg?ab?a", "see ?abcdefghi", "see ?abcdefgZ",
                   "see ??a", "see a?b?a", "see ?a?b?a",
                   "\u20ac ?\u20acuro-query ?\U0001f600emoji ?\u00e9\u00e9?x?\u00e9 end", "\u20ac?\u00e9",
                   "before " + SIGNATURE + " after", "\u20ac " + SIGNATURE, "see url?" + SIGNATURE + "&more",
                   "see ?" + SIGNATURE + "&x-id=1", "see ?k=1&sig=" + "z" * 40 + "&tail", "abcdefgh plain", "no query",
                   f"see ?{LEAD}{'x' * 25}q", f"see ?{LEAD}xxxy!", f"see ?{LEAD}xxxxy", f"see ?{LEAD}?{LEAD}x",
                   f"see ?{LEAD}", f"see ?{LEAD}z?{'w' * 30}", "see ?lead=0?2", "see " + f"?{LEAD}xx" * 5,
                   f"see ?{LEAD}xxxxx", f"see ?{LEAD}" + "x" * 12 + "y?" + "x" * 7 + "y"]


def test_the_queries_go_as_removing_each_in_turn_longest_first_would(status_server, monkeypatch):
    """However many queries there are and whatever they share, a text loses each where it shows after a "?" (the
    signed URL's own, wherever it shows), as removing them one after the other, longest first, would."""
    held = [f"/?{query}" for query in FOUND_QUERIES] + SHOWING_QUERIES
    raised = holding(monkeypatch, lambda url: list(held))

    def removed(text):
        for query in sorted({*FOUND_QUERIES, SIGNATURE}, key=len, reverse=True):
            text = text.replace("?" + query, "")
            if query == SIGNATURE:
                text = text.replace(query, "")
        return text

    with pytest.raises(requests.HTTPError):
        download_with_signed_url(f"{status_server.reply(404)}?{SIGNATURE}")
    assert raised[0].held == [removed(text) for text in held]


# --- signed URLs against the emulated bucket ----------------------------------------------

def test_gradient_exchange_through_a_signed_upload_url(storage, task, capsys):
    data = os.urandom(4096)
    url = storage.generate_signed_upload_url(task_id=task, round_num=0, trainer_address="0xab")
    assert upload_with_signed_url(url, data) is True

    [entry] = storage.list_gradients(task, 0)
    assert (entry["trainer"], entry["size_bytes"]) == ("0xab", len(data))
    assert storage.download_gradient(entry["storage_url"]) == data
    assert capsys.readouterr() == ("", "")


def test_layer_exchange_through_a_signed_download_url(storage, task):
    data = os.urandom(1 << 20)
    storage.upload_layer(data, task, 0, 12)
    url = storage.generate_layer_download_url(task, 0, 12)
    assert download_with_signed_url(url) == data


def test_exchange_without_requests(storage, task):
    upload_url = storage.generate_signed_upload_url(task, 1, "0xcd")
    storage.upload_layer(b"slice" * 1000, task, 12, 24)
    layer_url = storage.generate_layer_download_url(task, 12, 24)
    out = run_without(["requests"], """
        import hashlib
        from halvern.bucket_io import upload_with_signed_url, download_with_signed_url
        print(upload_with_signed_url(sys.argv[1], b"gradient code"))
        print(hashlib.sha256(download_with_signed_url(sys.argv[2])).hexdigest())
    """, upload_url, layer_url)
    assert out.split() == ["True", hashlib.sha256(b"slice" * 1000).hexdigest()]
    assert storage.download_gradient(f"gradients/{task}/round_1/0xcd.bin") == b"gradient code"


def test_upload_url_is_a_v4_put_for_the_gradient_object_and_its_content_type(storage, storage_emulator, task):
    url = storage.generate_signed_upload_url(task, 0, "0xab")
    parts = urllib.parse.urlsplit(url)
    assert f"{parts.scheme}://{parts.netloc}" == storage_emulator.url
    assert urllib.parse.unquote(parts.path) == f"/orvek-network.appspot.com/gradients/{task}/round_0/0xab.bin"
    q = query_of(url)
    assert (q["X-Goog-Algorithm"], q["X-Goog-Expires"], q["X-Goog-SignedHeaders"]) == \
        ("GOOG4-RSA-SHA256", "3600", "content-type;host")
    assert q["X-Goog-Credential"].startswith(storage_emulator.client_email + "/")

    # Bound to PUT and to the content type, as the real service checks.
    assert requests.put(url, data=b"x", headers={"Content-Type": "text/plain"}, timeout=30).status_code == 403
    assert requests.get(url, timeout=30).status_code == 403
    assert storage.list_gradients(task, 0) == []
    assert upload_with_signed_url(url, b"x") is True


@pytest.mark.parametrize("minutes, seconds", [(15, "900"), (2.9, "120"), (True, "60")])
def test_expiry_in_whole_minutes(storage, task, minutes, seconds):
    assert query_of(storage.generate_signed_upload_url(task, 0, "0xab", expiration_minutes=minutes))[
        "X-Goog-Expires"] == seconds
    assert query_of(storage.generate_signed_download_url("x", expiration_minutes=minutes))["X-Goog-Expires"] == seconds
    assert query_of(storage.generate_layer_download_url(task, 0, 1, expiration_minutes=minutes))[
        "X-Goog-Expires"] == seconds


def test_download_urls_are_v4_gets_of_the_connected_bucket(storage, task):
    storage.upload_gradient(b"grad", task, 0, "0xab")
    url = storage.generate_signed_download_url(f"gs://other-bucket/gradients/{task}/round_0/0xab.bin")
    assert urllib.parse.unquote(urllib.parse.urlsplit(url).path) == \
        f"/orvek-network.appspot.com/gradients/{task}/round_0/0xab.bin"
    layer_url = storage.generate_layer_download_url(task_id=task, layer_start=0, layer_end=5)
    for signed in (url, layer_url):
        q = query_of(signed)
        assert (q["X-Goog-Algorithm"], q["X-Goog-Expires"], q["X-Goog-SignedHeaders"]) == \
            ("GOOG4-RSA-SHA256", "3600", "host")
    assert download_with_signed_url(url) == b"grad"
    assert requests.put(url, data=b"x", timeout=30).status_code == 403
    # A URL whose signature does not match is refused: the signature is really checked.
    with pytest.raises(requests.HTTPError):
        download_with_signed_url(url[:-4] + ("0000" if not url.endswith("0000") else "1111"))
    # Signing does not look for the object; fetching a missing one fails.
    with pytest.raises(requests.HTTPError) as info:
        download_with_signed_url(layer_url)
    assert info.value.response.status_code == 404


def test_signing_without_a_key_propagates_the_clients_error(storage_emulator, task):
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import storage as gcs

    storage = FirebaseGradientStorage()
    storage._bucket = gcs.Client(credentials=AnonymousCredentials(), project="p").bucket(storage.bucket_name)
    with pytest.raises(AttributeError):
        storage.generate_signed_upload_url(task, 0, "0xab")
