"""The node client against the local node: the wire round trip, the ledger rules and the test controls."""
import pytest

from halvern.client import (MalformedReplyError, MomentumInfo, NodeUnreachableError, OrvekRPCClient, RPCError, Task,
                            TrainerInfo)
from testing.localnode import LocalNode

TRAINER = "0x" + "ab" * 20
OTHER = "0x" + "cd" * 20


@pytest.fixture
def client(local_node):
    c = OrvekRPCClient(local_node.url)
    c.register_trainer(trainer=TRAINER, memory_gb=8, compute=100, has_gpu=False, device_name="Unknown")
    return c


def first_task(client):
    return client.get_compatible_tasks(TRAINER)[0]


def test_a_child_process_node_serves_the_whole_client(local_node_process):
    node, c = local_node_process, OrvekRPCClient(local_node_process.url)
    assert c.is_connected()
    info = c.register_trainer(trainer=TRAINER, memory_gb=20, compute=100, has_gpu=True, device_name="RTX")
    assert type(info) is TrainerInfo and info.tier == "Gold"
    tasks = c.get_compatible_tasks(TRAINER)
    assert [type(t) for t in tasks] == [Task] * 4 and tasks[0].model_params == 3000
    task = tasks[0].task_id
    assert c.request_batches(task, TRAINER, 10) == {"taskId": task, "batch_start": 0, "batch_end": 10}
    assert c.request_batches(task, TRAINER, 5)["batch_start"] == 10
    reply = c.submit_gradient(task_id=task, trainer=TRAINER, batch_index=0, gradient_hash="0x" + "1" * 64,
                              storage_url="https://bucket/obj", loss=1.5)
    assert reply["newMultiplier"] == 1.05
    node.set_aggregate(task, 0, [0.5, -0.25], contributors=3)
    assert c.wait_for_aggregation(task, 0, timeout_blocks=100)["aggregated_gradient"] == [0.5, -0.25]
    claim = c.claim_reward(TRAINER, task, 1)
    assert int(claim["totalReward"], 16) == int(1.05 * 10**18) == c.get_balance(TRAINER) == node.balance(TRAINER)
    assert type(c.get_trainer_momentum(TRAINER)) is MomentumInfo
    assert c.get_training_progress(task)["batchesCompleted"] == 1
    assert c.get_marketplace_stats()["registeredTrainers"] == 1
    new = c.submit_task(submitter=OTHER, model_hash="0x" + "2" * 64, dataset_uri="synthetic://x", total_batches=10,
                        batch_size=32, model_params=5000, reward_per_batch=10, deadline_block=10000,
                        whitelist=None, min_stake=0)["taskId"]
    confirmed = c.call("orvek_confirmAggregation", {"taskId": new, "round": 0, "aggregationHash": "f" * 64})
    assert confirmed["confirmed"] is True
    node.fail("get_balance", "no state", times=1)
    with pytest.raises(RPCError, match="no state"):
        c.get_balance(TRAINER)
    assert [r["method"] for r in node.received()][:2] == ["is_connected", "register_trainer"]
    assert node.received("confirm_aggregation")[0]["params"]["round"] == 0


def test_claims_pay_only_unclaimed_submissions(client, local_node):
    task = first_task(client)
    for i in range(2):
        client.submit_gradient(task_id=task.task_id, trainer=TRAINER, batch_index=i, gradient_hash=f"{i:064x}", loss=1.0)
    assert client.claim_reward(TRAINER, task.task_id, 5)["batches"] == 2
    again = client.claim_reward(TRAINER, task.task_id, 5)
    assert again["batches"] == 0 and again["totalReward"] == "0x0"


THIRD = "0x" + "ef" * 20


def test_a_batch_index_uses_the_budget_once_however_many_trainers_send_it(client, local_node):
    task = local_node.add_task(model_params=100, total_batches=2, reward_per_batch=2.0)
    for who in (OTHER, THIRD):
        client.register_trainer(trainer=who, memory_gb=8, compute=1, has_gpu=False, device_name=None)
    # (trainer, batch index, batches remaining after it, or the refusal)
    steps = [(TRAINER, 0, 1), (OTHER, 0, 1), (THIRD, 0, 1),   # round 0 of three trainers
             (TRAINER, 0, 0),                                 # its second index 0: a new batch, the last
             (OTHER, 0, 0), (THIRD, 0, 0),                    # the last round's late contributors
             (TRAINER, 0, "completed"), (OTHER, 1, "completed")]
    for who, index, expected in steps:
        submit = lambda: client.submit_gradient(task_id=task, trainer=who, batch_index=index,  # noqa: E731
                                                gradient_hash="0x" + "1" * 64, loss=1.0)
        if expected == "completed":
            with pytest.raises(RPCError, match=f"task {task} is completed"):
                submit()
        else:
            assert submit()["batchesRemaining"] == expected, (who, index)
    # Every accepted submission is paid; a refused one is not.
    paid = [client.claim_reward(who, task, 10)["batches"] for who in (TRAINER, OTHER, THIRD)]
    assert paid == [2, 2, 2]
    assert local_node.state()["tasks"][task]["status"] == "completed"


def test_aggregation_counts_the_round_contributors(client, local_node):
    task = first_task(client).task_id
    with pytest.raises(RPCError, match="timed out after 100 blocks"):
        client.wait_for_aggregation(task, 0)
    local_node.ledger.orvek_registerTrainer({"trainer": OTHER, "memoryGb": 8, "compute": 1, "hasGpu": False,
                                             "deviceName": None})
    for who in (TRAINER, OTHER):
        client.submit_gradient(task_id=task, trainer=who, batch_index=3, gradient_hash="a" * 64, loss=1.0)
    assert client.wait_for_aggregation(task, 3) == {
        "taskId": task, "round": 3, "aggregated_gradient": [], "num_contributors": 2, "aggregationHash": None}


@pytest.mark.parametrize(
    "params, message",
    [
        ({"batch_index": -1}, "batchIndex"),
        ({"gradient_hash": "12"}, "gradientHash"),
        ({"loss": float("nan")}, "loss"),
        ({"trainer": OTHER}, "not registered"),
        ({"task_id": "0x99"}, "unknown task"),
    ],
)
def test_the_node_refuses_bad_submissions(client, params, message):
    task = first_task(client).task_id
    call = dict(task_id=task, trainer=TRAINER, batch_index=0, gradient_hash="a" * 64, loss=1.0)
    call.update(params)
    with pytest.raises(RPCError, match=message):
        client.submit_gradient(**call)


@pytest.mark.parametrize(
    "kind, error", [("not-json", MalformedReplyError), ("no-result", MalformedReplyError),
                    ("wrong-id", MalformedReplyError), ("http-500", NodeUnreachableError)]
)
def test_malformed_replies_raise_and_is_connected_reports_false(client, local_node, kind, error):
    local_node.malformed("get_balance", kind, times=1)
    with pytest.raises(error):
        client.get_balance(TRAINER)
    assert client.get_balance(TRAINER) == 0
    local_node.malformed("is_connected", kind, times=1)
    assert client.is_connected() is False


def test_a_reply_slower_than_the_client_timeout(client, local_node):
    client.timeout = 0.2
    local_node.delay("get_marketplace_stats", 2.0, times=1)
    with pytest.raises(NodeUnreachableError):
        client.get_marketplace_stats()
    assert client.get_marketplace_stats()["totalTasks"] == 4


def test_the_node_listens_on_loopback_only():
    with pytest.raises(ValueError, match="loopback"):
        LocalNode(host="0.0.0.0")
