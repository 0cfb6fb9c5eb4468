"""The sign-coded streaming gradient: the tensor encoder and the decoder
against the plain-torch steps, the worked examples, the torch path used for
other devices, and hostile slot contents."""

import pytest
import torch

import halvern.ksx_layers as K
from testing.reference import ksx_codes as ref


@pytest.mark.parametrize("shape", [(64,), (100,), (1,), (7, 9), (3, 64), (0,), (5, 13, 3)])
def test_encoder_matches_torch(shape):
    g = torch.randn(shape) * 0.1
    scales, signs = K._compress_orvek_grad(g)
    want_scales, want_signs = ref.compress_orvek_grad(g)
    assert scales.dtype == torch.float16 and signs.dtype == torch.uint8
    assert torch.equal(signs, want_signs)
    # The group sums are taken in float64: within one float16 step of torch's float32 mean.
    torch_scales = g.reshape(-1).new_zeros(want_scales.numel() * 64)
    torch_scales[: g.numel()] = g.reshape(-1)
    torch_scales = torch_scales.view(-1, 64).abs().mean(1).half()
    assert torch.equal(scales, want_scales)
    steps = (scales.float() - torch_scales.float()).abs() / torch.finfo(torch.float16).eps
    assert (steps <= torch_scales.float().abs().clamp(min=2**-14)).all()
    decoded = K._decompress_orvek_grad(scales, signs, g.numel(), scales.numel(), "cpu")
    assert decoded.dtype == torch.float32 and torch.equal(decoded, ref.decompress_orvek_grad(scales, signs, g.numel(), scales.numel()))


def test_exactly_summable_groups_are_exact():
    g = torch.tensor([0.5, -0.25, 0.125, 1.0] * 40)
    scales, _ = K._compress_orvek_grad(g)
    torch_scales = torch.cat([g, g.new_zeros(32)]).view(-1, 64).abs().mean(1).half()
    assert torch.equal(scales, torch_scales)


def test_worked_examples():
    scales, signs = K._compress_orvek_grad(torch.tensor([-2.0]))
    assert scales.tolist() == [0.03125] and signs.tolist() == [0xFE] + [0xFF] * 7
    assert K._decompress_orvek_grad(scales, signs, 1, 1, "cpu").tolist() == [-0.0390625]
    scales, signs = K._compress_orvek_grad(torch.zeros(128))
    assert not scales.any() and signs.tolist() == [0xFF] * 16
    assert not K._decompress_orvek_grad(scales, signs, 128, 2, "cpu").any()
    group = torch.zeros(64)
    group[0], group[1] = 3.0, -1.0
    scales, signs = K._compress_orvek_grad(group)
    decoded = K._decompress_orvek_grad(scales, signs, 64, 1, "cpu")
    assert scales.item() == 0.0625 and decoded[:3].tolist() == [0.078125, -0.078125, 0.078125]
    scales, signs = K._compress_orvek_grad(torch.tensor([-0.0, float("nan"), 1.0]))
    assert signs[0].item() & 0b111 == 0b101 and scales[0].isnan()


def test_sign_scale_overflow_is_capped_but_inf_and_nan_stay():
    g = torch.full((192,), 70000.0)
    g[64] = float("inf")
    g[128] = float("nan")
    scales, _ = K._compress_orvek_grad(g)
    assert scales[0].item() == 65504.0 and scales[1].isinf() and scales[2].isnan()


def test_decoder_lengths():
    scales, signs = K._compress_orvek_grad(torch.randn(64))
    with pytest.raises(RuntimeError, match="size"):
        K._decompress_orvek_grad(scales, signs[:7], 64, 1, "cpu")
    with pytest.raises(RuntimeError, match="size"):
        K._decompress_orvek_grad(scales[:0], signs, 64, 1, "cpu")
    longer = torch.cat([signs, torch.tensor([0], dtype=torch.uint8)])
    assert torch.equal(K._decompress_orvek_grad(scales, longer, 64, 1, "cpu"), K._decompress_orvek_grad(scales, signs, 64, 1, "cpu"))
    assert K._decompress_orvek_grad(scales, signs, 100, 1, "cpu").shape == (64,)  # n past the groups
    for bad in (-1, 2**63, 2**70):
        with pytest.raises(ValueError):
            K._decompress_orvek_grad(scales, signs, bad, 1, "cpu")
        with pytest.raises(ValueError):
            K._decompress_orvek_grad(scales, signs, 64, bad, "cpu")
    with pytest.raises(ValueError):
        K._decompress_orvek_grad(scales, signs, 64, 2**62, "cpu")


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float64])
def test_decoder_takes_any_floating_scales(dtype):
    g = torch.randn(300)
    scales, signs = K._compress_orvek_grad(g)
    got = K._decompress_orvek_grad(scales.to(dtype), signs, 300, 5, "cpu")
    assert torch.equal(got, ref.decompress_orvek_grad(scales.to(dtype), signs, 300, 5))


class TorchOnly(torch.Tensor):
    """A CPU tensor without DLPack: the module takes its torch-operation path."""

    def __dlpack__(self, *args, **kwargs):
        raise BufferError("no DLPack here")


def test_torch_path_for_other_devices_matches_the_kernels():
    g = torch.randn(1000)
    g[::7] = 0.0
    g[5] = -0.0
    fast = K._compress_orvek_grad(g)
    slow = K._compress_orvek_grad(g.as_subclass(TorchOnly))
    assert torch.equal(fast[1], slow[1].as_subclass(torch.Tensor)) and torch.equal(fast[0], slow[0].as_subclass(torch.Tensor))
    decoded = K._decompress_orvek_grad(fast[0].as_subclass(TorchOnly), fast[1], 1000, 16, "cpu")
    assert torch.equal(decoded.as_subclass(torch.Tensor), K._decompress_orvek_grad(fast[0], fast[1], 1000, 16, "cpu"))
    signs16 = fast[1].to(torch.int16)  # not uint8: decoded by torch operations
    assert torch.equal(K._decompress_orvek_grad(fast[0], signs16, 1000, 16, "cpu"),
                       K._decompress_orvek_grad(fast[0], fast[1], 1000, 16, "cpu"))
