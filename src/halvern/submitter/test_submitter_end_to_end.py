"""End to end: real OrvekTrainers train real torch models and upload, encrypted, through the submitter's
signed URLs into the emulated bucket; the submitter aggregates the round, applies it and confirms it on
the local node."""
import hashlib
import math
import socket
import time

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvern.bucket_io import upload_with_signed_url
from halvern.client import NodeUnreachableError, RPCError
from halvern.crypto import encrypt_gradient
from halvern.gradient import compress_gradients, decompress_gradients
from halvern.submitter import ConfirmationError, OrvekTaskSubmitter
from halvern.trainer import OrvekTrainer

JUNK = "0x" + "ee" * 20


def make_model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(6, 5), nn.ReLU(), nn.Linear(5, 3))


def loader(seed):
    g = torch.Generator().manual_seed(seed)
    return DataLoader(TensorDataset(torch.randn(8, 6, generator=g), torch.randint(0, 3, (8,), generator=g)),
                      batch_size=8)


def registered_trainers(node, count):
    trainers = [OrvekTrainer(rpc_url=node.url) for _ in range(count)]
    for t in trainers:
        t.register()
    return trainers


def train_one_batch(trainer, task, key_hex, url, seed, freeze_last_bias=False):
    model = make_model()
    if freeze_last_bias:
        model[2].bias.requires_grad_(False)
    trainer.set_task_encryption(key_hex)
    trainer.set_upload_url(url)
    return trainer.train_task(task, model=model, optimizer=torch.optim.SGD(model.parameters(), lr=0.1),
                              dataloader=loader(seed), num_batches=1)[0].gradients


def bits(x):
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64).tolist()


def honest_mean(gradients):
    """The mean of what the trainers uploaded, element by element with math.fsum."""
    decoded = [decompress_gradients(compress_gradients(g)) for g in gradients]
    return np.array([math.fsum(column) / len(decoded) for column in zip(*decoded)])


def test_a_round_of_real_trainers(submitter, local_node, round_names, capsys):
    owner_model = make_model()
    task = submitter.create_task(owner_model, "synthetic://e2e", total_batches=10)
    key_hex = submitter.encryption.get_public_key_hex()
    trainers = registered_trainers(local_node, 4)
    urls = submitter.generate_upload_urls(task.task_id, 0, [t.address for t in trainers] + [JUNK])
    uploaded = {t.address: train_one_batch(t, task, key_hex, urls[t.address], seed=i)
                for i, t in enumerate(trainers[:3])}  # the fourth gets a URL and never uploads
    assert upload_with_signed_url(urls[JUNK], b"not a gradient") is True
    order = [e["trainer"] for e in submitter.storage.list_gradients(task.task_id, 0)]
    assert sorted(order) == sorted([*uploaded, JUNK])
    capsys.readouterr()

    result = submitter.poll_and_aggregate(task.task_id, 0, min_trainers=3, timeout_seconds=30, poll_interval=1)
    real = [a for a in order if a in uploaded]
    assert result.contributors == real and result.num_contributors == 3
    expected = honest_mean([uploaded[a] for a in real])
    assert bits(result.aggregated_gradient) == bits(expected)
    assert result.gradient_hash == hashlib.sha256(expected.tobytes()).hexdigest()
    assert capsys.readouterr().out.splitlines() == [
        "✓ 4 trainers submitted, aggregating...",
        f"  ⚠ Failed to process gradient from {JUNK}: not an encrypted gradient "
        "(14 bytes without the b'HVG1' header)"]
    assert round_names(task.task_id, 0) == []

    # The owner's model has never run backward: the write creates its gradients.
    before = [p.detach().clone() for p in owner_model.parameters()]
    submitter.apply_gradient(result, torch.optim.SGD(owner_model.parameters(), lr=0.5))
    flat = torch.cat([p.grad.reshape(-1) for p in owner_model.parameters()])
    assert torch.equal(flat, torch.tensor(expected, dtype=torch.float32))
    for p, b in zip(owner_model.parameters(), before):
        assert torch.equal(p.detach(), b - 0.5 * p.grad)

    submitter.confirm_aggregation(task.task_id, 0, result.gradient_hash)
    confirmations = local_node.state()["confirmations"]
    assert [(c["taskId"], c["round"], c["aggregationHash"]) for c in confirmations] == [
        (task.task_id, 0, result.gradient_hash)]
    stored = {s["trainer"]: s["storageUrl"] for s in local_node.state()["submissions"]}
    assert stored == {a: urls[a].split("?")[0] for a in uploaded}


def test_only_sound_distinct_uploads_are_averaged(submitter, local_node, round_names, capsys):
    task = submitter.create_task(make_model(), "synthetic://sound", total_batches=10)  # 53 parameters
    key_hex, key = submitter.encryption.get_public_key_hex(), submitter.encryption.public_key
    trainers = registered_trainers(local_node, 3)
    # Copiers of one trainer's gradient, listed after every trainer, and a sender of NaNs, listed first.
    copier, bits_copier, regrouper, padder = ("0x" + "f" * 39 + c for c in "fedc")
    nan_sender = "0x" + "0" * 40
    urls = submitter.generate_upload_urls(task.task_id, 0, [t.address for t in trainers] +
                                          [copier, bits_copier, regrouper, padder, nan_sender])
    honest = {t.address: train_one_batch(t, task, key_hex, urls[t.address], seed=i) for i, t in enumerate(trainers[:2])}
    short = train_one_batch(trainers[2], task, key_hex, urls[trainers[2].address], seed=2, freeze_last_bias=True)
    assert len(short) == 50  # a frozen bias is left out of the flat gradient
    first = min(honest)
    copied = submitter.storage.download_gradient(f"gs://{submitter.storage.bucket_name}/gradients/{task.task_id}/"
                                                 f"round_0/{first}.bin")
    code = compress_gradients(honest[first])  # what the trainer encrypted: 21 bytes, 3 bits of its last unused
    assert upload_with_signed_url(urls[copier], copied) is True
    for sender, other in [(bits_copier, code[:-1] + bytes([code[-1] | 0xE0])),
                          (regrouper, compress_gradients(decompress_gradients(code), group_size=32)),
                          (padder, code + b"\0")]:
        assert upload_with_signed_url(urls[sender], encrypt_gradient(other, key)) is True
    nan_code = compress_gradients(np.r_[np.ones(10), np.nan, np.ones(42)], group_size=8)
    assert upload_with_signed_url(urls[nan_sender], encrypt_gradient(nan_code, key)) is True
    capsys.readouterr()

    result = submitter.poll_and_aggregate(task.task_id, 0, min_trainers=8, timeout_seconds=30, poll_interval=1)
    assert result.contributors == sorted(honest) and result.num_contributors == 2
    assert bits(result.aggregated_gradient) == bits(honest_mean([honest[a] for a in sorted(honest)]))
    url = f"gs://{submitter.storage.bucket_name}/gradients/{task.task_id}/round_0/"
    assert sorted(capsys.readouterr().out.splitlines()) == sorted([
        "✓ 8 trainers submitted, aggregating...",
        f"  ⚠ Failed to process gradient from {nan_sender}: gradient decodes to non-finite values "
        "(from element 8 on, the scale of group 1)",
        f"  ⚠ Failed to process gradient from {trainers[2].address}: gradient has 50 elements, "
        "the model has 53 parameters",
        f"  ⚠ Failed to process gradient from {padder}: gradient code is 22 bytes, a code of 53 elements in groups "
        "of 64 takes 21"] + [
        f"  ⚠ Duplicate gradient from {c}: {url}{c}.bin holds the same gradient as {url}{first}.bin; counted once"
        for c in (copier, bits_copier, regrouper)])
    assert round_names(task.task_id, 0) == []


def test_the_poll_gives_up_on_an_unreachable_bucket_when_its_time_is_up(local_node, storage_emulator, monkeypatch):
    with socket.socket() as s:  # a loopback port where nothing listens
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("STORAGE_EMULATOR_HOST", f"http://127.0.0.1:{port}")
    submitter = OrvekTaskSubmitter(rpc_url=local_node.url, service_account_path=str(storage_emulator.key_file))
    task_id = "0x" + "1" * 64
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        submitter.poll_and_aggregate(task_id, 0, min_trainers=1, timeout_seconds=3, poll_interval=1)
    # The storage library alone keeps retrying for two minutes.
    assert time.monotonic() - started < 60
    message = str(info.value)
    assert message.startswith(f"Storage bucket '{storage_emulator.bucket_name}' failed while listing round 0 of "
                              f"task {task_id}: ")
    assert "Connection refused" in message


def test_the_training_loop_with_uploads_arriving_while_it_polls(submitter, local_node, fake_clock, round_names,
                                                                capsys):
    # The node's batch ledger is not the submitter's: let it take every commitment.
    local_node.reply("submit_gradient", {"accepted": True, "newMultiplier": 1.0})
    trainers = registered_trainers(local_node, 2)
    seen, state = [], {"round": 0, "uploaded": 0}

    def upload_one(_sleeps):
        task, r, i = submitter.current_task, state["round"], state["uploaded"]
        url = submitter.generate_upload_urls(task.task_id, r, [trainers[i].address])[trainers[i].address]
        train_one_batch(trainers[i], task, submitter.encryption.get_public_key_hex(), url, seed=10 * r + i)
        state["uploaded"] += 1

    def on_round_complete(round_num, result):
        seen.append((round_num, result))
        state["round"], state["uploaded"] = round_num + 1, 0

    fake_clock.on_sleep = upload_one
    model = make_model()
    metrics = submitter.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.1), "synthetic://loop",
                                   num_rounds=2, min_trainers=2, reward_per_batch=5,
                                   on_round_complete=on_round_complete)
    task_id = submitter.current_task.task_id
    assert metrics == {"rounds_completed": 2, "total_contributors": 4, "task_id": task_id}
    assert list(metrics) == ["rounds_completed", "total_contributors", "task_id"]
    assert [r for r, _ in seen] == [0, 1] and fake_clock.sleeps == [5, 5, 5, 5]
    assert local_node.received("submit_task")[0]["params"]["totalBatches"] == 2
    assert [(c["round"], c["aggregationHash"]) for c in local_node.state()["confirmations"]] == [
        (r, res.gradient_hash) for r, res in seen]
    assert round_names(task_id, 0) == round_names(task_id, 1) == []
    flat = torch.cat([p.grad.reshape(-1) for p in model.parameters()])
    assert torch.equal(flat, torch.tensor(seen[1][1].aggregated_gradient, dtype=torch.float32))
    out = capsys.readouterr().out
    assert "\n📡 Round 1/2\n  Waiting... 0/2 trainers\n" in out and "\n📡 Round 2/2\n" in out
    assert out.count("  ✓ Round complete: 2 trainers\n") == 2


def uploads_while_polling(submitter, fake_clock, put_object, code):
    def upload(_sleeps):
        if fake_clock.sleeps[-1] == 5:  # the poll's sleeps, not the confirmation's back-off
            put_object(submitter.current_task.task_id, 0, "0x" + "ab" * 20,
                       encrypt_gradient(code, submitter.encryption.public_key))
    fake_clock.on_sleep = upload


@pytest.mark.parametrize("fault, cause, back_off", [
    (lambda node: node.fail("confirm_aggregation", "node is syncing"), RPCError, []),  # it answered: no retry
    (lambda node: node.malformed("confirm_aggregation", "http-500"), NodeUnreachableError, [1, 2, 4]),
])
def test_a_round_the_node_does_not_confirm_can_be_confirmed_later(submitter, local_node, fake_clock, put_object,
                                                                  round_names, fault, cause, back_off, capsys):
    fault(local_node)
    code = compress_gradients(np.linspace(-1, 1, 8))
    uploads_while_polling(submitter, fake_clock, put_object, code)
    model = nn.Linear(7, 1)
    with pytest.raises(ConfirmationError) as info:
        submitter.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.1), "synthetic://x", num_rounds=1,
                             min_trainers=1)
    error, task_id = info.value, submitter.current_task.task_id
    expected_hash = hashlib.sha256(decompress_gradients(code).tobytes()).hexdigest()
    assert (error.task_id, error.round_num, error.gradient_hash) == (task_id, 0, expected_hash)
    assert isinstance(error, RuntimeError) and type(error.__cause__) is cause
    assert f"Round 0 of task {task_id} was applied but not confirmed (gradient_hash {expected_hash})" in str(error)
    assert fake_clock.sleeps == [5] + back_off
    assert len(local_node.received("confirm_aggregation")) == 1 + len(back_off)
    assert capsys.readouterr().out.count("  ⚠ Node unreachable while confirming") == len(back_off)
    assert len(round_names(task_id, 0)) == 1  # applied, not confirmed: the round stays

    local_node.clear_faults()
    submitter.confirm_aggregation(error.task_id, error.round_num, error.gradient_hash)
    assert [(c["round"], c["aggregationHash"]) for c in local_node.state()["confirmations"]] == [(0, expected_hash)]
    again = submitter.poll_and_aggregate(task_id, 0, min_trainers=1)
    assert again.gradient_hash == expected_hash
    assert round_names(task_id, 0) == []


def test_a_node_that_comes_back_confirms_the_round(submitter, local_node, fake_clock, put_object, round_names):
    local_node.malformed("confirm_aggregation", "http-500", times=2)
    uploads_while_polling(submitter, fake_clock, put_object, compress_gradients(np.linspace(-1, 1, 8)))
    model = nn.Linear(7, 1)
    metrics = submitter.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.1), "synthetic://x",
                                   num_rounds=1, min_trainers=1)
    assert metrics["rounds_completed"] == 1 and fake_clock.sleeps == [5, 1, 2]
    assert len(local_node.state()["confirmations"]) == 1
    assert round_names(metrics["task_id"], 0) == []


def test_the_loop_names_an_upload_it_deletes_uncounted(submitter, local_node, fake_clock, put_object, round_names,
                                                       capsys):
    local_node.malformed("confirm_aggregation", "http-500", times=1)
    late = "0x" + "9" * 40
    key = {}

    def on_sleep(_count):
        task_id = submitter.current_task.task_id
        if fake_clock.sleeps[-1] == 5:  # the poll waits: one trainer uploads
            key["task"] = task_id
            put_object(task_id, 0, JUNK, encrypt_gradient(compress_gradients(np.ones(8)), submitter.encryption.public_key))
        else:  # the confirmation's back-off: the round is aggregated, not yet deleted
            put_object(task_id, 0, late, b"too late")

    fake_clock.on_sleep = on_sleep
    model = nn.Linear(7, 1)
    metrics = submitter.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.1), "synthetic://x",
                                   num_rounds=1, min_trainers=1)
    assert metrics["rounds_completed"] == 1 and fake_clock.sleeps == [5, 1]
    url = f"gs://{submitter.storage.bucket_name}/gradients/{key['task']}/round_0/{late}.bin"
    assert (f"  ⚠ Deleted the gradient from {late} without counting it: {url} arrived after the round's gradients "
            "were listed\n") in capsys.readouterr().out
    assert round_names(key["task"], 0) == []


def test_a_loop_of_no_rounds_still_registers_the_task(submitter, local_node):
    metrics = submitter.train_loop(nn.Linear(2, 1), torch.optim.SGD(nn.Linear(2, 1).parameters(), lr=0.1),
                                   "synthetic://none", num_rounds=0)
    assert metrics == {"rounds_completed": 0, "total_contributors": 0, "task_id": submitter.current_task.task_id}
    assert local_node.state()["tasks"][metrics["task_id"]]["total_batches"] == 0


def test_the_loop_ends_at_a_round_another_submitter_took(hostile_submitter, hostile_bucket, bucket, local_node,
                                                         fake_clock, put_object, round_names, capsys):
    s = hostile_submitter
    trainers = ["0x" + c * 40 for c in "ab"]

    def upload(_count):
        if len(fake_clock.sleeps) == 1:
            for i, trainer in enumerate(trainers):
                code = compress_gradients(np.linspace(-1, 1, 8) * (i + 1))
                put_object(s.current_task.task_id, 0, trainer, encrypt_gradient(code, s.encryption.public_key))

    def take_round():  # another submitter's deletion, between this one's two downloads
        for blob in bucket.list_blobs(prefix=f"gradients/{s.current_task.task_id}/round_0/"):
            blob.delete()

    fake_clock.on_sleep = upload
    hostile_bucket.before("download", lambda: None)
    hostile_bucket.before("download", take_round)
    model = nn.Linear(7, 1)
    before = [p.detach().clone() for p in model.parameters()]
    with pytest.raises(RuntimeError, match="was taken by another submitter") as info:
        s.train_loop(model, torch.optim.SGD(model.parameters(), lr=0.1), "synthetic://x", num_rounds=2,
                     min_trainers=2)
    task_id = s.current_task.task_id
    assert str(info.value).startswith(f"Round 0 of task {task_id} was taken by another submitter: ")
    # Nothing applied, nothing confirmed, and the loop went no further.
    assert all(p.grad is None and torch.equal(p.detach(), b) for p, b in zip(model.parameters(), before))
    assert local_node.state()["confirmations"] == []
    assert capsys.readouterr().out.endswith("\n📡 Round 1/2\n  Waiting... 0/2 trainers\n"
                                            "✓ 2 trainers submitted, aggregating...\n")
    assert round_names(task_id, 0) == []
