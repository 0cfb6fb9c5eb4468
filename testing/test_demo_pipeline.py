"""scripts/demo-pipeline trains a three-stage task on this machine and stops everything it started."""
import os
import re
import subprocess
import urllib.error
import urllib.request

from testing.storage import REPO_ROOT


def test_the_demo_pipeline_trains_and_cleans_up(tmp_path):
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / "demo-pipeline"), "--rounds", "4", "--workdir",
                           str(tmp_path)], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "HALVERN_SKIP_SETUP": "1"})
    assert done.returncode == 0, done.stderr
    rounds = [re.fullmatch(r"round (\d): loss (\S+)", line) for line in done.stdout.splitlines()]
    assert [int(m.group(1)) for m in rounds] == [0, 1, 2, 3]
    losses = [float(m.group(2)) for m in rounds]
    assert losses[-1] < losses[0]
    # the storage emulator, the node and the coordinator it started are gone
    urls = re.findall(r"^==> (?:storage emulator|local node|coordinator) at (\S+)$", done.stderr, re.M)
    assert len(urls) == 3
    for url in urls:
        try:
            urllib.request.urlopen(url, timeout=5)
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{url} still answers ({e.code})")
        except OSError:
            continue
        raise AssertionError(f"{url} still answers")


def test_the_demo_pipeline_refuses_bad_arguments():
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / "demo-pipeline"), "--rounds", "0"], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "HALVERN_SKIP_SETUP": "1"})
    assert done.returncode == 2 and "--rounds must be at least 1" in done.stderr
