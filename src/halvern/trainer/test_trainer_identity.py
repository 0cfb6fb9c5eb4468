"""OrvekTrainer: construction, account address, registration and the small node queries,
driven against the local node over loopback."""
import hashlib
import json
import re
import socket
import sys
import traceback
import types

import pytest
import torch

import halvern.trainer as trainer_module
from halvern.client import MomentumInfo, OrvekRPCClient, RPCError, Task, TrainerInfo
from halvern.trainer import OrvekTrainer
from testing.hidden_imports import run_without
from testing.raised import RAISED, raising_reads

KEY_ONE = "0x" + "0" * 63 + "1"
KEY_ONE_ADDRESS = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"
KEY_ONE_SHA256_ADDRESS = "0x" + hashlib.sha256((1).to_bytes(32, "big")).digest()[-20:].hex()
NO_ECDSA_WARNING = (
    "No ECDSA library available. Install eth_keys or coincurve for production use. "
    "pip install eth_keys  # OR  pip install coincurve pycryptodome"
)
SECP256K1_N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
# A valid key whose every rendering we look for wherever the trainer could leak it.
SECRET_KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
RANDOM_ADDRESS = re.compile(r"0x[0-9a-f]{40}")


class StrSub(str):
    pass


@pytest.fixture
def trainer(local_node):
    return OrvekTrainer(local_node.url)


def key_renderings(key_hex):
    value = int(key_hex, 16)
    renderings = [key_hex.lower(), key_hex.upper(), str(value), repr(bytes.fromhex(key_hex))[2:-1]]
    # The zero key's number is "0", which any path or line number holds: too short to tell a leak.
    return [r for r in renderings if len(r) >= 16]


def assert_no_key(text, key_hex=SECRET_KEY):
    for rendering in key_renderings(key_hex):
        assert rendering not in text


# --- construction -----------------------------------------------------------------------------


def test_constructor_sets_its_attributes_in_order_with_the_default_node_url():
    t = OrvekTrainer()
    assert list(vars(t)) == ["client", "private_key", "address", "trainer_info", "_registered"]
    assert isinstance(t.client, OrvekRPCClient)
    assert t.client.rpc_url == "http://127.0.0.1:9545"
    assert t.private_key is None and t.trainer_info is None and t._registered is False
    assert not hasattr(t, "_task_encryption") and not hasattr(t, "_upload_url")


def test_address_choice():
    given = "0xNotCheckedAtAll"
    t = OrvekTrainer("http://127.0.0.1:1", KEY_ONE, given)
    assert t.address == given and t.private_key == KEY_ONE

    assert OrvekTrainer(address="", private_key=KEY_ONE).address == KEY_ONE_ADDRESS

    drawn = [OrvekTrainer(private_key=empty, address=empty).address for empty in (None, "", None)]
    assert all(RANDOM_ADDRESS.fullmatch(a) for a in drawn)
    assert len(set(drawn)) == 3


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        ((StrSub("http://127.0.0.1:9545"),), {}),
        ((b"http://127.0.0.1:9545",), {}),
        ((), {"private_key": 1}),
        ((), {"private_key": StrSub(KEY_ONE)}),
        ((), {"address": b"0x00"}),
        (("http://127.0.0.1:9545", None, None, None), {}),
        ((), {"wallet": "x"}),
    ],
)
def test_constructor_refuses_wrong_argument_types(args, kwargs):
    with pytest.raises(TypeError):
        OrvekTrainer(*args, **kwargs)


def test_client_failure_and_derivation_failure_propagate(monkeypatch):
    def broken_client(url):
        raise RuntimeError("client cannot start")

    monkeypatch.setattr(trainer_module, "OrvekRPCClient", broken_client)
    with pytest.raises(RuntimeError, match="client cannot start"):
        OrvekTrainer()
    monkeypatch.undo()
    with pytest.raises(ValueError):
        OrvekTrainer(private_key="not hex")


# --- address derivation -------------------------------------------------------------------------


def test_derive_address_with_eth_keys():
    t = OrvekTrainer(address="0x0")
    assert t._derive_address(KEY_ONE) == KEY_ONE_ADDRESS
    assert t._derive_address(KEY_ONE[2:]) == KEY_ONE_ADDRESS
    # every "0x" is removed, not only a leading one
    assert t._derive_address("0x" + "00" * 31 + "0x01") == KEY_ONE_ADDRESS


@pytest.mark.parametrize("key", ["0X" + "0" * 63 + "1", "zz" * 32, "0x123"])
def test_derive_address_refuses_text_that_is_not_hex(key):
    with pytest.raises(ValueError):
        OrvekTrainer(address="0x0")._derive_address(key)


@pytest.mark.parametrize("key", [None, b"01", 1, StrSub(KEY_ONE)])
def test_derive_address_needs_exact_text(key):
    with pytest.raises(TypeError):
        OrvekTrainer(address="0x0")._derive_address(key)


@pytest.mark.parametrize("key_hex", ["00" * 32, f"{SECP256K1_N:064x}", f"{SECP256K1_N + 12345:064x}", "ab" * 31])
def test_a_rejected_key_keeps_the_library_error_type_but_not_the_key(key_hex):
    from eth_utils.exceptions import ValidationError

    with pytest.raises(ValidationError) as info:
        OrvekTrainer(private_key=key_hex)
    text = "".join(traceback.format_exception(info.value))
    assert "rejected by eth_keys" in text
    assert_no_key(text, key_hex)


# Runs in a fresh interpreter with some libraries hidden (testing.hidden_imports).
TIER_SCRIPT = r"""
import json, sys, traceback, warnings
from halvern.trainer import OrvekTrainer

out = {}
t = OrvekTrainer(private_key=sys.argv[2], address="0x" + "ab" * 20)
out["given_address_imports"] = sorted(m for m in ("eth_keys", "coincurve", "Crypto.Hash.keccak") if m in sys.modules)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    out["with_prefix"] = t._derive_address(sys.argv[2])
    out["without_prefix"] = OrvekTrainer(private_key=sys.argv[2][2:]).address
out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
try:
    t._derive_address("0x12zz")
except Exception as e:
    out["not_hex"] = type(e).__name__
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        out["zero_key"] = t._derive_address("00" * 32)
    except Exception as e:
        out["zero_key_error"] = [type(e).__name__, "".join(traceback.format_exception(e))]
print(json.dumps(out))
"""


def run_tiers(blocked):
    proc = run_without(blocked, TIER_SCRIPT, KEY_ONE)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "blocked, address, warns",
    [
        ((), KEY_ONE_ADDRESS, False),
        (("eth_keys",), KEY_ONE_ADDRESS.lower(), False),
        # coincurve without Keccak-256 gives no valid address: the next tier is used
        (("eth_keys", "Crypto"), KEY_ONE_SHA256_ADDRESS, True),
        (("eth_keys", "coincurve"), KEY_ONE_SHA256_ADDRESS, True),
        (("eth_keys", "coincurve", "Crypto"), KEY_ONE_SHA256_ADDRESS, True),
    ],
)
def test_key_library_tiers(blocked, address, warns):
    out = run_tiers(blocked)
    assert out["with_prefix"] == address
    assert out["without_prefix"] == address
    assert out["given_address_imports"] == []
    expected_warnings = [["UserWarning", NO_ECDSA_WARNING]] * 2 if warns else []
    assert out["warnings"] == expected_warnings
    assert out["not_hex"] == "ValueError"
    if warns:
        # the last tier accepts any bytes as a key
        assert out["zero_key"] == "0x" + hashlib.sha256(bytes(32)).digest()[-20:].hex()
    else:
        name, text = out["zero_key_error"]
        assert name == ("ValueError" if "eth_keys" in blocked else "ValidationError")
        assert "private key rejected by" in text


# --- connection and registration state -------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_is_connected_asks_the_node_every_time(local_node, trainer):
    assert trainer.is_connected is True
    local_node.fail("is_connected", "node is syncing")
    assert trainer.is_connected is False
    local_node.clear_faults()
    assert trainer.is_connected is True
    assert len(local_node.received("is_connected")) == 3
    assert OrvekTrainer(f"http://127.0.0.1:{free_port()}").is_connected is False


def test_is_registered_is_a_read_only_property(trainer):
    assert trainer.is_registered is False
    trainer._registered = True
    assert trainer.is_registered is True
    with pytest.raises(AttributeError):
        trainer.is_registered = False


# --- register -----------------------------------------------------------------------------------------


def registration_params(node):
    return [r["params"] for r in node.received("register_trainer")]


def test_register_on_a_machine_without_cuda(local_node, trainer, capsys):
    assert not torch.cuda.is_available()
    info = trainer.register()
    assert isinstance(info, TrainerInfo) and info.tier == "Silver"
    assert trainer.trainer_info is info and trainer._registered is True
    assert registration_params(local_node) == [
        {"trainer": trainer.address, "memoryGb": 8, "compute": 100, "hasGpu": False, "deviceName": "Unknown"}
    ]
    assert capsys.readouterr().out == (
        "✓ Registered as Silver tier trainer\n"
        f"  Address: {trainer.address}\n"
        "  Memory: 8GB\n"
        "  GPU: None\n"
    )


def fake_gpu(monkeypatch, name="NVIDIA RTX 4090", total_memory=24 * 2**30 + 12345):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda index=None: name)
    monkeypatch.setattr(
        torch.cuda, "get_device_properties", lambda index: types.SimpleNamespace(total_memory=total_memory)
    )


def test_register_probes_a_cuda_gpu_and_replaces_memory_and_name(local_node, trainer, monkeypatch, capsys):
    fake_gpu(monkeypatch)
    info = trainer.register(memory_gb=4, device_name="laptop")
    assert registration_params(local_node)[-1] == {
        "trainer": trainer.address, "memoryGb": 24, "compute": 100, "hasGpu": True, "deviceName": "NVIDIA RTX 4090",
    }
    assert info.tier == "Gold"
    out = capsys.readouterr().out
    assert "  Memory: 24GB\n  GPU: NVIDIA RTX 4090\n" in out


def test_register_with_a_gpu_name_of_none(local_node, trainer, monkeypatch, capsys):
    fake_gpu(monkeypatch, name=None)
    trainer.register()
    assert registration_params(local_node)[-1]["deviceName"] is None
    assert capsys.readouterr().out.endswith("  GPU: None\n")


def test_register_with_has_gpu_given_probes_nothing(local_node, trainer, monkeypatch, capsys):
    def no_probe(*a):
        raise AssertionError("probed")

    monkeypatch.setattr(torch.cuda, "is_available", no_probe)
    trainer.register(memory_gb=12.9, compute=55.5, has_gpu="yes", device_name="A100")
    assert registration_params(local_node) == [
        {"trainer": trainer.address, "memoryGb": 12, "compute": 55, "hasGpu": True, "deviceName": "A100"}
    ]
    assert capsys.readouterr().out.endswith("  Memory: 12GB\n  GPU: A100\n")


def test_register_without_torch_keeps_the_arguments(local_node, trainer, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    trainer.register(memory_gb=16)
    assert registration_params(local_node)[-1]["memoryGb"] == 16
    assert registration_params(local_node)[-1]["hasGpu"] is False


@pytest.mark.parametrize(
    "patch, error",
    [
        ({"is_available": lambda: (_ for _ in ()).throw(RuntimeError("driver too old"))}, RuntimeError),
        ({"get_device_name": lambda index=None: b"RTX"}, TypeError),
    ],
)
def test_register_probe_errors_propagate_before_the_node_is_asked(local_node, trainer, monkeypatch, patch, error):
    fake_gpu(monkeypatch)
    for name, fn in patch.items():
        monkeypatch.setattr(torch.cuda, name, fn)
    with pytest.raises(error):
        trainer.register()
    assert registration_params(local_node) == []
    assert trainer._registered is False


@pytest.mark.parametrize(
    "kwargs", [{"memory_gb": "8"}, {"compute": None}, {"device_name": None}, {"device_name": StrSub("x")}]
)
def test_register_refuses_wrong_argument_types(local_node, trainer, kwargs):
    with pytest.raises(TypeError):
        trainer.register(**kwargs)
    assert registration_params(local_node) == []


def test_register_failure_keeps_the_previous_registration(local_node, trainer):
    local_node.fail("register_trainer", "registrations are closed", times=1)
    with pytest.raises(RPCError, match="registrations are closed"):
        trainer.register()
    assert trainer.trainer_info is None and trainer._registered is False

    first = trainer.register()
    local_node.fail("register_trainer", "registrations are closed", times=1)
    with pytest.raises(RPCError):
        trainer.register(memory_gb=64)
    assert trainer.trainer_info is first and trainer._registered is True

    again = trainer.register(memory_gb=64, has_gpu=True)
    assert trainer.trainer_info is again and again.tier == "Platinum"


def test_register_reply_without_tier_fails_after_the_state_is_updated(trainer, monkeypatch):
    reply = types.SimpleNamespace(address=trainer.address)
    monkeypatch.setattr(trainer.client, "register_trainer", lambda **kw: reply)
    with pytest.raises(AttributeError):
        trainer.register()
    assert trainer.trainer_info is reply and trainer._registered is True


# --- task listing, momentum and balance -----------------------------------------------------------------


def test_get_compatible_tasks_needs_registration(local_node, trainer):
    with pytest.raises(Exception) as info:
        trainer.get_compatible_tasks()
    assert type(info.value) is Exception
    assert str(info.value) == "Trainer not registered. Call register() first."
    assert local_node.received("get_compatible_tasks") == []


def test_get_compatible_tasks_lists_the_node_tasks(local_node, trainer):
    trainer.register()
    tasks = trainer.get_compatible_tasks()
    assert type(tasks) is list and all(type(t) is Task for t in tasks)
    assert [t.model_size_category for t in tasks] == ["small", "small", "medium"]
    assert local_node.received("get_compatible_tasks")[-1]["params"] == {"trainer": trainer.address}

    local_node.reply("get_compatible_tasks", None, times=1)
    assert trainer.get_compatible_tasks() is None
    local_node.fail("get_compatible_tasks", "task index unavailable", times=1)
    with pytest.raises(RPCError, match="task index unavailable"):
        trainer.get_compatible_tasks()


def test_get_compatible_tasks_refuses_a_result_that_is_not_a_list(trainer, monkeypatch):
    trainer._registered = True
    monkeypatch.setattr(trainer.client, "get_compatible_tasks", lambda address: (Task("0x1"),))
    with pytest.raises(TypeError, match="tuple"):
        trainer.get_compatible_tasks()


def test_get_momentum_works_in_either_state(local_node, trainer):
    assert trainer.get_momentum() is None
    trainer.register()
    momentum = trainer.get_momentum()
    assert type(momentum) is MomentumInfo and momentum.multiplier == 1.0


def test_get_balance(local_node, trainer):
    assert trainer.get_balance() == 0
    local_node.set_balance(trainer.address, 12 * 10**18 + 7)
    balance = trainer.get_balance()
    assert type(balance) is int and balance == 12 * 10**18 + 7
    local_node.fail("get_balance", "state pruned", times=1)
    with pytest.raises(RPCError, match="state pruned"):
        trainer.get_balance()


@pytest.mark.parametrize("reply, expected", [(None, None), (7, 7), (3.9, 3), (-2.5, -2), (True, 1)])
def test_get_balance_truncates_numbers(trainer, monkeypatch, reply, expected):
    monkeypatch.setattr(trainer.client, "get_balance", lambda address: reply)
    result = trainer.get_balance()
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("reply", ["12", b"12", [12]])
def test_get_balance_refuses_what_is_not_a_number(trainer, monkeypatch, reply):
    monkeypatch.setattr(trainer.client, "get_balance", lambda address: reply)
    with pytest.raises(TypeError):
        trainer.get_balance()


def claim_after_a_balance_of_0(t):
    t.get_balance = lambda: 0  # the claim's own read, not the balance's
    return t.claim_rewards("0x1", 1)


# The account address (or the registration flag) read from a subclass whose
# attribute raises: the error, or a Ctrl-C landing there, comes out of the call
# as it is, and the node is asked nothing.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("name, call", [
    ("address", lambda t: t.get_compatible_tasks()),
    ("address", lambda t: t.get_momentum()),
    ("address", lambda t: t.get_balance()),
    ("address", claim_after_a_balance_of_0),
    ("address", lambda t: t.get_stats()),
    ("_registered", lambda t: t.is_registered),
], ids=["tasks", "momentum", "balance", "claim", "stats", "is_registered"])
def test_an_attribute_that_raises_when_read_raises_out_of_the_call(local_node, name, call, raised):
    t = raising_reads(OrvekTrainer, raised, name)(local_node.url)
    t.register()
    t.raising = True
    with pytest.raises(raised, match=f"reading {name} failed"):
        call(t)
    assert local_node.received("get_compatible_tasks") == local_node.received("claim_reward") == []


# --- the private key stays on the machine -----------------------------------------------------------------


def test_the_private_key_is_never_printed_sent_or_shown(local_node, capfd):
    t = OrvekTrainer(local_node.url, private_key="0x" + SECRET_KEY)
    t.register()
    task = t.get_compatible_tasks()[0]
    t.client.submit_gradient(task_id=task.task_id, trainer=t.address, batch_index=0, gradient_hash="ab" * 32, loss=1.0)
    t.claim_rewards(task.task_id)
    stats = t.get_stats()
    t.get_training_progress(task.task_id)
    out, err = capfd.readouterr()
    assert t.address in out
    for text in (out, err, json.dumps(local_node.received()), repr(t), repr(t.client), repr(stats)):
        assert_no_key(text)
