"""Whole rounds of a task owner and three trainer processes, through the local node and the emulated bucket."""
import os
import re
import subprocess
import urllib.request

import pytest

from testing import round_demo
from testing.round_demo import REWARD_PER_BATCH, UNIT, main, run_rounds
from testing.storage import REPO_ROOT


def test_every_trainer_is_paid_for_every_round_it_contributed_to(local_node, storage_emulator, tmp_path):
    summary = run_rounds(local_node.url, storage_emulator.environment(), tmp_path / "exchange", rounds=2, trainers=3)
    trainers, task_id = summary["trainers"], summary["task_id"]
    assert summary["metrics"] == {"rounds_completed": 2, "total_contributors": 6, "task_id": task_id}
    assert [sorted(c) for c in summary["rounds"]] == [sorted(trainers)] * 2

    state = local_node.state()
    submissions = [s for s in state["submissions"] if s["taskId"] == task_id]
    for address in trainers:
        mine = [s for s in submissions if s["trainer"] == address]
        assert sorted(s["batchIndex"] for s in mine) == [0, 1] and all(s["claimed"] for s in mine), address
        claims = [c for c in state["claims"] if c["trainer"] == address]
        assert [c["batches"] for c in claims] == [2]
        assert summary["balances"][address] == claims[0]["units"] >= 2 * REWARD_PER_BATCH * UNIT
    task = state["tasks"][task_id]
    assert (task["status"], task["batches_remaining"]) == ("completed", 0)
    assert [c["round"] for c in state["confirmations"] if c["taskId"] == task_id] == [0, 1]


def test_the_demo_round_script_runs_and_leaves_nothing_running():
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / "demo-round"), "--no-setup"], cwd=REPO_ROOT,
                          capture_output=True, text=True, timeout=600,
                          env={k: v for k, v in os.environ.items() if k != "STORAGE_EMULATOR_HOST"})
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    out = done.stdout
    assert len(re.findall(r"^Round [12]: 3 contributors: (0x[0-9a-f]{40}, ){2}0x[0-9a-f]{40}$", out, re.M)) == 2
    assert len(re.findall(r"^Trainer [123] 0x[0-9a-f]{40}: balance \d+\.\d{4} \$OVK$", out, re.M)) == 3
    assert "every trainer was paid for every round" in out
    for service in re.findall(r"^(?:Local node|Storage emulator): (http://127\.0\.0\.1:\d+)", out, re.M):
        try:
            urllib.request.urlopen(service, timeout=2)
            alive = True
        except urllib.error.HTTPError:
            alive = True  # it answered, though with an error
        except OSError:
            alive = False
        assert not alive, f"{service} still answers after the script ended"


@pytest.mark.parametrize("args", [["--rounds", "0"], ["--rounds", "9223372036854775808"],
                                  ["--trainers", "9223372036854775808"]])
def test_the_round_demo_refuses_counts_it_cannot_run(capsys, monkeypatch, args):
    # scripts/demo-round refuses them before its setup (test_demo_scripts.py); the program does too.
    monkeypatch.setattr(round_demo, "_run_demo", lambda *_: pytest.fail("the demo ran"))
    with pytest.raises(SystemExit) as ended:
        main(args)
    assert ended.value.code == 2
    assert capsys.readouterr().err.endswith("error: --rounds and --trainers must be from 1 to 9223372036854775807\n")
