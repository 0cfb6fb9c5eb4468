"""Arguments taken as "any value" accept every object, None included; typed
arguments refuse None with a TypeError that names them. One row per argument
of the landed modules that takes None in a way of its own."""
import os
import types
import warnings

import numpy as np
import pytest
import torch

from halvern import gradient
from halvern.bucket_io import upload_with_signed_url
from halvern.trainer import OrvekTrainer


class Refused:
    def __init__(self, exc, match):
        self.exc, self.match = exc, match


def task(node):
    return types.SimpleNamespace(task_id=node.add_task(), model_params=5_000)


def counting_optimizer():
    return types.SimpleNamespace(steps=0, step=lambda: None)


def apply_none_vector(ctx):
    model = torch.nn.Linear(2, 1)
    model(torch.ones(1, 2)).sum().backward()
    OrvekTrainer(rpc_url="http://127.0.0.1:9")._apply_aggregated_gradient(model, None, counting_optimizer())


def register_without_gpu_flag(ctx):
    ctx.monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    trainer = OrvekTrainer(rpc_url=ctx.local_node.url)
    trainer.register(has_gpu=None)
    return ctx.local_node.received("register_trainer")[-1]["params"]["hasGpu"]


def simulate_with_production_none(ctx):
    trainer = OrvekTrainer(rpc_url=ctx.local_node.url)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return len(trainer._simulate_training(task(ctx.local_node), 2, production=None))


def aggregate_quietly(ctx):
    out = gradient.ksx_aggregate_fast([[1.0, -2.0]], show_progress=None)
    return out.tolist(), ctx.capsys.readouterr().out


def start_in_foreground(ctx):
    d = ctx.daemon.OrvekDaemon()
    d._shutdown_event.set()  # the loop ends before its first iteration
    started = d.start(daemon=None)
    # In the foreground the loop runs in this very process.
    return started, f"PID: {os.getpid()}" in ctx.caplog.messages


ROWS = [
    # (callable, argument, outcome)
    ("compress_gradients", "gradients", lambda ctx: gradient.compress_gradients(None),
     gradient.compress_gradients(float("nan"))),
    ("compute_gradient_hash", "production",
     lambda ctx: gradient.compute_gradient_hash([1.0], b"s", production=None),
     gradient.compute_gradient_hash([1.0], b"s")),
    ("ksx_aggregate_fast", "show_progress", aggregate_quietly, ([1.0, -2.0], "")),
    ("decompress_gradients", "compressed", lambda ctx: gradient.decompress_gradients(None),
     Refused(TypeError, "argument 'compressed' must be bytes, not NoneType")),
    ("ksx_aggregate_fast", "gradient_arrays", lambda ctx: gradient.ksx_aggregate_fast(None),
     Refused(TypeError, "argument 'gradient_arrays' must be list, not NoneType")),
    ("upload_with_signed_url", "url", lambda ctx: upload_with_signed_url(None, b""),
     Refused(TypeError, "'url' must be str, not NoneType")),
    ("OrvekTrainer.register", "has_gpu", register_without_gpu_flag, False),
    ("OrvekTrainer._simulate_training", "production", simulate_with_production_none, 2),
    ("OrvekTrainer._apply_aggregated_gradient", "aggregated_gradient", apply_none_vector,
     Refused(TypeError, "not NoneType")),
    ("OrvekTrainer", "rpc_url", lambda ctx: OrvekTrainer(rpc_url=None),
     Refused(TypeError, "'rpc_url' must be str, not NoneType")),
    ("OrvekDaemon", "auto_select", lambda ctx: ctx.daemon.OrvekDaemon(auto_select=None).auto_select, False),
    ("OrvekDaemon", "rpc_url", lambda ctx: ctx.daemon.OrvekDaemon(rpc_url=None),
     Refused(TypeError, "'rpc_url' must be str, not NoneType")),
    ("OrvekDaemon.start", "daemon", start_in_foreground, (True, True)),
]


class Context:
    """What a row may use; fixtures are set up only for the rows that ask (a node, the daemon module)."""

    def __init__(self, request):
        self._request = request

    def __getattr__(self, name):
        return self._request.getfixturevalue(name)


@pytest.mark.parametrize("call, outcome", [(r[2], r[3]) for r in ROWS], ids=[f"{r[0]}-{r[1]}" for r in ROWS])
def test_none_argument(call, outcome, request):
    ctx = Context(request)
    if isinstance(outcome, Refused):
        with pytest.raises(outcome.exc, match=outcome.match):
            call(ctx)
    else:
        assert call(ctx) == outcome
