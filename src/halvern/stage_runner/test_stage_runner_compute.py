"""forward_stage, backward_stage and update_layers on real torch layers."""
import asyncio

import pytest
import torch
from torch import nn

from halvern.stage_runner import OrvekStageRunner


def run(coro):
    return asyncio.run(coro)


def runner(*layers):
    r = OrvekStageRunner("trainer_1")
    r.layers = nn.ModuleList(layers) if layers else []
    return r


def test_empty_stage_passes_tensors_through():
    r = runner()
    x, g = torch.randn(2, 3), torch.randn(2, 3)
    assert run(r.forward_stage(x)) is x
    assert run(r.backward_stage(g)) is g and not g.requires_grad
    run(r.update_layers())


def test_backward_runs_the_layers_back_and_returns_the_input_gradient():
    torch.manual_seed(0)
    layers = [nn.Linear(8, 16), nn.Tanh(), nn.Linear(16, 4)]
    twin = [nn.Linear(8, 16), nn.Tanh(), nn.Linear(16, 4)]
    for a, b in zip(layers, twin):
        b.load_state_dict(a.state_dict())
    r = runner(*layers)
    x = torch.randn(3, 8, requires_grad=True)
    grad_out = torch.randn(3, 4)

    out = run(r.forward_stage(x))
    assert r._pending_forward[0] is x and r._pending_forward[1] is out
    grad_x = run(r.backward_stage(grad_out))
    assert r._pending_forward is None

    x2 = x.detach().clone().requires_grad_(True)
    nn.Sequential(*twin)(x2).backward(grad_out)
    assert grad_x.shape == (3, 8)  # the width changes: not the output gradient handed on
    assert torch.equal(grad_x, x2.grad)
    for a, b in zip(layers[0::2], twin[0::2]):
        assert torch.equal(a.weight.grad, b.weight.grad) and torch.equal(a.bias.grad, b.bias.grad)


def test_a_non_leaf_input_gets_its_gradient_too():
    r = runner(nn.Linear(4, 2))
    base = torch.randn(5, 4, requires_grad=True)
    x = base * 2
    grad_x = run(r.backward_stage(torch.ones(5, 2))) if run(r.forward_stage(x)) is not None else None
    assert grad_x.shape == (5, 4)
    assert torch.equal(grad_x, torch.ones(5, 2) @ r.layers[0].weight)


def test_without_a_pending_forward_the_gradient_is_handed_on():
    # After a last stage's own loss backward the round drops the pending
    # forward; then the gradient goes back unchanged, flagged, through any
    # backward_ksx hooks, last layer first.
    calls = []

    class Hooked(nn.Module):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def forward(self, x):
            return x

        def backward_ksx(self, grad):
            calls.append(self.name)
            return grad * 2

    r = runner(nn.Linear(3, 3), Hooked("a"), Hooked("b"))
    g = torch.ones(3)
    assert run(r.backward_stage(g)).tolist() == [4.0, 4.0, 4.0]
    assert calls == ["b", "a"]

    r = runner(nn.Linear(3, 3))
    x = torch.randn(2, 3, requires_grad=True)
    run(r.forward_stage(x)).sum().backward()
    r._pending_forward = None
    g = x.grad
    assert run(r.backward_stage(g)) is g and g.requires_grad


def test_plain_update_steps_and_zeroes_gradients():
    layer = nn.Linear(4, 3)
    layer.weight.grad = torch.randn(3, 4)
    weight, grad = layer.weight.detach().clone(), layer.weight.grad.clone()
    bias = layer.bias.detach().clone()
    run(runner(layer).update_layers(lr=0.5))
    assert torch.equal(layer.weight.detach(), weight - 0.5 * grad)
    assert torch.equal(layer.weight.grad, torch.zeros(3, 4))
    assert layer.bias.grad is None and torch.equal(layer.bias.detach(), bias)
    assert torch.is_grad_enabled()

    layer.weight.grad = torch.randn(3, 4)
    weight = layer.weight.detach().clone()
    run(runner(layer).update_layers(lr=0))
    assert torch.equal(layer.weight.detach(), weight) and not layer.weight.grad.any()


class Streaming(nn.Linear):
    def __init__(self):
        super().__init__(2, 2)
        self.calls = []

    def update_from_gradient(self, **kwargs):
        self.calls.append(kwargs)
        return False


@pytest.mark.parametrize("given, handed", [(True, True), (0, False), ("yes", True), ("", False)])
def test_layers_with_their_own_update_get_only_that(given, handed):
    layer = Streaming()
    layer.bias.grad = torch.ones(2)
    run(runner(layer).update_layers(lr=2, loss_decreased=given))
    assert layer.calls == [{"lr": 2.0, "weight_decay": 0.01, "loss_decreased": handed}]
    assert type(layer.calls[0]["lr"]) is float
    assert torch.equal(layer.bias.grad, torch.ones(2))


def test_update_arguments_are_checked_at_the_call():
    r = runner(nn.Linear(2, 2))
    with pytest.raises(TypeError, match="lr"):
        r.update_layers(lr="fast")
    assert run(r.update_layers(lr=torch.tensor(0.1))) is None


def test_operations_are_coroutines():
    r = runner(nn.Linear(2, 2))
    x = torch.randn(1, 2)
    coro = r.forward_stage(x)
    assert asyncio.iscoroutine(coro) and r._pending_forward is None  # nothing runs before it is awaited
    assert run(coro).shape == (1, 2)
    with pytest.raises(RuntimeError):
        coro.send(None)
    coro = r.forward_stage(x)
    with pytest.raises(KeyError):
        coro.throw(KeyError("stop"))

    async def chain():
        y = await r.forward_stage(x)
        return await r.backward_stage(torch.ones_like(y))

    assert run(chain()) is None  # x does not require a gradient, so there is none to return
