"""scripts/demo-pipeline trains a three-stage task on this machine and stops everything it started."""
import re
import subprocess
import urllib.error
import urllib.request

import pytest

from testing import demo_pipeline
from testing.demo_pipeline import main
from testing.storage import REPO_ROOT


def test_the_demo_pipeline_trains_and_cleans_up(tmp_path):
    done = subprocess.run(["bash", str(REPO_ROOT / "scripts" / "demo-pipeline"), "--rounds", "4", "--workdir",
                           str(tmp_path), "--no-setup"], capture_output=True, text=True, timeout=600)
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
    # The slices' signed URLs are bearer credentials: printed nowhere, and no copy of them or of the emulator's
    # key is left in the kept folder.
    assert "X-Goog-Signature" not in done.stdout + done.stderr
    kept = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file())
    assert "storage/service-account.json" not in kept and "coordinator-stages.txt" not in kept
    assert "stage_c.out" in kept
    assert not [p for p in kept if "X-Goog-Signature" in (tmp_path / p).read_text(errors="replace")]


@pytest.mark.parametrize("args, complaint", [
    (["--rounds", "0"], "--rounds must be from 1 to 9223372036854775807, not 0"),
    (["--rounds", "9223372036854775808"], "--rounds must be from 1 to 9223372036854775807, not 9223372036854775808"),
    (["--lr", "1e999"], "--lr must be a finite number, not inf"),
    (["--lr", "nan"], "--lr must be a finite number, not nan"),
])
def test_the_demo_pipeline_refuses_bad_arguments(capsys, monkeypatch, args, complaint):
    # scripts/demo-pipeline refuses them before its setup (test_demo_scripts.py); the program does too.
    monkeypatch.setattr(demo_pipeline, "run", lambda *_: pytest.fail("the demo ran"))
    with pytest.raises(SystemExit) as ended:
        main(args)
    assert ended.value.code == 2 and capsys.readouterr().err.endswith(f"error: {complaint}\n")


def test_help_gives_the_options_with_their_defaults(capsys):
    with pytest.raises(SystemExit) as ended:
        main(["--help"])
    assert ended.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "--rounds N training rounds, one micro-batch each (default: 6)" in text
    assert "--lr LR learning rate of every stage's layer update (default: 0.002)" in text
