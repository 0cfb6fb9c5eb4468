"""FlatGradient extraction and application on real torch models."""
import numpy as np
import pytest
import torch
from torch import nn

from halvern.trainer import OrvekTrainer
from testing.raised import RAISED, raised_at_every_torch_call


@pytest.fixture
def trainer():
    # Neither operation uses the node: nothing listens on this port.
    return OrvekTrainer(rpc_url="http://127.0.0.1:9")


def _model_with_grads():
    """Linear(3, 2) (weight 2x3, bias 2), a frozen Linear(2, 2), then Linear(2, 1)."""
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(3, 2), nn.Linear(2, 2), nn.Linear(2, 1))
    for p in model[1].parameters():
        p.requires_grad_(False)
    model(torch.randn(4, 3)).sum().backward()
    return model


class CountingOptimizer:
    def __init__(self):
        self.steps = 0

    def step(self):
        self.steps += 1


def test_layout_is_parameter_order_row_major(trainer):
    lin = nn.Linear(3, 2)
    lin.weight.grad = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    lin.bias.grad = torch.tensor([7.0, 8.0])
    vec = trainer._extract_gradients_ksx(lin)
    assert vec.dtype == np.float32 and vec.ndim == 1
    np.testing.assert_array_equal(vec, [1, 2, 3, 4, 5, 6, 7, 8])

    # A transposed gradient is read in the order of its logical shape, not its memory.
    lin.weight.grad = torch.tensor([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]).t()
    assert not lin.weight.grad.is_contiguous()
    np.testing.assert_array_equal(trainer._extract_gradients_ksx(model=lin), [1, 2, 3, 4, 5, 6, 7, 8])


def test_vector_owns_its_memory_and_leaves_gradients_alone(trainer):
    model = _model_with_grads()
    before = [p.grad.clone() if p.grad is not None else None for p in model.parameters()]
    vec = trainer._extract_gradients_ksx(model)
    assert vec.flags.owndata and vec.flags.c_contiguous
    vec[:] = 123.0
    for p, b in zip(model.parameters(), before):
        assert (p.grad is None) == (b is None)
        if b is not None:
            assert torch.equal(p.grad, b)


def test_parameter_without_gradient_is_left_out_and_round_trip_restores(trainer):
    model = _model_with_grads()
    with_grad = [p for p in model.parameters() if p.grad is not None]
    vec = trainer._extract_gradients_ksx(model)
    assert len(vec) == sum(p.numel() for p in with_grad) == 6 + 2 + 2 + 1
    expected = np.concatenate([p.grad.numpy().ravel() for p in with_grad])
    np.testing.assert_array_equal(vec, expected)

    grads = [p.grad for p in with_grad]
    for p in with_grad:
        p.grad.zero_()
    opt = CountingOptimizer()
    trainer._apply_aggregated_gradient(model, vec.astype(np.float64), opt)
    assert opt.steps == 1
    for p, g in zip(with_grad, grads):
        assert p.grad is g  # written in place: the same tensor objects
        assert p.grad.dtype == torch.float32
    np.testing.assert_array_equal(trainer._extract_gradients_ksx(model), expected)
    assert all(p.grad is None for p in model[1].parameters())


def test_element_types(trainer):
    mixed = nn.Sequential(nn.Linear(2, 2).half(), nn.Linear(2, 2))
    for p in mixed.parameters():
        p.grad = torch.full_like(p, 0.5)
    vec = trainer._extract_gradients_ksx(mixed)
    assert vec.dtype == np.float32 and len(vec) == 12  # float16 with float32 gives float32
    np.testing.assert_array_equal(vec, np.full(12, 0.5, np.float32))

    half = nn.Linear(2, 2).half()
    for p in half.parameters():
        p.grad = torch.ones_like(p)
    assert trainer._extract_gradients_ksx(half).dtype == np.float16

    empty = trainer._extract_gradients_ksx(nn.Linear(2, 2))
    assert empty.dtype == np.float64 and empty.shape == (0,)

    brain = nn.Linear(2, 2).to(torch.bfloat16)
    for p in brain.parameters():
        p.grad = torch.ones_like(p)
    with pytest.raises(TypeError, match="BFloat16"):
        trainer._extract_gradients_ksx(brain)


def test_demo_network_vector_length(trainer):
    class Task:
        dataset_uri = "synthetic://demo"
        model_params = 3072

    model, _, loader = trainer._create_demo_model(Task())
    inputs, targets = next(iter(loader))
    nn.CrossEntropyLoss()(model(inputs), targets).backward()
    h = 32
    assert len(trainer._extract_gradients_ksx(model)) == h * h + 140 * h + 10 == 5514


@pytest.mark.parametrize("vector", [np.zeros(10), np.zeros(0)], ids=["short", "empty"])
def test_short_vector_is_refused_before_anything_is_written(trainer, vector):
    model = _model_with_grads()  # 11 gradient elements
    before = [p.grad.clone() for p in model.parameters() if p.grad is not None]
    opt = CountingOptimizer()
    with pytest.raises(RuntimeError, match=rf"has {len(vector)} elements but the model's gradients hold 11"):
        trainer._apply_aggregated_gradient(model, vector, opt)
    assert opt.steps == 0
    after = [p.grad for p in model.parameters() if p.grad is not None]
    assert all(torch.equal(a, b) for a, b in zip(after, before))


@pytest.mark.parametrize(
    "surplus", [np.full(1, 99.0), np.full(5, -7.0), [123.0] * 3], ids=["one", "five", "list"]
)
def test_padded_vector_is_applied_and_its_surplus_ignored(trainer, surplus):
    # The submitter pads every round's vectors to the longest one.
    model = _model_with_grads()  # 11 gradient elements
    values = np.arange(1.0, 12.0)
    padded = list(values) + list(surplus) if isinstance(surplus, list) else np.concatenate([values, surplus])
    opt = CountingOptimizer()
    trainer._apply_aggregated_gradient(model, padded, opt)
    assert opt.steps == 1
    np.testing.assert_array_equal(trainer._extract_gradients_ksx(model), values)


def test_empty_vector_on_model_without_gradients_only_steps(trainer):
    model = nn.Linear(2, 2)
    opt = CountingOptimizer()
    trainer._apply_aggregated_gradient(model, np.array([]), opt)
    assert opt.steps == 1 and model.weight.grad is None


def test_application_takes_sequences_and_converts(trainer):
    lin = nn.Linear(2, 1).half()
    for p in lin.parameters():
        p.grad = torch.zeros_like(p)
    opt = CountingOptimizer()
    trainer._apply_aggregated_gradient(lin, [0.25, -1.5, 3.0], opt)
    assert lin.weight.grad.dtype == torch.float16
    assert lin.weight.grad.tolist() == [[0.25, -1.5]] and lin.bias.grad.tolist() == [3.0]

    # Strided and read-only arrays work too (the vector is never written).
    strided = np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0])[::2]
    trainer._apply_aggregated_gradient(lin, strided, opt)
    assert lin.weight.grad.tolist() == [[1.0, 2.0]] and lin.bias.grad.tolist() == [3.0]
    trainer._apply_aggregated_gradient(lin, torch.tensor([7.0, 8.0, 9.0], dtype=torch.float64), opt)
    assert lin.weight.grad.tolist() == [[7.0, 8.0]] and lin.bias.grad.tolist() == [9.0]
    frozen = np.array([4.0, 5.0, 6.0])
    frozen.flags.writeable = False
    trainer._apply_aggregated_gradient(lin, frozen, opt)
    assert lin.bias.grad.tolist() == [6.0]
    assert opt.steps == 4


@pytest.mark.parametrize("bad", [None, 3.5, {"a": 1}], ids=["none", "number", "dict"])
def test_unsliceable_vector_raises_type_error(trainer, bad):
    model = _model_with_grads()
    with pytest.raises(TypeError, match=type(bad).__name__):
        trainer._apply_aggregated_gradient(model, bad, CountingOptimizer())


def test_argument_counts(trainer):
    with pytest.raises(TypeError):
        trainer._extract_gradients_ksx()
    with pytest.raises(TypeError):
        trainer._extract_gradients_ksx(nn.Linear(1, 1), 1)
    with pytest.raises(TypeError):
        trainer._apply_aggregated_gradient(nn.Linear(1, 1), [0.0, 0.0])


def test_real_optimizer_step_uses_written_gradient(trainer):
    lin = nn.Linear(2, 1, bias=False)
    with torch.no_grad():
        lin.weight.copy_(torch.tensor([[1.0, 1.0]]))
    lin.weight.grad = torch.zeros_like(lin.weight)
    opt = torch.optim.SGD(lin.parameters(), lr=0.5)
    trainer._apply_aggregated_gradient(model=lin, aggregated_gradient=np.array([2.0, -2.0]), optimizer=opt)
    assert lin.weight.tolist() == [[0.0, 2.0]]


# An error raised at any torch call of an extraction or an application (a read
# of a gradient's or a parameter's attributes through a hook included), a
# Ctrl-C as much as the hook's own error, comes out of the call as it is.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("call", [
    lambda t, model: t._extract_gradients_ksx(model),
    lambda t, model: t._apply_aggregated_gradient(model, np.ones(11), CountingOptimizer()) or [
        p.grad for p in model.parameters()],
], ids=["extract", "apply"])
def test_an_error_raised_at_any_torch_call_comes_out_as_it_is(trainer, call, raised):
    def make():
        model = _model_with_grads()
        return lambda: call(trainer, model)
    assert raised_at_every_torch_call(make, raised) == []
