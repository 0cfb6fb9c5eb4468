"""Stages train one pipeline together: slices written by the submitter into the emulated bucket, handed out by
the coordinator stand-in, and every exchanged byte checked against a replay of the stage compute."""
import asyncio
import subprocess
import sys

import pytest
import torch
from torch import nn

from halvern.stage_runner import OrvekStageRunner, compress_tensor, decompress_tensor
from halvern.submitter import OrvekTaskSubmitter
from testing.coordinator import (GET_ACTIVATION, GET_GRADIENT, LAYER_URL, POST_ACTIVATION, POST_GRADIENT, READY)
from testing.processes import stop_process

LR = 0.05


def publish(model, num_stages, local_node, storage_emulator, storage):
    """Writes the model's slices as a task owner does; gives (start, end, signed URL) per stage."""
    submitter = OrvekTaskSubmitter(local_node.url, service_account_path=str(storage_emulator.key_file))
    submitter.create_pipeline_task(model, "synthetic://pipeline", num_stages=num_stages)
    stages = local_node.received("submit_task")[-1]["params"]["layerCids"]
    out = []
    for s in stages:
        slice_task = s["storage_url"].split("/")[-2]
        out.append((s["layer_start"], s["layer_end"],
                    storage.generate_layer_download_url(slice_task, s["layer_start"], s["layer_end"])))
    return out


def posts_to(coordinator, endpoint, trainer):
    return {int(r.header("X-Micro-Batch")): r for r in coordinator.received(endpoint) if r.header("X-To-Trainer") == trainer}


def test_three_stages_train_one_pipeline(local_node, storage_emulator, storage, coordinator, plain_layers, capsys):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(16, 32), nn.Linear(32, 32), nn.Linear(32, 24), nn.Linear(24, 8))
    initial = [(layer.weight.detach().clone(), layer.bias.detach().clone()) for layer in model]
    slices = publish(model, 3, local_node, storage_emulator, storage)
    assert [s[:2] for s in slices] == [(0, 1), (1, 2), (2, 4)]
    names = ["stage_a", "stage_b", "stage_c"]
    for i, (start, end, url) in enumerate(slices):
        coordinator.assign(names[i], start, end, i, names[i - 1] if i else None, names[i + 1] if i < 2 else None)
        coordinator.script(LAYER_URL, body={"download_url": url}, times=1)
    x, y = torch.randn(4, 16), torch.tensor([1, 7, 3, 0])
    rounds = 4

    async def train():
        runners = [OrvekStageRunner(n, coordinator.url, device="cpu") for n in names]
        for r in runners:  # one after another, so each takes its own scripted slice URL
            await r.join_pipeline("pipeline-task")
        data = [(x, y)]
        metrics = await asyncio.gather(runners[0].run_training_loop(data, rounds, LR),
                                       runners[1].run_training_loop(None, rounds, LR),
                                       runners[2].run_training_loop(data, rounds, LR))
        return runners, metrics

    runners, metrics = asyncio.run(train())
    capsys.readouterr()

    # the slices arrived whole, and every stage told the coordinator it is ready
    assert [len(r.layers) for r in runners] == [1, 1, 2]
    assert sorted(r.json()["trainer_id"] for r in coordinator.received(READY)) == names

    # headers, micro-batch numbers and queries of every exchange
    def check_posts(endpoint, sender, receiver):
        posts = posts_to(coordinator, endpoint, receiver)
        assert sorted(posts) == list(range(rounds))
        for k, p in posts.items():
            assert (p.header("X-Task-ID"), p.header("X-From-Trainer")) == ("pipeline-task", sender)
        return posts

    acts = {names[1]: check_posts(POST_ACTIVATION, names[0], names[1]),
            names[2]: check_posts(POST_ACTIVATION, names[1], names[2])}
    grads = {names[1]: check_posts(POST_GRADIENT, names[2], names[1]),
             names[0]: check_posts(POST_GRADIENT, names[1], names[0])}
    assert len(coordinator.received(POST_ACTIVATION)) == len(coordinator.received(POST_GRADIENT)) == 2 * rounds
    for endpoint, receivers in ((GET_ACTIVATION, names[1:]), (GET_GRADIENT, names[:2])):
        queries = sorted((q.query["trainer_id"], int(q.query["micro_batch"])) for q in coordinator.received(endpoint))
        assert queries == sorted((n, k) for n in receivers for k in range(rounds))
        assert all(list(q.query) == ["task_id", "trainer_id", "micro_batch"] and q.query["task_id"] == "pipeline-task"
                   for q in coordinator.received(endpoint))

    # the loss travels upstream with the gradients, and falls on the fixed batch
    losses = metrics[2]["losses"]
    assert metrics[0]["losses"] == metrics[1]["losses"] == losses and len(losses) == rounds
    for k in range(rounds):
        assert grads[names[1]][k].header("X-Loss") == grads[names[0]][k].header("X-Loss") == repr(losses[k])
    assert losses[-1] < losses[0]

    # replay each stage from the bytes it received: its posts and its weights must come out identical
    stage_layers = [[0], [1], [2, 3]]
    for i, (runner, indices) in enumerate(zip(runners, stage_layers)):
        layers = [nn.Linear(*initial[j][0].shape[::-1]) for j in indices]
        for layer, j in zip(layers, indices):
            layer.weight.data.copy_(initial[j][0])
            layer.bias.data.copy_(initial[j][1])
        for k in range(rounds):
            a = x.clone() if i == 0 else decompress_tensor(type(compress_tensor(x)).from_bytes(acts[names[i]][k].body))
            a.requires_grad_(True)
            out = a
            for layer in layers:
                out = layer(out)
            if i == 2:
                loss = nn.CrossEntropyLoss()(out.view(-1, out.size(-1)), y.view(-1))
                assert loss.item() == losses[k]
                loss.backward()
            else:
                sent = posts_to(coordinator, POST_ACTIVATION, names[i + 1])[k]
                assert sent.body == compress_tensor(out).to_bytes()
                g = decompress_tensor(type(compress_tensor(x)).from_bytes(grads[names[i]][k].body))
                torch.autograd.backward(out, g)
            if i > 0:
                assert posts_to(coordinator, POST_GRADIENT, names[i - 1])[k].body == \
                    compress_tensor(a.grad, is_backward=True).to_bytes()
            with torch.no_grad():
                for layer in layers:
                    for p in layer.parameters():
                        p -= LR * p.grad
                        p.grad.zero_()
        for mine, theirs in zip(layers, runner.layers):
            assert torch.equal(mine.weight, theirs.weight) and torch.equal(mine.bias, theirs.bias)
            assert not torch.equal(mine.weight, initial[indices[0]][0])


PROGRAM = "import sys; sys.modules['halvern.ksx_layers'] = None; from halvern.stage_runner import main; main()"


def test_two_stage_programs_train_together(local_node, storage_emulator, storage, coordinator):
    torch.manual_seed(1)
    model = nn.Sequential(nn.Linear(768, 16), nn.Linear(16, 4))
    slices = publish(model, 2, local_node, storage_emulator, storage)
    coordinator.assign("first", 0, 1, 0, None, "second")
    coordinator.assign("second", 1, 2, 1, "first", None)
    procs = []
    try:
        for name, (_, _, url) in zip(("first", "second"), slices):
            coordinator.script(LAYER_URL, body={"download_url": url}, times=1)
            procs.append(subprocess.Popen(
                [sys.executable, "-c", PROGRAM, "--task-id", "pipe", "--trainer-id", name, "--coordinator",
                 coordinator.url, "--rounds", "3", "--lr", "0.01"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True))
            coordinator.wait_for(LAYER_URL, len(procs), timeout=60)  # the next program gets the next slice
        outs = [p.communicate(timeout=120) for p in procs]
    finally:
        for p in procs:
            stop_process(p)
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
    first, second = (out.splitlines() for out, _ in outs)
    assert first[3:10] == ["Joining pipeline task: pipe...", "  Assigned layers 0-1", "  Pipeline position: 0",
                           "  Upstream: None (first stage)", "  Downstream: second", "  Downloading layers 0-1...",
                           "  Loaded 1 layers (12,304 parameters)"]
    assert second[8:10] == ["  Downloading layers 1-2...", "  Loaded 1 layers (68 parameters)"]
    for lines, memory in ((first, "0.0"), (second, "0.0")):
        assert lines[10:16] == ["  Ready for training!", "", "Joined pipeline:", lines[13], lines[14],
                                f"  Memory: {memory} MB"]
        assert lines[16:19] == ["  Compression: 25.6x", "", "Starting training (3 rounds)..."]
        assert lines[19].startswith("Round 0/3: avg_loss=") and lines[20:23] == ["", "Training complete!", "  Rounds: 3"]
    # the first stage learns the loss from the second: the same average
    assert first[23] == second[23] and first[23].startswith("  Avg loss: ") and first[23] != "  Avg loss: N/A"
    float(first[23].split(": ")[1])
    assert len(coordinator.received(READY)) == 2
