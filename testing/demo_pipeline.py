"""A pipeline-parallel task run end to end on this machine (scripts/demo-pipeline runs it).

    python -m testing.demo_pipeline [--rounds 6] [--lr 0.002] [--workdir DIR]

It starts the storage emulator (`python -m testing.storage`) and a local node
(`python -m testing.localnode`), writes the slices of a small model of four
linear layers into the bucket with `OrvekTaskSubmitter.create_pipeline_task`,
starts the coordinator stand-in (`python -m testing.coordinator`) with one
stage per slice and a signed download URL for each, and runs three stage
processes (`python -m testing.demo_stage`) for the given rounds. It prints the
loss of every round as the last stage computes it and exits with status 0 only
when every stage finished every round with a finite loss. Its own notes go to
standard error; each process's output is kept in the working folder.

Everything it started is stopped whichever way it ends (normal end, failure,
SIGINT, SIGTERM, SIGHUP, a reader of its output that went away), before it
writes anything more; when it is killed outright its children end with it.
The signed URLs, which are bearer credentials, reach the coordinator through a
private file that is removed once the coordinator has read it, and nothing
printed shows their queries. The emulator's throwaway service-account key is
removed when the emulator stops.
"""
from __future__ import annotations

import argparse
import contextlib
import math
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from testing.processes import child_command, exit_on_signals, quiet_after_broken_pipe, stop_process
from testing.storage import REPO_ROOT, hide_url_queries, start_storage_process

STAGES = ("stage_a", "stage_b", "stage_c")
FEATURES, HIDDEN, CLASSES = 16, 32, 8
LAYER_OBJECT = re.compile(r"^layers/([^/]+)/layers_(\d+)_(\d+)\.bin$")
ROUND_LINE = re.compile(r"^round (\d+): loss (\S+)$")
MAX_COUNT = 2**63 - 1


def note(text: str) -> None:
    print(f"==> {hide_url_queries(text)}", file=sys.stderr, flush=True)


class Processes:
    """The children started so far, with their logs; stop() ends them all, last started first. Each child ends
    with this process also when it is killed."""

    def __init__(self, workdir: Path, env: dict[str, str]):
        self.workdir, self.env = workdir, env
        self.started: list[tuple[str, subprocess.Popen, Path]] = []

    def start(self, name: str, args: list[str], stdout=None) -> subprocess.Popen:
        log = self.workdir / f"{name}.log"
        with open(log, "wb") as err:
            proc = subprocess.Popen(child_command(sys.executable, *args), cwd=REPO_ROOT, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=stdout if stdout is not None else err, stderr=err,
                                    text=stdout is not None)
        self.started.append((name, proc, log))
        return proc

    def wait_for_line(self, proc: subprocess.Popen, prefix: str, what: str, timeout: float = 60.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                line = proc.stdout.readline()
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
                if not line and proc.poll() is not None:
                    break
        raise RuntimeError(f"{what} did not start; see {self.log_of(proc)}")

    def log_of(self, proc: subprocess.Popen) -> Path:
        return next(log for _, p, log in self.started if p is proc)

    def stop(self) -> None:
        for _, proc, _ in reversed(self.started):
            stop_process(proc)
            if proc.stdout is not None:
                proc.stdout.close()
        self.started.clear()


def write_slices(node_url: str, key_file: str, bucket_name: str) -> list[tuple[int, int, str]]:
    """The task owner's part: the model's slices into the bucket; gives (start, end, signed URL) per slice."""
    import torch
    from google.cloud import storage as gcs
    from google.oauth2 import service_account
    from torch import nn

    from halvern.bucket_io import FirebaseGradientStorage
    from halvern.submitter import OrvekTaskSubmitter

    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(FEATURES, HIDDEN), nn.Linear(HIDDEN, HIDDEN), nn.Linear(HIDDEN, FEATURES),
                          nn.Linear(FEATURES, CLASSES))
    submitter = OrvekTaskSubmitter(node_url, service_account_path=key_file)
    submitter.create_pipeline_task(model, "synthetic://demo-pipeline", num_stages=len(STAGES), total_batches=100)
    storage = FirebaseGradientStorage(service_account_path=key_file)
    credentials = service_account.Credentials.from_service_account_file(key_file)
    bucket = gcs.Client(credentials=credentials, project=credentials.project_id).bucket(bucket_name)
    slices = []
    for blob in bucket.list_blobs(prefix="layers/"):
        match = LAYER_OBJECT.match(blob.name)
        if match:
            folder, start, end = match.group(1), int(match.group(2)), int(match.group(3))
            slices.append((start, end, storage.generate_layer_download_url(folder, start, end)))
    slices.sort()
    if len(slices) != len(STAGES):
        raise RuntimeError(f"expected {len(STAGES)} slices in the bucket, found {len(slices)}")
    return slices


def run(rounds: int, lr: float, workdir: Path) -> int:
    storage = start_storage_process("--workdir", str(workdir / "storage"))
    env = {**os.environ, **storage.env,
           "PYTHONPATH": os.pathsep.join(filter(None, [str(REPO_ROOT), os.environ.get("PYTHONPATH")]))}
    procs = Processes(workdir, env)
    stages_file = workdir / "coordinator-stages.txt"
    try:
        note(f"storage emulator at {storage.url}")
        node = procs.start("localnode", ["-m", "testing.localnode", "--host", "127.0.0.1", "--port", "0", "--no-demo"],
                           stdout=subprocess.PIPE)
        node_url = procs.wait_for_line(node, "Orvek local node listening on ", "the local node")
        note(f"local node at {node_url}")

        os.environ.update(storage.env)  # the submitter's bucket client talks to the emulator
        with contextlib.redirect_stdout(sys.stderr):  # standard output is for the losses
            slices = write_slices(node_url, storage.env["GOOGLE_APPLICATION_CREDENTIALS"],
                                  storage.env["ORVEK_STORAGE_BUCKET"])

        # The signed URLs go through a file of the owner's alone, not the command line, where ps shows them.
        write_private(stages_file, "".join(f"{name}:{start}:{end}:{url}\n"
                                           for name, (start, end, url) in zip(STAGES, slices)))
        coordinator = procs.start("coordinator", ["-m", "testing.coordinator", "--host", "127.0.0.1", "--port", "0",
                                                  "--stages-file", str(stages_file)], stdout=subprocess.PIPE)
        coordinator_url = procs.wait_for_line(coordinator, "Orvek pipeline coordinator listening on ", "the coordinator")
        stages_file.unlink()  # read by now
        note(f"coordinator at {coordinator_url}")
        note("stages: " + ", ".join(f"{n} layers {s}-{e}" for n, (s, e, _) in zip(STAGES, slices)))

        stages = []
        for name in STAGES:
            last = name == STAGES[-1]
            stages.append(procs.start(name, ["-m", "testing.demo_stage", "--task-id", "demo-pipeline",
                                             "--trainer-id", name, "--coordinator", coordinator_url,
                                             "--rounds", str(rounds), f"--lr={lr!r}", "--features", str(FEATURES),
                                             "--classes", str(CLASSES)], stdout=subprocess.PIPE if last else None))
        losses = []
        with open(workdir / f"{STAGES[-1]}.out", "w") as kept:
            for line in stages[-1].stdout:  # the last stage computes the loss
                kept.write(line)
                match = ROUND_LINE.match(line.strip())
                if match:
                    losses.append(float(match.group(2)) if match.group(2) != "none" else math.nan)
                    print(f"round {match.group(1)}: loss {match.group(2)}", flush=True)
        failed = []
        for name, proc in zip(STAGES, stages):
            try:
                code = proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                code = None
            if code != 0:
                failed.append(name)
                note(f"{name} failed (exit status {code}); its output is in {procs.log_of(proc)}")
        if len(losses) != rounds or not all(math.isfinite(v) for v in losses):
            note(f"the last stage reported {len(losses)} of {rounds} rounds, losses {losses}")
            return 1
        if failed:
            return 1
        note(f"{rounds} rounds on {len(STAGES)} stages; loss {losses[0]:.6f} -> {losses[-1]:.6f}")
        return 0
    finally:
        procs.stop()
        storage.stop()
        stages_file.unlink(missing_ok=True)


def write_private(path: Path, text: str) -> None:
    """Writes a file that only this user can read, whatever the umask."""
    path.unlink(missing_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with open(fd, "w") as out:
        out.write(text)


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m testing.demo_pipeline",
                                     description="Three pipeline stages training one task on this machine")
    parser.add_argument("--rounds", type=int, default=6, metavar="N",
                        help="training rounds, one micro-batch each (default: %(default)s)")
    parser.add_argument("--lr", type=float, default=0.002, metavar="LR",
                        help="learning rate of every stage's layer update (default: %(default)s)")
    parser.add_argument("--workdir", metavar="DIR",
                        help="folder where each process's output is kept (default: a new temporary one)")
    args = parser.parse_args(argv)
    # The stages' loop takes a 64-bit count and their layers a finite rate: anything else would fail only once
    # everything has started.
    if not 1 <= args.rounds <= MAX_COUNT:
        parser.error(f"--rounds must be from 1 to {MAX_COUNT}, not {args.rounds}")
    if not math.isfinite(args.lr):
        parser.error(f"--lr must be a finite number, not {args.lr}")

    exit_on_signals(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    try:
        try:
            # Absolute: the children run in the checkout, and a relative folder is the caller's.
            workdir = (Path(args.workdir).absolute() if args.workdir
                       else Path(tempfile.mkdtemp(prefix="orvek-demo-pipeline-")))
            workdir.mkdir(parents=True, exist_ok=True)
            note(f"output of every process in {workdir}")
            return run(args.rounds, args.lr, workdir)
        except (RuntimeError, OSError) as exc:
            if isinstance(exc, BrokenPipeError):
                raise
            note(f"failed: {exc}")
            return 1
    except BrokenPipeError:  # what it started is stopped by now
        return quiet_after_broken_pipe()


if __name__ == "__main__":
    sys.exit(main())
