"""Stages with KSX layers: slices rebuilt exactly as from_linear builds them, streaming training, and two stages'
weights replayed from the bytes they exchanged."""
import asyncio
import copy
import io

import pytest
import torch
from torch import nn

from halvern.stage_runner import CompressedTensor, LayerAssignment, OrvekStageRunner, compress_tensor, decompress_tensor
from testing.coordinator import LAYER_URL, POST_ACTIVATION, POST_GRADIENT, READY

ksx_layers = pytest.importorskip("halvern.ksx_layers")
if not hasattr(ksx_layers, "KSXTrainableLinear"):
    pytest.skip("halvern.ksx_layers has no KSXTrainableLinear yet", allow_module_level=True)
KSXTrainableLinear = ksx_layers.KSXTrainableLinear
needs_streaming_update = pytest.mark.skipif(not hasattr(KSXTrainableLinear, "update_from_gradient"),
                                            reason="KSXTrainableLinear has no streaming update yet")


def run(coro):
    return asyncio.run(coro)


def assert_same_layer(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    assert list(sa) == list(sb)
    for name in sa:
        assert sa[name].dtype == sb[name].dtype and torch.equal(sa[name], sb[name]), name


def test_a_loaded_ksx_layer_is_the_slice_quantised_by_from_linear():
    torch.manual_seed(0)
    blob = {"5.weight": torch.randn(24, 40) * 0.1, "5.bias": torch.randn(24), "6.weight": torch.randn(3, 24),
            "6.bias": torch.randn(3)}
    buffer = io.BytesIO()
    torch.save(blob, buffer)
    layers = OrvekStageRunner("t", device="cpu")._deserialize_layers(buffer.getvalue())
    for layer, index in zip(layers, (5, 6)):
        assert type(layer) is KSXTrainableLinear
        linear = nn.Linear(*blob[f"{index}.weight"].shape[::-1])
        linear.load_state_dict({"weight": blob[f"{index}.weight"], "bias": blob[f"{index}.bias"]})
        assert_same_layer(layer, KSXTrainableLinear.from_linear(linear))


@needs_streaming_update
def test_demo_ksx_layers_count_their_biases_and_train_in_streaming_mode(coordinator, capsys):
    coordinator.layer_url = None
    r = OrvekStageRunner("trainer_1", coordinator.url, device="cpu")
    r.layer_assignment = LayerAssignment("t", "trainer_1", 0, 4, 0, None, None, "")
    run(r._download_layers("t"))
    assert capsys.readouterr().out.splitlines()[-1] == "  Loaded 4 layers (3,072 parameters)"
    assert all(type(layer) is KSXTrainableLinear for layer in r.layers)
    before = [layer.weight.clone() for layer in r.layers]
    loss = run(r.run_pipeline_round(torch.randn(2, 3, 768), lr=0.01))
    assert isinstance(loss, float) and not any(layer.has_streaming_gradient() for layer in r.layers)
    assert all(not torch.equal(b, layer.weight) for b, layer in zip(before, r.layers))


@needs_streaming_update
def test_two_ksx_stages_change_exactly_as_the_replayed_update(local_node, storage_emulator, storage, coordinator):
    from halvern.submitter import OrvekTaskSubmitter

    torch.manual_seed(4)
    model = nn.Sequential(nn.Linear(32, 64), nn.Linear(64, 48), nn.Linear(48, 10))
    submitter = OrvekTaskSubmitter(local_node.url, service_account_path=str(storage_emulator.key_file))
    submitter.create_pipeline_task(model, "synthetic://pipeline", num_stages=2)
    stages = local_node.received("submit_task")[-1]["params"]["layerCids"]
    names = ("first", "last")
    coordinator.assign("first", 0, 1, 0, None, "last")
    coordinator.assign("last", 1, 3, 1, "first", None)
    for s in stages:
        url = storage.generate_layer_download_url(s["storage_url"].split("/")[-2], s["layer_start"], s["layer_end"])
        coordinator.script(LAYER_URL, body={"download_url": url}, times=1)
    x, y = torch.randn(6, 32), torch.randint(0, 10, (6,))
    lr = 0.01

    async def train():
        runners = [OrvekStageRunner(n, coordinator.url, device="cpu") for n in names]
        for r in runners:
            await r.join_pipeline("ksx-task")
        # the loaded layers are the slices quantised by from_linear
        for r, indices in zip(runners, ([0], [1, 2])):
            for layer, i in zip(r.layers, indices):
                expected = KSXTrainableLinear.from_linear(model[i])
                expected.enable_streaming_training()
                assert_same_layer(layer, expected)
        losses = []
        for k in range(3):
            copies = [copy.deepcopy(r.layers) for r in runners]
            results = await asyncio.gather(runners[0].run_pipeline_round(x, lr=lr),
                                           runners[1].run_pipeline_round(labels=y, lr=lr))
            assert results[0] == results[1]
            decreased = not losses or results[1] < losses[-1]
            losses.append(results[1])
            replay(k, copies, runners, decreased)

    def replay(k, copies, runners, decreased):
        act = [p for p in coordinator.received(POST_ACTIVATION) if p.header("X-Micro-Batch") == str(k)][0]
        grad = [p for p in coordinator.received(POST_GRADIENT) if p.header("X-Micro-Batch") == str(k)][0]
        # first stage: its input, the gradient the last stage sent
        a = x.clone().requires_grad_(True)
        out = copies[0][0](a)
        assert act.body == compress_tensor(out).to_bytes()
        out.backward(decompress_tensor(CompressedTensor.from_bytes(grad.body)))
        # last stage: the activation it received, its own loss
        b = decompress_tensor(CompressedTensor.from_bytes(act.body)).requires_grad_(True)
        loss = nn.CrossEntropyLoss()(copies[1][1](copies[1][0](b)), y)
        loss.backward()
        assert grad.header("X-Loss") == repr(loss.item())
        assert grad.body == compress_tensor(b.grad, is_backward=True).to_bytes()
        for mine, runner in zip(copies, runners):
            for layer, theirs in zip(mine, runner.layers):
                assert layer.update_from_gradient(lr, weight_decay=0.01, loss_decreased=decreased)
                assert_same_layer(layer, theirs)

    run(train())
    assert len(coordinator.received(READY)) == 2
