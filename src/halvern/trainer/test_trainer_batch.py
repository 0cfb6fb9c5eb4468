"""Batch-mode training, TrainingResult, the simulated path and gradient submission."""
import dataclasses
import http.server
import socket
import threading
import traceback
import warnings

import numpy as np
import pytest
import requests
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvern.client import Task
from halvern.crypto import TaskEncryption
from halvern.gradient import compress_gradients, compute_gradient_hash
from halvern.trainer import OrvekTrainer, TrainingResult

TASK_ID = "0x" + "b7" * 32


@pytest.fixture
def task(local_node):
    local_node.add_task(task_id=TASK_ID, model_params=3000, dataset_uri="synthetic://demo", reward_per_batch=1.5,
                        total_batches=100, model_size_category="small")
    return Task(task_id=TASK_ID, model_params=3000, dataset_uri="synthetic://demo", total_batches=100,
                batches_remaining=100, reward_per_batch=1.5, model_size_category="small")


def fixed_setup():
    torch.manual_seed(2)
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))
    loader = DataLoader(TensorDataset(torch.randn(6, 4), torch.tensor([0, 1, 1, 0, 1, 0])), batch_size=3)
    return model, torch.optim.SGD(model.parameters(), lr=0.1), loader


def make_result(**overrides):
    fields = dict(task_id=TASK_ID, batch_start=0, batch_end=1, gradients=np.linspace(-1, 1, 100, dtype=np.float32),
                  loss=0.5, commitment_hash=b"\x11" * 32, salt=b"\x22" * 32)
    fields.update(overrides)
    return TrainingResult(**fields)


def test_training_result_record():
    assert [f.name for f in dataclasses.fields(TrainingResult)] == [
        "task_id", "batch_start", "batch_end", "gradients", "loss", "commitment_hash", "salt"]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(TrainingResult))
    positional = TrainingResult("t", 1, 2, [1.0], 0.5, b"c", b"s")
    assert positional == TrainingResult(task_id="t", batch_start=1, batch_end=2, gradients=[1.0], loss=0.5,
                                        commitment_hash=b"c", salt=b"s")
    assert repr(positional).startswith("TrainingResult(task_id='t', batch_start=1, batch_end=2,")
    positional.loss = 0.25  # mutable
    assert positional.loss == 0.25
    with pytest.raises(TypeError):
        hash(positional)
    with pytest.raises(TypeError):
        TrainingResult("t", 1, 2)
    assert TrainingResult.__module__ == "halvern.trainer" and TrainingResult.__bases__ == (object,)


def test_demo_task_trains_commits_and_submits(trainer, task, local_node, capsys):
    seen = []
    results = trainer.train_task(task, num_batches=3, on_batch_complete=lambda i, r: seen.append((i, r)))
    assert len(results) == 3 and [i for i, _ in seen] == [0, 1, 2]
    for i, r in enumerate(results):
        assert type(r) is TrainingResult and seen[i][1] is r
        assert (r.task_id, r.batch_start, r.batch_end) == (TASK_ID, i, i + 1)
        assert r.gradients.dtype == np.float32 and len(r.gradients) == 5514
        assert type(r.loss) is float and len(r.salt) == 32
        assert r.commitment_hash == compute_gradient_hash(r.gradients, r.salt)
    assert len({r.salt for r in results}) == 3

    submits = [s["params"] for s in local_node.received("submit_gradient")]
    assert [s["batchIndex"] for s in submits] == [0, 1, 2]
    assert [s["gradientHash"] for s in submits] == ["0x" + r.commitment_hash.hex() for r in results]
    assert [s["loss"] for s in submits] == [r.loss for r in results]
    assert all("storageUrl" not in s for s in submits)  # nothing uploaded: no location

    out = capsys.readouterr().out.splitlines()
    assert out[:5] == ["", f"\U0001F4E6 Training task: {TASK_ID[:18]}...", "   Model: small (3,000 params)",
                       "   Reward: 1.5 $OVK/batch", "   Batches: 3"]
    assert out[5] == "Created model with 5,514 params (target: 3,000)"
    assert out[6:9] == [f"   Batch {i + 1}/3: loss={r.loss:.4f}" for i, r in enumerate(results)]
    assert out[9:12] == ["\u2713 Completed 3 batches", "", "\U0001F4E4 Submitting 3 gradient batches to network..."]
    assert out[12:15] == [f"   Batch {i}: loss={r.loss:.4f}, multiplier={1 + 0.05 * (i + 1):.2f}x"
                          for i, r in enumerate(results)]
    assert out[15:] == ["\u2713 Gradients submitted"]


def test_weights_stay_and_same_batch_gives_same_gradient(trainer, task, local_node):
    model, opt, loader = fixed_setup()
    before = [p.detach().clone() for p in model.parameters()]
    results = trainer.train_task(task, model, opt, loader, num_batches=3.9)
    assert len(results) == 3
    assert all(torch.equal(a, b) for a, b in zip(before, model.parameters()))
    assert model.training
    np.testing.assert_array_equal(results[0].gradients, results[2].gradients)
    assert len({r.commitment_hash for r in results}) == 3  # one salt per batch
    np.testing.assert_array_equal(trainer._extract_gradients_ksx(model), results[-1].gradients)


@pytest.mark.parametrize("count", [0, -2])
def test_no_batches(trainer, task, local_node, capsys, count):
    assert trainer.train_task(task, num_batches=count) == []
    out = capsys.readouterr().out
    assert f"   Batches: {count}\n" in out and "\u2713 Completed 0 batches\n" in out
    assert out.endswith("\n\U0001F4E4 Submitting 0 gradient batches to network...\n\u2713 Gradients submitted\n")
    assert not local_node.received("submit_gradient")


def test_empty_loader_and_bad_counts(trainer, task, local_node, capsys):
    model, opt, _ = fixed_setup()
    empty = DataLoader(TensorDataset(torch.randn(0, 4), torch.zeros(0, dtype=torch.long)))
    assert trainer.train_task(task, model, opt, empty, num_batches=4) == []
    capsys.readouterr()
    for bad in [None, "3"]:
        with pytest.raises(TypeError):
            trainer.train_task(task, num_batches=bad)
    assert capsys.readouterr().out == ""


def test_hub_task_without_data_loader_is_refused(trainer, local_node, hub_offline, tiny_causal_model):
    uri = f"huggingface://{tiny_causal_model}"
    task_id = local_node.add_task(model_params=1000, dataset_uri=uri)
    with pytest.raises(ValueError, match=r"has no data loader: .*model hub.*pass model, optimizer and dataloader"):
        trainer.train_task(Task(task_id=task_id, model_params=1000, dataset_uri=uri), num_batches=2)
    assert not local_node.received("submit_gradient")


def test_simulated_training(trainer):
    class T:
        task_id = TASK_ID
        model_params = 5_000_000

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the refusal comes before any warning
        with pytest.raises(RuntimeError, match=r"^Simulated training is NOT allowed in production mode\."):
            trainer._simulate_training(T(), 2)
        with pytest.raises(RuntimeError):
            trainer._simulate_training(T(), 2, production="yes")

    with pytest.warns(UserWarning, match="^Using SIMULATED gradients - NOT VALID FOR PRODUCTION"):
        results = trainer._simulate_training(T(), 4.5, production=False)
    assert [r.loss for r in results] == [10.0, 5.0, 10.0 / 3, 2.5]
    assert all(r.gradients.dtype == np.float64 and len(r.gradients) == 5000 for r in results)
    assert all(r.commitment_hash == compute_gradient_hash(r.gradients, r.salt) for r in results)
    for params, size in [(999, 0), (10_000_000, 10000), (99_000_000, 10000)]:
        T.model_params = params
        with pytest.warns(UserWarning):
            (r,) = trainer._simulate_training(T(), 1, False)
        assert len(r.gradients) == size


def test_setters(trainer):
    trainer.set_task_encryption(" 0a0B\n ff ")
    assert trainer._task_encryption == b"\x0a\x0b\xff"
    for bad in ["0x0a", "abc", "zz"]:
        with pytest.raises(ValueError):
            trainer.set_task_encryption(bad)
        assert trainer._task_encryption == b"\x0a\x0b\xff"
    for bad in [b"0a", None, 5]:
        with pytest.raises(TypeError):
            trainer.set_task_encryption(bad)
        with pytest.raises(TypeError):
            trainer.set_upload_url(bad)
    trainer.set_upload_url("http://example.invalid/x?sig=1")
    assert trainer._upload_url == "http://example.invalid/x?sig=1"
    with pytest.raises(TypeError):
        trainer._submit_gradients((make_result(),))


class UploadSink:
    """A loopback HTTP server taking PUTs and answering a fixed status."""

    def __init__(self, status=200):
        self.bodies = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_PUT(self):  # noqa: N802
                sink.bodies.append(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def sink():
    s = UploadSink()
    yield s
    s.close()


@pytest.fixture
def refusing_sink():
    s = UploadSink(status=403)
    yield s
    s.close()


def test_upload_reports_location_without_query(trainer, task, local_node, sink, capsys):
    results = [make_result(batch_start=0), make_result(batch_start=1, loss=0.25)]
    trainer.set_upload_url(f"{sink.url}/bucket/obj.bin?X-Goog-Signature=secret&a=b")
    trainer._submit_gradients(results)
    assert sink.bodies == [compress_gradients(r.gradients) for r in results]
    submits = [s["params"] for s in local_node.received("submit_gradient")]
    assert [s["storageUrl"] for s in submits] == [f"{sink.url}/bucket/obj.bin"] * 2
    out = capsys.readouterr().out
    code = len(sink.bodies[0])
    assert out.count(f"   Uploaded to Firebase: {code} bytes ({400 / code:.1f}x)\n") == 2
    assert "secret" not in out


def test_encryption_without_upload_sends_nothing_but_the_commitment(trainer, task, local_node, capsys):
    owner = TaskEncryption()
    trainer.set_task_encryption(owner.get_public_key_hex())
    trainer._submit_gradients([make_result()])
    code = len(compress_gradients(make_result().gradients))
    assert f"   Encrypted: {code + 64} bytes\n" in capsys.readouterr().out
    (submit,) = local_node.received("submit_gradient")
    assert "storageUrl" not in submit["params"]


def test_encrypted_upload_and_ratio_of_plain_code(trainer, task, local_node, sink, capsys):
    owner = TaskEncryption()
    trainer.set_task_encryption(owner.get_public_key_hex())
    trainer.set_upload_url(f"{sink.url}/o")
    result = make_result()
    trainer._submit_gradients([result])
    (body,) = sink.bodies
    assert owner.decrypt(body) == compress_gradients(result.gradients)
    plain = len(compress_gradients(result.gradients))
    assert f"   Uploaded to Firebase: {len(body)} bytes ({400 / plain:.1f}x)\n" in capsys.readouterr().out

    # An empty key text switches encryption off again.
    trainer.set_task_encryption("")
    trainer._submit_gradients([result])
    assert sink.bodies[1] == compress_gradients(result.gradients)


def test_refused_upload_still_submits_without_location(trainer, task, local_node, refusing_sink, capsys):
    trainer.set_upload_url(f"{refusing_sink.url}/o?sig=1")
    trainer._submit_gradients([make_result()])
    assert len(refusing_sink.bodies) == 1
    assert "Uploaded" not in capsys.readouterr().out
    (submit,) = local_node.received("submit_gradient")
    assert "storageUrl" not in submit["params"]


def test_a_failed_upload_reaches_the_caller_without_the_urls_signature(trainer, task, local_node):
    with socket.socket() as s:  # a loopback port where nothing listens
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}/bucket/obj.bin"
    trainer.set_upload_url(url + "?X-Goog-Signature=" + "5e" * 64)
    model, optimizer, loader = fixed_setup()
    with pytest.raises(requests.ConnectionError) as info:
        trainer.train_task(task, model=model, optimizer=optimizer, dataloader=loader, num_batches=1)
    shown = "".join(traceback.format_exception(info.value)) + str(info.value.request.url)
    assert "X-Goog-Signature" not in shown and "5e5e" not in shown
    assert "/bucket/obj.bin" in shown and "Connection refused" in shown
    assert local_node.received("submit_gradient") == []


def test_missing_multiplier_and_node_failure(trainer, task, local_node, capsys):
    local_node.amend("submit_gradient", drop=["newMultiplier"], times=1)
    trainer._submit_gradients([make_result(batch_start=7, loss=1.23456)])
    assert "   Batch 7: loss=1.2346, multiplier=1.00x\n" in capsys.readouterr().out

    local_node.fail("submit_gradient", "task is closed", times=1)
    with pytest.raises(Exception, match="task is closed"):
        trainer._submit_gradients([make_result(), make_result()])
    assert len(local_node.received("submit_gradient")) == 2  # the first call above, then the failed one


def test_encrypted_gradient_through_a_signed_url_into_the_bucket(trainer, task, local_node, storage_emulator, capsys):
    """The exchange's two halves: the trainer uploads through the submitter's signed URL;
    the object read back from the bucket decrypts with the task's key to the committed code."""
    from Crypto.Hash import keccak

    from halvern.bucket_io import FirebaseGradientStorage
    from halvern.gradient import decompress_gradients

    storage = FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file))
    url = storage.generate_signed_upload_url(task_id=TASK_ID, round_num=0, trainer_address=trainer.address)
    owner = TaskEncryption()
    trainer.set_task_encryption(owner.get_public_key_hex())
    trainer.set_upload_url(url)

    (result,) = trainer.train_task(task, num_batches=1)

    location = url.split("?", 1)[0]
    assert location.endswith(f"/gradients/{TASK_ID}/round_0/{trainer.address}.bin")
    (submit,) = local_node.received("submit_gradient")
    assert submit["params"]["storageUrl"] == location
    assert "Uploaded to Firebase: " in capsys.readouterr().out

    stored = storage.download_gradient(f"gs://{storage_emulator.bucket_name}/gradients/{TASK_ID}/round_0/"
                                       f"{trainer.address}.bin")
    code = owner.decrypt(stored)
    assert code == compress_gradients(result.gradients)
    digest = keccak.new(digest_bits=256)
    digest.update(code + result.salt)
    assert digest.digest() == result.commitment_hash  # the commitment covers exactly the uploaded code
    decoded = decompress_gradients(code)
    assert len(decoded) == len(result.gradients) == 5514
    nonzero = decoded != 0  # an all-zero group decodes to zeros
    assert nonzero.mean() > 0.5
    assert np.array_equal(np.sign(decoded[nonzero]), np.where(result.gradients[nonzero] >= 0, 1.0, -1.0))
    with pytest.raises(Exception):
        TaskEncryption().decrypt(stored)  # no one else's key opens it


def test_upload_refused_by_the_bucket_reports_no_location(trainer, task, local_node, storage_emulator):
    from halvern.bucket_io import FirebaseGradientStorage

    storage = FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file))
    url = storage.generate_signed_upload_url(task_id=TASK_ID, round_num=1, trainer_address=trainer.address)
    forged = url.replace("X-Goog-Signature=", "X-Goog-Signature=00")
    trainer.set_upload_url(forged)
    trainer._submit_gradients([make_result()])
    (submit,) = local_node.received("submit_gradient")
    assert "storageUrl" not in submit["params"]
    with pytest.raises(Exception):
        storage.download_gradient(f"gradients/{TASK_ID}/round_1/{trainer.address}.bin")
