"""KSXQuantizer against the plain-torch steps: weight codes, scales, residuals,
outliers, fixed and chunked scales, the residual code's widths and layouts."""

import pytest
import torch

from halvern.ksx_layers import KSXQuantizer as Q
from testing.reference import ksx_codes as ref


def bits_equal(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(a.view(-1).view(torch.uint8) if a.dtype == torch.int8 else a, b)


def hostile(rows=13, cols=37, seed=0):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g) * 0.05
    w[1] = 0.0
    w[2] = 1e-41  # subnormal
    w[3] *= 1e30
    w[4] = torch.arange(cols, dtype=torch.float32) % 9 - 4  # exact ties once scaled
    w[5, ::3] *= 40
    return w


CASES = {
    "random": lambda: torch.randn(64, 100) * 0.02,
    "hostile": hostile,
    "one row": lambda: torch.randn(1, 77),
    "odd": lambda: torch.randn(7, 5),
    "1-D": lambda: torch.randn(50),
    "3-D": lambda: torch.randn(4, 3, 10),
    "non-contiguous": lambda: torch.randn(30, 20).t(),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("per_channel", [True, False])
def test_amax_scales_are_exact(case, per_channel):
    w = CASES[case]()
    got = Q.quantize_int4(w, per_channel=per_channel, mse_refine=False)
    want = ref.quantize_int4(w, per_channel=per_channel, mse_refine=False)
    for g, x in zip(got[:3], want[:3]):
        assert g.dtype == x.dtype and g.shape == x.shape
        assert torch.equal(g, x)
    assert got[3] is None and got[4] is None


@pytest.mark.parametrize("case", CASES)
def test_refined_scales_match_torch_and_codes_follow_them(case):
    w = CASES[case]()
    original = w.clone()
    codes, scale, residual, _, _ = Q.quantize_int4(w)
    want_scale = ref.quantize_int4(w)[1]
    assert scale.shape == want_scale.shape and scale.dtype == torch.float32
    torch.testing.assert_close(scale, want_scale, rtol=1e-6, atol=0)
    # Codes and residual are exact for the scale returned.
    fixed = ref.quantize_int4(w, fixed_scale=scale.reshape(-1) if w.dim() != 1 else scale)
    if w.dim() == 1:
        fixed = ref.quantize_int4(w, fixed_scale=scale.expand(w.shape[0]).contiguous())
    assert torch.equal(codes, fixed[0])
    assert torch.equal(residual, fixed[2])
    assert torch.equal(w, original)  # the input is never written


def test_zero_rows_ties_and_saturation():
    w = torch.tensor([[2.5, -2.5, 3.5, 200.0, -200.0, 0.0], [0.0] * 6])
    codes, scale, residual, _, _ = Q.quantize_int4(w, fixed_scale=torch.tensor([1.0, 0.0]))
    assert codes.tolist() == [2, -2, 4, 127, -127, 0] + [0] * 6
    assert residual[0, 3].item() == 73.0 and not residual.isnan().any()
    codes, scale, residual, _, _ = Q.quantize_int4(torch.zeros(3, 8))
    assert torch.equal(scale, torch.full((3,), 1e-10)) and not codes.any() and not residual.any()
    one_row = Q.quantize_int4(torch.randn(1, 9))[1]
    assert one_row.dim() == 0


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_other_float_types_round_each_step_in_their_type(dtype):
    w = hostile(cols=40).clamp(-60000, 60000).to(dtype)
    w[6] = 0.0  # in float16 the 1e-10 floor vanishes: 0 / 0 must still code as 0
    got = Q.quantize_int4(w, mse_refine=False)
    want = ref.quantize_int4(w, mse_refine=False)
    for g, x in zip(got[:3], want[:3]):
        assert g.dtype == x.dtype and torch.equal(g, x)
    codes, scale, residual, _, _ = Q.quantize_int4(w)
    assert scale.dtype == dtype and not scale.isnan().any() and not residual.isnan().any()
    # Against a float32 fixed scale torch promotes: the residual is float32 for 16-bit weights.
    fixed = Q.quantize_int4(w, fixed_scale=torch.full((w.shape[0],), 0.01))
    want = ref.quantize_int4(w, fixed_scale=torch.full((w.shape[0],), 0.01))
    assert fixed[2].dtype == want[2].dtype and torch.equal(fixed[2], want[2]) and torch.equal(fixed[0], want[0])


def test_outliers_split_and_clamped():
    w = torch.randn(40, 50) * 0.01
    w[3, 7], w[20, 1] = 5.0, -4.0
    original = w.clone()
    codes, scale, residual, values, index = Q.quantize_int4(w, outlier_sigma=3.0)
    want = ref.quantize_int4(w, outlier_sigma=3.0)
    assert torch.equal(index, want[4]) and index.dtype == torch.int32
    assert torch.equal(values, want[3]) and values.dtype == torch.float16
    assert {3 * 50 + 7, 20 * 50 + 1} <= set(index.tolist())
    assert torch.equal(codes, Q.quantize_int4(w, outlier_sigma=3.0)[0])
    assert torch.equal(w, original)
    assert Q.quantize_int4(torch.ones(4, 4), outlier_sigma=3.0)[3] is None
    assert Q.quantize_int4(torch.tensor([[1.0]]), outlier_sigma=3.0)[3] is None  # one value: no deviation
    assert Q.quantize_int4(w, outlier_sigma=-1.0)[3] is None


@pytest.mark.parametrize("fixed", [lambda r: torch.rand(r) + 0.01, lambda r: torch.rand(r, 1) + 0.01, lambda r: torch.tensor(0.02)])
def test_fixed_scale_and_chunked_path_agree(fixed):
    w = torch.randn(300, 7) * 0.1
    s = fixed(300)
    plain = Q.quantize_int4(w, fixed_scale=s)
    chunked = Q._quantize_int4_chunked(w, s, 64, "cpu")
    want = ref.quantize_int4(w, fixed_scale=s if s.dim() else s)
    for got in (plain, chunked):
        assert torch.equal(got[0], want[0]) and torch.equal(got[2], want[2])
        assert torch.equal(got[1], s.float().squeeze())
    assert chunked[3] is None and chunked[4] is None


def test_large_fixed_scale_takes_the_chunked_path_without_outliers():
    w = torch.randn(2500, 4001) * 0.01
    w[0, 0] = 50.0
    s = torch.full((2500,), 0.001)
    codes, scale, residual, values, index = Q.quantize_int4(w, fixed_scale=s, outlier_sigma=3.0)
    assert values is None and index is None
    assert codes[0].item() == 127 and residual[0, 0].item() == pytest.approx(50.0 - 0.127, rel=1e-6)


# The scale returned with a fixed scale is that scale converted to float32:
# a caller who learns the scales gets their gradient through it, as torch
# gives it for the same expression.
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=["float32", "float16"])
@pytest.mark.parametrize("quantise, shape", [
    (lambda w, s: Q.quantize_int4(w, fixed_scale=s), (8, 16)),
    (lambda w, s: Q._quantize_int4_chunked(w, s, 3, None), (8, 16)),
    (lambda w, s: Q.quantize_int4(w, fixed_scale=s), (2500, 4001)),  # handed to the chunked path
], ids=["whole", "chunked", "large"])
def test_a_fixed_scale_that_requires_grad_gets_its_gradient(quantise, shape, dtype):
    w = torch.randn(shape) * 0.01
    s = (w.abs().amax(1) / 127).to(dtype).requires_grad_()
    codes, scale, *_ = quantise(w, s)
    plain = s.detach().clone().requires_grad_()
    assert torch.equal(scale.detach(), plain.detach().to(torch.float32))
    for used in (scale, plain.to(torch.float32)):
        (codes.float().view(shape) * used[:, None]).sum().backward()
    assert s.grad is not None and torch.equal(s.grad, plain.grad)


def test_chunked_argument_errors():
    with pytest.raises(ValueError, match="unpack"):
        Q._quantize_int4_chunked(torch.randn(5), torch.ones(5), 2, None)
    with pytest.raises(ValueError):
        Q._quantize_int4_chunked(torch.randn(5, 2), torch.ones(5), 0, None)
    with pytest.raises(RuntimeError):
        Q._quantize_int4_chunked(torch.randn(5, 2), torch.ones(3), 2, None)
    with pytest.raises(TypeError, match="chunk_size"):
        Q.quantize_int4(torch.randn(2, 2), chunk_size="8")
    with pytest.raises(TypeError, match="outlier_sigma"):
        Q.quantize_int4(torch.randn(2, 2), outlier_sigma="3")
    with pytest.raises(TypeError):
        Q.quantize_int4(torch.randn(2, 2), bogus=1)


@pytest.mark.parametrize("shape,scale", [((4, 6), torch.rand(4)), ((4, 6), torch.tensor(0.5)), ((1, 5), torch.tensor([0.25])), ((3, 2, 2), torch.rand(3))])
def test_dequantize_int4(shape, scale):
    codes = torch.randint(-127, 128, (100,), dtype=torch.int8)
    got = Q.dequantize_int4(codes, scale.half(), shape)
    assert torch.equal(got, ref.dequantize_int4(codes, scale.half(), shape))


def test_dequantize_errors():
    codes = torch.zeros(10, dtype=torch.int8)
    with pytest.raises(TypeError, match="shape"):
        Q.dequantize_int4(codes, torch.tensor(1.0), torch.Size([2, 5]))
    with pytest.raises(RuntimeError):
        Q.dequantize_int4(codes, torch.tensor(1.0), (3, 5))
    with pytest.raises(RuntimeError):
        Q.dequantize_int4(codes, torch.ones(3), (2, 5))
    with pytest.raises(ValueError):
        Q.dequantize_int4(codes, torch.tensor(1.0), (-2, 5))
    with pytest.raises(ValueError):
        Q.dequantize_error(codes.view(torch.uint8), torch.tensor(1.0), (2**40, 2**40), 2)
    with pytest.raises(RuntimeError):
        Q.dequantize_error(codes.view(torch.uint8), torch.tensor(1.0), (9, 5), 2)


@pytest.mark.parametrize("bits", [8, 4, 2, 1])
@pytest.mark.parametrize("shape", [(13, 37), (5, 3), (1, 9), (33,), (4, 3, 5)])
def test_residual_code_matches_torch(bits, shape):
    e = torch.randn(shape) * 0.01
    e.view(-1)[::5] = 0.0
    packed, scale = Q.quantize_error(e, bits)
    want_packed, want_scale = ref.quantize_error(e, bits)
    assert packed.dtype == want_packed.dtype and torch.equal(packed, want_packed)
    assert torch.equal(scale, want_scale)
    decoded = Q.dequantize_error(packed, scale, tuple(shape), bits)
    assert torch.equal(decoded, ref.dequantize_error(packed, scale, tuple(shape), bits))


def test_residual_code_of_a_large_tensor_is_the_same_on_any_thread_count():
    # The rows split over the threads in runs of 8; with 250 columns most rows
    # of a narrow code start inside a byte.
    e = torch.randn(301, 250) * 0.01
    threads = torch.get_num_threads()
    try:
        for bits in (8, 4, 2, 1):
            want_packed, want_scale = ref.quantize_error(e, bits)
            for n in (1, 3, 8):
                torch.set_num_threads(n)
                packed, scale = Q.quantize_error(e, bits)
                assert torch.equal(packed, want_packed) and torch.equal(scale, want_scale), (bits, n)
    finally:
        torch.set_num_threads(threads)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float64])
def test_residual_code_of_other_types(dtype):
    e = (torch.randn(6, 10) * 0.01).to(dtype)
    e[2] = 0
    for bits in (8, 4, 2, 1):
        got, want = Q.quantize_error(e, bits), ref.quantize_error(e, bits)
        assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])


def test_residual_worked_examples():
    def pack(levels, bits):
        return Q.quantize_error(torch.tensor([levels], dtype=torch.float32) * 1.0, bits, per_channel=False)[0].tolist()

    assert pack([-1.0, 0.0, 1.0, 1.0], 2) == [0x6F]
    assert pack([-7.0, 7.0], 4) == [0x1F]
    assert Q.quantize_error(torch.tensor([[3.0, 7.0]]), 4)[0].tolist() == [0xBF]
    assert pack([1.0, -1.0, 0.1, 1.0, -0.2, 0.0, 0.0, 0.0], 1) == [0xB0]  # the sign of each residual
    assert Q.quantize_error(torch.tensor([[0.5, -1.0]]), 2)[0].tolist() == [0x9A]  # 0.5 ties to 0
    assert len(Q.quantize_error(torch.randn(1, 5), 2)[0]) == 2
    assert len(Q.quantize_error(torch.randn(1, 9), 1)[0]) == 2
    one = Q.dequantize_error(torch.tensor([0x90], dtype=torch.uint8), torch.tensor(2.0), (8,), 1)
    assert one.tolist() == [2, -2, -2, 2, -2, -2, -2, -2]


def test_one_bit_residual_is_unbiased():
    torch.manual_seed(1)
    w = torch.randn(64, 256) * 0.02
    codes, scale, residual, _, _ = Q.quantize_int4(w)
    base = Q.dequantize_int4(codes, scale, (64, 256))
    packed, s = Q.quantize_error(residual, 1)
    rebuilt = base + Q.dequantize_error(packed, s, (64, 256), 1)
    assert abs((rebuilt - w).mean().item()) < 0.1 * s.mean().item()


def test_rows_start_inside_a_byte():
    e = torch.randn(3, 5)
    packed, scale = Q.quantize_error(e, 2)
    # Row 1 starts at field 1 of byte 1: decoding rows 1..2 from bytes 1.. with that offset works.
    full = Q.dequantize_error(packed, scale, (3, 5), 2)
    assert torch.equal(full, ref.dequantize_error(packed, scale, (3, 5), 2))


@pytest.mark.parametrize("bits", [3, 0, 16])
def test_unsupported_widths(bits):
    with pytest.raises(ValueError, match=f"(?m)^Unsupported bits: {bits}$"):
        Q.quantize_error(torch.randn(2, 2), bits)
    with pytest.raises(ValueError, match=f"(?m)^Unsupported bits: {bits}$"):
        Q.dequantize_error(torch.zeros(4, dtype=torch.uint8), torch.tensor(1.0), (2, 2), bits)
    with pytest.raises(TypeError, match="bits"):
        Q.quantize_error(torch.randn(2, 2), "2")
    assert torch.equal(Q.quantize_error(torch.ones(2, 2), 2.9)[0], Q.quantize_error(torch.ones(2, 2), 2)[0])


class TorchOnly(torch.Tensor):
    """A CPU float32 tensor that cannot be handed out through DLPack, so the
    module runs its torch-operation path (the one other devices take)."""

    def __dlpack__(self, *args, **kwargs):
        raise BufferError("no DLPack here")


def torch_only(t):
    return t.as_subclass(TorchOnly)


def plain(t):
    return t.as_subclass(torch.Tensor) if isinstance(t, torch.Tensor) else t


def test_torch_operation_path_matches_the_kernels():
    w = hostile(cols=41)
    for kwargs in ({}, {"mse_refine": False}, {"per_channel": False}, {"outlier_sigma": 2.0},
                   {"fixed_scale": torch.rand(13) + 0.01}):
        fast = Q.quantize_int4(w, **kwargs)
        slow = Q.quantize_int4(torch_only(w), **kwargs)
        assert type(slow[0]) is TorchOnly
        for a, b in zip(fast, slow):
            if a is None:
                assert b is None
            elif kwargs or a.dtype != torch.float32 or a.dim() != 1:
                assert torch.equal(a, plain(b))
            else:  # refined scales: only the float64 sums' order differs
                torch.testing.assert_close(a, plain(b), rtol=1e-6, atol=0)
    chunked = Q._quantize_int4_chunked(torch_only(w), torch.tensor(0.01), 4, None)
    assert torch.equal(plain(chunked[0]), Q._quantize_int4_chunked(w, torch.tensor(0.01), 4, None)[0])
    e = torch.randn(7, 9) * 0.01
    for bits in (8, 4, 2, 1):
        packed, scale = Q.quantize_error(e, bits)
        slow = Q.quantize_error(torch_only(e), bits)
        assert torch.equal(packed, plain(slow[0])) and torch.equal(scale, plain(slow[1]))
        assert torch.equal(Q.dequantize_error(packed, scale, (7, 9), bits),
                           plain(Q.dequantize_error(torch_only(packed), scale, (7, 9), bits)))
    codes = Q.quantize_int4(w)[0]
    scale = torch.rand(13).half()
    assert torch.equal(Q.dequantize_int4(codes, scale, (13, 41)),
                       plain(Q.dequantize_int4(torch_only(codes), scale, (13, 41))))


def test_lazily_negated_views_are_read_negated():
    base = torch.randn(6, 10)
    view = base._neg_view()
    assert torch.equal(Q.quantize_int4(view)[2], Q.quantize_int4(-base)[2])
