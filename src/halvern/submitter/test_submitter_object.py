"""OrvekTaskSubmitter: the module, construction, account address, model hash and task registration,
against the local node and the storage emulator."""
import dataclasses
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import traceback

import pytest
import torch
from torch import nn

import halvern.submitter as submitter_module
from halvern.client import OrvekRPCClient, Task
from halvern.crypto import TaskEncryption
from halvern.submitter import AggregationResult, OrvekTaskSubmitter
from testing.hidden_imports import run_without
from testing.raised import RAISED, raised_at_every_torch_call, raising_reads

KEY_ONE = "0x" + "0" * 63 + "1"
KEY_ONE_ADDRESS = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"
KEY_ONE_SHA256_ADDRESS = "0x" + hashlib.sha256((1).to_bytes(32, "big")).digest()[-20:].hex()
SECRET_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
RANDOM_ADDRESS = re.compile(r"0x[0-9a-f]{40}")
NO_STORAGE = "Storage not configured. Provide service_account_path."


class StrSub(str):
    pass


def spec_model_hash(model):
    h = hashlib.sha256()
    for name, param in model.named_parameters():
        h.update(name.encode("utf-8"))
        h.update(param.data.cpu().numpy().tobytes()[:1000])
    return "0x" + h.hexdigest()


# --- module ---------------------------------------------------------------------------------------


def test_module_names_record_and_banner():
    assert [f.name for f in dataclasses.fields(AggregationResult)] == [
        "round_num", "num_contributors", "aggregated_gradient", "gradient_hash", "contributors"]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(AggregationResult))
    assert AggregationResult.__module__ == "halvern.submitter"
    for name in ("OrvekRPCClient", "Task", "TaskEncryption", "decompress_gradients", "ksx_aggregate_fast",
                 "FirebaseGradientStorage"):
        assert hasattr(submitter_module, name)
    banner = subprocess.run([sys.executable, "-m", "halvern.submitter", "--ignored"], capture_output=True,
                            text=True, timeout=60)
    assert banner.returncode == 0
    assert banner.stdout == "ORVEK Task Submitter SDK\nUse OrvekTaskSubmitter to create tasks and aggregate gradients.\n"


# --- construction and address ---------------------------------------------------------------------


def test_constructor_attributes_in_order_and_random_addresses():
    s = OrvekTaskSubmitter()
    assert list(vars(s)) == ["client", "private_key", "address", "storage", "encryption", "current_task", "model"]
    assert isinstance(s.client, OrvekRPCClient) and s.client.rpc_url == "http://127.0.0.1:9545"
    assert s.storage is s.encryption is s.current_task is s.model is None
    drawn = [OrvekTaskSubmitter(private_key=k, service_account_path="").address for k in (None, "", None)]
    assert all(RANDOM_ADDRESS.fullmatch(a) for a in drawn) and len(set(drawn)) == 3
    with_prefix = OrvekTaskSubmitter(private_key=KEY_ONE)
    assert with_prefix.address == OrvekTaskSubmitter(private_key=KEY_ONE[2:]).address == KEY_ONE_ADDRESS
    assert with_prefix.private_key == KEY_ONE


@pytest.mark.parametrize("kwargs, error", [
    ({"rpc_url": None}, TypeError),
    ({"rpc_url": StrSub("http://127.0.0.1:9545")}, TypeError),
    ({"private_key": 1}, TypeError),
    ({"service_account_path": b"key.json"}, TypeError),
    ({"private_key": "0x123"}, ValueError),            # odd number of digits
    ({"private_key": "0X" + "0" * 63 + "1"}, ValueError),  # "0X" is not removed
])
def test_constructor_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        OrvekTaskSubmitter(**kwargs)


def test_an_unreadable_key_file_ends_the_construction(tmp_path):
    with pytest.raises(FileNotFoundError):
        OrvekTaskSubmitter(service_account_path=str(tmp_path / "missing.json"))


# Runs in a fresh interpreter with some libraries hidden (testing.hidden_imports).
TIER_SCRIPT = r"""
import json, sys, traceback, warnings
import halvern.submitter
from halvern.submitter import OrvekTaskSubmitter
out = {"loaded_torch": "torch" in sys.modules,
       "loaded_key_libraries": sorted(m for m in ("eth_keys", "coincurve") if m in sys.modules)}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    out["address"] = OrvekTaskSubmitter(private_key=sys.argv[2]).address
    out["again"] = OrvekTaskSubmitter(private_key=sys.argv[2][2:])._derive_address(sys.argv[2][2:])
out["warnings"] = len(caught)
try:
    OrvekTaskSubmitter(private_key="00" * 32)
    out["zero_key"] = "accepted"
except Exception as e:
    out["zero_key"] = [type(e).__name__, "".join(traceback.format_exception(e))]
try:
    OrvekTaskSubmitter(private_key="f" * 64)
except Exception as e:
    out["big_key"] = "".join(traceback.format_exception(e))
print(json.dumps(out))
"""


@pytest.mark.parametrize("blocked, address", [
    ((), KEY_ONE_ADDRESS),
    (("eth_keys",), KEY_ONE_ADDRESS.lower()),  # Keccak-256 of the public key: the same account
    (("eth_keys", "Crypto"), KEY_ONE_SHA256_ADDRESS),  # coincurve without Keccak-256 gives no address
    (("eth_keys", "coincurve"), KEY_ONE_SHA256_ADDRESS),
])
def test_key_library_tiers(blocked, address):
    proc = run_without(blocked + ("torch",), TIER_SCRIPT, KEY_ONE)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["loaded_torch"] is False and out["loaded_key_libraries"] == []
    assert out["address"] == out["again"] == address
    assert out["warnings"] == 0 and proc.stderr == ""
    if address == KEY_ONE_SHA256_ADDRESS:
        assert out["zero_key"] == "accepted"
    else:
        name, text = out["zero_key"]
        assert "private key rejected by" in text and "0" * 64 not in text
        assert "f" * 64 not in out["big_key"] and str(int("f" * 64, 16)) not in out["big_key"]


def test_the_private_key_is_never_printed_sent_or_shown(local_node, capfd):
    s = OrvekTaskSubmitter(local_node.url, private_key=SECRET_KEY)
    s.create_task(nn.Linear(2, 1), "synthetic://x", enable_encryption=False)
    out, err = capfd.readouterr()
    for text in (out, err, json.dumps(local_node.received()), repr(s), repr(s.client)):
        assert SECRET_KEY not in text and SECRET_KEY.upper() not in text


# --- model hash -------------------------------------------------------------------------------------


def test_model_hash_reads_each_parameters_first_1000_bytes():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(300, 2), nn.Linear(2, 2))
    s = OrvekTaskSubmitter()
    h = s._compute_model_hash(model)
    assert re.fullmatch(r"0x[0-9a-f]{64}", h) and h == spec_model_hash(model)
    with torch.no_grad():
        model[0].weight[0, 250:] += 1  # past the first 250 float32 values
    assert s._compute_model_hash(model) == h
    with torch.no_grad():
        model[0].weight[0, 249] += 1
    assert s._compute_model_hash(model) != h


def test_model_hash_of_other_layouts_and_types():
    class Odd(nn.Module):
        def __init__(self):
            super().__init__()
            self.f16 = nn.Parameter(torch.randn(40, 30).half())
            self.transposed = nn.Parameter(torch.randn(700, 3).t())  # not contiguous
            self.scalar = nn.Parameter(torch.tensor(2.5))
            self.empty = nn.Parameter(torch.empty(0, 4))

    odd = Odd()
    assert not odd.transposed.is_contiguous()
    assert OrvekTaskSubmitter()._compute_model_hash(odd) == spec_model_hash(odd)
    renamed = nn.Module()
    renamed.other = nn.Parameter(odd.scalar.data.clone())
    only_scalar = nn.Module()
    only_scalar.scalar = nn.Parameter(odd.scalar.data.clone())
    assert spec_model_hash(renamed) != OrvekTaskSubmitter()._compute_model_hash(only_scalar)
    bf16 = nn.Linear(2, 2).to(torch.bfloat16)
    with pytest.raises(TypeError):
        OrvekTaskSubmitter()._compute_model_hash(bf16)


# --- whole-model tasks --------------------------------------------------------------------------------


def test_create_task_registers_the_model_and_keeps_its_record(local_node, capsys):
    s = OrvekTaskSubmitter(local_node.url)
    model = nn.Sequential(nn.Linear(100, 20), nn.Linear(20, 2))
    task = s.create_task(model, "synthetic://mnist", total_batches=50, batch_size=16, reward_per_batch=3,
                         deadline_blocks=500, whitelist=["0x" + "ab" * 20], min_stake=7)
    params = local_node.received("submit_task")[-1]["params"]
    assert params == {"submitter": s.address, "modelHash": spec_model_hash(model), "datasetUri": "synthetic://mnist",
                      "totalBatches": 50, "batchSize": 16, "modelParams": 2062, "rewardPerBatch": 3,
                      "deadlineBlock": 500, "whitelist": ["0x" + "ab" * 20], "minStake": 7}
    assert list(params) == ["submitter", "modelHash", "datasetUri", "totalBatches", "batchSize", "modelParams",
                            "rewardPerBatch", "deadlineBlock", "whitelist", "minStake"]
    assert type(task) is Task and s.current_task is task and s.model is model
    assert (task.task_id, task.model_params, task.total_batches, task.batches_remaining, task.reward_per_batch,
            task.dataset_uri) == (task.task_id, 2062, 50, 50, 3, "synthetic://mnist")
    assert task.task_id in local_node.state()["tasks"]
    assert isinstance(s.encryption, TaskEncryption)
    assert s.encryption.get_public_key_hex() not in json.dumps(local_node.received())
    assert capsys.readouterr().out == (
        f"✓ Task created: {task.task_id[:18]}...\n  Model: 2,062 params\n  Batches: 50\n"
        "  Total reward: 150 $OVK\n  Encryption: enabled\n")

    first_key = s.encryption
    s.create_task(nn.Linear(2, 1), "synthetic://x", enable_encryption=0)
    assert s.encryption is first_key
    assert "Encryption" not in capsys.readouterr().out


@pytest.mark.parametrize("kwargs", [
    {"dataset_uri": b"uri"}, {"total_batches": True}, {"batch_size": 32.0}, {"reward_per_batch": None},
    {"deadline_blocks": "1"}, {"whitelist": ("0x" + "ab" * 20,)}, {"min_stake": 0.0},
])
def test_create_task_refuses_wrong_types_before_anything_happens(local_node, kwargs):
    s = OrvekTaskSubmitter(local_node.url)
    with pytest.raises(TypeError):
        s.create_task(nn.Linear(2, 1), **{"dataset_uri": "synthetic://x", **kwargs})
    assert s.model is None and local_node.received("submit_task") == []


@pytest.mark.parametrize("task_id, shown", [("0x" + "7" * 64, "0x" + "7" * 16), ("0xabc", "0xabc")])
def test_the_printed_task_id_is_cut_to_18_characters(local_node, capsys, task_id, shown):
    local_node.amend("submit_task", set={"taskId": task_id}, times=1)
    OrvekTaskSubmitter(local_node.url).create_task(nn.Linear(2, 1), "synthetic://x")
    assert capsys.readouterr().out.startswith(f"✓ Task created: {shown}...\n")


def test_a_reply_without_task_id_fails_when_printing(local_node):
    local_node.amend("submit_task", drop=["taskId"], times=1)
    s = OrvekTaskSubmitter(local_node.url)
    with pytest.raises(TypeError):
        s.create_task(nn.Linear(2, 1), "synthetic://x")
    assert s.current_task.task_id is None


# --- pipeline tasks -------------------------------------------------------------------------------------


def shard(bucket, url):
    name = url.split("/", 3)[3]
    return torch.load(io.BytesIO(bucket.blob(name).download_as_bytes()), weights_only=True)


def test_pipeline_task_uploads_one_shard_per_stage(local_node, storage_emulator, bucket, capsys):
    torch.manual_seed(1)
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Sequential(nn.Linear(4, 3), nn.Tanh()), nn.Linear(3, 2),
                          nn.BatchNorm1d(2))
    s = OrvekTaskSubmitter(local_node.url, service_account_path=str(storage_emulator.key_file))
    encryption_before = s.encryption
    task = s.create_pipeline_task(model, "synthetic://p", num_stages=2, total_batches=9, reward_per_batch=4,
                                  deadline_blocks=77)
    model_hash = spec_model_hash(model)
    params = local_node.received("submit_task")[-1]["params"]
    stages = params.pop("layerCids")
    assert params == {"submitter": s.address, "modelHash": model_hash, "datasetUri": "synthetic://p",
                      "totalBatches": 9, "batchSize": 1, "modelParams": 47, "rewardPerBatch": 4, "deadlineBlock": 77}
    prefix = f"gs://{storage_emulator.bucket_name}/layers/{model_hash[2:18]}/"
    assert [(e["layer_start"], e["layer_end"], e["storage_url"]) for e in stages] == [
        (0, 2, prefix + "layers_0_2.bin"), (2, 5, prefix + "layers_2_5.bin")]
    first, second = (shard(bucket, e["storage_url"]) for e in stages)
    assert list(first) == ["0.weight", "0.bias"]
    assert list(second) == ["2.0.weight", "2.0.bias", "3.weight", "3.bias", "4.weight", "4.bias"]
    assert torch.equal(second["2.0.weight"], model[2][0].weight) and not second["3.bias"].requires_grad
    assert [e["size_bytes"] for e in stages] == [len(bucket.blob(e["storage_url"].split("/", 3)[3]).download_as_bytes())
                                                  for e in stages]
    assert s.encryption is encryption_before and s.model is model and s.current_task is task
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "📦 Splitting 5 layers into 2 stages..."
    assert out[1] == f"  Stage 0: layers 0-2 ({stages[0]['size_bytes']:,} bytes)"
    assert out[3:] == [f"✓ Pipeline task created: {task.task_id[:18]}...", "  Model: 47 params across 2 stages",
                       "  Layers uploaded to Firebase"]


class NodeAndStorage:
    """A node and a bucket that take every task and slice."""

    def __init__(self):
        self.submitted = []

    def submit_task(self, **params):
        self.submitted.append(params)
        return {"taskId": "0x" + "ab" * 32}

    def upload_layer(self, data, task_id, layer_start, layer_end):
        return f"gs://bucket/layers/{task_id}/layers_{layer_start}_{layer_end}.bin"


def offline(s):
    s.client = s.storage = NodeAndStorage()
    return s


TASK_CREATION = {
    "task": lambda s, model: s.create_task(model, "synthetic://x", enable_encryption=False),
    "pipeline": lambda s, model: s.create_pipeline_task(model, "synthetic://p", num_stages=2),
}


# The submitter's address read from a subclass whose attribute raises: the
# error, or a Ctrl-C landing there, comes out of the call as it is, and the
# node is asked nothing.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("create", TASK_CREATION.values(), ids=TASK_CREATION.keys())
def test_an_address_that_raises_when_read_raises_out_of_the_registration(create, raised):
    s = offline(raising_reads(OrvekTaskSubmitter, raised, "address")())
    s.raising = True
    with pytest.raises(raised, match="reading address failed"):
        create(s, nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 1)))
    assert s.client.submitted == []


# An error raised at any torch call of a pipeline task's slicing (a read of a
# parameter's data through a hook included), a Ctrl-C as much as the hook's own
# error, comes out of the call as it is.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
def test_an_error_raised_at_any_torch_call_of_the_slicing_comes_out_as_it_is(raised):
    def make():
        s, model = offline(OrvekTaskSubmitter()), nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 1))
        return lambda: TASK_CREATION["pipeline"](s, model)
    assert raised_at_every_torch_call(make, raised) == []


@pytest.mark.parametrize("model, ranges, first_keys", [
    (nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2)), [(0, 1), (1, 2), (2, 2), (3, 2)], ["0.weight", "0.bias"]),
    (nn.Linear(3, 1), [(0, 1), (1, 1), (2, 1), (3, 1)], ["0.weight", "0.bias"]),  # a model without children
])
def test_more_stages_than_layers_give_empty_shards(submitter, bucket, model, ranges, first_keys):
    submitter.create_pipeline_task(model, "synthetic://p")
    stages = submitter.client.call("localnode_control", {"action": "state"})["tasks"][
        submitter.current_task.task_id]["layer_cids"]
    assert [(e["layer_start"], e["layer_end"]) for e in stages] == ranges
    assert list(shard(bucket, stages[0]["storage_url"])) == first_keys
    assert all(shard(bucket, e["storage_url"]) == {} for e in stages[2:])


@pytest.mark.parametrize("num_stages", [0, -3])
def test_fewer_than_one_stage_is_refused_before_anything_happens(submitter, local_node, num_stages):
    with pytest.raises(ValueError, match=f"num_stages must be at least 1, got {num_stages}"):
        submitter.create_pipeline_task(nn.Linear(2, 2), "synthetic://p", num_stages=num_stages)
    assert submitter.model is None and local_node.received("submit_task") == []


def test_pipeline_task_needs_storage(local_node):
    s = OrvekTaskSubmitter(local_node.url)
    with pytest.raises(RuntimeError) as info:
        s.create_pipeline_task(nn.Linear(2, 2), "synthetic://p")
    assert str(info.value) == NO_STORAGE and s.model is None
    with pytest.raises(TypeError):
        s.create_pipeline_task(nn.Linear(2, 2), "synthetic://p", num_stages=2.0)
