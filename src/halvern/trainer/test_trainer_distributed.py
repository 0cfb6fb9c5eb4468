"""Distributed training rounds against the local node."""
import re

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvern.client import RPCError, Task
from halvern.trainer import OrvekTrainer


@pytest.fixture
def task(local_node):
    task_id = local_node.add_task(task_id="0x" + "d1" * 32, model_params=3000, dataset_uri="synthetic://demo",
                                  reward_per_batch=1.0, total_batches=100)
    return Task(task_id=task_id, model_params=3000, dataset_uri="synthetic://demo", total_batches=100,
                batches_remaining=100, reward_per_batch=1.0)


def fixed_setup(lr=1.0, batch=None):
    """A small model on a loader that always yields the same batch, with plain SGD,
    so a round's local mean equals that batch's gradient and a step is p -= lr * g."""
    torch.manual_seed(1)
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))
    inputs, targets = batch if batch is not None else (torch.randn(5, 4), torch.tensor([0, 1, 1, 0, 1]))
    loader = DataLoader(TensorDataset(inputs, targets), batch_size=5, shuffle=False)
    return model, torch.optim.SGD(model.parameters(), lr=lr), loader


def batch_gradient(model, loader):
    inputs, targets = next(iter(loader))
    model.zero_grad()
    nn.CrossEntropyLoss()(model(inputs), targets).backward()
    return torch.cat([p.grad.flatten() for p in model.parameters()]).numpy().copy()


def params_of(model):
    return torch.cat([p.detach().flatten() for p in model.parameters()]).numpy().copy()


def test_rounds_apply_the_node_aggregate(trainer, task, local_node, capsys):
    model, opt, loader = fixed_setup()
    n = sum(p.numel() for p in model.parameters())
    aggregate = np.linspace(-1.0, 1.0, n)
    local_node.set_aggregate(task.task_id, 0, aggregate.tolist(), contributors=3)
    local_node.set_aggregate(task.task_id, 1, (2 * aggregate).tolist(), contributors=3)
    before = params_of(model)
    seen = []
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=2, batches_per_round=3,
                                        on_round_complete=lambda *a: seen.append(a))

    np.testing.assert_allclose(params_of(model), before - 3 * aggregate, rtol=1e-5, atol=1e-6)
    assert metrics["rounds_completed"] == 2 and metrics["gradients_submitted"] == 2
    assert metrics["sync_successful"] is True
    assert list(metrics) == ["rounds_completed", "total_loss", "gradients_submitted", "sync_successful", "avg_loss"]
    assert metrics["avg_loss"] == pytest.approx(metrics["total_loss"] / 2)
    assert [r for r, _, _ in seen] == [0, 1]
    np.testing.assert_array_equal(seen[1][1], 2 * aggregate)

    submits = local_node.received("submit_gradient")
    assert [s["params"]["batchIndex"] for s in submits] == [0, 1]
    for s, (_, _, loss) in zip(submits, seen):
        assert re.fullmatch(r"[0-9a-f]{64}", s["params"]["gradientHash"])
        assert s["params"]["loss"] == pytest.approx(loss) and "storageUrl" not in s["params"]
    assert submits[0]["params"]["gradientHash"] != submits[1]["params"]["gradientHash"]

    out = capsys.readouterr().out
    assert out.startswith(
        f"\n\U0001F310 Distributed Training: {task.task_id[:18]}...\n"
        "   Mode: Data Parallelism (all trainers sync via KSX)\n   Rounds: 2\n   Batches/round: 3\n"
        "\n\U0001F4E1 Round 1/2\n   Assigned batches: 0-3\n   Local loss: "
    )
    assert "   \u2713 Gradient submitted\n   \u23F3 Waiting for aggregation...\n" in out
    assert out.count("   \u2713 Aggregated from 3 trainers\n") == 2
    assert out.count("   \u2713 Weights updated with aggregated gradient\n") == 2
    assert "\U0001F4E1 Round 2/2\n   Assigned batches: 3-6\n" in out
    assert out.endswith("\n\u2713 Distributed training complete: 2 rounds\n")


def test_failed_wait_falls_back_to_local_mean_and_reports_no_sync(trainer, task, local_node, capsys):
    model, opt, loader = fixed_setup()
    local_grad = batch_gradient(model, loader)
    before = params_of(model)
    local_node.fail("wait_for_aggregation", "aggregation timed out", times=1)  # round 0 only
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=1, batches_per_round=2)
    np.testing.assert_allclose(params_of(model), before - local_grad, rtol=1e-5, atol=1e-6)
    out = capsys.readouterr().out
    assert "   \u26A0 Using local gradient (single trainer): aggregation timed out\n" in out
    assert "   \u2713 Weights updated with aggregated gradient\n" in out
    assert metrics["rounds_completed"] == 1 and metrics["sync_successful"] is False

    # One fallback among good rounds is enough to report the call as not synchronised.
    local_node.fail("wait_for_aggregation", "aggregation timed out", times=1)
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=3, batches_per_round=1)
    assert metrics["rounds_completed"] == 3 and metrics["sync_successful"] is False


def test_reply_without_aggregate_takes_no_step(trainer, task, local_node, capsys):
    model, opt, loader = fixed_setup()
    before = params_of(model)
    local_node.amend("wait_for_aggregation", drop=["aggregated_gradient", "num_contributors"])
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=2, batches_per_round=1)
    np.testing.assert_array_equal(params_of(model), before)
    out = capsys.readouterr().out
    assert out.count("   \u2713 Aggregated from 1 trainers\n") == 2
    assert "Weights updated" not in out
    assert metrics["rounds_completed"] == 2 and metrics["sync_successful"] is True


def test_aggregate_of_wrong_length_leaves_the_model_untouched(trainer, task, local_node):
    model, opt, loader = fixed_setup()
    n = sum(p.numel() for p in model.parameters())
    local_node.set_aggregate(task.task_id, 0, [0.5] * (n - 1))
    before = params_of(model)
    local_grad = batch_gradient(model, loader)
    with pytest.raises(RuntimeError, match=f"has {n - 1} elements but the model's gradients hold {n}"):
        trainer.train_distributed(task, model, opt, loader, num_rounds=1, batches_per_round=1)
    np.testing.assert_array_equal(params_of(model), before)
    # The gradients are still those of the round's batch: nothing was half written.
    np.testing.assert_allclose(torch.cat([p.grad.flatten() for p in model.parameters()]).numpy(), local_grad,
                               rtol=1e-6)


def test_batch_request_failure_is_only_shown(trainer, task, local_node, capsys):
    model, opt, loader = fixed_setup()
    local_node.fail("request_batches", "no batches for you")
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=1, batches_per_round=1)
    assert "   Using local batch indices (no network): no batches for you\n" in capsys.readouterr().out
    assert metrics["rounds_completed"] == 1


def test_submit_failure_ends_the_call(trainer, task, local_node):
    model, opt, loader = fixed_setup()
    local_node.fail("submit_gradient", "task closed")
    with pytest.raises(RPCError, match="task closed"):
        trainer.train_distributed(task, model, opt, loader, num_rounds=2, batches_per_round=1)
    assert not local_node.received("wait_for_aggregation")


OTHER = "0x" + "cd" * 20


@pytest.mark.parametrize("others_first, rounds_done", [
    ([], 3),    # the third round's reply says no batch remains
    ([0], 3),   # the same: another trainer's round 0 shares its batch index
    ([7], 2),   # others used the budget down to 1: the second round is the last
    ([7, 8, 9], 0),  # others used it all: the first submission is refused, and the node says the task is done
])
def test_training_stops_as_finished_when_the_task_has_no_batches_left(trainer, local_node, capsys, others_first,
                                                                      rounds_done):
    task_id = local_node.add_task(model_params=3000, dataset_uri="synthetic://demo", total_batches=3)
    task = Task(task_id=task_id, model_params=3000, total_batches=3, batches_remaining=3)
    local_node.ledger.orvek_registerTrainer({"trainer": OTHER, "memoryGb": 8, "compute": 1, "hasGpu": False,
                                             "deviceName": None})
    for index in others_first:
        local_node.ledger.orvek_submitGradient({"taskId": task_id, "trainer": OTHER, "batchIndex": index,
                                                "gradientHash": "1" * 64, "loss": 1.0})
    model, opt, loader = fixed_setup()
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=5, batches_per_round=1)
    assert metrics["rounds_completed"] == metrics["gradients_submitted"] == rounds_done
    mine = [r["params"]["batchIndex"] for r in local_node.received("submit_gradient")]
    assert mine == list(range(max(rounds_done, 1)))  # a refused submission is the only one
    out = capsys.readouterr().out
    assert out.count("   ✓ Task complete: no batches remaining\n") == 1
    assert out.endswith(f"\n✓ Distributed training complete: {rounds_done} rounds\n")
    assert local_node.state()["tasks"][task_id]["status"] == "completed"


@pytest.mark.parametrize(
    "rounds, per_round, loader_size, round_lines",
    [(0, 3, 5, 0), (2, 0, 5, 2), (2, 2, 0, 2), (2.9, 0, 5, 2)],
    ids=["no-rounds", "no-batches", "empty-loader", "fractional-rounds"],
)
def test_rounds_without_batches_submit_nothing(trainer, task, local_node, capsys, rounds, per_round, loader_size,
                                               round_lines):
    model, opt, _ = fixed_setup()
    loader = DataLoader(TensorDataset(torch.randn(loader_size, 4), torch.zeros(loader_size, dtype=torch.long)),
                        batch_size=5)
    metrics = trainer.train_distributed(task, model, opt, loader, num_rounds=rounds, batches_per_round=per_round)
    assert metrics == {"rounds_completed": 0, "total_loss": 0.0, "gradients_submitted": 0, "sync_successful": True,
                       "avg_loss": 0.0}
    out = capsys.readouterr().out
    assert f"   Rounds: {int(rounds)}\n" in out
    assert out.count("\U0001F4E1 Round ") == round_lines
    assert len(local_node.received("request_batches")) == round_lines
    assert not local_node.received("submit_gradient")
    assert out.endswith("\n\u2713 Distributed training complete: 0 rounds\n")


def test_iterator_data_source_runs_out(trainer, task, local_node):
    model, opt, _ = fixed_setup()
    batches = iter([(torch.randn(2, 4), torch.tensor([0, 1])) for _ in range(3)])
    metrics = trainer.train_distributed(task, model, opt, batches, num_rounds=3, batches_per_round=2)
    # Round 1 trains two batches, round 2 the last one, round 3 finds nothing.
    assert metrics["rounds_completed"] == 2
    assert len(local_node.received("submit_gradient")) == 2


def test_demo_model_is_built_when_none_given(trainer, task, local_node, capsys):
    metrics = trainer.train_distributed(task, num_rounds=1, batches_per_round=2)
    assert "Created model with 5,514 params (target: 3,000)" in capsys.readouterr().out
    assert metrics["rounds_completed"] == 1 and metrics["avg_loss"] > 0


def test_hub_task_without_data_loader_is_refused_before_training(trainer, local_node, hub_offline, tiny_causal_model,
                                                                  capsys):
    uri = f"huggingface://{tiny_causal_model}"
    task_id = local_node.add_task(model_params=1000, dataset_uri=uri)
    task = Task(task_id=task_id, model_params=1000, dataset_uri=uri)
    local_node.clear_received()
    with pytest.raises(ValueError, match="has no data loader"):
        trainer.train_distributed(task, num_rounds=1, batches_per_round=1)
    assert "Loading model from HuggingFace" in capsys.readouterr().out
    assert local_node.received() == []


def test_counts_must_be_numbers(trainer, task, capsys):
    for kwargs in [{"num_rounds": None}, {"batches_per_round": "3"}]:
        with pytest.raises(TypeError):
            trainer.train_distributed(task, **kwargs)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=["float32", "float16"])
def test_local_gradient_is_the_mean_of_the_batch_gradients(trainer, task, local_node, dtype):
    torch.manual_seed(3)
    model = nn.Sequential(nn.Linear(4, 40), nn.ReLU(), nn.Linear(40, 2)).to(dtype)
    loader = DataLoader(TensorDataset(torch.randn(64, 4, dtype=dtype), torch.randint(0, 2, (64,))), batch_size=8,
                        shuffle=True)
    extracted = []
    extract = trainer._extract_gradients_ksx
    trainer._extract_gradients_ksx = lambda m: extracted.append(extract(m)) or extracted[-1]
    local_node.fail("wait_for_aggregation", "nobody else")
    applied = []
    trainer.train_distributed(task, model, torch.optim.SGD(model.parameters(), lr=0.0), loader, num_rounds=1,
                              batches_per_round=4, on_round_complete=lambda r, g, loss: applied.append(g))
    assert len(extracted) == 4 and not all(np.array_equal(extracted[0], e) for e in extracted[1:])
    expected = np.mean(extracted, axis=0)
    assert applied[0].dtype == expected.dtype == extracted[0].dtype
    np.testing.assert_array_equal(applied[0], expected)
