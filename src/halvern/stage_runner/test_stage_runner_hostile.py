"""Peers a stage must not trust, played by a server of our own (testing/hostile_http.py) and the storage emulator:
replies that drip, replies far larger than what the stage waits for, and signed URLs in what the stage says."""
import asyncio
import io
import struct
import subprocess
import sys
import time
import traceback

import pytest
import torch
from torch import nn

from halvern.stage_runner import LayerAssignment, OrvekStageRunner, compress_tensor
from testing.hostile_http import HostileServer, Reply

pytestmark = pytest.mark.usefixtures("plain_layers")

HUGE = 256 << 20          # far beyond anything a stage waits for
READ_AT_MOST = 32 << 20   # what a stage that stops reading in time lets through, loopback buffers included


def run(coro):
    return asyncio.run(coro)


def stage(url, upstream=None, downstream=None, layer_end=1):
    runner = OrvekStageRunner("me", url, device="cpu")
    runner.layer_assignment = LayerAssignment("t", "me", 0, layer_end, 0, upstream, downstream, "")
    return runner


# --- time ----------------------------------------------------------------------------------------------

def test_a_dripping_slice_download_holds_the_loop_until_its_window_and_drops_its_connection(coordinator, capsys,
                                                                                          monkeypatch):
    monkeypatch.setattr("halvern.stage_runner._LAYER_DOWNLOAD_DEADLINE", 1.5)
    runner = stage(coordinator.url)

    async def download_beside_a_ticker():
        ticks = []

        async def ticker():
            while True:
                ticks.append(asyncio.get_running_loop().time())
                await asyncio.sleep(0.1)

        tick = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        start = asyncio.get_running_loop().time()
        await runner._download_layers("t")
        took = asyncio.get_running_loop().time() - start
        tick.cancel()
        return took, [t for t in ticks if start + 0.2 < t < start + took - 0.2]

    with HostileServer(Reply(length=10_000, drip=0.25)) as server:
        url = server.url + "/layers/slice.bin"
        coordinator.layer_url = url + "?X-Goog-Signature=secret"
        took, ticks_during = run(download_beside_a_ticker())
        # the transfer was dropped with its connection, not left running behind the stage
        assert server.wait_for_hangup(timeout=10).hung_up
    # the download blocked the loop for its whole time: the ticker never ran meanwhile
    assert 1.4 < took < 5 and ticks_during == []
    out = capsys.readouterr().out.splitlines()
    assert out[1] == (f"  Warning: Could not fetch layers (the download from {url} moved less than 16 KiB/s over "
                      "1.5 s), creating demo layers...")
    assert len(runner.layers) == 1


def test_a_slice_that_arrives_slowly_but_steadily_is_loaded_whole(coordinator, capsys, monkeypatch):
    window = 1.5
    monkeypatch.setattr("halvern.stage_runner._LAYER_DOWNLOAD_DEADLINE", window)
    weight, bias = torch.randn(300, 256), torch.randn(300)
    buffer = io.BytesIO()
    torch.save({"0.weight": weight, "0.bias": bias}, buffer)
    blob = buffer.getvalue()
    # four times the floor rate of 16 KiB/s, over about two and a half windows
    rate = len(blob) / (2.5 * window)
    assert rate > 4 * 16 * 1024
    runner = stage(coordinator.url)
    with HostileServer(Reply(head=blob, rate=rate)) as server:
        coordinator.layer_url = server.url + "/layers/slice.bin?X-Goog-Signature=secret"
        started = time.monotonic()
        run(runner._download_layers("t"))
        took = time.monotonic() - started
        assert server.wait_for_hangup(timeout=10).finished
    assert took > 2 * window  # it did outlast its window
    out = capsys.readouterr().out.splitlines()
    assert out == ["  Downloading layers 0-1...", "  Loaded 1 layers (77,100 parameters)"]
    [layer] = runner.layers
    assert torch.equal(layer.weight, weight) and torch.equal(layer.bias, bias)


PROGRAM = ("import sys; sys.modules['halvern.ksx_layers'] = None; import halvern.stage_runner as s; "
           "s._LAYER_DOWNLOAD_DEADLINE = 1.0; s.main()")


def test_the_program_ends_normally_after_a_slice_download_timed_out(coordinator):
    coordinator.assign("solo", 0, 1, 0)
    with HostileServer(Reply(length=100_000, drip=0.25)) as server:
        coordinator.layer_url = server.url + "/layers/slice.bin?X-Goog-Signature=secret"
        done = subprocess.run([sys.executable, "-c", PROGRAM, "--task-id", "t", "--trainer-id", "solo",
                               "--coordinator", coordinator.url, "--rounds", "1"],
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr)
    out = done.stdout.splitlines()
    assert "moved less than 16 KiB/s over 1 s), creating demo layers..." in out[9]
    assert out[-3:-1] == ["Training complete!", "  Rounds: 1"]


# --- size: tensors from the neighbours ---------------------------------------------------------------------

def header(shape, group_size=64, scales=None):
    """A CompressedTensor's bytes up to its scale count, with the counts the encoder writes unless given."""
    n = 1
    for d in shape:
        n *= d
    scales = -(-n // group_size) if scales is None else scales
    return struct.pack(f"<I{len(shape)}QIBI", len(shape), *shape, group_size, 0, scales)


def tensor_bytes(shape):
    return compress_tensor(torch.ones(shape)).to_bytes()


@pytest.mark.parametrize("kind, head, content_length, error", [
    # a whole tensor, then a flood: the stage reads what the header declares and no further
    pytest.param("activation", tensor_bytes((2, 3, 8)), True, None, id="tensor-then-flood"),
    pytest.param("activation", tensor_bytes((2, 3, 8)), False, None, id="tensor-then-flood-chunked"),
    pytest.param("activation", header((1 << 20, 512, 8)), True,
                 "the activation declares shape [1048576, 512, 8], 4294967296 values, more than the 715827882 a "
                 "received tensor may hold: the stage's 8589934592 bytes of memory shared by 3 float32 copies (the "
                 "tensor, its gradient and an input per layer)", id="more-values-than-memory"),
    pytest.param("activation", header((2, 3, 9)), True,
                 "the activation declares shape [2, 3, 9], whose last dimension is not the 8 inputs of the stage's "
                 "first layer", id="other-width"),
    pytest.param("activation", struct.pack("<I", 1 << 31), True,
                 "the activation declares 2147483648 dimensions, more than the 64 a received tensor may have",
                 id="dimensions"),
    pytest.param("gradient", header((2, 3, 5)), True,
                 "the gradient declares shape [2, 3, 5], not [2, 3, 4], the shape of the output it answers",
                 id="other-shape"),
    pytest.param("gradient", header((2, 3, 4)) + b"\0" * 2 + struct.pack("<I", 1 << 30), True,
                 "compressed tensor declares 1073741824 sign bytes, more than the 8 its shape and group size take",
                 id="sign-bytes"),
    # a group size that announces half a gigabyte of padding for 24 values
    pytest.param("gradient", header((2, 3, 4), group_size=2**32 - 1) + b"\0" * 2 + struct.pack("<I", 2**29), True,
                 "compressed tensor declares 536870912 sign bytes, more than the 94 its shape and group size take",
                 id="group-size"),
])
def test_a_tensor_is_read_no_further_than_what_the_stage_waits_for(capsys, kind, head, content_length, error):
    with HostileServer(Reply(head=head, length=HUGE, content_length=content_length)) as server:
        runner = stage(server.url, "prev", "next")
        runner.layers = nn.ModuleList([nn.Linear(8, 4)])
        if kind == "activation":
            receive = runner.receive_activation
        else:  # the gradient answers this forward pass: of shape [2, 3, 4]
            run(runner.forward_stage(torch.ones(2, 3, 8, requires_grad=True)))
            receive = runner.receive_gradient
        if error is None:
            assert run(receive()).shape == (2, 3, 8)
        else:
            with pytest.raises(ValueError) as err:
                run(receive())
            assert str(err.value) == (f"{error} ({kind} from {'prev' if kind == 'activation' else 'next'} via GET "
                                      f"{server.url}/pipeline/{kind}, micro-batch 0)")
            assert capsys.readouterr().out == f"  Warning: Failed to receive {kind}: {err.value}\n"
        assert server.wait_for_hangup().body_sent < READ_AT_MOST


# --- size: the coordinator's replies and the slice ------------------------------------------------------

@pytest.mark.parametrize("content_length, cause", [
    (True, f"the reply declares {HUGE} bytes, more than the 65536 it may take"),
    (False, "the reply is longer than the 65536 bytes it may take; the read stopped there"),
])
@pytest.mark.parametrize("request_name, warning", [
    ("_request_layer_assignment", "Using mock assignment (coordinator unavailable: {cause} (POST {url}/pipeline/join))"),
    ("_get_layer_download_url", "Using mock layer URL ({cause} (POST {url}/pipeline/layer_url))"),
])
def test_a_flood_in_place_of_a_json_reply_is_refused(capsys, content_length, cause, request_name, warning):
    reply = Reply(head=b'{"layer_start": 0, "download_url": "', length=HUGE, fill=b"x", content_length=content_length,
                  headers={"Content-Type": "application/json"})
    with HostileServer(reply) as server:
        runner = stage(server.url)
        request = getattr(runner, request_name)
        run(request("t") if request_name == "_request_layer_assignment" else request("t", 0, 1))
        assert server.wait_for_hangup().body_sent < READ_AT_MOST
    assert capsys.readouterr().out == "  Warning: " + warning.format(cause=cause, url=server.url) + "\n"


@pytest.mark.parametrize("content_length", [True, False])
def test_a_slice_larger_than_the_stage_can_train_is_refused(coordinator, capsys, monkeypatch, content_length):
    # 16 MiB hold one trained 768 x 768 demo layer; a slice of 256 MiB of weights could never be trained here
    monkeypatch.setattr(OrvekStageRunner, "_get_available_memory", lambda self: 16 << 20)
    with HostileServer(Reply(length=HUGE, content_length=content_length)) as server:
        coordinator.layer_url = server.url + "/layers/slice.bin?X-Goog-Signature=secret"
        runner = stage(coordinator.url)
        run(runner._download_layers("t"))
        assert server.wait_for_hangup().body_sent < READ_AT_MOST
    warning = capsys.readouterr().out.splitlines()[1]
    limit = 16 * 2**20 * 4 * 768 * 768 // (768 * 768 * 8 + 768 * 8)  # float32 weights, held as trained layers
    source = f"the download from {server.url}/layers/slice.bin"
    cause = (f"declares {HUGE} bytes, more than the {limit} it may take" if content_length
             else f"is longer than the {limit} bytes it may take; the read stopped there")
    assert warning == f"  Warning: Could not fetch layers ({source} {cause}), creating demo layers..."
    assert len(runner.layers) == 1


# --- signed URLs -------------------------------------------------------------------------------------------

SIGNATURE = "X-Goog-Signature=" + "5e" * 64


@pytest.mark.parametrize("case, cause", [
    ("missing object", "404 Client Error: Not Found for url: {base})"),
    # a header whose URL urlsplit refuses does not take the status's place
    ("missing object, odd header", "404 Client Error: Not Found for url: {base})"),
    ("no server", "HTTPConnectionPool(host='127.0.0.1', port=9): Max retries exceeded with url: /l.bin (Caused by "),
    ("not http", "No connection adapters were found for '{base}')"),
])
def test_a_signed_url_loses_its_query_in_every_text_the_stage_writes(coordinator, storage, capsys, case, cause):
    odd_header = HostileServer(Reply(status=404, headers={"X-Note": "http://[oops?x"}))
    if case == "missing object":  # signed by the task owner, checked by the storage gateway, absent from the bucket
        url = storage.generate_layer_download_url("no-such-task", 0, 1)
    elif case == "missing object, odd header":
        url = odd_header.url + "/l.bin?" + SIGNATURE
    else:
        url = {"no server": "http://127.0.0.1:9", "not http": "ftp://bucket.example"}[case] + "/l.bin?" + SIGNATURE
    base = url.split("?")[0]
    coordinator.layer_url = url
    runner = stage(coordinator.url)
    with odd_header:
        run(runner._download_layers("t"))
        warning = capsys.readouterr().out.splitlines()[1]
        with pytest.raises(Exception) as err:
            run(runner._fetch_layer_weights("t"))
    texts = [warning, str(err.value), repr(err.value), "".join(traceback.format_exception(err.value))]
    for text in texts:
        assert url.split("?")[1] not in text and "Signature" not in text, text
    assert warning.startswith("  Warning: Could not fetch layers (" + cause.format(base=base)), warning
