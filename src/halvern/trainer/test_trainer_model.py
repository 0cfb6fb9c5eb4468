"""Task model construction: the demo network and the model-hub branch."""
import sys
from dataclasses import dataclass

import pytest
import torch
from torch import nn

from halvern.trainer import OrvekTrainer


@dataclass
class FakeTask:
    dataset_uri: object = "synthetic://random"
    model_params: object = 3000
    task_id: str = "0xtask"


@pytest.fixture
def trainer():
    return OrvekTrainer(rpc_url="http://127.0.0.1:9")


@pytest.mark.parametrize(
    "model_params, width, count, printed",
    [
        (0, 32, 5514, "Created model with 5,514 params (target: 0)"),
        (1000, 32, 5514, "Created model with 5,514 params (target: 1,000)"),
        (3072, 32, 5514, "Created model with 5,514 params (target: 3,072)"),
        (1_000_000, 577, 413_719, "Created model with 413,719 params (target: 1,000,000)"),
        (50_400_000, 4096, 17_350_666, "Created model with 17,350,666 params (target: 50,400,000)"),
    ],
)
def test_demo_network_width(trainer, capsys, model_params, width, count, printed):
    model, optimizer, loader = trainer._create_demo_model(FakeTask(model_params=model_params))
    assert capsys.readouterr().out.splitlines() == [printed]
    assert isinstance(model, nn.Sequential)
    kinds = [type(layer) for layer in model]
    assert kinds == [nn.Linear, nn.ReLU, nn.Dropout, nn.Linear, nn.ReLU, nn.Dropout, nn.Linear]
    assert (model[0].in_features, model[0].out_features, model[6].out_features) == (128, width, 10)
    assert model[2].p == model[5].p == 0.1
    assert sum(p.numel() for p in model.parameters()) == count == width * width + 140 * width + 10
    assert isinstance(optimizer, torch.optim.AdamW) and optimizer.defaults["lr"] == 0.001
    assert {id(p) for p in optimizer.param_groups[0]["params"]} == {id(p) for p in model.parameters()}
    assert next(model.parameters()).device.type == ("cuda" if torch.cuda.is_available() else "cpu")


def test_demo_data(trainer):
    _, _, loader = trainer._create_demo_model(FakeTask())
    _, _, other = trainer._create_demo_model(FakeTask())
    assert loader.batch_size == 32 and loader.num_workers == 0
    sizes = [len(targets) for _, targets in loader]
    assert sizes == [32] * 31 + [8]
    inputs, targets = loader.dataset.tensors
    assert inputs.shape == (1000, 128) and inputs.dtype == torch.float32 and inputs.device.type == "cpu"
    assert targets.dtype == torch.int64 and 0 <= targets.min() and targets.max() <= 9
    assert not torch.equal(inputs, other.dataset.tensors[0])  # drawn anew at every call
    # Shuffling: two passes give different first batches.
    assert not torch.equal(next(iter(loader))[0], next(iter(loader))[0])


def test_bad_task_fields(trainer):
    with pytest.raises(TypeError):  # the square root of a negative target is not real
        trainer._create_demo_model(FakeTask(model_params=-5))
    with pytest.raises(AttributeError):
        trainer._create_demo_model(FakeTask(dataset_uri=None))
    with pytest.raises(TypeError):
        trainer._create_demo_model(task=FakeTask(model_params="many"))
    with pytest.raises(TypeError):
        trainer._create_demo_model()


def test_hub_branch_loads_the_named_model(trainer, capsys, hub_offline, tiny_causal_model):
    model, optimizer, loader = trainer._create_demo_model(FakeTask(dataset_uri=f"huggingface://{tiny_causal_model}"))
    out = capsys.readouterr().out
    assert f"Loading model from HuggingFace: {tiny_causal_model}\n" in out
    assert "Created model" not in out and "Could not load" not in out
    assert type(model).__name__ == "GPT2LMHeadModel" and model.config.n_embd == 8
    assert isinstance(optimizer, torch.optim.AdamW) and optimizer.defaults["lr"] == 1e-5
    assert loader is None


def test_hub_branch_falls_back_to_demo_network(trainer, capsys, hub_offline):
    model, _, loader = trainer._create_demo_model(
        FakeTask(dataset_uri="huggingface://halvern-tests/no-such-model", model_params=1_000_000)
    )
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Loading model from HuggingFace: halvern-tests/no-such-model"
    assert lines[1].startswith("Could not load HuggingFace model: ")
    assert "Falling back to demo model..." in lines
    assert lines[-1] == "Created model with 413,719 params (target: 1,000,000)"
    assert isinstance(model, nn.Sequential) and loader is not None


def test_hub_branch_runs_no_model_code(trainer, capsys, hub_offline, tmp_path):
    """A folder whose config asks for its own code is refused, and nothing of it runs."""
    folder = tmp_path / "remote-code"
    folder.mkdir()
    marker = tmp_path / "ran"
    (folder / "config.json").write_text(
        '{"model_type": "evil", "auto_map": {"AutoConfig": "evil.EvilConfig", '
        '"AutoModelForCausalLM": "evil.EvilModel"}}'
    )
    (folder / "evil.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    model, _, _ = trainer._create_demo_model(FakeTask(dataset_uri=f"huggingface://{folder}"))
    assert "Falling back to demo model..." in capsys.readouterr().out
    assert isinstance(model, nn.Sequential)
    assert not marker.exists()


def test_other_schemes_never_touch_the_hub(trainer, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)  # importing it would fail
    for uri in ["", "synthetic://huggingface://x", "HUGGINGFACE://x", "ipfs://model"]:
        model, _, _ = trainer._create_demo_model(FakeTask(dataset_uri=uri))
        assert isinstance(model, nn.Sequential)
    assert "HuggingFace" not in capsys.readouterr().out
