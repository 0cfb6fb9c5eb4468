"""An HTTP server on loopback that answers as a hostile peer would: slowly, or with bodies far larger than any
request asked for. It stands in for a neighbour, a coordinator or a bucket that a stage must not trust.

It runs on threads of its own (one listening, one per connection) and records, per connection, how many bytes
of the body went out and whether the client hung up before the body ended: a client that stops reading in time
leaves most of a huge body unsent.

    from testing.hostile_http import HostileServer, Reply

    with HostileServer(Reply(head=b"...", length=1 << 30)) as server:
        ...  # point a client at server.url + any path
        server.wait_for_hangup(timeout=10)        # the first connection, once the client closed it
        server.connections[0].body_sent           # bytes of the body handed to the connection

Reply(status=200, headers=None, head=b"", length=None, fill=b"\\0", drip=None, content_length=True,
drip_head=False, rate=None, read_rate=None): the body is `head`, then `fill` repeated up to `length` bytes in all
(`len(head)` when None). With `drip` the body goes out one byte every `drip` seconds (with `drip_head` the status line
and headers too, so that the client waits for the reply itself); with `rate`, steadily at that many bytes a second;
without either, as fast as the client reads it. With `content_length` False the reply is chunked, so the client learns
the size only as the bytes come. `headers` go out after the server's own, so a Content-Length among them next to a
chunked body tells a lie. With `read_rate` the server takes the request's body at that many bytes a second before it
answers (4 takes one byte every 0.25 s), so that an upload moves no faster: its socket is then given a small receive
buffer, and `Connection.body_received` counts what it took (`Connection.body_hash`, a SHA-256, hashes it).
`routes` maps request paths (without query) to replies of their own; every other path gets the default reply.
With `tls` (a server context, as `tls_context` makes one) the server speaks HTTPS: its URL begins with https://.
"""
from __future__ import annotations

import datetime
import hashlib
import http
import ipaddress
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

_PIECE = 1 << 16
_POLL = 0.1
_TICK = 0.05              # how often a steady rate sends or reads its next part
_SMALL_RECEIVE_BUFFER = 1 << 16


def read_request_head(conn: socket.socket) -> Optional[bytes]:
    """A request's head and whatever of its body came with it, or None once the client has gone: for the small
    servers of scripts and benchmarks that run in processes of their own."""
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(65536)
        if not piece:
            return None
        head += piece
    return head


@dataclass
class Reply:
    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    head: bytes = b""
    length: Optional[int] = None
    fill: bytes = b"\0"
    drip: Optional[float] = None
    content_length: bool = True
    drip_head: bool = False
    rate: Optional[float] = None
    read_rate: Optional[float] = None
    declared: Optional[int] = None  # the Content-Length stated, when it is not the body's: the body then ends early

    @property
    def total(self) -> int:
        return len(self.head) if self.length is None else self.length


@dataclass
class Connection:
    """One request as the server answered it."""

    path: str
    body_received: int = 0  # bytes of the request's body the server took
    body_hash: object = field(default_factory=hashlib.sha256, repr=False)  # of those bytes
    body_sent: int = 0
    hung_up: bool = False   # the client closed the connection before the body ended (its own or the reply's)
    finished: bool = False  # the whole body went out


class HostileServer:
    def __init__(self, reply: Reply, routes: Optional[dict[str, Reply]] = None,
                 tls: Optional[ssl.SSLContext] = None):
        self.reply, self.routes, self._tls = reply, dict(routes or {}), tls
        self._sock = socket.socket()
        if any(r.read_rate for r in (reply, *self.routes.values())):
            # Accepted connections inherit it: the client's sends wait for the slow reads sooner.
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _SMALL_RECEIVE_BUFFER)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen()
        self._sock.settimeout(_POLL)
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self._sock.getsockname()[1]}"
        self.connections: list[Connection] = []
        self._changed = threading.Condition()
        self._stopped = threading.Event()
        self._threads: list[threading.Thread] = []

    def __enter__(self) -> "HostileServer":
        self._spawn(self._accept)
        return self

    def __exit__(self, *exc) -> None:
        self._stopped.set()
        for t in self._threads:
            t.join(timeout=10)
        self._sock.close()

    def wait_for_hangup(self, index: int = 0, timeout: float = 10.0) -> Connection:
        """The connection `index` once the client has closed it (or its body ended); TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not (len(self.connections) > index and
                       (self.connections[index].hung_up or self.connections[index].finished)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"connection {index} still open after {timeout} s: {self.connections}")
                self._changed.wait(left)
            return self.connections[index]

    # --- serving -----------------------------------------------------------------------
    def _spawn(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _accept(self) -> None:
        while not self._stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            self._spawn(self._serve, conn)

    def _serve(self, conn: socket.socket) -> None:
        if self._tls:
            conn.settimeout(10)
            try:
                conn = self._tls.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                return
        conn.settimeout(_POLL)
        with conn:
            request = self._read_head(conn)
            if request is None:
                return
            path, length, body = request
            reply = self.routes.get(path, self.reply)
            record = Connection(path, body_received=len(body))
            record.body_hash.update(body)
            with self._changed:
                self.connections.append(record)
                self._changed.notify_all()
            try:
                self._read_body(conn, reply, record, length)
                self._send_head(conn, reply)
                self._send_body(conn, reply, record)
                self._send(conn, b"0\r\n\r\n" if not reply.content_length else b"")
                record.finished = True
            except (ConnectionError, _Stopped):
                record.hung_up = not self._stopped.is_set()
            with self._changed:
                self._changed.notify_all()

    def _read_head(self, conn: socket.socket) -> Optional[tuple[str, int, bytes]]:
        """The request's path, the length of its body and the part of the body read with the head."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self._recv(conn)
            if not chunk or len(data) > 1 << 16:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        return lines[0].split(" ")[1].split("?")[0], length, body

    def _read_body(self, conn: socket.socket, reply: Reply, record: Connection, length: int) -> None:
        """The rest of the request's body, taken at `reply.read_rate` when set; only its length is kept."""
        started, taken = time.monotonic(), 0
        while record.body_received < length:
            want = min(length - record.body_received, _PIECE)
            if reply.read_rate:
                due = int(reply.read_rate * (time.monotonic() - started)) - taken
                if due <= 0:
                    next_byte = started + (taken + 1) / reply.read_rate
                    if self._stopped.wait(min(_TICK, max(0.0, next_byte - time.monotonic()))):
                        raise _Stopped
                    continue
                want = min(want, due)
            chunk = self._recv(conn, want)
            if not chunk:
                raise ConnectionError("the client hung up before its body ended")
            record.body_received += len(chunk)
            record.body_hash.update(chunk)
            taken += len(chunk)

    def _recv(self, conn: socket.socket, size: int = _PIECE) -> bytes:
        while not self._stopped.is_set():
            try:
                return conn.recv(size)
            except socket.timeout:
                continue
            except OSError:
                return b""
        return b""

    @staticmethod
    def _head(reply: Reply) -> bytes:
        lines = [f"HTTP/1.1 {reply.status} {http.HTTPStatus(reply.status).phrase}", "Connection: close"]
        declared = reply.total if reply.declared is None else reply.declared
        lines.append(f"Content-Length: {declared}" if reply.content_length else "Transfer-Encoding: chunked")
        lines += [f"{k}: {v}" for k, v in reply.headers.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _send_head(self, conn: socket.socket, reply: Reply) -> None:
        head = self._head(reply)
        if not (reply.drip and reply.drip_head):
            self._send(conn, head)
            return
        for at in range(len(head)):
            if self._stopped.wait(reply.drip):
                raise _Stopped
            self._send(conn, head[at:at + 1])

    def _send_body(self, conn: socket.socket, reply: Reply, record: Connection) -> None:
        def pieces():
            yield reply.head
            left = reply.total - len(reply.head)
            block = (reply.fill * (_PIECE // len(reply.fill) + 1))[:_PIECE]
            while left > 0:
                yield block[:left]
                left -= min(left, _PIECE)

        started = time.monotonic()
        for piece in pieces():
            step = 1 if reply.drip else max(1, int(reply.rate * _TICK)) if reply.rate else len(piece)
            for at in range(0, len(piece), max(step, 1)):
                part = piece[at:at + step]
                if reply.drip and self._stopped.wait(reply.drip):
                    raise _Stopped
                if reply.rate and self._stopped.wait(max(0.0, started + record.body_sent / reply.rate
                                                         - time.monotonic())):
                    raise _Stopped
                framed = part if reply.content_length else b"%x\r\n%s\r\n" % (len(part), part)
                self._send(conn, framed)
                record.body_sent += len(part)

    def _send(self, conn: socket.socket, data: bytes) -> None:
        view = memoryview(data)
        while view:
            if self._stopped.is_set():
                raise _Stopped
            try:
                view = view[conn.send(view):]
            except socket.timeout:
                continue
            except OSError as e:
                raise ConnectionError(str(e)) from e


class _Stopped(Exception):
    """The server is stopping: the body is left unsent."""


def tls_context(directory: Path) -> tuple[ssl.SSLContext, Path]:
    """A server context with a fresh self-signed certificate for 127.0.0.1, and the certificate's file in
    `directory`: what a client is told to trust."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False, key_agreement=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = directory / "server.crt", directory / "server.key"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context, cert_file
