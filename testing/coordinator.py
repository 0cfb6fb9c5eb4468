"""A pipeline coordinator for tests: the HTTP endpoints under "/pipeline/" that stage runners call.

It stands in for the outside coordinator service. It is an aiohttp server on a
loopback port, run on its own thread with its own event loop (never on the
loop of the runner under test), and it records every request.

Starting it
-----------
From a shell, in the repository root::

    python -m testing.coordinator --host 127.0.0.1 --port 0 --stages-file stages.txt

where stages.txt holds one stage per line (blank lines are skipped)::

    stage_a:0:1:URL
    stage_b:1:2:URL
    stage_c:2:4:URL

It prints "Orvek pipeline coordinator listening on http://HOST:PORT" once it
accepts requests (with --port 0 the system picks a free port, and the line
names it), and runs until interrupted (Ctrl-C or SIGTERM). Each stage, in
pipeline order, assigns a trainer its layers (start inclusive, end exclusive);
its neighbours are the stages before and after it, and URL (optional) is the
"download_url" answered for that slice, such as a signed URL of the bucket.
A signed URL is a bearer credential, and a command line is visible to every
user of the machine (`ps`): give such URLs in the file (keep it private), not
as `--stage TRAINER_ID:START:END:URL`, which gives one stage on the command
line instead (repeat it for each; without a URL it is harmless). Messages
about a stage show its URL without the query. --poll-timeout sets how long a
GET waits for its tensor (default 60 s).

From Python::

    with Coordinator() as coordinator:      # free loopback port
        runner = OrvekStageRunner("trainer_1", coordinator_url=coordinator.url)

pytest fixture (plugin testing.coordinator_fixtures, registered in the root
conftest.py): `coordinator`, a started `Coordinator` that is stopped after the
test.

Endpoints
---------
- POST /pipeline/join, JSON {task_id, trainer_id, memory_bytes, has_gpu}: answers
  the assignment set with `assign(trainer_id, ...)` for that trainer, else
  `default_assignment` (one stage holding layers 0-4, no neighbours).
- POST /pipeline/layer_url, JSON {task_id, layer_start, layer_end}: answers
  {"download_url": ...}: the URL that `pipeline()` set for that slice, else
  coordinator.layer_url (None until a test sets it).
- POST /pipeline/ready, JSON {task_id, trainer_id, pipeline_position}: answers
  {"status": "ok"}.
- POST /pipeline/activation and /pipeline/gradient: body = CompressedTensor
  bytes, headers X-Task-ID, X-From-Trainer, X-To-Trainer, X-Micro-Batch and,
  on gradients, optionally X-Loss. Stored under (task, receiver, micro-batch);
  answers {"status": "ok"}.
- GET /pipeline/activation and /pipeline/gradient, query task_id, trainer_id
  (the receiver), micro_batch: long-polls until the matching post is there,
  then answers its body (application/octet-stream) and, for gradients, the
  post's X-Loss when it had one. Posts are kept, so a repeated GET gets the
  same body. A GET waits at most `poll_timeout` seconds, then answers 504; a
  changed `poll_timeout` holds for the GETs already waiting too.

Test controls
-------------
Endpoints are named "METHOD /path", e.g. "POST /pipeline/join" or
"GET /pipeline/gradient" (constants JOIN, LAYER_URL, READY, POST_ACTIVATION,
GET_ACTIVATION, POST_GRADIENT, GET_GRADIENT).

- assign(trainer_id, layer_start, layer_end, pipeline_position,
  upstream_trainer=None, downstream_trainer=None, layer_weights_hash=None):
  the join reply for that trainer (None neighbours are sent as null; a None
  hash is left out).
- pipeline(stages): stages = [(trainer_id, layer_start, layer_end, download_url
  or None), ...] in pipeline order: assigns each trainer its slice, with the
  stages before and after it as its neighbours, and the slice's download URL.
- layer_url: attribute, the "download_url" that the layer-URL endpoint answers
  for slices that `pipeline()` did not name.
- script(endpoint, status=None, body=None, headers=None, delay=0.0, times=None):
  changes the endpoint's next replies (`times` of them, or all until
  `clear_scripts()`). `delay` waits first. With `status` or `body` given, the
  reply is exactly that (a GET then does not wait for a post): `body` as bytes
  or text is sent as it is, any other value as JSON; `status` defaults to 200.
  With neither, the endpoint behaves as usual after the delay.
- clear_scripts().
- received(endpoint=None) -> list of CoordinatorRequest, oldest first (all, or
  those of one endpoint); clear_received().
- post(kind, task_id, to_trainer, micro_batch, body, loss=None): stores a tensor
  as if a neighbour had posted it ("activation" or "gradient"); nothing is
  recorded.
- wait_for(endpoint, count=1, timeout=10.0) -> the requests of that endpoint
  once at least `count` have arrived (TimeoutError otherwise).
"""
from __future__ import annotations

import argparse
import asyncio
import json
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web

from testing.processes import serve_until_stopped
from testing.storage import hide_url_queries

JOIN = "POST /pipeline/join"
LAYER_URL = "POST /pipeline/layer_url"
READY = "POST /pipeline/ready"
POST_ACTIVATION = "POST /pipeline/activation"
GET_ACTIVATION = "GET /pipeline/activation"
POST_GRADIENT = "POST /pipeline/gradient"
GET_GRADIENT = "GET /pipeline/gradient"
ENDPOINTS = (JOIN, LAYER_URL, READY, POST_ACTIVATION, GET_ACTIVATION, POST_GRADIENT, GET_GRADIENT)


@dataclass
class CoordinatorRequest:
    """One request as the coordinator received it."""

    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]  # as sent; look names up with header()
    body: bytes

    @property
    def endpoint(self) -> str:
        return f"{self.method} {self.path}"

    def json(self) -> Any:
        return json.loads(self.body)

    def header(self, name: str) -> Optional[str]:
        """A request header by name, compared without regard to case (None when absent)."""
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class _Script:
    status: Optional[int]
    body: Any
    headers: dict[str, str]
    delay: float
    times: Optional[int]


@dataclass
class _Mailbox:
    """Posted tensors by (kind, task, receiver, micro-batch), and the GETs waiting for them."""

    posts: dict[tuple, tuple[bytes, Optional[str]]] = field(default_factory=dict)
    waiters: dict[tuple, list[asyncio.Future]] = field(default_factory=dict)


class Coordinator:
    default_assignment = {"layer_start": 0, "layer_end": 4, "pipeline_position": 0,
                          "upstream_trainer": None, "downstream_trainer": None}

    def __init__(self, host: str = "127.0.0.1", port: int = 0, poll_timeout: float = 60.0):
        if host not in ("127.0.0.1", "localhost", "::1"):
            raise ValueError(f"the coordinator stand-in listens on loopback only, not {host!r}")
        self.host, self.port, self.poll_timeout = host, port, poll_timeout
        self.layer_url: Optional[str] = None
        self._slice_urls: dict[tuple, Optional[str]] = {}
        self._assignments: dict[str, dict] = {}
        self._scripts: dict[str, list[_Script]] = {}
        self._received: list[CoordinatorRequest] = []
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self._mailbox = _Mailbox()

    # --- lifecycle -------------------------------------------------------------------
    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def start(self) -> "Coordinator":
        started = threading.Event()
        failure: list[BaseException] = []

        def serve():
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._start_site())
            except BaseException as e:  # reported to start()'s caller
                failure.append(e)
                started.set()
                loop.close()
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(self._shutdown())
            loop.close()

        self._thread = threading.Thread(target=serve, name="coordinator-stand-in", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            self._thread.join()
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._thread = None

    def __enter__(self) -> "Coordinator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    async def _start_site(self) -> None:
        app = web.Application()
        for endpoint in ENDPOINTS:
            method, path = endpoint.split(" ")
            app.router.add_route(method, path, self._handle)
        self._runner = web.AppRunner(app, shutdown_timeout=1.0, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port)
        await site.start()
        self.port = self._runner.addresses[0][1]

    async def _shutdown(self) -> None:
        for futures in self._mailbox.waiters.values():
            for f in futures:
                if not f.done():
                    f.cancel()
        await self._runner.cleanup()

    # --- test controls -----------------------------------------------------------------
    def assign(self, trainer_id: str, layer_start: int, layer_end: int, pipeline_position: int,
               upstream_trainer: Optional[str] = None, downstream_trainer: Optional[str] = None,
               layer_weights_hash: Optional[str] = None) -> None:
        reply = {"layer_start": layer_start, "layer_end": layer_end, "pipeline_position": pipeline_position,
                 "upstream_trainer": upstream_trainer, "downstream_trainer": downstream_trainer}
        if layer_weights_hash is not None:
            reply["layer_weights_hash"] = layer_weights_hash
        with self._lock:
            self._assignments[trainer_id] = reply

    def pipeline(self, stages: list[tuple]) -> None:
        names = [stage[0] for stage in stages]
        if len(set(names)) != len(names):
            raise ValueError(f"every stage needs a trainer of its own, got {names}")
        for position, (trainer_id, layer_start, layer_end, download_url) in enumerate(stages):
            self.assign(trainer_id, layer_start, layer_end, position, names[position - 1] if position else None,
                        names[position + 1] if position + 1 < len(names) else None)
            with self._lock:
                self._slice_urls[(layer_start, layer_end)] = download_url

    def script(self, endpoint: str, status: Optional[int] = None, body: Any = None,
               headers: Optional[dict[str, str]] = None, delay: float = 0.0, times: Optional[int] = None) -> None:
        if endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint {endpoint!r}; one of {ENDPOINTS}")
        with self._lock:
            self._scripts.setdefault(endpoint, []).append(_Script(status, body, dict(headers or {}), delay, times))

    def clear_scripts(self) -> None:
        with self._lock:
            self._scripts.clear()

    def received(self, endpoint: Optional[str] = None) -> list[CoordinatorRequest]:
        with self._lock:
            return [r for r in self._received if endpoint is None or r.endpoint == endpoint]

    def clear_received(self) -> None:
        with self._lock:
            self._received.clear()

    def wait_for(self, endpoint: str, count: int = 1, timeout: float = 10.0) -> list[CoordinatorRequest]:
        deadline = time.monotonic() + timeout
        while True:
            found = self.received(endpoint)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError(f"{len(found)} of {count} {endpoint} requests after {timeout} s")
            time.sleep(0.01)

    def post(self, kind: str, task_id: str, to_trainer: str, micro_batch: int, body: bytes,
             loss: Optional[str] = None) -> None:
        if kind not in ("activation", "gradient"):
            raise ValueError(f"kind must be 'activation' or 'gradient', not {kind!r}")
        key = (kind, task_id, to_trainer, str(micro_batch))
        asyncio.run_coroutine_threadsafe(self._store(key, body, loss), self._loop).result(timeout=10)

    # --- serving -------------------------------------------------------------------------
    def _next_script(self, endpoint: str) -> Optional[_Script]:
        with self._lock:
            scripts = self._scripts.get(endpoint)
            if not scripts:
                return None
            s = scripts[0]
            if s.times is not None:
                s.times -= 1
                if s.times <= 0:
                    scripts.pop(0)
            return s

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        record = CoordinatorRequest(request.method, request.path, dict(request.query), dict(request.headers), body)
        with self._lock:
            self._received.append(record)
        script = self._next_script(record.endpoint)
        if script is not None:
            if script.delay:
                await asyncio.sleep(script.delay)
            if script.status is not None or script.body is not None:
                return self._scripted_reply(script)
        if record.endpoint == JOIN:
            return web.json_response(self._join_reply(record))
        if record.endpoint == LAYER_URL:
            return web.json_response({"download_url": self._slice_url(record)})
        kind = record.path.rsplit("/", 1)[1]
        if request.method == "POST":
            if record.endpoint == READY:
                return web.json_response({"status": "ok"})
            key = (kind, record.header("X-Task-ID"), record.header("X-To-Trainer"), record.header("X-Micro-Batch"))
            await self._store(key, body, record.header("X-Loss") if kind == "gradient" else None)
            return web.json_response({"status": "ok"})
        key = (kind, record.query.get("task_id"), record.query.get("trainer_id"), record.query.get("micro_batch"))
        return await self._long_poll(key)

    @staticmethod
    def _scripted_reply(script: _Script) -> web.Response:
        status = 200 if script.status is None else script.status
        if script.body is None:
            return web.Response(status=status, headers=script.headers)
        if isinstance(script.body, (bytes, bytearray)):
            return web.Response(status=status, body=bytes(script.body), headers=script.headers)
        if isinstance(script.body, str):
            return web.Response(status=status, text=script.body, headers=script.headers)
        return web.json_response(script.body, status=status, headers=script.headers)

    def _join_reply(self, record: CoordinatorRequest) -> dict:
        try:
            trainer_id = record.json().get("trainer_id")
        except (ValueError, AttributeError):
            trainer_id = None
        with self._lock:
            return dict(self._assignments.get(trainer_id, self.default_assignment))

    def _slice_url(self, record: CoordinatorRequest) -> Optional[str]:
        try:
            request = record.json()
            key = (request.get("layer_start"), request.get("layer_end"))
        except (ValueError, AttributeError):
            key = None
        with self._lock:
            return self._slice_urls.get(key, self.layer_url)

    async def _store(self, key: tuple, body: bytes, loss: Optional[str]) -> None:
        self._mailbox.posts[key] = (body, loss)
        for f in self._mailbox.waiters.pop(key, []):
            if not f.done():
                f.set_result(None)

    async def _long_poll(self, key: tuple) -> web.Response:
        if key not in self._mailbox.posts:
            waiter = asyncio.get_running_loop().create_future()
            self._mailbox.waiters.setdefault(key, []).append(waiter)
            start = time.monotonic()
            while not waiter.done():
                left = self.poll_timeout - (time.monotonic() - start)
                if left <= 0:
                    return web.Response(status=504, text="no tensor posted in time")
                await asyncio.wait([waiter], timeout=min(left, 0.1))
        body, loss = self._mailbox.posts[key]
        headers = {"X-Loss": loss} if loss is not None else {}
        return web.Response(body=body, headers=headers, content_type="application/octet-stream")


def _stage(text: str) -> tuple:
    """TRAINER_ID:LAYER_START:LAYER_END[:DOWNLOAD_URL] as a stage of pipeline()."""
    parts = text.split(":", 3)
    shown = repr(hide_url_queries(text))
    if len(parts) < 3 or not parts[0]:
        raise argparse.ArgumentTypeError(f"a stage is TRAINER_ID:LAYER_START:LAYER_END[:URL], not {shown}")
    try:
        start, end = int(parts[1]), int(parts[2])
    except ValueError:
        raise argparse.ArgumentTypeError(f"the layers of stage {shown} must be whole numbers") from None
    if not 0 <= start < end:
        raise argparse.ArgumentTypeError(f"stage {shown} needs 0 <= LAYER_START < LAYER_END")
    return parts[0], start, end, parts[3] if len(parts) == 4 and parts[3] else None


def _stages_file(path: str) -> list[tuple]:
    """The stages of a --stages-file, one per line in pipeline order."""
    stages = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            if line.strip():
                try:
                    stages.append(_stage(line.strip()))
                except argparse.ArgumentTypeError as exc:
                    raise ValueError(f"{path}, line {number}: {exc}") from None
    if not stages:
        raise ValueError(f"{path} holds no stage")
    return stages


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.coordinator",
                                     description="Pipeline coordinator stand-in for stage runners (loopback)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: any free port)")
    parser.add_argument("--poll-timeout", type=float, default=60.0,
                        help="seconds a GET waits for its tensor before answering 504")
    given = parser.add_mutually_exclusive_group()
    given.add_argument("--stages-file", metavar="FILE",
                       help="the stages of the pipeline, one TRAINER_ID:START:END[:URL] per line, in order")
    given.add_argument("--stage", type=_stage, action="append", default=[], metavar="TRAINER_ID:START:END[:URL]",
                       help="a stage of the pipeline, in order (repeat for each stage); signed URLs belong in "
                            "--stages-file, out of sight of ps")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be 0 to 65535, not {args.port}")
    if not args.poll_timeout > 0:
        parser.error(f"--poll-timeout must be a positive number of seconds, not {args.poll_timeout}")
    try:
        stages = _stages_file(args.stages_file) if args.stages_file else args.stage
        coordinator = Coordinator(args.host, args.port, poll_timeout=args.poll_timeout)
        coordinator.pipeline(stages)
        coordinator.start()
    except (ValueError, OSError) as exc:
        parser.exit(2, f"coordinator: {exc}\n")

    serve_until_stopped(f"Orvek pipeline coordinator listening on {coordinator.url}", coordinator.stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
