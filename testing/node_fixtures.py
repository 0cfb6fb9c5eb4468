"""pytest fixtures that start a local Orvek node (see testing/localnode.py for its controls)."""
from __future__ import annotations

import os
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

from testing.localnode import LocalNode, RemoteNode
from testing.processes import child_command, stop_process

REPO_ROOT = Path(__file__).resolve().parent.parent
_READY_PREFIX = "Orvek local node listening on "


@pytest.fixture
def local_node():
    """A fresh node with the demo tasks, served from this process on a free loopback port."""
    node = LocalNode(port=0).start()
    try:
        yield node
    finally:
        node.stop()


def start_node_process(*extra_args: str, timeout: float = 20.0) -> RemoteNode:
    """Starts `python -m testing.localnode` on a free port, as a child that ends with this process; the caller
    stops it with stop_node_process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
    proc = subprocess.Popen(
        child_command(sys.executable, "-m", "testing.localnode", "--host", "127.0.0.1", "--port", "0", *extra_args),
        cwd=REPO_ROOT, env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
    )
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            line = proc.stdout.readline()
            break
        if proc.poll() is not None:
            break
    if not line.startswith(_READY_PREFIX):
        stop_node_process(RemoteNode("http://127.0.0.1:0", proc))
        raise RuntimeError(f"local node process did not start (said {line!r})")
    return RemoteNode(line[len(_READY_PREFIX):].strip(), proc)


def stop_node_process(node: RemoteNode) -> None:
    proc = node.process
    stop_process(proc)
    if proc.stdout is not None:
        proc.stdout.close()


@pytest.fixture
def local_node_process():
    """A fresh node with the demo tasks in a child process; yields a RemoteNode (url, controls, process)."""
    node = start_node_process()
    try:
        yield node
    finally:
        stop_node_process(node)
