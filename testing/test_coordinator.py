"""The coordinator stand-in speaks the endpoints stage runners call, pairs posts with GETs and follows its script."""
import asyncio
import subprocess
import sys
import threading
import time

import aiohttp
import pytest

from testing.coordinator import GET_GRADIENT, JOIN, POST_ACTIVATION, POST_GRADIENT, READY, Coordinator


async def call(method, url, **kwargs):
    async with aiohttp.ClientSession() as session:
        async with session.request(method, url, **kwargs) as reply:
            return reply.status, dict(reply.headers), await reply.read()


def run(coro):
    return asyncio.run(coro)


def test_join_layer_url_and_ready(coordinator):
    coordinator.assign("trainer_2", 4, 8, 1, upstream_trainer="trainer_1", layer_weights_hash="abc")
    coordinator.layer_url = "http://127.0.0.1:1/layers.bin"
    body = {"task_id": "t", "trainer_id": "trainer_2", "memory_bytes": 8, "has_gpu": False}
    status, headers, data = run(call("POST", coordinator.url + "/pipeline/join", json=body))
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    assert data == (b'{"layer_start": 4, "layer_end": 8, "pipeline_position": 1, "upstream_trainer": "trainer_1", '
                    b'"downstream_trainer": null, "layer_weights_hash": "abc"}')
    _, _, other = run(call("POST", coordinator.url + "/pipeline/join", json={**body, "trainer_id": "x"}))
    assert b'"layer_end": 4' in other and b"layer_weights_hash" not in other
    _, _, url = run(call("POST", coordinator.url + "/pipeline/layer_url", json={"task_id": "t"}))
    assert url == b'{"download_url": "http://127.0.0.1:1/layers.bin"}'
    assert run(call("POST", coordinator.url + "/pipeline/ready", json={"task_id": "t"}))[0] == 200
    assert [r.endpoint for r in coordinator.received()] == [JOIN, JOIN, "POST /pipeline/layer_url", READY]
    assert coordinator.received(JOIN)[0].json() == body


def test_get_long_polls_until_the_matching_post():
    # A GET for micro-batch 3 waits; a post for another receiver or micro-batch
    # does not answer it; the matching post does, with its X-Loss.
    with Coordinator() as c:
        query = {"task_id": "t", "trainer_id": "trainer_1", "micro_batch": "3"}

        def post(to, mb, body, loss=None):
            headers = {"X-Task-ID": "t", "X-From-Trainer": "trainer_2", "X-To-Trainer": to, "X-Micro-Batch": mb}
            if loss is not None:
                headers["X-Loss"] = loss
            return run(call("POST", c.url + "/pipeline/gradient", data=body, headers=headers))

        def later():
            c.wait_for(GET_GRADIENT)
            post("trainer_9", "3", b"wrong receiver")
            post("trainer_1", "2", b"wrong batch")
            time.sleep(0.2)
            post("trainer_1", "3", b"\x01\x02", loss="2.5")

        threading.Thread(target=later).start()
        start = time.monotonic()
        status, headers, body = run(call("GET", c.url + "/pipeline/gradient", params=query))
        assert time.monotonic() - start >= 0.2
        assert (status, body, headers["X-Loss"]) == (200, b"\x01\x02", "2.5")
        # posts are kept; an activation carries no loss; a post without one answers without the header
        c.post("activation", "t", "trainer_1", 3, b"act")
        _, headers, body = run(call("GET", c.url + "/pipeline/activation", params=query))
        assert body == b"act" and "X-Loss" not in headers
        assert c.received(POST_GRADIENT)[-1].header("x-loss") == "2.5"


def test_scripts_replace_delay_and_expire(coordinator):
    coordinator.script(JOIN, status=500, body=[1, 2], times=1)
    coordinator.script(POST_ACTIVATION, delay=0.3)
    coordinator.script(GET_GRADIENT, body=b"short")
    join = {"task_id": "t", "trainer_id": "x"}
    assert run(call("POST", coordinator.url + "/pipeline/join", json=join))[::2] == (500, b"[1, 2]")
    assert run(call("POST", coordinator.url + "/pipeline/join", json=join))[0] == 200
    start = time.monotonic()
    assert run(call("POST", coordinator.url + "/pipeline/activation", data=b"x"))[0] == 200
    assert time.monotonic() - start >= 0.3
    assert run(call("GET", coordinator.url + "/pipeline/gradient", params={"micro_batch": "0"}))[2] == b"short"
    coordinator.clear_scripts()
    with pytest.raises(ValueError):
        coordinator.script("POST /pipeline/leave")


def test_stop_ends_waiting_gets_and_frees_the_port():
    c = Coordinator().start()
    url = c.url

    async def waiting_get():
        try:
            await call("GET", url + "/pipeline/activation", params={"micro_batch": "0"},
                       timeout=aiohttp.ClientTimeout(total=5))
        except aiohttp.ClientError:
            return "closed"
        return "answered"

    result = []
    t = threading.Thread(target=lambda: result.append(run(waiting_get())))
    t.start()
    c.wait_for("GET /pipeline/activation")
    start = time.monotonic()
    c.stop()
    t.join()
    assert time.monotonic() - start < 3 and result and not any(th.name == "coordinator-stand-in" for th in threading.enumerate())
    with pytest.raises(aiohttp.ClientConnectionError):
        run(call("GET", url + "/pipeline/activation"))
    with pytest.raises(ValueError):
        Coordinator(host="10.0.0.1")


STAGES = ["a:0:1:http://127.0.0.1:1/a.bin?sig=x:y", "b:1:2", "c:2:4:http://127.0.0.1:1/c.bin"]


@pytest.mark.parametrize("given", ["on the command line", "in a file"])
def test_command_line_serves_the_pipeline_it_is_given_until_sigterm(given, tmp_path):
    if given == "in a file":
        (tmp_path / "stages").write_text("\n".join(STAGES[:2]) + "\n\n" + STAGES[2] + "\n")
        args = ["--stages-file", str(tmp_path / "stages")]
    else:
        args = [a for stage in STAGES for a in ("--stage", stage)]
    proc = subprocess.Popen([sys.executable, "-m", "testing.coordinator", "--host", "127.0.0.1", "--port", "0", *args],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("Orvek pipeline coordinator listening on http://127.0.0.1:")
        url = line.split()[-1]
        join = {"task_id": "t", "memory_bytes": 8, "has_gpu": False}
        replies = [run(call("POST", url + "/pipeline/join", json={**join, "trainer_id": n}))[2] for n in "abc"]
        assert replies[1] == (b'{"layer_start": 1, "layer_end": 2, "pipeline_position": 1, "upstream_trainer": "a", '
                              b'"downstream_trainer": "c"}')
        assert b'"upstream_trainer": null' in replies[0] and b'"downstream_trainer": null' in replies[2]
        slices = [run(call("POST", url + "/pipeline/layer_url", json={"task_id": "t", "layer_start": s,
                                                                       "layer_end": e}))[2] for s, e in ((0, 1), (1, 2))]
        assert slices == [b'{"download_url": "http://127.0.0.1:1/a.bin?sig=x:y"}', b'{"download_url": null}']
        proc.terminate()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


SIGNED = "http://127.0.0.1:1/a.bin?X-Goog-Signature=0123abcd"


@pytest.mark.parametrize("args, stages_file, message", [
    (["--stage", "a:1"], None, "TRAINER_ID:LAYER_START:LAYER_END"),
    (["--stage", "a:2:1"], None, "0 <= LAYER_START < LAYER_END"),
    (["--stage", "a:x:1:" + SIGNED], None, "stage 'a:x:1:http://127.0.0.1:1/a.bin?...' must be whole numbers"),
    (["--stage", "a:0:1", "--stage", "a:1:2"], None, "every stage needs a trainer of its own"),
    (["--host", "0.0.0.0"], None, "loopback only"),
    (["--poll-timeout", "0"], None, "--poll-timeout must be a positive number"),
    ([], "a:0:1\n\nb:1:x:" + SIGNED + "\n", "stages, line 3: the layers of stage 'b:1:x:http://127.0.0.1:1/a.bin?...'"),
    ([], "\n", "holds no stage"),
    (["--stage", "a:0:1"], "b:1:2\n", "not allowed with argument"),
    (["--stages-file", "/nonexistent/stages"], None, "No such file or directory"),
])
def test_command_line_refuses_bad_arguments(args, stages_file, message, tmp_path):
    if stages_file is not None:
        (tmp_path / "stages").write_text(stages_file)
        args = [*args, "--stages-file", str(tmp_path / "stages")]
    done = subprocess.run([sys.executable, "-m", "testing.coordinator", "--port", "0", *args], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr and done.stdout == ""
    assert "0123abcd" not in done.stderr  # a signed URL's query is never shown

