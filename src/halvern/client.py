"""Client of an Orvek network node: JSON-RPC 2.0 over HTTP.

One `OrvekRPCClient` talks to one node URL. Each node operation is one method
here; `WIRE_METHODS` maps them to the names the node answers to, and is the one
place those names are chosen. Requests carry named parameters in camelCase;
node replies come back as the records below or as plain dicts and lists.

Errors:
- `RPCError`: the node answered with a JSON-RPC error; str(e) is the node's message.
- `MalformedReplyError`: the node answered something that is not a valid reply.
- `NodeUnreachableError`: no answer (connection refused, time-out, HTTP failure).
All three derive from `NodeError`. `is_connected()` never raises: it reports False.

The client holds no key and signs nothing.
"""
from __future__ import annotations

import itertools
import json
from dataclasses import dataclass
from typing import Any, Optional

import requests

__all__ = [
    "WIRE_METHODS",
    "NodeError",
    "RPCError",
    "MalformedReplyError",
    "NodeUnreachableError",
    "Task",
    "TrainerInfo",
    "MomentumInfo",
    "OrvekRPCClient",
]

# Client operation -> node method name. "confirm_aggregation" is reached through
# `call` by its wire name; it is listed so the node knows it too.
WIRE_METHODS = {
    "is_connected": "orvek_blockNumber",
    "register_trainer": "orvek_registerTrainer",
    "get_compatible_tasks": "orvek_getCompatibleTasks",
    "get_trainer_momentum": "orvek_getTrainerMomentum",
    "get_balance": "orvek_getBalance",
    "request_batches": "orvek_requestBatches",
    "submit_gradient": "orvek_submitGradient",
    "wait_for_aggregation": "orvek_waitForAggregation",
    "claim_reward": "orvek_claimReward",
    "get_training_progress": "orvek_getTrainingProgress",
    "get_marketplace_stats": "orvek_getMarketplaceStats",
    "submit_task": "orvek_submitTask",
    "confirm_aggregation": "orvek_confirmAggregation",
}

DEFAULT_TIMEOUT_SECONDS = 30.0


class NodeError(Exception):
    """A node call that did not produce a usable reply."""


class RPCError(NodeError):
    """The node refused a call; the message is the node's own."""

    def __init__(self, message: str, code: int = -32000, data: Any = None):
        super().__init__(message)
        self.code = code
        self.data = data


class MalformedReplyError(NodeError):
    """The node's answer is not a JSON-RPC reply of the expected shape."""


class NodeUnreachableError(NodeError):
    """No answer from the node at all."""


@dataclass
class Task:
    task_id: str
    model_params: int = 0
    total_batches: int = 0
    batches_remaining: int = 0
    reward_per_batch: float = 0
    dataset_uri: str = ""
    model_size_category: str = "small"
    submitter: str = ""
    model_hash: str = ""
    batch_size: int = 32
    deadline_block: int = 0
    status: str = "open"


@dataclass
class TrainerInfo:
    address: str
    tier: str
    memory_gb: int = 0
    compute: int = 0
    has_gpu: bool = False
    device_name: Optional[str] = None
    max_model_size: str = "small"
    registered_block: int = 0


@dataclass
class MomentumInfo:
    trainer: str
    multiplier: float = 1.0
    streak: int = 0
    total_batches: int = 0
    last_block: int = 0


def _jsonable(value: Any) -> Any:
    # NumPy scalars and arrays (losses, counts) are sent as plain numbers/lists.
    if hasattr(value, "tolist"):
        return value.tolist()
    if hasattr(value, "item"):
        return value.item()
    raise TypeError(f"cannot send a value of type {type(value).__name__} to the node")


def _field(reply: dict, key: str, method: str) -> Any:
    try:
        return reply[key]
    except (KeyError, TypeError):
        raise MalformedReplyError(f"{method}: reply lacks {key!r}") from None


def _task_from_wire(d: Any) -> Task:
    if not isinstance(d, dict):
        raise MalformedReplyError(f"get_compatible_tasks: task entry is {type(d).__name__}, not an object")
    m = "get_compatible_tasks"
    return Task(
        task_id=_field(d, "taskId", m),
        model_params=_field(d, "modelParams", m),
        total_batches=_field(d, "totalBatches", m),
        batches_remaining=_field(d, "batchesRemaining", m),
        reward_per_batch=_field(d, "rewardPerBatch", m),
        dataset_uri=_field(d, "datasetUri", m),
        model_size_category=_field(d, "modelSizeCategory", m),
        submitter=d.get("submitter", ""),
        model_hash=d.get("modelHash", ""),
        batch_size=d.get("batchSize", 32),
        deadline_block=d.get("deadlineBlock", 0),
        status=d.get("status", "open"),
    )


def _parse_units(value: Any, method: str) -> int:
    # Token amounts travel as base-16 text ("0x..."), as Ethereum nodes send them.
    if isinstance(value, bool):
        raise MalformedReplyError(f"{method}: expected an amount, got a boolean")
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        try:
            return int(value, 16)
        except ValueError:
            raise MalformedReplyError(f"{method}: amount {value!r} is not base-16 text") from None
    raise MalformedReplyError(f"{method}: expected an amount, got {type(value).__name__}")


class OrvekRPCClient:
    """JSON-RPC client of one node endpoint."""

    def __init__(self, rpc_url: str, timeout: float = DEFAULT_TIMEOUT_SECONDS):
        if type(rpc_url) is not str:
            raise TypeError(f"rpc_url must be str, not {type(rpc_url).__name__}")
        self.rpc_url = rpc_url
        self.timeout = timeout
        self._ids = itertools.count(1)
        self._session = requests.Session()
        # Talk to the given URL only: no proxy or .netrc credentials from the environment.
        self._session.trust_env = False

    def __repr__(self) -> str:
        return f"OrvekRPCClient({self.rpc_url!r})"

    def close(self) -> None:
        self._session.close()

    # --- transport -----------------------------------------------------------------
    def call(self, method: str, params: Any = None) -> Any:
        """Sends one JSON-RPC request and returns its "result" unchanged."""
        request_id = next(self._ids)
        payload = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params if params is not None else {}}
        body = json.dumps(payload, default=_jsonable)
        try:
            response = self._session.post(
                self.rpc_url, data=body.encode("utf-8"), headers={"Content-Type": "application/json"},
                timeout=self.timeout,
            )
        except requests.RequestException as exc:
            raise NodeUnreachableError(f"{method}: node at {self.rpc_url} did not answer ({exc.__class__.__name__})") from exc
        try:
            reply = response.json()
        except ValueError:
            if response.status_code != 200:
                raise NodeUnreachableError(f"{method}: node answered HTTP {response.status_code}") from None
            raise MalformedReplyError(f"{method}: reply is not JSON") from None
        if not isinstance(reply, dict) or reply.get("jsonrpc") != "2.0" or reply.get("id") != request_id:
            raise MalformedReplyError(f"{method}: reply is not a JSON-RPC 2.0 answer to this request")
        if "error" in reply:
            error = reply["error"]
            if not isinstance(error, dict) or not isinstance(error.get("message"), str):
                raise MalformedReplyError(f"{method}: malformed error object")
            code = error.get("code", -32000)
            raise RPCError(error["message"], code if isinstance(code, int) else -32000, error.get("data"))
        if "result" not in reply:
            raise MalformedReplyError(f"{method}: reply has neither result nor error")
        return reply["result"]

    def _call(self, op: str, params: dict) -> Any:
        return self.call(WIRE_METHODS[op], params)

    # --- node operations -----------------------------------------------------------
    def is_connected(self) -> bool:
        try:
            self._call("is_connected", {})
        except NodeError:
            return False
        return True

    def register_trainer(self, trainer: str, memory_gb: int, compute: int, has_gpu: bool, device_name: Optional[str]) -> TrainerInfo:
        r = self._call("register_trainer", {
            "trainer": trainer, "memoryGb": memory_gb, "compute": compute,
            "hasGpu": bool(has_gpu), "deviceName": device_name,
        })
        m = "register_trainer"
        if not isinstance(r, dict):
            raise MalformedReplyError(f"{m}: expected an object, got {type(r).__name__}")
        return TrainerInfo(
            address=_field(r, "address", m), tier=_field(r, "tier", m),
            memory_gb=r.get("memoryGb", memory_gb), compute=r.get("compute", compute),
            has_gpu=r.get("hasGpu", bool(has_gpu)), device_name=r.get("deviceName", device_name),
            max_model_size=r.get("maxModelSize", "small"), registered_block=r.get("registeredBlock", 0),
        )

    def get_compatible_tasks(self, trainer: str) -> Optional[list]:
        r = self._call("get_compatible_tasks", {"trainer": trainer})
        if r is None:
            return None
        if not isinstance(r, list):
            raise MalformedReplyError(f"get_compatible_tasks: expected a list, got {type(r).__name__}")
        return [_task_from_wire(d) for d in r]

    def get_trainer_momentum(self, trainer: str) -> Optional[MomentumInfo]:
        r = self._call("get_trainer_momentum", {"trainer": trainer})
        if r is None:
            return None
        m = "get_trainer_momentum"
        if not isinstance(r, dict):
            raise MalformedReplyError(f"{m}: expected an object, got {type(r).__name__}")
        return MomentumInfo(
            trainer=_field(r, "trainer", m), multiplier=_field(r, "multiplier", m),
            streak=r.get("streak", 0), total_batches=r.get("totalBatches", 0), last_block=r.get("lastBlock", 0),
        )

    def get_balance(self, trainer: str) -> int:
        return _parse_units(self._call("get_balance", {"trainer": trainer}), "get_balance")

    def request_batches(self, task_id: str, trainer: str, count: int) -> Any:
        return self._call("request_batches", {"taskId": task_id, "trainer": trainer, "count": count})

    def submit_gradient(self, task_id: str, trainer: str, batch_index: int, gradient_hash: str,
                        loss: float, storage_url: Optional[str] = None) -> Any:
        params = {"taskId": task_id, "trainer": trainer, "batchIndex": batch_index,
                  "gradientHash": gradient_hash, "loss": loss}
        if storage_url is not None:
            params["storageUrl"] = storage_url
        return self._call("submit_gradient", params)

    def wait_for_aggregation(self, task_id: str, round_num: int, timeout_blocks: int = 100) -> Any:
        return self._call("wait_for_aggregation", {"taskId": task_id, "round": round_num, "timeoutBlocks": timeout_blocks})

    def claim_reward(self, trainer: str, task_id: str, batches: int) -> Any:
        return self._call("claim_reward", {"trainer": trainer, "taskId": task_id, "batches": batches})

    def get_training_progress(self, task_id: str) -> Any:
        return self._call("get_training_progress", {"taskId": task_id})

    def get_marketplace_stats(self) -> Any:
        return self._call("get_marketplace_stats", {})

    def submit_task(self, **fields: Any) -> Any:
        params = {_camel(k): v for k, v in fields.items()}
        return self._call("submit_task", params)


def _camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)
