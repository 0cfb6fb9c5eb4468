"""The four exchange operations against the coordinator stand-in: headers, queries, bytes, loss and failures."""
import asyncio
import math

import aiohttp
import pytest
import torch

from halvern.stage_runner import LayerAssignment, OrvekStageRunner, compress_tensor
from testing.coordinator import GET_ACTIVATION, GET_GRADIENT, POST_ACTIVATION, POST_GRADIENT


def run(coro):
    return asyncio.run(coro)


def middle(coordinator, micro_batch=0):
    r = OrvekStageRunner("trainer_2", coordinator.url, device="cpu")
    r.layer_assignment = LayerAssignment("task-9", "trainer_2", 4, 8, 1, "trainer_1", "trainer_3", "")
    r.micro_batch_idx = micro_batch
    return r


def test_posts_carry_the_headers_and_the_tensor_bytes(coordinator):
    r = middle(coordinator, micro_batch=7)
    act, grad = torch.randn(2, 3, 5), torch.randn(2, 3, 4)
    assert run(r.send_activation(act)) is True
    assert run(r.send_gradient(grad, 3)) is True
    assert run(r.send_gradient(grad)) is True
    a, g3, g = coordinator.received(POST_ACTIVATION) + coordinator.received(POST_GRADIENT)
    common = {"X-Task-ID": "task-9", "X-From-Trainer": "trainer_2", "X-Micro-Batch": "7"}
    assert {k: a.header(k) for k in common} == common and a.header("X-To-Trainer") == "trainer_3"
    assert a.body == compress_tensor(act).to_bytes() and a.header("X-Loss") is None
    assert g3.body == compress_tensor(grad, is_backward=True).to_bytes()
    assert (g3.header("X-To-Trainer"), g3.header("X-Loss"), g.header("X-Loss")) == ("trainer_1", "3.0", None)
    assert [k for k in g3.headers if k.startswith("X-")] == ["X-Task-ID", "X-From-Trainer", "X-To-Trainer",
                                                             "X-Micro-Batch", "X-Loss"]


@pytest.mark.parametrize("loss, text", [(0.1, "0.1"), (1e-5, "1e-05"), (1.5e17, "1.5e+17"), (float("nan"), "nan"),
                                        (float("-inf"), "-inf"), (torch.tensor(2.5), "2.5")])
def test_loss_travels_as_its_shortest_text(coordinator, loss, text):
    r = middle(coordinator)
    run(r.send_gradient(torch.ones(3), loss))
    assert coordinator.received(POST_GRADIENT)[0].header("X-Loss") == text


@pytest.mark.parametrize("x_loss, loss", [(None, None), ("", None), (" 2.5 ", 2.5), ("inf", math.inf), ("0", 0.0)])
def test_fetches_ask_for_this_stage_and_decode_the_bytes(coordinator, x_loss, loss):
    r = middle(coordinator, micro_batch=0)
    act, grad = torch.randn(4, 64), torch.randn(4, 96)
    coordinator.post("activation", "task-9", "trainer_2", 0, compress_tensor(act).to_bytes())
    coordinator.post("gradient", "task-9", "trainer_2", 0, compress_tensor(grad, is_backward=True).to_bytes(),
                     loss=x_loss)
    got = run(r.receive_activation())
    got_grad, got_loss = run(r.receive_gradient(5))
    assert torch.equal(got, act.abs().reshape(4, 1, 64).amax(-1, keepdim=True).half().float()
                       .expand(4, 1, 64).reshape(4, 64) * act.sign().where(act != 0, torch.ones(())))
    assert got_grad.shape == (4, 96) and got_loss == loss
    for req in coordinator.received(GET_ACTIVATION) + coordinator.received(GET_GRADIENT):
        assert list(req.query.items()) == [("task_id", "task-9"), ("trainer_id", "trainer_2"), ("micro_batch", "0")]


def test_one_stage_pipeline_exchanges_nothing(coordinator):
    r = OrvekStageRunner("solo", coordinator.url)
    r.layer_assignment = LayerAssignment("t", "solo", 0, 1, 0, None, None, "")
    assert run(r.send_activation(torch.ones(2))) is False and run(r.send_gradient(torch.ones(2), 1.0)) is False
    with pytest.raises(ValueError, match="First stage doesn't receive activations"):
        run(r.receive_activation())
    with pytest.raises(ValueError, match="Last stage doesn't receive gradients"):
        run(r.receive_gradient())
    assert coordinator.received() == []


def test_error_statuses_fail_posts_and_fetches(coordinator, capsys):
    r = middle(coordinator)
    coordinator.script(POST_ACTIVATION, status=503, body="busy")
    coordinator.script(GET_GRADIENT, status=500, body=b"\x00" * 64, headers={"X-Loss": "1.0"})
    assert run(r.send_activation(torch.ones(3))) is False
    with pytest.raises(aiohttp.ClientResponseError) as err:
        run(r.receive_gradient())
    assert err.value.status == 500
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("  Warning: Failed to send activation: 503, message='Service Unavailable'")
    assert out[0].endswith(f" (activation to trainer_3 via POST {coordinator.url}/pipeline/activation, micro-batch 0)")
    assert out[1].startswith("  Warning: Failed to receive gradient: 500, message='Internal Server Error'")
    assert out[1].endswith(f" (gradient from trainer_3 via GET {coordinator.url}/pipeline/gradient, micro-batch 0)")


@pytest.mark.parametrize("script, error", [
    ({"body": b"short"}, Exception),                                     # not tensor bytes
    ({"body": compress_tensor(torch.ones(3)).to_bytes(), "headers": {"X-Loss": "abc"}}, ValueError),
])
def test_unreadable_replies_fail_the_receive(coordinator, capsys, script, error):
    coordinator.script(GET_GRADIENT, **script)
    with pytest.raises(error) as err:
        run(middle(coordinator).receive_gradient())
    out = capsys.readouterr().out
    assert out.startswith("  Warning: Failed to receive gradient: ") and out.count("\n") == 1
    # the error says where it came from, as the warning does
    assert f"gradient from trainer_3 via GET {coordinator.url}/pipeline/gradient" in str(err.value)


@pytest.mark.parametrize("text, loss", [
    ("2.5", 2.5), (" -1e-05 ", -1e-05), ("3.", 3.0), (".5E+2", 50.0), ("inf", math.inf), ("-inf", -math.inf),
    ("1_000", None), ("0x10", None), ("\u0661", None), ("1e", None), ("", "absent"), ("nan", "nan"),
])
def test_the_loss_header_is_plain_decimal_text(coordinator, capsys, text, loss):
    coordinator.post("gradient", "task-9", "trainer_2", 0, compress_tensor(torch.ones(3)).to_bytes(), loss=text)
    if loss is None:
        with pytest.raises(ValueError, match="X-Loss header .* is not a decimal number"):
            run(middle(coordinator).receive_gradient())
        assert capsys.readouterr().out.startswith("  Warning: Failed to receive gradient: X-Loss header ")
        return
    _, got = run(middle(coordinator).receive_gradient())
    if loss == "absent":
        assert got is None
    elif loss == "nan":
        assert math.isnan(got)
    else:
        assert got == loss


def test_the_time_out_bounds_the_whole_fetch(coordinator, capsys):
    coordinator.script(GET_ACTIVATION, delay=5)
    with pytest.raises(asyncio.TimeoutError) as err:
        run(middle(coordinator).receive_activation(0.3))
    # a bare TimeoutError would say nothing: both name the peer, the endpoint and the cause
    text = f"no reply within 0.3 s (activation from trainer_1 via GET {coordinator.url}/pipeline/activation, micro-batch 0)"
    assert capsys.readouterr().out == f"  Warning: Failed to receive activation: {text}\n"
    assert str(err.value) == text
    with pytest.raises(TypeError, match="timeout"):
        middle(coordinator).receive_activation("5")
    with pytest.raises(TypeError, match="loss"):
        middle(coordinator).send_gradient(torch.ones(1), "x")


@pytest.mark.parametrize("timeout", [0, 0.0, -1, -0.5, math.nan, math.inf, -math.inf, 10**400])
def test_time_outs_that_bound_nothing_are_refused(coordinator, timeout):
    r = middle(coordinator)
    for receive in (r.receive_activation, r.receive_gradient):
        with pytest.raises(ValueError, match="argument 'timeout' must be a finite positive number"):
            receive(timeout)
    assert coordinator.received() == []


def test_a_cancelled_fetch_closes_its_session_and_warns_nothing(coordinator, capsys):
    async def cancel_waiting():
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _, ctx: problems.append(ctx["message"]))
        task = asyncio.create_task(middle(coordinator).receive_activation())
        while not coordinator.received(GET_ACTIVATION):
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return problems

    assert run(cancel_waiting()) == []
    assert capsys.readouterr().out == ""


def test_exchanges_need_a_joined_runner(coordinator):
    r = OrvekStageRunner("trainer_1", coordinator.url)
    for call in (r.send_activation(torch.ones(1)), r.send_gradient(torch.ones(1)), r.receive_activation(),
                 r.receive_gradient()):
        with pytest.raises(AttributeError):
            run(call)
    assert coordinator.received() == []
