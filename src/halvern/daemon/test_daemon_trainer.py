"""The daemon driving the real OrvekTrainer against a local node: task choice,
accounting, claims, registration, and whole daemon processes that train.

In-process tests call one `_training_iteration` (or the loop) with the shutdown
event replaced by a recording clock; process tests start real daemons with HOME
pointing at a temporary folder and stop them with `stop`."""
import json
import re
import socket

import pytest

from halvern.trainer import OrvekTrainer
from testing.daemon_fixtures import FastClock, KillWaits, RecordingEvent, daemon_messages, wait_until
from testing.localnode import LocalNode

LONG_ID = "0x" + "b7" * 32
KEY = "0x" + "11" * 32


@pytest.fixture
def node():
    """A local node without demo tasks (each test lists its own)."""
    with LocalNode(seed_demo=False) as n:
        yield n


def add_tasks(node, *offers):
    """Tasks in listing order: (task_id, reward_per_batch)."""
    for task_id, reward in offers:
        node.add_task(task_id=task_id, reward_per_batch=reward, model_params=100, total_batches=1000,
                      dataset_uri="synthetic://random-128x10")



def trained_tasks(node):
    return {r["params"]["taskId"] for r in node.received("submit_gradient")}


OFFERS = [("low", 0.5), ("first", 1.0), (LONG_ID, 3.0), ("tie", 3.0)]


@pytest.mark.parametrize("auto_select, min_reward, chosen", [
    (True, 1, LONG_ID),      # best pay; of two equal offers the one listed first
    (False, 1, "first"),     # first eligible, though a later one pays more
    (False, 2, LONG_ID),     # first eligible above a higher minimum
    (True, 3.9, LONG_ID),    # a task paying exactly the minimum (3) is eligible
])
def test_iteration_trains_the_chosen_task_and_claims_every_batch(daemon, node, caplog, auto_select, min_reward,
                                                                 chosen):
    add_tasks(node, *OFFERS)
    d = daemon.OrvekDaemon(rpc_url=node.url, private_key=KEY, auto_select=auto_select, min_reward=min_reward)
    d._shutdown_event = RecordingEvent()
    address = OrvekTrainer(rpc_url=node.url, private_key=KEY).address
    before = node.balance(address)
    assert d._training_iteration() is None

    reward = dict(OFFERS)[chosen]
    assert trained_tasks(node) == {chosen}
    assert len(node.received("submit_gradient")) == 10
    claims = node.received("claim_reward")
    assert [(c["params"]["taskId"], c["params"]["batches"]) for c in claims] == [(chosen, 100)]
    assert node.received("register_trainer")[0]["params"]["trainer"] == d._trainer.address == address

    # The totals count what the node credited, which is less than the offer's 100 batches.
    credited = (node.balance(address) - before) / 1e18
    assert 0 < credited < 100 * reward
    assert (d.state.total_batches, d.state.total_rewards, d.state.current_task) == (100, credited, None)
    saved = json.loads(daemon.STATE_FILE.read_text())
    assert (saved["total_batches"], saved["total_rewards"], saved["current_task"]) == (100, credited, None)
    assert daemon_messages(caplog) == [
        ("INFO", "Registering trainer..."),
        ("INFO", "Fetching compatible tasks..."),
        ("INFO", f"Training task {chosen[:16]}..."),
        ("INFO", "  Model: small"),
        ("INFO", f"  Reward: {reward} $OVK/batch"),
        ("INFO", "  Batches: 1000/1000"),
        ("INFO", "Rewards claimed"),
        ("INFO", f"Completed 100 batches, earned {credited:.4f} $OVK"),
    ]
    assert d._shutdown_event.waits == []


@pytest.mark.parametrize("offers, listing, min_reward, message", [
    ([], None, 1, "No tasks available. Waiting 30s..."),
    ([("a", 2.0)], [], 1, "No tasks available. Waiting 30s..."),
    ([("a", 2.0)], None, 1, "No tasks available. Waiting 30s..."),
    ([("a", 2.0), ("b", 4.99)], "node", 5, "No tasks with reward >= 5. Waiting 30s..."),
])
def test_iteration_waits_thirty_seconds_when_no_task_fits(daemon, node, caplog, offers, listing, min_reward,
                                                          message):
    add_tasks(node, *offers)
    if listing != "node" and offers:
        node.reply("get_compatible_tasks", listing)
    d = daemon.OrvekDaemon(rpc_url=node.url, min_reward=min_reward)
    d._shutdown_event = RecordingEvent()
    d._training_iteration()
    assert d._shutdown_event.waits == [30]
    assert daemon_messages(caplog)[-1] == ("INFO", message)
    assert node.received("submit_gradient") == [] and node.received("claim_reward") == []
    assert d.state.current_task is None and d.state.total_batches == 0


def test_a_failed_claim_is_only_a_warning(daemon, node, caplog):
    add_tasks(node, ("t1", 2.0))
    node.fail("claim_reward", "claims are closed")
    d = daemon.OrvekDaemon(rpc_url=node.url)
    d._shutdown_event = RecordingEvent()
    d._training_iteration()
    assert daemon_messages(caplog)[-2:] == [("WARNING", "Failed to claim rewards: claims are closed"),
                                            ("INFO", "Completed 100 batches, earned 0.0000 $OVK")]
    assert (d.state.total_batches, d.state.total_rewards) == (100, 0.0)


@pytest.mark.parametrize("reply", [
    {"taskId": "t1", "batches": 10},            # no figure
    {"totalRewardOVK": "12.5"},                 # text, not a number
    {"totalRewardOVK": None},
    {"totalRewardOVK": float("nan")},
    {"totalRewardOVK": True},
], ids=["missing", "text", "null", "nan", "bool"])
def test_a_claim_reply_without_a_figure_credits_nothing(daemon, node, caplog, reply):
    add_tasks(node, ("t1", 2.0))
    node.reply("claim_reward", reply)
    d = daemon.OrvekDaemon(rpc_url=node.url)
    d.state.total_rewards = 7.5
    d._shutdown_event = RecordingEvent()
    d._training_iteration()
    assert daemon_messages(caplog)[-2:] == [("INFO", "Rewards claimed"),
                                            ("INFO", "Completed 100 batches, earned 0.0000 $OVK")]
    assert (d.state.total_batches, d.state.total_rewards) == (100, 7.5)


def test_a_failed_training_keeps_the_current_task_in_the_state_file(daemon, node, caplog):
    add_tasks(node, ("t1", 2.0))
    node.fail("submit_gradient", "node refuses commitments")
    d = daemon.OrvekDaemon(rpc_url=node.url)
    d._shutdown_event = RecordingEvent(set_at_wait=1)
    d._run_training_loop()
    saved = json.loads(daemon.STATE_FILE.read_text())
    assert saved["current_task"] == "t1" and saved["restart_count"] == 1 and saved["total_batches"] == 0
    (record,) = saved["errors"]
    assert record["error"] == "node refuses commitments"
    assert "Traceback (most recent call last):" in record["traceback"]
    assert "RPCError: node refuses commitments" in record["traceback"]
    assert ("ERROR", "Training error: node refuses commitments") in daemon_messages(caplog)
    assert d._shutdown_event.waits == [5]


def test_a_failed_registration_is_retried_by_the_next_iteration(daemon, node, caplog):
    add_tasks(node, ("t1", 2.0))
    node.fail("register_trainer", "registry busy", times=1)
    d = daemon.OrvekDaemon(rpc_url=node.url, private_key=KEY)
    d._shutdown_event = RecordingEvent()
    with pytest.raises(Exception, match="registry busy"):
        d._training_iteration()
    trainer = d._trainer
    assert trainer is not None and trainer._registered is False

    d._training_iteration()
    assert d._trainer is trainer and trainer._registered is True
    assert trainer.private_key == KEY and trainer.address == trainer._derive_address(KEY)
    assert [r["params"]["trainer"] for r in node.received("register_trainer")] == [trainer.address] * 2
    assert trained_tasks(node) == {"t1"}

    # A registered trainer is kept and not registered again.
    d.min_reward = 50
    d._training_iteration()
    assert len(node.received("register_trainer")) == 2
    assert [m for _, m in daemon_messages(caplog)].count("Registering trainer...") == 2


# --- whole daemon processes ---------------------------------------------------------------------

def running_pid(daemon):
    report = daemon.get_daemon_status()
    return report["running"] and report["pid"]


def launcher(rpc_url, background=False, setup=""):
    return setup + f"""
launcher = os.getpid()
d = daemon.OrvekDaemon(rpc_url={rpc_url!r})
ok = d.start(daemon={background!r})
if os.getpid() == launcher:
    print(f"launcher={{ok}}")
"""


@pytest.mark.parametrize("background", [False, True])
def test_daemon_process_trains_tasks_until_stopped(daemon, daemon_home, node, caplog, background):
    add_tasks(node, ("cheap", 1.0), ("rich", 2.5))
    run = daemon_home.spawn(launcher(node.url, background))
    if background:
        assert run.line_value("launcher") == "True"
    pid = wait_until(lambda: running_pid(daemon), what="the daemon to run")
    daemon_home.wait_for_log("[INFO] Rewards claimed", timeout=120)

    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog)[-1] == ("INFO", "Daemon stopped gracefully")
    log = daemon_home.log()
    assert log.endswith("[INFO] ORVEK Trainer Daemon stopped\n")
    assert not daemon_home.pid_file.exists()
    assert run.wait() == 0

    status = daemon.get_daemon_status()
    earned = [float(x) for x in re.findall(r"Completed 100 batches, earned (\d+\.\d{4}) \$OVK", log)]
    assert len(earned) >= 1 and status["running"] is False and status["pid"] is None
    # The totals hold what the node credited: the trainer's whole balance, as it started at 0.
    address = node.received("register_trainer")[0]["params"]["trainer"]
    assert status["total_batches"] == 100 * len(earned)
    assert status["total_rewards"] == pytest.approx(node.balance(address) / 1e18, abs=1e-9)
    assert sum(earned) == pytest.approx(status["total_rewards"], abs=1e-4 * len(earned))
    assert status["current_task"] is None
    assert trained_tasks(node) == {"rich"}
    assert all(c["params"]["batches"] == 100 for c in node.received("claim_reward"))
    # The trainer prints to the process's standard output: the null device in the background.
    assert ("Distributed Training" in run.out) is (not background)
    assert f"PID: {pid}" in log


def test_daemon_process_finishes_a_task_smaller_than_its_rounds_and_claims_it(daemon, daemon_home, node):
    node.add_task(task_id="small", reward_per_batch=2.0, model_params=100, total_batches=6,
                  dataset_uri="synthetic://random-128x10")
    daemon_home.spawn(launcher(node.url))
    wait_until(lambda: running_pid(daemon), what="the daemon to run")
    wait_until(lambda: re.search(r"Completed \d+ batches|Training error", daemon_home.log()) and daemon_home.log(),
                     timeout=120, what="the task's end in the daemon log")
    assert daemon.OrvekDaemon().stop() is True
    log = daemon_home.log()
    assert "Training error" not in log and "[INFO] Rewards claimed" in log
    assert len(node.received("submit_gradient")) == 6  # one per round, until the node said none remains
    address = node.received("register_trainer")[0]["params"]["trainer"]
    status = daemon.get_daemon_status()
    assert status["total_batches"] == 60 and status["current_task"] is None
    assert node.balance(address) > 0
    assert status["total_rewards"] == pytest.approx(node.balance(address) / 1e18, abs=1e-9)
    assert [c["batches"] for c in node.state()["claims"]] == [6]


def test_daemon_process_stops_after_ten_failures_in_a_row(daemon, daemon_home):
    with socket.socket() as s:  # a loopback port where nothing listens
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://bob:hunter2@127.0.0.1:{port}"
    run = daemon_home.spawn(launcher(url, setup="""
daemon.INITIAL_BACKOFF_SECONDS = 0.01
daemon.MAX_BACKOFF_SECONDS = 0.04
"""))
    assert run.wait(timeout=120) == 0
    assert "launcher=True" in run.out
    log = daemon_home.log()
    waits = re.findall(r"\[INFO\] Restarting in (\S+)s \(attempt (\d+)/10\)\.\.\.", log)
    assert waits == [("0.01", "1"), ("0.02", "2"), ("0.04", "3")] + [("0.04", str(n)) for n in range(4, 10)]
    assert log.count("[INFO] Registering trainer...") == 10
    assert log.count("[ERROR] Training error: ") == 10
    assert "[ERROR] Max restart attempts (10) reached. Stopping.\n" in log
    assert log.endswith("[INFO] ORVEK Trainer Daemon stopped\n")
    assert f"RPC: http://127.0.0.1:{port}\n" in log
    state = json.loads(daemon_home.state_file.read_text())
    assert state["restart_count"] == 10 and len(state["errors"]) == 10
    assert "hunter2" not in log and "hunter2" not in daemon_home.state_file.read_text()
    assert not daemon_home.pid_file.exists()


def test_stop_kills_a_daemon_whose_training_outlasts_the_wait(daemon, daemon_home, node, caplog, monkeypatch):
    add_tasks(node, ("slow", 2.0))
    node.delay("wait_for_aggregation", 25, times=1)
    run = daemon_home.spawn(launcher(node.url))
    pid = wait_until(lambda: running_pid(daemon), what="the daemon to run")
    wait_until(lambda: node.received("wait_for_aggregation"), what="the first round's wait")

    monkeypatch.setattr(daemon, "time", FastClock(daemon.time))
    monkeypatch.setattr(daemon, "os", KillWaits(daemon.os))
    assert daemon.OrvekDaemon().stop() is True
    assert daemon_messages(caplog) == [("INFO", f"Stopping daemon (PID {pid})..."),
                                       ("WARNING", "Daemon not responding, sending SIGKILL...")]
    assert run.wait() == 137
    assert not daemon_home.pid_file.exists()
    assert json.loads(daemon_home.state_file.read_text())["current_task"] == "slow"
    assert "ORVEK Trainer Daemon stopped" not in daemon_home.log()
