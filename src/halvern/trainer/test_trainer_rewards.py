"""OrvekTrainer: reward claims, progress reports and statistics against the local node."""
from collections import OrderedDict

import pytest

from halvern.client import MalformedReplyError, RPCError
from halvern.trainer import OrvekTrainer

UNIT = 10**18


class StrSub(str):
    pass


@pytest.fixture
def trainer(local_node):
    t = OrvekTrainer(local_node.url)
    t.register()
    return t


@pytest.fixture
def task(trainer):
    return trainer.get_compatible_tasks()[1]  # pays 2.5 per batch


def submit(trainer, task, batches):
    for i in range(batches):
        trainer.client.submit_gradient(task_id=task.task_id, trainer=trainer.address, batch_index=i,
                                       gradient_hash=f"{i:064x}", loss=2.0 / (i + 1))


def methods(node):
    return [r["method"] for r in node.received()]


# --- claim_rewards -------------------------------------------------------------------------------


def test_claim_credits_the_node_balance_and_reports_it(local_node, trainer, task, capsys):
    submit(trainer, task, 3)  # multiplier grows to 1.15
    local_node.set_balance(trainer.address, UNIT)
    local_node.clear_received()
    capsys.readouterr()

    reply = trainer.claim_rewards(task.task_id, 2)

    earned = int(2 * 2.5 * 1.15 * UNIT)
    assert reply == {"taskId": task.task_id, "batches": 2, "totalReward": hex(earned),
                     "totalRewardOVK": 5.75, "multiplier": 1.15}
    assert local_node.balance(trainer.address) == UNIT + earned
    assert methods(local_node) == ["get_balance", "claim_reward", "get_balance"]
    assert local_node.received("claim_reward")[0]["params"] == {
        "trainer": trainer.address, "taskId": task.task_id, "batches": 2}
    assert capsys.readouterr().out == (
        "\n💰 Claiming rewards for 2 batches...\n"
        "✓ Reward claimed!\n"
        "   Multiplier: 1.15x\n"
        "   Reward: 5.75 $OVK\n"
        "   Balance: 1.0000 → 6.7500 $OVK\n"
    )


def test_claim_shows_the_reply_figures_and_both_balances(local_node, trainer, task, capsys):
    local_node.set_balance(trainer.address, 3 * UNIT)
    local_node.reply("get_balance", hex(UNIT), times=1)  # the balance read before the claim
    local_node.reply("claim_reward", {"totalReward": hex(2 * UNIT), "totalRewardOVK": 2, "multiplier": 1.5})
    trainer.claim_rewards(task.task_id)
    assert capsys.readouterr().out.endswith(
        "   Multiplier: 1.50x\n   Reward: 2 $OVK\n   Balance: 1.0000 → 3.0000 $OVK\n"
    )


def test_claim_defaults(local_node, trainer, task, capsys):
    local_node.reply("claim_reward", {})
    reply = trainer.claim_rewards(task.task_id)
    assert reply == {}
    assert local_node.received("claim_reward")[0]["params"]["batches"] == 1
    assert capsys.readouterr().out.splitlines()[-4:] == [
        "✓ Reward claimed!", "   Multiplier: 1.00x", "   Reward: 0 $OVK", "   Balance: 0.0000 → 0.0000 $OVK"]


def test_claim_truncates_the_batch_count(local_node, trainer, task, capsys):
    trainer.claim_rewards(task.task_id, batches=2.9)
    assert local_node.received("claim_reward")[0]["params"]["batches"] == 2
    assert capsys.readouterr().out.startswith("\n💰 Claiming rewards for 2 batches...\n")


@pytest.mark.parametrize("total", ["1bc16d674ec80000", "0x1BC16D674EC80000", "0x0"])
def test_claim_accepts_base16_totals_with_or_without_prefix(local_node, trainer, task, total):
    local_node.amend("claim_reward", set={"totalReward": total})
    assert trainer.claim_rewards(task.task_id)["totalReward"] == total


@pytest.mark.parametrize("total, error", [("0xZZ", ValueError), ("", ValueError), (5, TypeError), (None, TypeError)])
def test_a_malformed_total_fails_after_the_node_paid(local_node, trainer, task, capsys, total, error):
    submit(trainer, task, 1)
    local_node.amend("claim_reward", set={"totalReward": total})
    with pytest.raises(error):
        trainer.claim_rewards(task.task_id)
    assert local_node.balance(trainer.address) > 0  # the claim went through on the node
    assert "✓ Reward claimed!" not in capsys.readouterr().out


@pytest.mark.parametrize("reply", [None, [1, 2]])
def test_a_claim_reply_without_get_fails_right_after_the_claim(local_node, trainer, task, reply):
    local_node.reply("claim_reward", reply)
    local_node.clear_received()
    with pytest.raises(AttributeError):
        trainer.claim_rewards(task.task_id)
    assert methods(local_node) == ["get_balance", "claim_reward"]


def test_a_claim_reply_that_is_not_exactly_a_dict_fails_after_printing(local_node, trainer, task, monkeypatch, capsys):
    real = trainer.client.claim_reward
    monkeypatch.setattr(trainer.client, "claim_reward", lambda *args: OrderedDict(real(*args)))
    with pytest.raises(TypeError, match="OrderedDict"):
        trainer.claim_rewards(task.task_id)
    assert "   Balance: " in capsys.readouterr().out


def test_a_balance_that_is_not_a_number_fails_before_the_report(local_node, trainer, task, monkeypatch, capsys):
    monkeypatch.setattr(trainer.client, "get_balance", lambda address: None)
    with pytest.raises(TypeError):
        trainer.claim_rewards(task.task_id)
    assert local_node.received("claim_reward")
    assert "✓ Reward claimed!" not in capsys.readouterr().out


@pytest.mark.parametrize(
    "args", [(None,), (b"0x01",), (StrSub("0x01"),), ("0x01", "3"), ("0x01", None)]
)
def test_claim_refuses_wrong_argument_types(local_node, trainer, capsys, args):
    capsys.readouterr()
    local_node.clear_received()
    with pytest.raises(TypeError):
        trainer.claim_rewards(*args)
    assert capsys.readouterr().out == "" and local_node.received() == []


def test_node_failures_during_a_claim_propagate(local_node, trainer, task):
    local_node.fail("claim_reward", "claims are paused", times=1)
    with pytest.raises(RPCError, match="claims are paused"):
        trainer.claim_rewards(task.task_id)
    local_node.malformed("get_balance", "not-json", times=1)
    with pytest.raises(MalformedReplyError):
        trainer.claim_rewards(task.task_id)
    assert len(local_node.received("claim_reward")) == 1  # the balance failed before the claim


# --- get_training_progress -----------------------------------------------------------------------


def test_training_progress_from_the_node(local_node, trainer, task):
    assert trainer.get_training_progress(task.task_id) == {
        "taskId": task.task_id, "batchesCompleted": 0, "totalBatches": task.total_batches}
    submit(trainer, task, 4)
    progress = trainer.get_training_progress(task.task_id)
    assert type(progress) is dict
    assert progress["batchesCompleted"] == 4 and progress["currentLoss"] == 0.5
    assert progress["lossTrend"] == "decreasing"
    assert trainer.get_training_progress("0x" + "0" * 64) is None  # a task the node does not know


def test_training_progress_type_rules(local_node, trainer, task):
    local_node.reply("get_training_progress", [1, 2], times=1)
    with pytest.raises(TypeError, match="list"):
        trainer.get_training_progress(task.task_id)
    local_node.reply("get_training_progress", None, times=1)
    assert trainer.get_training_progress(task.task_id) is None
    with pytest.raises(TypeError):
        trainer.get_training_progress(None)
    local_node.fail("get_training_progress", "indexer offline", times=1)
    with pytest.raises(RPCError, match="indexer offline"):
        trainer.get_training_progress(task.task_id)


# --- get_stats -------------------------------------------------------------------------------------


def test_stats_of_an_unregistered_trainer(local_node):
    t = OrvekTrainer(local_node.url)
    stats = t.get_stats()
    assert list(stats) == ["marketplace", "trainer"]
    assert stats["marketplace"]["totalTasks"] == 4
    assert stats["trainer"] == {"address": t.address, "registered": False, "tier": None, "momentum": None}
    assert methods(local_node) == ["get_marketplace_stats"]


def test_stats_of_a_registered_trainer_share_the_momentum_record(local_node, trainer, task, monkeypatch):
    submit(trainer, task, 2)
    record = trainer.client.get_trainer_momentum(trainer.address)
    monkeypatch.setattr(trainer.client, "get_trainer_momentum", lambda address: record)
    stats = trainer.get_stats()
    assert list(stats["trainer"]) == ["address", "registered", "tier", "momentum"]
    assert stats["trainer"]["tier"] == "Silver" and stats["trainer"]["registered"] is True
    momentum = stats["trainer"]["momentum"]
    assert momentum is vars(record) and momentum["multiplier"] == 1.1 and momentum["streak"] == 2
    momentum["multiplier"] = 9.0
    assert record.multiplier == 9.0
    assert stats["marketplace"]["totalSubmissions"] == 2


def test_stats_without_momentum_and_with_node_failures(local_node, trainer):
    local_node.reply("get_trainer_momentum", None, times=1)
    assert trainer.get_stats()["trainer"]["momentum"] is None
    local_node.fail("get_marketplace_stats", "stats disabled", times=1)
    with pytest.raises(RPCError, match="stats disabled"):
        trainer.get_stats()
