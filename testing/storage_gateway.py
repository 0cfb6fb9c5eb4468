"""The loopback gateway in front of the storage emulator.

gcp-storage-emulator speaks the Cloud Storage JSON and XML APIs but checks no
credential at all: it issues no OAuth tokens (so service-account credentials,
which fetch one before their first request, cannot reach it) and it serves a
signed URL whatever its signature, expiry, method or content type. The gateway
adds exactly what the real service does there, and forwards everything else
unchanged:

- POST /token: the OAuth 2.0 JWT-bearer grant. The assertion must be signed
  with the test service account's key; the reply is a fresh bearer token.
- Every other request must carry either one of those bearer tokens or a valid
  V4 signature (GOOG4-RSA-SHA256 over method, path, query and signed headers,
  by the same key, not expired). Otherwise it is refused the way Cloud Storage
  refuses it: 401, 403 SignatureDoesNotMatch or 400 ExpiredToken.

Signed URLs are made for the host the storage client talks to (the
STORAGE_EMULATOR_HOST), so pointing that variable at the gateway makes both the
client's own requests and signed-URL requests pass through it.
"""

from __future__ import annotations

import datetime
import hashlib
import http.client
import json
import secrets
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# Service-account assertions name Google's token endpoint as their audience,
# wherever the key file sends them.
_GOOGLE_TOKEN_AUDIENCE = "https://oauth2.googleapis.com/token"

# Headers that belong to one connection and are never forwarded.
HOP_BY_HOP = frozenset({"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
                        "upgrade"})


def forward(upstream: tuple[str, int], method: str, path: str, headers, body: bytes | None) -> tuple[int, list, bytes]:
    """One request sent on to (host, port) as it came, but for its connection's own headers: status, headers, body."""
    conn = http.client.HTTPConnection(*upstream, timeout=60)
    try:
        forwarded = {k: v for k, v in headers.items() if k.lower() not in HOP_BY_HOP}
        conn.request(method, path, body=body, headers=forwarded)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


class StorageGateway:
    """A threaded HTTP server on 127.0.0.1 that checks credentials and forwards to the emulator."""

    def __init__(self, emulator_host: str, emulator_port: int, public_key: rsa.RSAPublicKey, client_email: str,
                 port: int = 0):
        self._emulator = (emulator_host, emulator_port)
        self._public_key = public_key
        self._client_email = client_email
        self._tokens: set[str] = set()
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer(("127.0.0.1", port), self._make_handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="storage-gateway", daemon=True)

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def token_uri(self) -> str:
        return self.url + "/token"

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        if self._thread.is_alive():
            self._server.shutdown()
            self._thread.join()
        self._server.server_close()

    # --- checks -------------------------------------------------------------------
    def _grant_token(self, body: bytes) -> tuple[int, dict]:
        from google.auth import jwt

        form = urllib.parse.parse_qs(body.decode("ascii", "replace"))
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"] or "assertion" not in form:
            return 400, {"error": "unsupported_grant_type"}
        pem = self._public_key.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo)
        try:
            claims = jwt.decode(form["assertion"][0], certs=pem, audience=_GOOGLE_TOKEN_AUDIENCE)
        except Exception as exc:  # any decoding or verification failure is a refused grant
            return 400, {"error": "invalid_grant", "error_description": str(exc)}
        if claims.get("iss") != self._client_email:
            return 400, {"error": "invalid_grant", "error_description": "unknown issuer"}
        token = secrets.token_urlsafe(24)
        with self._lock:
            self._tokens.add(token)
        return 200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600}

    def _has_bearer_token(self, authorization: str | None) -> bool:
        if not authorization or not authorization.startswith("Bearer "):
            return False
        with self._lock:
            return authorization[len("Bearer "):] in self._tokens

    def _check_signature(self, method: str, raw_path: str, headers) -> tuple[int, str] | None:
        """None when the V4 signature of this request holds, else (status, error code)."""
        path, _, query = raw_path.partition("?")
        pairs = [p for p in query.split("&") if p]
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        try:
            signature = bytes.fromhex(params["X-Goog-Signature"])
            algorithm = params["X-Goog-Algorithm"]
            credential = params["X-Goog-Credential"]
            timestamp = params["X-Goog-Date"]
            expires = int(params["X-Goog-Expires"])
            signed_headers = params["X-Goog-SignedHeaders"]
        except (KeyError, ValueError):
            return 400, "AuthorizationQueryParametersError"
        email, _, scope = credential.partition("/")
        if algorithm != "GOOG4-RSA-SHA256" or email != self._client_email:
            return 403, "SignatureDoesNotMatch"
        # The query string as signed: every parameter but the signature, sorted.
        canonical_query = "&".join(sorted(p for p in pairs if not p.startswith("X-Goog-Signature=")))
        canonical_headers = ""
        for name in signed_headers.split(";"):
            value = headers.get(name)
            if value is None:
                return 403, "SignatureDoesNotMatch"
            canonical_headers += f"{name}:{' '.join(value.split())}\n"
        canonical_request = "\n".join(
            [method, path, canonical_query, canonical_headers, signed_headers, "UNSIGNED-PAYLOAD"]
        )
        string_to_sign = "\n".join(
            ["GOOG4-RSA-SHA256", timestamp, scope, hashlib.sha256(canonical_request.encode()).hexdigest()]
        )
        try:
            self._public_key.verify(signature, string_to_sign.encode(), padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return 403, "SignatureDoesNotMatch"
        signed_at = datetime.datetime.strptime(timestamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        if datetime.datetime.now(datetime.timezone.utc) > signed_at + datetime.timedelta(seconds=expires):
            return 400, "ExpiredToken"
        return None

    # --- forwarding -----------------------------------------------------------------
    def _forward(self, method: str, raw_path: str, headers, body: bytes | None) -> tuple[int, list, bytes]:
        return forward(self._emulator, method, raw_path, headers, body)

    def _make_handler(self):
        gateway = self

        class Handler(BaseHTTPRequestHandler):
            def _reply(self, status: int, headers: list, body: bytes) -> None:
                self.send_response(status)
                for name, value in headers:
                    if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def _error(self, status: int, code: str) -> None:
                body = f"<?xml version='1.0' encoding='UTF-8'?><Error><Code>{code}</Code></Error>".encode()
                self._reply(status, [("Content-Type", "application/xml")], body)

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                if self.command == "POST" and self.path == "/token":
                    status, reply = gateway._grant_token(body or b"")
                    self._reply(status, [("Content-Type", "application/json")], json.dumps(reply).encode())
                    return
                if "X-Goog-Signature=" in self.path:
                    refused = gateway._check_signature(self.command, self.path, self.headers)
                    if refused:
                        self._error(*refused)
                        return
                elif not gateway._has_bearer_token(self.headers.get("Authorization")):
                    self._error(401, "AuthenticationRequired")
                    return
                try:
                    status, headers, reply = gateway._forward(self.command, self.path, self.headers, body)
                except (OSError, http.client.HTTPException):
                    # The emulator dropped the connection (a handler of its own failed).
                    self._error(502, "EmulatorFailed")
                    return
                self._reply(status, headers, reply)

            do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = _handle

            def log_message(self, format, *args):  # keep the test output clean
                pass

        return Handler
