"""Rounds and the training loop of single stages, with the coordinator stand-in playing the neighbours."""
import asyncio
import io
import math

import pytest
import torch
from torch import nn

from halvern.stage_runner import (LayerAssignment, OrvekStageRunner, OrvekStageRunnerSync, compress_tensor,
                                  decompress_tensor)
from testing.coordinator import GET_GRADIENT, POST_ACTIVATION, POST_GRADIENT
from testing.hidden_imports import run_without
from testing.raised import RAISED, raising_reads


def run(coro):
    return asyncio.run(coro)


def stage(coordinator=None, upstream=None, downstream=None, *layers):
    r = OrvekStageRunner("me", coordinator.url if coordinator else "http://127.0.0.1:9", device="cpu")
    r.layer_assignment = LayerAssignment("t", "me", 0, len(layers), 0, upstream, downstream, "")
    r.layers = nn.ModuleList(layers)
    return r


def spy_updates(r):
    calls = []
    real = r.update_layers

    def update_layers(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)
    r.update_layers = update_layers
    return calls


def wire(t, is_backward=False):
    """A tensor as it arrives at the neighbour."""
    return decompress_tensor(compress_tensor(t, is_backward=is_backward))


def test_only_stage_trains_on_random_input_without_requests(coordinator):
    torch.manual_seed(0)
    r = stage(coordinator, None, None, nn.Linear(768, 3))
    calls = spy_updates(r)
    losses = [run(r.run_pipeline_round(lr=0.5)) for _ in range(4)]
    assert all(isinstance(x, float) for x in losses) and coordinator.received() == []
    expected = [True] + [b < a for a, b in zip(losses, losses[1:])]
    assert [c["loss_decreased"] for c in calls] == expected and calls[0]["lr"] == 0.5
    assert r.micro_batch_idx == 4 and r._last_loss == losses[-1]


def test_a_first_stage_runs_its_layers_back_with_the_received_gradient(coordinator):
    torch.manual_seed(1)
    layer = nn.Linear(8, 4)
    w0, b0 = layer.weight.detach().clone(), layer.bias.detach().clone()
    r = stage(coordinator, None, "next", layer)
    x = torch.randn(3, 8)
    grad = torch.randn(3, 4)
    coordinator.post("gradient", "t", "me", 0, compress_tensor(grad, is_backward=True).to_bytes(), loss="2.0")
    assert run(r.run_pipeline_round(x, lr=0.1)) == 2.0
    g = wire(grad, True)
    assert coordinator.received(POST_ACTIVATION)[0].body == compress_tensor(x @ w0.T + b0).to_bytes()
    assert torch.equal(layer.weight.data, w0 - 0.1 * (g.T @ x))
    assert torch.allclose(layer.bias.data, b0 - 0.1 * g.sum(0)) and coordinator.received(POST_GRADIENT) == []


def test_a_middle_stage_sends_its_input_gradient_and_passes_the_loss_on(coordinator):
    torch.manual_seed(2)
    layer = nn.Linear(6, 5)
    w0 = layer.weight.detach().clone()
    r = stage(coordinator, "prev", "next", layer)
    r.micro_batch_idx = 3
    x, grad = torch.randn(2, 6), torch.randn(2, 5)
    coordinator.post("activation", "t", "me", 3, compress_tensor(x).to_bytes())
    coordinator.post("gradient", "t", "me", 3, compress_tensor(grad, is_backward=True).to_bytes())
    calls = spy_updates(r)
    assert run(r.run_pipeline_round(lr=0.1)) is None  # downstream sent no loss
    sent = coordinator.received(POST_GRADIENT)[0]
    assert sent.body == compress_tensor(wire(grad, True) @ w0, is_backward=True).to_bytes()
    assert sent.header("X-Loss") is None and sent.header("X-Micro-Batch") == "3"
    assert calls == [{"lr": 0.1, "loss_decreased": False}] and not hasattr(r, "_last_loss")
    assert r.micro_batch_idx == 4


@pytest.mark.parametrize("labels", [None, torch.tensor([[1, 0], [2, 2]])])
def test_a_last_stage_sends_the_gradient_of_its_own_loss(coordinator, labels):
    torch.manual_seed(3)
    layer = nn.Linear(4, 3)
    twin = nn.Linear(4, 3)
    twin.load_state_dict(layer.state_dict())
    r = stage(coordinator, "prev", None, layer)
    x = torch.randn(2, 2, 4)
    coordinator.post("activation", "t", "me", 0, compress_tensor(x).to_bytes())
    loss = run(r.run_pipeline_round(labels=labels, lr=0.2))

    xa = wire(x).requires_grad_(True)
    out = twin(xa)
    ref = out.mean() if labels is None else nn.CrossEntropyLoss()(out.view(-1, 3), labels.view(-1))
    ref.backward()
    sent = coordinator.received(POST_GRADIENT)[0]
    assert loss == ref.item() and sent.header("X-Loss") == repr(ref.item())
    assert sent.body == compress_tensor(xa.grad, is_backward=True).to_bytes()
    assert torch.equal(layer.weight.data, twin.weight.data - 0.2 * twin.weight.grad)
    assert r._pending_forward is None


def test_the_micro_batch_moves_on_once_posted(coordinator):
    # A last stage whose fetch fails has posted nothing: the number is used again.
    last = stage(coordinator, "prev", None, nn.Linear(2, 2))
    with pytest.raises(TypeError):
        run(last.run_pipeline_round(lr="fast"))
    coordinator.script(GET_GRADIENT, status=500)
    from testing.coordinator import GET_ACTIVATION
    coordinator.script(GET_ACTIVATION, status=500)
    with pytest.raises(Exception):
        run(last.run_pipeline_round())
    assert last.micro_batch_idx == 0
    # A first stage that posted its activation and then failed to get the gradient moves past that number.
    first = stage(coordinator, None, "next", nn.Linear(2, 2))
    with pytest.raises(Exception):
        run(first.run_pipeline_round(torch.ones(1, 2)))
    assert first.micro_batch_idx == 1 and len(coordinator.received(POST_ACTIVATION)) == 1


def test_rounds_need_a_joined_runner():
    with pytest.raises(AttributeError):
        run(OrvekStageRunner("x").run_pipeline_round())


def fake_rounds(r, losses):
    seen = []

    async def round_(input_data=None, labels=None, lr=None):
        seen.append((input_data, labels, lr))
        return losses[len(seen) - 1]
    r.run_pipeline_round = round_
    return seen


def test_training_loop_metrics_and_progress(capsys):
    r = stage(None, None, None)
    losses = [float(i) if i % 3 else None for i in range(25)]
    seen = fake_rounds(r, losses)
    done = []
    metrics = run(r.run_training_loop(num_rounds=25.7, lr=3, on_round_complete=lambda i, loss: done.append((i, loss))))
    given = [x for x in losses if x is not None]
    assert metrics == {"rounds_completed": 25, "total_loss": sum(given), "losses": given, "avg_loss": sum(given) / 25}
    assert list(metrics) == ["rounds_completed", "total_loss", "losses", "avg_loss"]
    assert done == list(enumerate(losses)) and r.current_round == 24 and {s[2] for s in seen} == {3.0}
    assert capsys.readouterr().out.splitlines() == [
        "Round 0/25: avg_loss=0.0000", f"Round 10/25: avg_loss={sum(given[:7]) / 11:.4f}",
        f"Round 20/25: avg_loss={sum(x for x in losses[:21] if x) / 21:.4f}"]
    assert run(r.run_training_loop(num_rounds=0)) == {"rounds_completed": 0, "total_loss": 0.0, "losses": []}
    with pytest.raises(TypeError, match="num_rounds"):
        r.run_training_loop(num_rounds="3")


@pytest.mark.parametrize("loop", [
    lambda r, n: r.run_training_loop(num_rounds=n),
    lambda r, n: r.run_training_loop(None, n),
    lambda r, n: blocking(r).run_training_loop(num_rounds=n),
])
@pytest.mark.parametrize("rounds, got", [(2**63, "9223372036854775808"), (-2**63 - 1, "-9223372036854775809"),
                                         (1e19, "10000000000000000000")])
def test_a_round_count_beyond_64_bits_is_named_at_the_call(loop, rounds, got):
    r = stage(None, None, None)
    fake_rounds(r, [])
    with pytest.raises(OverflowError, match=r"(?m)^run_training_loop\(\) argument 'num_rounds' must lie in "
                                            rf"\[-2\*\*63, 2\*\*63 - 1\], got {got}$"):
        loop(r, rounds)
    assert r.current_round == 0 and r.micro_batch_idx == 0


def blocking(r):
    w = OrvekStageRunnerSync("me", "http://127.0.0.1:9", "cpu")
    w._trainer = r
    return w


def test_the_loop_takes_every_64_bit_round_count():
    r = stage(None, None, None)
    seen = fake_rounds(r, [1.0])

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop
    with pytest.raises(Stop):
        run(r.run_training_loop(num_rounds=2**63 - 1, on_round_complete=stop))
    assert len(seen) == 1
    assert run(r.run_training_loop(num_rounds=-2**63)) == {"rounds_completed": 0, "total_loss": 0.0, "losses": []}


@pytest.mark.parametrize("upstream, downstream, draws", [(None, "n", True), ("p", None, True), ("p", "n", False)])
def test_training_loop_feeds_first_and_last_stages_from_the_source(upstream, downstream, draws):
    r = stage(None, upstream, downstream)
    seen = fake_rounds(r, [1.0] * 5)
    batches = [(torch.full((1,), float(i)), torch.tensor([i])) for i in (1, 2)] + [(torch.full((1,), 3.0),)]
    run(r.run_training_loop(batches, num_rounds=5))
    if not draws:
        assert all(s[:2] == (None, None) for s in seen)
        return
    assert [s[0].item() for s in seen] == [1, 2, 3, 1, 2]
    assert [None if s[1] is None else s[1].item() for s in seen] == [1, 2, None, 1, 2]


def test_an_empty_source_without_a_size_ends_the_loop():
    r = stage(None, None, "n")
    fake_rounds(r, [1.0])
    with pytest.raises(RuntimeError):
        run(r.run_training_loop(iter([]), num_rounds=1))
    assert run(r.run_training_loop([], num_rounds=1))["rounds_completed"] == 1  # sized and empty: not in use


def test_memory_counts_parameters_only():
    r = stage(None, None, None)
    assert r.get_memory_usage() == 0
    r.layers = nn.ModuleList([nn.Linear(768, 768), nn.Linear(4, 2).double()])
    assert r.get_memory_usage() == (768 * 768 + 768) * 4 + 10 * 8


WITHOUT_TORCH = r"""
import asyncio
from halvern.stage_runner import OrvekStageRunner
try:
    asyncio.run(OrvekStageRunner("trainer_1").run_pipeline_round())
except ImportError as e:
    print(e)
"""


def test_without_torch_rounds_refuse():
    done = run_without(["torch"], WITHOUT_TORCH)
    assert done.stdout == "PyTorch required for pipeline training\n", done.stderr


def nan_free(r):
    return all(torch.isfinite(v).all() for v in r.layers.state_dict().values() if v.is_floating_point())


def plain_layer():
    return nn.Linear(6, 8)


def ksx_layer():
    ksx_layers = pytest.importorskip("halvern.ksx_layers")
    layer = ksx_layers.KSXTrainableLinear.from_linear(nn.Linear(6, 8))
    layer.enable_streaming_training()
    return layer


@pytest.mark.parametrize("make_layer", [plain_layer, ksx_layer])
def test_a_large_gradient_arrives_finite_and_the_step_stays_finite(coordinator, make_layer):
    # the last stage's huge weights give input gradients far beyond float16; the codec caps each group at 65504
    torch.manual_seed(2)
    big = nn.Linear(8, 4)
    with torch.no_grad():
        big.weight.fill_(1e7)
    first, last = stage(coordinator, None, "me", make_layer()), stage(coordinator, "first", None, big)
    first.trainer_id, first.layer_assignment = "first", LayerAssignment("t", "first", 0, 1, 0, None, "me", "")
    before = {k: v.clone() for k, v in first.layers.state_dict().items()}

    async def one_round():
        return await asyncio.gather(first.run_pipeline_round(torch.randn(3, 6), lr=1e-6),
                                    last.run_pipeline_round(lr=1e-6))

    run(one_round())
    sent = decompress_tensor(type(compress_tensor(big.weight)).from_bytes(coordinator.received(POST_GRADIENT)[0].body))
    assert torch.isfinite(sent).all() and sent.abs().max() == 65504
    after = first.layers.state_dict()
    assert nan_free(first) and any(not torch.equal(after[k], before[k]) for k in before)


def nan_bytes(shape):
    return compress_tensor(torch.full(shape, math.nan), is_backward=True).to_bytes()


def test_a_non_finite_gradient_is_refused_and_the_loop_goes_on(coordinator, capsys):
    torch.manual_seed(3)
    r = stage(coordinator, None, "next", nn.Linear(8, 4))
    x = torch.randn(3, 8)
    grads = [compress_tensor(torch.randn(3, 4), is_backward=True).to_bytes(), nan_bytes((3, 4)),
             compress_tensor(torch.randn(3, 4), is_backward=True).to_bytes()]
    for k, body in enumerate(grads):
        coordinator.post("gradient", "t", "me", k, body, loss=str(2.0 - k))
    weights = []
    metrics = run(r.run_training_loop([x], 3, 0.1, on_round_complete=lambda i, loss: weights.append(
        r.layers[0].weight.detach().clone())))
    out = capsys.readouterr().out.splitlines()
    assert out[1] == ("  Warning: Round 1/3 failed: gradient from next for micro-batch 1 holds 12 non-finite values "
                      "(of 12); the round is refused before any weight moves")
    assert metrics["rounds_completed"] == 2 and metrics["losses"] == [2.0, 0.0] and r.micro_batch_idx == 3
    assert nan_free(r) and len(weights) == 2 and not torch.equal(weights[0], weights[1])
    # the refusal reaches a caller of one round as its own error type, before the weights move
    from halvern.stage_runner import NonFiniteTensorError
    coordinator.post("gradient", "t", "me", 3, nan_bytes((3, 4)))
    with pytest.raises(NonFiniteTensorError):
        run(r.run_pipeline_round(x))
    assert torch.equal(r.layers[0].weight, weights[1]) and r.micro_batch_idx == 4


def test_a_middle_stage_passes_a_refused_activation_on_both_ways(coordinator, capsys):
    from halvern.stage_runner import NonFiniteTensorError
    layer = nn.Linear(4, 4)
    before = layer.weight.detach().clone()
    r = stage(coordinator, "up", "down", layer)
    bad = torch.randn(2, 4)
    bad[1, 2] = math.inf
    coordinator.post("activation", "t", "me", 0, compress_tensor(bad).to_bytes())
    with pytest.raises(NonFiniteTensorError, match=r"activation from up for micro-batch 0 holds 8 non-finite values \(of 8\)"):
        run(r.run_pipeline_round())
    (down,), (up,) = coordinator.received(POST_ACTIVATION), coordinator.received(POST_GRADIENT)
    assert (down.header("X-To-Trainer"), up.header("X-To-Trainer"), up.header("X-Loss")) == ("down", "up", None)
    for post in (down, up):
        assert torch.isnan(decompress_tensor(type(compress_tensor(bad)).from_bytes(post.body))).all()
    assert torch.equal(layer.weight, before) and r.micro_batch_idx == 1 and coordinator.received(GET_GRADIENT) == []


def saved(tensors):
    buffer = io.BytesIO()
    torch.save(tensors, buffer)
    return buffer.getvalue()


def raising_runner(coordinator, raised, name, upstream=None, downstream=None):
    """A one-layer stage of a runner subclass whose attribute `name` raises once `raising` is set."""
    r = raising_reads(OrvekStageRunner, raised, name)("me", coordinator.url, device="cpu")
    r.layer_assignment = LayerAssignment("t", "me", 0, 1, 0, upstream, downstream, "")
    r.layers = nn.ModuleList([nn.Linear(4, 4)])
    return r


# (the runner's attribute that raises, its upstream neighbour, the call)
STAGE_READS = {
    "round": ("device", None, lambda r: run(r.run_pipeline_round())),
    "receive": ("device", "prev", lambda r: run(r.receive_activation())),
    "receive-as": ("trainer_id", "prev", lambda r: run(r.receive_activation())),
    "join": ("trainer_id", None, lambda r: run(r.join_pipeline("t"))),
    "slice": ("device", None, lambda r: r._deserialize_layers(saved({"0.weight": torch.ones(4, 4)}))),
    "blocking-assignment": ("layer_assignment", None, lambda r: blocking(r).layer_assignment),
    "blocking-layers": ("layers", None, lambda r: blocking(r).layers),
}


# An attribute of the runner read from a subclass whose attribute raises: the
# error, or a Ctrl-C landing there, comes out of the call as it is (a failed
# exchange says what it was doing in the error's text).
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("name, upstream, call", STAGE_READS.values(), ids=STAGE_READS.keys())
def test_an_attribute_that_raises_when_read_raises_out_of_the_call(coordinator, name, upstream, call, raised):
    r = raising_runner(coordinator, raised, name, upstream)
    coordinator.post("activation", "t", "me", 0, compress_tensor(torch.ones(2, 4)).to_bytes())
    r.raising = True
    with pytest.raises(raised, match=f"reading {name} failed"):
        call(r)


# A post whose sender cannot be read fails as any post does: reported, and
# answered False; a Ctrl-C landing there comes out as it is.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
def test_a_post_whose_sender_cannot_be_read_fails_as_a_post_does(coordinator, capsys, raised):
    r = raising_runner(coordinator, raised, "trainer_id", downstream="next")
    r.raising = True
    if raised is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt, match="reading trainer_id failed"):
            run(r.send_activation(torch.ones(2, 4)))
    else:
        assert run(r.send_activation(torch.ones(2, 4))) is False
        assert "Warning: Failed to send activation: reading trainer_id failed" in capsys.readouterr().out
    assert coordinator.received() == []
