"""A local Orvek node for development and tests: JSON-RPC 2.0 over HTTP, state in memory.

It stands in for the network node ("orvek-node") and answers every method of
`halvern.client.OrvekRPCClient` (wire names in `halvern.client.WIRE_METHODS`).
It listens on a loopback address only.

Starting it
-----------
From a shell, in the repository root::

    python -m testing.localnode --host 127.0.0.1 --port 9545

It prints "Orvek local node listening on http://HOST:PORT" once it accepts
requests (with --port 0 the system picks a free port, and the line names it),
and runs until interrupted (Ctrl-C or SIGTERM). --no-demo starts without the
demo tasks; --log-requests writes one line per request to standard error.

From Python (tests)::

    with LocalNode() as node:           # free port, demo tasks seeded
        trainer = OrvekTrainer(node.url)

pytest fixtures (plugin testing.node_fixtures): `local_node` (a `LocalNode`
started in the test process) and `local_node_process` (a `RemoteNode`
controlling a node in a child process, for code that forks or needs a separate
process); both start on a free port with the demo tasks and are stopped after
the test.

What the node keeps
-------------------
- trainers: registration by address ("0x" + 40 hex digits). Tier by memory:
  >= 32 GB "Platinum" (model sizes up to "xlarge"), >= 16 "Gold" (up to
  "large"), >= 8 "Silver" (up to "medium"), else "Bronze" ("small" only).
- tasks: DEMO_TASKS are seeded (small `model_params`, so the demo network
  trains fast on a CPU); more come from `orvek_submitTask` or `add_task`.
  Compatible tasks: open, batches remaining, size category within the trainer's
  tier, and the trainer on the task's whitelist when it has one.
- balances in units of 10^-18 OVK, sent as base-16 text ("0x...").
- submissions: every accepted gradient commitment, each paid when claimed. It
  raises the trainer's momentum multiplier (1.0 + 0.05 per submission, at most
  2.0), returned as "newMultiplier", with "batchesRemaining". A batch index
  counts once against the task's budget however many trainers send it (the
  trainers of one round all send the round as their batch index): a trainer's
  n-th submission of an index uses budget only when no trainer has sent that
  index n times before. The submission that uses the last of the budget
  completes the task; a completed task then accepts only the other trainers'
  submissions of that same index (the last round's late contributors) and
  refuses the rest with "task ... is completed".
- claims: `orvek_claimReward` pays for at most `batches` of the trainer's
  unclaimed submissions on the task: units = paid batches x reward_per_batch x
  multiplier x 10^18, credited to the balance and answered as "totalReward"
  (base-16 text), "totalRewardOVK" (float), "multiplier", "batches" (paid).
- batch ranges: `orvek_requestBatches` hands out consecutive ranges per task
  ("batch_start", "batch_end").
- aggregation: `orvek_waitForAggregation` answers at once with the aggregate
  set for that task and round by `set_aggregate` (else an empty
  "aggregated_gradient"), and "num_contributors" = the distinct trainers that
  submitted for that round (batch index = round). With neither an aggregate nor
  a submission for the round it fails as timed out.
- progress: `orvek_getTrainingProgress` gives "batchesCompleted",
  "totalBatches" and, once something was submitted, "currentLoss",
  "lossTrend" ("decreasing", "increasing", "stable") and "qualityScore";
  an unknown task gives null (None).
- task submissions in both forms of `orvek_submitTask`: whole-model (with
  "whitelist" and "minStake") and pipeline (with "layerCids", the stage entries,
  kept on the task as "layer_cids"); "totalBatches" may be 0 (the task is then
  completed at once).
- confirmations from `orvek_confirmAggregation`; marketplace statistics.

Test controls
-------------
The same methods exist on `LocalNode` (direct) and `RemoteNode(url)` (through
the control method "localnode_control", which is never recorded). `method` is
a client operation name ("claim_reward") or a wire name ("orvek_claimReward").
`times` limits a fault to the next n calls (None: until cleared).

- fail(method, message, code=-32000, times=None): answer a JSON-RPC error with that message.
- delay(method, seconds, times=None): wait before answering (combines with the others).
- reply(method, result, times=None): answer `result` (any JSON value, e.g. None
  or a list) without running the method; state does not change.
- amend(method, set=None, drop=(), times=None): run the method, then change
  keys of its (object) result: `set` overrides/adds, `drop` removes.
- malformed(method, kind="not-json", times=None): answer something that is not
  a proper reply; kinds: "not-json" (HTTP 200, body not JSON), "no-result"
  (envelope without result or error), "wrong-id", "http-500"; the method does not run.
- clear_faults(): remove every fault.
- received(method=None): the requests received so far, oldest first, each
  {"method": operation name (wire name when unknown), "wire": wire name,
  "params": the named parameters}; only those of `method` when given.
- clear_received().
- add_task(**fields) -> task id: fields as for `submit_task` in snake_case
  (`model_params`, `reward_per_batch`, `total_batches`, `dataset_uri`,
  optional `model_size_category`, `whitelist`, `batches_remaining`, `task_id`, ...).
- set_balance(address, units); balance(address) -> int.
- set_aggregate(task_id, round, gradient, contributors=None).
- state() -> a copy of the whole state (trainers, tasks, balances, submissions,
  claims, confirmations, aggregates, block).
"""
from __future__ import annotations

import argparse
import copy
import hashlib
import ipaddress
import json
import math
import re
import signal
import sys
import threading
from decimal import Decimal
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Optional

from halvern.client import WIRE_METHODS, OrvekRPCClient

UNIT = 10**18
CONTROL_METHOD = "localnode_control"
MAX_REQUEST_BYTES = 32 * 1024 * 1024

_WIRE_TO_OP = {wire: op for op, wire in WIRE_METHODS.items()}

TIERS = [(32, "Platinum", "xlarge"), (16, "Gold", "large"), (8, "Silver", "medium"), (0, "Bronze", "small")]
CATEGORY_RANK = {"small": 0, "medium": 1, "large": 2, "xlarge": 3}

DEMO_SUBMITTER = "0x" + hashlib.sha256(b"orvek-demo-submitter").hexdigest()[:40]


def _demo_id(n: int) -> str:
    return "0x" + hashlib.sha256(f"orvek-demo-task-{n}".encode()).hexdigest()


DEMO_TASKS = [
    dict(task_id=_demo_id(1), model_size_category="small", model_params=3000, reward_per_batch=1.0,
         total_batches=1000, dataset_uri="synthetic://random-128x10"),
    dict(task_id=_demo_id(2), model_size_category="small", model_params=20000, reward_per_batch=2.5,
         total_batches=500, dataset_uri="synthetic://random-128x10"),
    dict(task_id=_demo_id(3), model_size_category="medium", model_params=100000, reward_per_batch=4.0,
         total_batches=2000, dataset_uri="synthetic://random-128x10"),
    dict(task_id=_demo_id(4), model_size_category="large", model_params=1000000, reward_per_batch=10.0,
         total_batches=5000, dataset_uri="synthetic://random-128x10"),
]

_ADDRESS = re.compile(r"0x[0-9a-fA-F]{40}")
_HASH = re.compile(r"(0x)?[0-9a-fA-F]{64}")


class NodeRPCError(Exception):
    """A refusal the node answers as a JSON-RPC error."""

    def __init__(self, message: str, code: int = -32000):
        super().__init__(message)
        self.code = code


def _op_name(method: str) -> str:
    return _WIRE_TO_OP.get(method, method)


def _wire_name(method: str) -> str:
    return WIRE_METHODS.get(method, method)


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return (isinstance(v, (int, float)) and not isinstance(v, bool)) and math.isfinite(v)


def _category_for(params: int) -> str:
    if params < 1_000_000:
        return "small"
    if params < 100_000_000:
        return "medium"
    if params < 1_000_000_000:
        return "large"
    return "xlarge"


class NodeState:
    """The node's in-memory ledger and its RPC methods. Callers hold `lock`."""

    def __init__(self, seed_demo: bool = True):
        self.lock = threading.RLock()
        self.block = 1
        self.trainers: dict[str, dict] = {}
        self.tasks: dict[str, dict] = {}
        self.balances: dict[str, int] = {}
        self.momentum: dict[str, dict] = {}
        self.submissions: list[dict] = []
        self.claims: list[dict] = []
        self.confirmations: list[dict] = []
        self.aggregates: dict[str, dict] = {}
        self.batch_cursor: dict[str, int] = {}
        self._task_counter = 0
        if seed_demo:
            for fields in DEMO_TASKS:
                self.add_task(submitter=DEMO_SUBMITTER, **fields)

    # --- helpers ----------------------------------------------------------------------
    def _next_block(self) -> int:
        self.block += 1
        return self.block

    @staticmethod
    def _need(params: dict, key: str, check, what: str) -> Any:
        if key not in params:
            raise NodeRPCError(f"missing parameter {key!r}", -32602)
        value = params[key]
        if not check(value):
            raise NodeRPCError(f"parameter {key!r} must be {what}", -32602)
        return value

    def _address(self, params: dict, key: str = "trainer") -> str:
        value = self._need(params, key, lambda v: isinstance(v, str), "an address")
        if not _ADDRESS.fullmatch(value):
            raise NodeRPCError(f"invalid address {value!r}: expected 0x and 40 hexadecimal digits", -32602)
        return value.lower()

    def _task(self, params: dict) -> dict:
        task_id = self._need(params, "taskId", lambda v: isinstance(v, str), "a task id")
        task = self.tasks.get(task_id)
        if task is None:
            raise NodeRPCError(f"unknown task {task_id}")
        return task

    def _registered(self, address: str) -> dict:
        trainer = self.trainers.get(address)
        if trainer is None:
            raise NodeRPCError(f"trainer {address} is not registered")
        return trainer

    def _multiplier(self, address: str) -> float:
        return self.momentum.get(address, {}).get("multiplier", 1.0)

    @staticmethod
    def _task_to_wire(t: dict) -> dict:
        return {
            "taskId": t["task_id"], "submitter": t["submitter"], "modelHash": t["model_hash"],
            "datasetUri": t["dataset_uri"], "modelSizeCategory": t["model_size_category"],
            "modelParams": t["model_params"], "rewardPerBatch": t["reward_per_batch"],
            "totalBatches": t["total_batches"], "batchesRemaining": t["batches_remaining"],
            "batchSize": t["batch_size"], "deadlineBlock": t["deadline_block"], "status": t["status"],
        }

    # --- tasks ------------------------------------------------------------------------
    def add_task(self, **f: Any) -> str:
        self._task_counter += 1
        task_id = f.get("task_id") or "0x" + hashlib.sha256(
            json.dumps([f.get("submitter"), f.get("model_hash"), f.get("dataset_uri"), self.block,
                        self._task_counter], default=str).encode()).hexdigest()
        if task_id in self.tasks:
            raise NodeRPCError(f"task {task_id} exists already")
        model_params = int(f.get("model_params", 0))
        total = int(f.get("total_batches", 1000))
        self.tasks[task_id] = {
            "task_id": task_id,
            "submitter": f.get("submitter") or DEMO_SUBMITTER,
            "model_hash": f.get("model_hash") or "0x" + "0" * 64,
            "dataset_uri": f.get("dataset_uri", ""),
            "model_size_category": f.get("model_size_category") or _category_for(model_params),
            "model_params": model_params,
            "reward_per_batch": f.get("reward_per_batch", 1.0),
            "total_batches": total,
            "batches_remaining": int(f.get("batches_remaining", total)),
            "batch_size": int(f.get("batch_size", 32)),
            "deadline_block": int(f.get("deadline_block", 0)),
            "whitelist": [a.lower() for a in f["whitelist"]] if f.get("whitelist") is not None else None,
            "min_stake": int(f.get("min_stake", 0)),
            "layer_cids": f.get("layer_cids"),
            "status": "open",
            "final_batch_index": None,
            "created_block": self.block,
        }
        if self.tasks[task_id]["batches_remaining"] <= 0:
            self.tasks[task_id]["status"] = "completed"
        return task_id

    # --- RPC methods ----------------------------------------------------------------------
    def orvek_blockNumber(self, p: dict) -> str:
        return hex(self.block)

    def orvek_registerTrainer(self, p: dict) -> dict:
        address = self._address(p)
        memory = self._need(p, "memoryGb", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        compute = self._need(p, "compute", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        has_gpu = self._need(p, "hasGpu", lambda v: isinstance(v, bool), "a boolean")
        device = self._need(p, "deviceName", lambda v: v is None or isinstance(v, str), "text or null")
        tier, max_size = next((name, size) for floor, name, size in TIERS if memory >= floor)
        info = {"address": address, "tier": tier, "memoryGb": memory, "compute": compute, "hasGpu": has_gpu,
                "deviceName": device, "maxModelSize": max_size, "registeredBlock": self._next_block()}
        self.trainers[address] = info
        self.momentum.setdefault(address, {"trainer": address, "multiplier": 1.0, "streak": 0,
                                           "totalBatches": 0, "lastBlock": self.block})
        return dict(info)

    def orvek_getCompatibleTasks(self, p: dict) -> list:
        trainer = self._registered(self._address(p))
        limit = CATEGORY_RANK[trainer["maxModelSize"]]
        out = []
        for t in self.tasks.values():
            if t["status"] != "open" or t["batches_remaining"] <= 0:
                continue
            if CATEGORY_RANK.get(t["model_size_category"], 99) > limit:
                continue
            if t["whitelist"] is not None and trainer["address"] not in t["whitelist"]:
                continue
            out.append(self._task_to_wire(t))
        return out

    def orvek_getTrainerMomentum(self, p: dict) -> Optional[dict]:
        address = self._address(p)
        if address not in self.trainers:
            return None
        return dict(self.momentum[address])

    def orvek_getBalance(self, p: dict) -> str:
        return hex(self.balances.get(self._address(p), 0))

    def orvek_requestBatches(self, p: dict) -> dict:
        task = self._task(p)
        self._address(p)
        count = self._need(p, "count", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        start = self.batch_cursor.get(task["task_id"], 0)
        self.batch_cursor[task["task_id"]] = start + count
        return {"taskId": task["task_id"], "batch_start": start, "batch_end": start + count}

    def orvek_submitGradient(self, p: dict) -> dict:
        task = self._task(p)
        address = self._address(p)
        self._registered(address)
        index = self._need(p, "batchIndex", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        ghash = self._need(p, "gradientHash", lambda v: isinstance(v, str) and _HASH.fullmatch(v) is not None,
                           "0x and 64 hexadecimal digits")
        loss = self._need(p, "loss", _is_number, "a finite number")
        storage = p.get("storageUrl")
        if storage is not None and not isinstance(storage, str):
            raise NodeRPCError("parameter 'storageUrl' must be text", -32602)
        sent = [s["trainer"] for s in self.submissions
                if s["taskId"] == task["task_id"] and s["batchIndex"] == index]
        new_batch = sent.count(address) >= max((sent.count(t) for t in set(sent)), default=0)
        if task["status"] != "open" and (new_batch or index != task["final_batch_index"]):
            raise NodeRPCError(f"task {task['task_id']} is {task['status']}")
        block = self._next_block()
        self.submissions.append({"taskId": task["task_id"], "trainer": address, "batchIndex": index,
                                 "gradientHash": ghash.lower().removeprefix("0x"), "storageUrl": storage,
                                 "loss": float(loss), "block": block, "claimed": False})
        if new_batch:
            task["batches_remaining"] = max(task["batches_remaining"] - 1, 0)
            if task["batches_remaining"] == 0:
                task["status"] = "completed"
                task["final_batch_index"] = index
        m = self.momentum[address]
        m["streak"] += 1
        m["totalBatches"] += 1
        m["multiplier"] = round(min(1.0 + 0.05 * m["streak"], 2.0), 4)
        m["lastBlock"] = block
        return {"accepted": True, "newMultiplier": m["multiplier"], "batchesRemaining": task["batches_remaining"]}

    def orvek_waitForAggregation(self, p: dict) -> dict:
        task = self._task(p)
        rnd = self._need(p, "round", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        blocks = self._need(p, "timeoutBlocks", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        contributors = {s["trainer"] for s in self.submissions
                        if s["taskId"] == task["task_id"] and s["batchIndex"] == rnd}
        agg = self.aggregates.get(f"{task['task_id']}:{rnd}")
        if agg is None and not contributors:
            raise NodeRPCError(f"aggregation of round {rnd} timed out after {blocks} blocks: no gradients submitted")
        count = agg["contributors"] if agg and agg["contributors"] is not None else max(len(contributors), 1)
        confirmed = next((c["aggregationHash"] for c in reversed(self.confirmations)
                          if c["taskId"] == task["task_id"] and c["round"] == rnd), None)
        return {"taskId": task["task_id"], "round": rnd,
                "aggregated_gradient": list(agg["gradient"]) if agg else [],
                "num_contributors": count, "aggregationHash": confirmed}

    def orvek_claimReward(self, p: dict) -> dict:
        address = self._address(p)
        self._registered(address)
        task = self._task(p)
        batches = self._need(p, "batches", lambda v: _is_int(v) and v >= 1, "a positive integer")
        unclaimed = [s for s in self.submissions
                     if s["trainer"] == address and s["taskId"] == task["task_id"] and not s["claimed"]]
        paid = unclaimed[:batches]
        for s in paid:
            s["claimed"] = True
        multiplier = self._multiplier(address)
        units = int(Decimal(str(task["reward_per_batch"])) * len(paid) * Decimal(str(multiplier)) * UNIT)
        self.balances[address] = self.balances.get(address, 0) + units
        block = self._next_block()
        self.claims.append({"trainer": address, "taskId": task["task_id"], "requested": batches,
                            "batches": len(paid), "units": units, "multiplier": multiplier, "block": block})
        return {"taskId": task["task_id"], "batches": len(paid), "totalReward": hex(units),
                "totalRewardOVK": float(Decimal(units) / UNIT), "multiplier": multiplier}

    def orvek_getTrainingProgress(self, p: dict) -> Optional[dict]:
        task_id = self._need(p, "taskId", lambda v: isinstance(v, str), "a task id")
        task = self.tasks.get(task_id)
        if task is None:
            return None
        out = {"taskId": task_id, "batchesCompleted": task["total_batches"] - task["batches_remaining"],
               "totalBatches": task["total_batches"]}
        losses = [s["loss"] for s in self.submissions if s["taskId"] == task_id]
        if losses:
            recent = losses[-10:]
            half = len(recent) // 2
            trend = "stable"
            if half:
                before, after = sum(recent[:half]) / half, sum(recent[half:]) / (len(recent) - half)
                if after < before * 0.98:
                    trend = "decreasing"
                elif after > before * 1.02:
                    trend = "increasing"
            first, last = losses[0], losses[-1]
            quality = 50.0 + 50.0 * (first - last) / first if first > 0 else 50.0
            out.update(currentLoss=last, lossTrend=trend, qualityScore=round(min(max(quality, 0.0), 100.0), 2))
        return out

    def orvek_getMarketplaceStats(self, p: dict) -> dict:
        paid = sum(c["units"] for c in self.claims)
        open_tasks = [t for t in self.tasks.values() if t["status"] == "open"]
        avg = (sum(t["reward_per_batch"] for t in open_tasks) / len(open_tasks)) if open_tasks else 0.0
        return {"blockNumber": self.block, "totalTasks": len(self.tasks), "activeTasks": len(open_tasks),
                "registeredTrainers": len(self.trainers), "totalSubmissions": len(self.submissions),
                "totalBatchesCompleted": sum(t["total_batches"] - t["batches_remaining"] for t in self.tasks.values()),
                "totalRewardsPaid": hex(paid), "totalRewardsPaidOVK": float(Decimal(paid) / UNIT),
                "averageRewardPerBatch": avg}

    def orvek_submitTask(self, p: dict) -> dict:
        submitter = self._address(p, "submitter")
        model_hash = self._need(p, "modelHash", lambda v: isinstance(v, str) and _HASH.fullmatch(v) is not None,
                                "0x and 64 hexadecimal digits")
        uri = self._need(p, "datasetUri", lambda v: isinstance(v, str), "text")
        # 0 batches is a task registered with nothing to train (a training loop of 0 rounds).
        total = self._need(p, "totalBatches", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        batch_size = self._need(p, "batchSize", lambda v: _is_int(v) and v > 0, "a positive integer")
        params = self._need(p, "modelParams", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        reward = self._need(p, "rewardPerBatch", lambda v: _is_number(v) and v >= 0, "a non-negative number")
        deadline = self._need(p, "deadlineBlock", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        whitelist = p.get("whitelist")
        if whitelist is not None and not (isinstance(whitelist, list) and all(isinstance(a, str) for a in whitelist)):
            raise NodeRPCError("parameter 'whitelist' must be a list of addresses or null", -32602)
        min_stake = p.get("minStake", 0)
        if not (_is_int(min_stake) and min_stake >= 0):
            raise NodeRPCError("parameter 'minStake' must be a non-negative integer", -32602)
        layer_cids = p.get("layerCids")
        if layer_cids is not None and not isinstance(layer_cids, list):
            raise NodeRPCError("parameter 'layerCids' must be a list", -32602)
        self._next_block()
        task_id = self.add_task(submitter=submitter, model_hash=model_hash, dataset_uri=uri, total_batches=total,
                                batch_size=batch_size, model_params=params, reward_per_batch=reward,
                                deadline_block=deadline, whitelist=whitelist, min_stake=min_stake,
                                layer_cids=layer_cids)
        return {"taskId": task_id, "status": "open", "block": self.block}

    def orvek_confirmAggregation(self, p: dict) -> dict:
        task = self._task(p)
        rnd = self._need(p, "round", lambda v: _is_int(v) and v >= 0, "a non-negative integer")
        agg_hash = self._need(p, "aggregationHash", lambda v: isinstance(v, str) and _HASH.fullmatch(v) is not None,
                              "64 hexadecimal digits")
        block = self._next_block()
        self.confirmations.append({"taskId": task["task_id"], "round": rnd, "aggregationHash": agg_hash, "block": block})
        return {"confirmed": True, "taskId": task["task_id"], "round": rnd, "aggregationHash": agg_hash, "block": block}

    def dispatch(self, method: str, params: dict) -> Any:
        handler = getattr(self, method, None) if method.startswith("orvek_") else None
        if handler is None:
            raise NodeRPCError(f"method not found: {method}", -32601)
        return handler(params)

    def snapshot(self) -> dict:
        return copy.deepcopy({
            "block": self.block, "trainers": self.trainers, "tasks": self.tasks, "balances": self.balances,
            "momentum": self.momentum, "submissions": self.submissions, "claims": self.claims,
            "confirmations": self.confirmations, "aggregates": self.aggregates,
        })


class _Controls:
    """Faults and the request log; shared by the HTTP handler and the control API."""

    def __init__(self):
        self.faults: dict[str, list[dict]] = {}
        self.log: list[dict] = []

    def add(self, method: str, fault: dict, times: Optional[int]) -> None:
        if times is not None and (not _is_int(times) or times < 1):
            raise ValueError("times must be a positive integer or None")
        fault["times"] = times
        self.faults.setdefault(_wire_name(method), []).append(fault)

    def take(self, wire: str) -> list[dict]:
        """The faults that apply to this call, used up by one."""
        active = []
        for fault in list(self.faults.get(wire, [])):
            active.append(fault)
            if fault["times"] is not None:
                fault["times"] -= 1
                if fault["times"] == 0:
                    self.faults[wire].remove(fault)
        return active


class _ControlAPI:
    """The test controls, over a NodeState and its _Controls (shared by LocalNode and the RPC)."""

    ledger: NodeState
    controls: _Controls

    def fail(self, method: str, message: str = "simulated node failure", code: int = -32000,
             times: Optional[int] = None) -> None:
        with self.ledger.lock:
            self.controls.add(method, {"kind": "fail", "message": str(message), "code": int(code)}, times)

    def delay(self, method: str, seconds: float, times: Optional[int] = None) -> None:
        with self.ledger.lock:
            self.controls.add(method, {"kind": "delay", "seconds": float(seconds)}, times)

    def reply(self, method: str, result: Any, times: Optional[int] = None) -> None:
        with self.ledger.lock:
            self.controls.add(method, {"kind": "reply", "result": copy.deepcopy(result)}, times)

    def amend(self, method: str, set: Optional[dict] = None, drop: Any = (), times: Optional[int] = None) -> None:
        with self.ledger.lock:
            self.controls.add(method, {"kind": "amend", "set": copy.deepcopy(set or {}), "drop": list(drop)}, times)

    def malformed(self, method: str, kind: str = "not-json", times: Optional[int] = None) -> None:
        if kind not in ("not-json", "no-result", "wrong-id", "http-500"):
            raise ValueError(f"unknown malformed reply kind {kind!r}")
        with self.ledger.lock:
            self.controls.add(method, {"kind": "malformed", "how": kind}, times)

    def clear_faults(self) -> None:
        with self.ledger.lock:
            self.controls.faults.clear()

    def received(self, method: Optional[str] = None) -> list:
        with self.ledger.lock:
            log = copy.deepcopy(self.controls.log)
        if method is None:
            return log
        wire = _wire_name(method)
        return [r for r in log if r["wire"] == wire]

    def clear_received(self) -> None:
        with self.ledger.lock:
            self.controls.log.clear()

    def add_task(self, **fields: Any) -> str:
        with self.ledger.lock:
            return self.ledger.add_task(**fields)

    def set_balance(self, address: str, units: int) -> None:
        with self.ledger.lock:
            self.ledger.balances[address.lower()] = int(units)

    def balance(self, address: str) -> int:
        with self.ledger.lock:
            return self.ledger.balances.get(address.lower(), 0)

    def set_aggregate(self, task_id: str, round: int, gradient: Any, contributors: Optional[int] = None) -> None:
        gradient = gradient.tolist() if hasattr(gradient, "tolist") else [float(x) for x in gradient]
        with self.ledger.lock:
            self.ledger.aggregates[f"{task_id}:{int(round)}"] = {"gradient": gradient, "contributors": contributors}

    def state(self) -> dict:
        with self.ledger.lock:
            return self.ledger.snapshot()


_CONTROL_ACTIONS = {"fail", "delay", "reply", "amend", "malformed", "clear_faults", "received", "clear_received",
                    "add_task", "set_balance", "balance", "set_aggregate", "state"}


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def _make_handler(node: "LocalNode"):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "OrvekLocalNode/0.1"

        def log_message(self, fmt: str, *args: Any) -> None:
            if node.log_requests:
                sys.stderr.write("localnode: " + (fmt % args) + "\n")

        def _send(self, status: int, body: bytes, content_type: str = "application/json") -> None:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _send_json(self, obj: Any) -> None:
            self._send(200, json.dumps(obj).encode("utf-8"))

        def do_GET(self) -> None:  # noqa: N802
            self._send(405, b"JSON-RPC node: POST requests only\n", "text/plain")

        def do_POST(self) -> None:  # noqa: N802
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_REQUEST_BYTES:
                self.close_connection = True
                self._send(413, b"request too large\n", "text/plain")
                return
            raw = self.rfile.read(length)
            try:
                request = json.loads(raw)
            except ValueError:
                self._send_json({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
                return
            if not isinstance(request, dict) or not isinstance(request.get("method"), str):
                self._send_json({"jsonrpc": "2.0", "id": None,
                                 "error": {"code": -32600, "message": "invalid request"}})
                return
            self._send_reply(request)

        def _send_reply(self, request: dict) -> None:
            rid = request.get("id")
            method = request["method"]
            params = request.get("params", {})
            if params is None:
                params = {}
            if not isinstance(params, dict):
                self._send_json({"jsonrpc": "2.0", "id": rid,
                                 "error": {"code": -32602, "message": "params must be an object of named values"}})
                return
            if method == CONTROL_METHOD:
                self._send_json(node._control_rpc(rid, params))
                return
            with node.ledger.lock:
                node.controls.log.append({"method": _op_name(method), "wire": method, "params": copy.deepcopy(params)})
                faults = node.controls.take(method)
            for fault in faults:
                if fault["kind"] == "delay":
                    node._sleep(fault["seconds"])
            fault = next((f for f in faults if f["kind"] != "delay"), None)
            if fault is not None and fault["kind"] == "fail":
                self._send_json({"jsonrpc": "2.0", "id": rid,
                                 "error": {"code": fault["code"], "message": fault["message"]}})
                return
            if fault is not None and fault["kind"] == "reply":
                self._send_json({"jsonrpc": "2.0", "id": rid, "result": fault["result"]})
                return
            if fault is not None and fault["kind"] == "malformed":
                how = fault["how"]
                if how == "not-json":
                    self._send(200, b"<html>502 Bad Gateway</html>", "text/html")
                elif how == "no-result":
                    self._send_json({"jsonrpc": "2.0", "id": rid})
                elif how == "wrong-id":
                    self._send_json({"jsonrpc": "2.0", "id": [rid], "result": None})
                else:
                    self._send(500, b"internal server error\n", "text/plain")
                return
            try:
                with node.ledger.lock:
                    result = node.ledger.dispatch(method, params)
            except NodeRPCError as exc:
                self._send_json({"jsonrpc": "2.0", "id": rid, "error": {"code": exc.code, "message": str(exc)}})
                return
            except Exception as exc:  # a bug in the stand-in: answer it rather than drop the connection
                self._send_json({"jsonrpc": "2.0", "id": rid,
                                 "error": {"code": -32603, "message": f"internal error: {exc.__class__.__name__}: {exc}"}})
                return
            if fault is not None and fault["kind"] == "amend" and isinstance(result, dict):
                result.update(copy.deepcopy(fault["set"]))
                for key in fault["drop"]:
                    result.pop(key, None)
            self._send_json({"jsonrpc": "2.0", "id": rid, "result": result})

    return Handler


def _check_loopback(host: str) -> None:
    if host == "localhost":
        return
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        pass
    raise ValueError(f"the local node listens on loopback addresses only, not {host!r}")


class LocalNode(_ControlAPI):
    """A node served from a background thread of this process."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, seed_demo: bool = True, log_requests: bool = False):
        _check_loopback(host)
        self.ledger = NodeState(seed_demo=seed_demo)
        self.controls = _Controls()
        self.log_requests = log_requests
        self._stop_event = threading.Event()
        self._server = _Server((host, port), _make_handler(self))
        self.host, self.port = self._server.server_address[:2]
        self._thread: Optional[threading.Thread] = None

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def start(self) -> "LocalNode":
        if self._thread is None:
            # a short poll keeps stop() quick
            self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), name="orvek-localnode",
                                            daemon=True)
            self._thread.start()
        return self

    def serve_forever(self) -> None:
        self._server.serve_forever()

    def stop(self) -> None:
        self._stop_event.set()  # cuts delays short
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self._server.server_close()

    def __enter__(self) -> "LocalNode":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def _sleep(self, seconds: float) -> None:
        self._stop_event.wait(seconds)

    def _control_rpc(self, rid: Any, p: dict) -> dict:
        action = p.get("action")
        args = p.get("args", {})
        if action not in _CONTROL_ACTIONS or not isinstance(args, dict):
            return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": f"unknown control {action!r}"}}
        try:
            result = getattr(self, action)(**args)
        except (TypeError, ValueError, NodeRPCError) as exc:
            return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": str(exc)}}
        return {"jsonrpc": "2.0", "id": rid, "result": result}


class RemoteNode:
    """Controls of a local node running in another process, reached over its URL."""

    def __init__(self, url: str, process: Any = None):
        self.url = url
        self.process = process
        self._client = OrvekRPCClient(url)

    def _control(self, action: str, **args: Any) -> Any:
        return self._client.call(CONTROL_METHOD, {"action": action, "args": args})

    def fail(self, method, message="simulated node failure", code=-32000, times=None):
        self._control("fail", method=method, message=message, code=code, times=times)

    def delay(self, method, seconds, times=None):
        self._control("delay", method=method, seconds=seconds, times=times)

    def reply(self, method, result, times=None):
        self._control("reply", method=method, result=result, times=times)

    def amend(self, method, set=None, drop=(), times=None):
        self._control("amend", method=method, set=set, drop=list(drop), times=times)

    def malformed(self, method, kind="not-json", times=None):
        self._control("malformed", method=method, kind=kind, times=times)

    def clear_faults(self):
        self._control("clear_faults")

    def received(self, method=None):
        return self._control("received", method=method)

    def clear_received(self):
        self._control("clear_received")

    def add_task(self, **fields):
        return self._control("add_task", **fields)

    def set_balance(self, address, units):
        self._control("set_balance", address=address, units=units)

    def balance(self, address):
        return self._control("balance", address=address)

    def set_aggregate(self, task_id, round, gradient, contributors=None):
        gradient = gradient.tolist() if hasattr(gradient, "tolist") else list(gradient)
        self._control("set_aggregate", task_id=task_id, round=round, gradient=gradient, contributors=contributors)

    def state(self):
        return self._control("state")


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.localnode", description="Local Orvek node (JSON-RPC over HTTP)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=9545, help="port (0: any free port)")
    parser.add_argument("--no-demo", action="store_true", help="start without the demo tasks")
    parser.add_argument("--log-requests", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)
    try:
        node = LocalNode(args.host, args.port, seed_demo=not args.no_demo, log_requests=args.log_requests)
    except (ValueError, OSError) as exc:
        parser.exit(2, f"localnode: {exc}\n")

    def _terminate(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, _terminate)
    print(f"Orvek local node listening on {node.url}", flush=True)
    try:
        node.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        node._stop_event.set()
        node._server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
