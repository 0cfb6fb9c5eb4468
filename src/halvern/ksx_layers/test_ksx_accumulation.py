"""Compensated accumulation: the two-sum, the compensated add and the float32
pair accumulator, against the torch operations written out."""

import pytest
import torch

import halvern.ksx_layers as K
from testing.reference import ksx_codes as ref


def test_exact_add_is_the_two_sum():
    s, e = K._exact_add(torch.tensor([1.0]), torch.tensor([2.0**-30]))
    assert s.item() == 1.0 and e.item() == 2.0**-30
    a, b = torch.randn(1000) * 1e6, torch.randn(1000)
    for dtype in (torch.float32, torch.float64):
        got, want = K._exact_add(a.to(dtype), b.to(dtype)), ref.exact_add(a.to(dtype), b.to(dtype))
        assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
        assert ((got[0].double() + got[1].double()) == (a.to(dtype).double() + b.to(dtype).double())).all()
    assert K._exact_add(1.0, 2.0**-60) == (1.0, 2.0**-60)  # numbers work too


def test_accum_precise_matches_torch_and_broadcasts():
    acc, err, val = torch.randn(257) * 100, torch.randn(257) * 1e-6, torch.randn(257)
    got, want = K._accum_precise(acc, err, val), ref.accum_precise(acc, err, val)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
    wide = K._accum_precise(torch.zeros(1), torch.zeros(1), torch.ones(3))
    assert wide[0].shape == (3,)
    nan = K._accum_precise(torch.zeros(2), torch.zeros(2), torch.tensor([float("nan"), float("inf")]))
    assert nan[0][0].isnan() and nan[0][1].isinf()


class TorchOnly(torch.Tensor):
    def __dlpack__(self, *args, **kwargs):
        raise BufferError("no DLPack here")


def test_torch_operation_path_matches_the_kernels():
    acc, err, val = torch.randn(100) * 100, torch.randn(100) * 1e-6, torch.randn(100)
    fast = K._accum_precise(acc, err, val)
    slow = K._accum_precise(acc.as_subclass(TorchOnly), err, val)
    assert all(torch.equal(f, s.as_subclass(torch.Tensor)) for f, s in zip(fast, slow))


def test_accumulator_worked_example():
    acc = K.KSX4Accumulator([1], None)
    acc.accumulate(torch.tensor([1.0]))
    plain = torch.tensor([1.0])
    for _ in range(128):
        acc.accumulate(torch.tensor([2.0**-30]))
        plain += 2.0**-30
    assert acc.acc.item() == 1.0 and acc.acc_err.item() == 2.0**-23
    assert acc.get().item() == 1.0 + 2.0**-23 and plain.item() == 1.0


def test_accumulator_fields_and_lifecycle():
    acc = K.KSX4Accumulator((2, 3), "cpu", dtype=torch.float64)
    assert acc.acc.dtype == torch.float32 and acc.acc_err.dtype == torch.float32
    assert acc.acc is not acc.acc_err and not acc.get().any()
    with pytest.raises(AttributeError):
        acc.other = 1
    held = acc.acc
    acc.accumulate(torch.ones(2, 3, dtype=torch.float16))
    assert not held.any() and acc.acc.dtype == torch.float32 and acc.get().sum().item() == 6.0
    acc.accumulate(torch.ones(2, 3, dtype=torch.int64))
    held = acc.acc
    acc.reset()
    assert not held.any() and acc.acc is held and not acc.acc_err.any()
    before = acc.acc
    with pytest.raises(RuntimeError):
        acc.accumulate(torch.ones(4))
    assert acc.acc is before
    assert torch.equal(K.KSX4Accumulator([3], None).acc, K.KSX4Accumulator(shape=[3], device=None, dtype=torch.float16).acc)
