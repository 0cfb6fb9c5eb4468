"""Joining through the coordinator stand-in, and the layer slice from the emulated bucket."""
import asyncio
import sys

import pytest
import torch
from torch import nn

import halvern.ksx_layers as ksx_layers
from halvern.stage_runner import LayerAssignment, OrvekStageRunner
from testing.coordinator import JOIN, LAYER_URL, READY
from testing.hidden_imports import run_without

# Plain layers here (but for the memory check of trained demo layers); the KSX layers' own checks are in
# test_stage_runner_ksx.py.
pytestmark = pytest.mark.usefixtures("plain_layers")


def run(coro):
    return asyncio.run(coro)


def joined(runner, task_id="task-1", layer_start=0, layer_end=4, upstream=None, downstream=None):
    runner.layer_assignment = LayerAssignment(task_id, runner.trainer_id, layer_start, layer_end, 0, upstream,
                                              downstream, "")
    return runner


def test_join_reports_downloads_and_signals_ready(coordinator, slice_url, capsys):
    torch.manual_seed(0)
    blob = {"3.weight": torch.randn(16, 8), "3.bias": torch.randn(16), "4.weight": torch.randn(4, 16),
            "4.bias": torch.randn(4)}
    coordinator.assign("trainer_2", 3, 5, 1, upstream_trainer="trainer_1", layer_weights_hash="h")
    coordinator.layer_url = slice_url(blob, 3, 5)
    runner = OrvekStageRunner("trainer_2", coordinator.url, device="cpu")
    task_id = "0x" + "ab" * 20
    assignment = run(runner.join_pipeline(task_id))

    assert assignment is runner.layer_assignment
    assert assignment == LayerAssignment(task_id, "trainer_2", 3, 5, 1, "trainer_1", None, "h")
    assert coordinator.received(JOIN)[0].json() == {"task_id": task_id, "trainer_id": "trainer_2",
                                                    "memory_bytes": 8589934592, "has_gpu": False}
    assert coordinator.received(LAYER_URL)[0].json() == {"task_id": task_id, "layer_start": 3, "layer_end": 5}
    assert coordinator.received(READY)[0].json() == {"task_id": task_id, "trainer_id": "trainer_2",
                                                     "pipeline_position": 1}
    assert [type(layer) for layer in runner.layers] == [nn.Linear, nn.Linear]
    for layer, index in zip(runner.layers, (3, 4)):
        assert torch.equal(layer.weight, blob[f"{index}.weight"]) and torch.equal(layer.bias, blob[f"{index}.bias"])
    assert capsys.readouterr().out.splitlines() == [
        "Joining pipeline task: 0xabababababababab...", "  Assigned layers 3-5", "  Pipeline position: 1",
        "  Upstream: trainer_1", "  Downstream: None (last stage)", "  Downloading layers 3-5...",
        "  Loaded 2 layers (212 parameters)", "  Ready for training!"]


def test_without_a_coordinator_the_stage_runs_on_stand_ins_and_signals_nothing(capsys):
    runner = OrvekStageRunner("trainer_1", "http://127.0.0.1:9", device="cpu")
    assignment = run(runner.join_pipeline(""))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Joining pipeline task: ..."
    assert out[1].startswith("  Warning: Using mock assignment (coordinator unavailable: Cannot connect to host")
    assert out[2:6] == ["  Assigned layers 0-4", "  Pipeline position: 0", "  Upstream: None (first stage)",
                        "  Downstream: trainer_2"]
    assert out[6] == "  Downloading layers 0-4..."
    assert out[7].startswith("  Warning: Using mock layer URL (Cannot connect to host")
    assert out[8].startswith("  Warning: Could not fetch layers (") and out[8].endswith("), creating demo layers...")
    assert out[9:] == ["  Loaded 4 layers (2,362,368 parameters)", "  Ready for training!"]
    assert (assignment.layer_count, assignment.is_first_stage, assignment.is_last_stage,
            assignment.layer_weights_hash) == (4, True, False, "")


def test_demo_layers_are_not_reported_ready(coordinator):
    coordinator.layer_url = None  # the download refuses a null URL
    runner = OrvekStageRunner("trainer_1", coordinator.url, device="cpu")
    run(runner.join_pipeline("t"))
    assert len(runner.layers) == 4 and coordinator.received(READY) == []


@pytest.mark.parametrize("reply, outcome", [
    ([1, 2], "mock"),                                        # not an object
    ("text", "mock"),
    ({"layer_end": 4, "pipeline_position": 0}, KeyError("layer_start")),
    ({"layer_start": 0, "layer_end": 2}, KeyError("pipeline_position")),
    (None, TypeError),                                       # JSON null
])
def test_join_replies_that_are_no_assignment(coordinator, slice_url, capsys, reply, outcome):
    coordinator.layer_url = slice_url({"0.weight": torch.ones(2, 2)})
    if reply is None or isinstance(reply, str):  # text sent as it is, as JSON
        coordinator.script(JOIN, status=500, body=reply or "null", headers={"Content-Type": "application/json"})
    else:
        coordinator.script(JOIN, status=500, body=reply)
    runner = OrvekStageRunner("trainer_1", coordinator.url, device="cpu")
    if outcome == "mock":
        run(runner.join_pipeline("t"))
        assert "  Warning: Using mock assignment (coordinator unavailable: " in capsys.readouterr().out
        assert runner.layer_assignment.downstream_trainer == "trainer_2"
        # real layers, but on the mock assignment: not ready as far as the coordinator knows
        assert len(runner.layers) == 1 and coordinator.received(READY) == []
        return
    with pytest.raises(type(outcome) if isinstance(outcome, Exception) else outcome) as err:
        run(runner.join_pipeline("t"))
    if isinstance(outcome, KeyError):
        assert err.value.args == outcome.args
    assert runner.layer_assignment is None
    assert capsys.readouterr().out.splitlines() == ["Joining pipeline task: t..."]


def test_an_empty_upstream_name_prints_as_none_but_counts_as_a_neighbour(coordinator, capsys):
    coordinator.assign("trainer_1", 0, 0, 2, upstream_trainer="")
    runner = OrvekStageRunner("trainer_1", coordinator.url, device="cpu")
    run(runner.join_pipeline("t"))
    assert "  Upstream: None (first stage)" in capsys.readouterr().out
    assert runner.layer_assignment.is_first_stage is False


@pytest.mark.parametrize("url_reply, warnings", [
    ({}, ["  Warning: Using mock layer URL (the reply has no download_url (POST {url}/pipeline/layer_url))"]),
    ({"download_url": 7},
     ["  Warning: Using mock layer URL (download_url must be text or null, not int (POST {url}/pipeline/layer_url))"]),
    ({"download_url": "file:///etc/passwd"}, []),
])
def test_bad_layer_urls_give_demo_layers(coordinator, capsys, url_reply, warnings):
    coordinator.script(LAYER_URL, body=url_reply)
    runner = joined(OrvekStageRunner("trainer_1", coordinator.url, device="cpu"), layer_start=2, layer_end=3)
    run(runner._download_layers("task"))
    out = capsys.readouterr().out.splitlines()
    assert out[1:-2] == [w.format(url=coordinator.url) for w in warnings]
    assert out[-2].startswith("  Warning: Could not fetch layers (") and out[-1] == "  Loaded 1 layers (590,592 parameters)"
    assert [(l.in_features, l.out_features) for l in runner.layers] == [(768, 768)]


# Five trained 768 x 768 plain layers hold 5 x 4,724,736 bytes: weight and bias, and their gradients.
FIVE_PLAIN_LAYERS = 5 * (768 * 768 + 768) * 4 * 2


@pytest.mark.parametrize("layer_start, layer_end, memory, error", [
    (5, 2, 8589934592, "the layer assignment 5-2 holds -3 layers: layer_end must not be below layer_start"),
    (0, 5, FIVE_PLAIN_LAYERS - 1,
     f"the layer assignment 0-5 holds 5 layers: as 768 x 768 layers they would need {FIVE_PLAIN_LAYERS} bytes, "
     f"more than the {FIVE_PLAIN_LAYERS - 1} bytes available"),
])
def test_assignments_that_cannot_be_built_are_refused_before_building(coordinator, capsys, monkeypatch, layer_start,
                                                                      layer_end, memory, error):
    coordinator.assign("trainer_1", layer_start, layer_end, 0)
    runner = OrvekStageRunner("trainer_1", coordinator.url, device="cpu")
    monkeypatch.setattr(OrvekStageRunner, "_get_available_memory", lambda self: memory)
    with pytest.raises(ValueError) as err:
        run(runner.join_pipeline("t"))
    assert str(err.value) == error
    out = capsys.readouterr().out
    assert "  Downloading layers" not in out and runner.layers == [] and coordinator.received(LAYER_URL) == []
    # the same check where the demo layers are built
    with pytest.raises(ValueError, match=error.split(":")[0]):
        runner._create_demo_layers()
    assert runner.layers == []
    # an assignment within bounds still builds
    monkeypatch.setattr(OrvekStageRunner, "_get_available_memory", lambda self: FIVE_PLAIN_LAYERS)
    joined(runner, layer_start=0, layer_end=5)._create_demo_layers()
    assert len(runner.layers) == 5


def held_bytes(layer):
    """Bytes of every tensor a layer keeps: parameters with their gradients, buffers, and the training state it
    keeps in attributes or in objects of its own (a compensated accumulator's total and rounding error)."""
    seen = set()

    def size(value):
        if not isinstance(value, torch.Tensor) or value.untyped_storage().data_ptr() in seen:
            return 0
        seen.add(value.untyped_storage().data_ptr())
        return value.untyped_storage().nbytes()

    total = sum(size(p) + size(p.grad) for p in layer.parameters()) + sum(size(b) for b in layer.buffers())
    for value in vars(layer).values():
        total += size(value)
        if type(value).__module__.startswith("halvern"):
            total += sum(size(getattr(value, name, None)) for name in dir(value) if not name.startswith("_"))
    return total


@pytest.mark.parametrize("kind", ["ksx", "plain"])
def test_a_count_just_over_what_trained_demo_layers_hold_is_refused(monkeypatch, capsys, kind):
    if kind == "ksx":
        monkeypatch.setitem(sys.modules, "halvern.ksx_layers", ksx_layers)
    runner = joined(OrvekStageRunner("solo", "http://127.0.0.1:9", device="cpu"), layer_end=1)
    run(runner._download_layers("t"))  # no coordinator: one demo layer, made ready to train as a stage trains it
    for _ in range(2):
        run(runner.run_pipeline_round(torch.randn(4, 768)))
    held = held_bytes(runner.layers[0])
    assert type(runner.layers[0]).__name__ == {"ksx": "KSXTrainableLinear", "plain": "Linear"}[kind]
    monkeypatch.setattr(OrvekStageRunner, "_get_available_memory", lambda self: 3 * held - 1)
    with pytest.raises(ValueError, match="holds 3 layers: as 768 x 768 layers they would need"):
        joined(runner, layer_end=3)._create_demo_layers()
    capsys.readouterr()


def saved_slice(blob):
    import io
    buffer = io.BytesIO()
    torch.save(blob, buffer)
    return buffer.getvalue()


def test_the_slice_download_is_bound_at_every_call_and_blocks_the_loop(coordinator, monkeypatch):
    import threading

    import halvern.bucket_io
    import halvern.stage_runner
    calls = []

    def download_as(name):
        def download(url, **kwargs):
            calls.append((name, url, kwargs, threading.get_ident()))
            return saved_slice({"0.weight": torch.ones(2, 2)})
        return download

    monkeypatch.setattr(halvern.stage_runner, "_LAYER_DOWNLOAD_DEADLINE", 7.5)
    monkeypatch.setattr(OrvekStageRunner, "_get_available_memory", lambda self: 16 << 20)
    coordinator.layer_url = "http://bucket.example/layers/t/layers_0_1.bin?X-Goog-Signature=s"
    runner = joined(OrvekStageRunner("trainer_1", coordinator.url, device="cpu"), layer_end=1)
    for name in ("first", "second"):  # the function is looked up anew each time
        monkeypatch.setattr(halvern.bucket_io, "download_with_signed_url", download_as(name))
        assert run(runner._fetch_layer_weights("t")) == saved_slice({"0.weight": torch.ones(2, 2)})
    # called straight from the coroutine, on the loop's own thread (this one), with the deadline and the slice
    # limit: float32 weights that, trained as plain layers, fit the 16 MiB the stage has
    limit = (16 << 20) * 4 * 768 * 768 // (768 * 768 * 8 + 768 * 8)
    assert calls == [(name, coordinator.layer_url, {"max_bytes": limit, "timeout": 7.5}, threading.get_ident())
                     for name in ("first", "second")]


WITHOUT_BUCKET_IO = r"""
import asyncio
import halvern.stage_runner as sr
print("halvern.bucket_io" in sys.modules)
r = sr.OrvekStageRunner("trainer_1", "http://127.0.0.1:9", device="cpu")
r.layer_assignment = sr.LayerAssignment("t", "trainer_1", 0, 1, 0, None, None, "")
asyncio.run(r._download_layers("t"))
"""


def test_without_bucket_io_the_stage_loads_and_trains_demo_layers():
    done = run_without(["halvern.bucket_io", "halvern.ksx_layers"], WITHOUT_BUCKET_IO)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "False"  # not loaded with the stage runner
    assert lines[3:] == [
        "  Warning: Could not fetch layers (No module named 'halvern.bucket_io' (hidden)), creating demo layers...",
        "  Loaded 1 layers (590,592 parameters)"]


def test_mock_layer_url_names_the_default_bucket(capsys):
    runner = joined(OrvekStageRunner("trainer_1", "http://127.0.0.1:9"))
    url = run(runner._get_layer_download_url("t/x", 2.9, -1.5))
    assert url == "gs://orvek-network.appspot.com/layers/t/x/layers_2_-1.bin"
    with pytest.raises(TypeError, match="layer_start"):
        runner._get_layer_download_url("t", "2", 3)


def test_a_file_url_is_never_opened(coordinator, tmp_path, monkeypatch):
    opened = []
    real_open = open
    secret = tmp_path / "layers.bin"
    secret.write_bytes(b"not for the stage")
    monkeypatch.setattr("builtins.open", lambda p, *a, **k: opened.append(p) or real_open(p, *a, **k))
    coordinator.layer_url = secret.as_uri()
    runner = joined(OrvekStageRunner("trainer_1", coordinator.url, device="cpu"), layer_end=1)
    run(runner._download_layers("t"))
    assert len(runner.layers) == 1 and str(secret) not in map(str, opened)


def slice_layers(blob, device="cpu"):
    import io
    buffer = io.BytesIO()
    torch.save(blob, buffer)
    return OrvekStageRunner("trainer_1", device=device)._deserialize_layers(buffer.getvalue())


def test_slice_keys_order_and_nesting():
    w = {i: torch.randn(3, 3) for i in (1, 8, 9, 10, 11)}
    blob = {"meta.version": torch.tensor(1), "10.weight": w[10], "9.weight": w[9], "8.weight": w[8],
            "11.weight": w[11], "2.bias": torch.zeros(3),
            # a nested name keeps its own numbers: only the leading index goes, so 1.1.weight is no weight of layer 1
            "1.weight": w[1], "1.1.weight": torch.zeros(3, 3)}
    layers = slice_layers(blob)
    assert [torch.equal(layer.weight, w[i]) for layer, i in zip(layers, (1, 8, 9, 10, 11))] == [True] * 5
    assert len(layers) == 5  # index 2 has no weight; meta.* takes no part
    assert len(slice_layers({"meta": torch.zeros(1)})) == 0


@pytest.mark.parametrize("blob, error", [
    ({"0.weight": torch.randn(5)}, "weight must have 2 dimensions"),   # the 1-D weight is a bad slice too
    ({"0.weight": torch.randn(2, 3, 4)}, "weight must have 2 dimensions"),
    ({"0.weight": torch.randn(2, 3), "0.bias": torch.randn(3)}, "size mismatch"),
    ({"1x.weight": torch.randn(2, 3)}, "not a decimal layer number"),
    ({"": torch.randn(1)}, "empty key"),
    ([torch.randn(2)], "mapping"),
])
def test_bad_slices_are_refused(blob, error):
    with pytest.raises(Exception, match=error):
        slice_layers(blob)


class Boom:
    def __reduce__(self):
        return (print, ("ran",))


def saved(blob):
    import io
    buffer = io.BytesIO()
    torch.save(blob, buffer)
    return buffer.getvalue()


def test_slices_are_data_never_code():
    import pickle
    with pytest.raises(pickle.UnpicklingError):
        OrvekStageRunner("t")._deserialize_layers(saved({"0.weight": Boom()}))


@pytest.mark.parametrize("data, reason", [
    (saved({"0.weight": Boom()}), "the layer slice is not a file of tensors: Unsupported global: GLOBAL print was not "
                                  "an allowed global by default.)"),
    (saved({"0.weight": torch.ones(2, 2)})[:300], "the layer slice is not a file of tensors: PytorchStreamReader "),
    (b"\x80\x02garbage", "the layer slice is not a file of tensors: Unsupported operand "),
    (saved({"0.weight": torch.randn(2, 3), "0.bias": torch.randn(5)}),
     "layer 0 of the slice does not fit a linear layer: size mismatch for bias: "),
])
def test_unreadable_slices_are_reported_on_one_line_without_torchs_advice(coordinator, slice_url, capsys, data,
                                                                         reason):
    coordinator.layer_url = slice_url(data, 0, 1)
    runner = joined(OrvekStageRunner("trainer_1", coordinator.url, device="cpu"), layer_end=1)
    run(runner._download_layers("t"))
    out = capsys.readouterr().out.splitlines()
    assert out[1].startswith("  Warning: Could not fetch layers (" + reason), out
    assert out[1].endswith("), creating demo layers...") and out[2] == "  Loaded 1 layers (590,592 parameters)"
    assert "weights_only" not in out[1] and "Re-running" not in out[1] and "documentation" not in out[1]


WITHOUT_TORCH = r"""
import asyncio
from halvern.stage_runner import OrvekStageRunner
r = OrvekStageRunner("trainer_1", "http://127.0.0.1:9")
assert r._get_available_memory() == 8589934592
try:
    asyncio.run(r.join_pipeline("t"))
except ImportError as e:
    print("ERR", e)
"""


def test_without_torch_joining_stops_at_the_download():
    done = run_without(["torch"], WITHOUT_TORCH)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[-1] == "ERR PyTorch required for pipeline training"
    assert "  Downloading layers 0-4..." not in lines and "  Assigned layers 0-4" in lines
