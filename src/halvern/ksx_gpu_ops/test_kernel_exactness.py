"""Host runs of the kernel texts held bit for bit against torch (the layers'
quantiser arithmetic and the tensor sign encoder) and against the NumPy
references that the fake CuPy runs, so the host-side tests stand on the texts."""
import numpy as np
import pytest
import torch

from halvern.ksx_gpu_ops import _host_kernels as host
from testing.reference import gpu_kernels as ref

ORDERS = [0, 1, 2]


def rows_of(seed, rows, cols):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(rows, cols, generator=g) * torch.logspace(-8, 2, rows)[:, None]
    x[0, : min(cols, 3)] = torch.tensor([2.5, -2.5, 3.5])[: min(cols, 3)] * (127 / 3.5)  # halves at scale 1
    return x


def host_quantize(x, block, order):
    rows, cols = x.shape
    codes = np.empty(rows * cols, np.int8)
    scales = np.empty(rows, np.float32)
    host.int8_quantize(rows + 1, block, x.numpy().reshape(-1), codes, scales, rows, cols, order)
    return torch.from_numpy(codes).reshape(rows, cols), torch.from_numpy(scales)


@pytest.mark.parametrize("shape, block", [((6, 1), 1), ((6, 10), 10), ((6, 40), 40), ((5, 300), 256), ((4, 77), 33)])
@pytest.mark.parametrize("order", ORDERS)
def test_quantize_is_the_layers_arithmetic_in_torch(shape, block, order):
    x = rows_of(shape[1], *shape)
    codes, scales = host_quantize(x, block, order)
    want_scale = x.abs().amax(dim=1) / 127.0 + 1e-10  # float32 throughout
    assert torch.equal(scales, want_scale)
    assert torch.equal(codes, torch.round(x / want_scale[:, None]).clamp(-127, 127).to(torch.int8))
    ref_codes, ref_scales = np.empty(x.numel(), np.int8), np.empty(shape[0], np.float32)
    ref.int8_quantize(shape[0] + 1, block, x.numpy().reshape(-1), ref_codes, ref_scales, *shape)
    assert np.array_equal(ref_codes, codes.numpy().reshape(-1)) and np.array_equal(ref_scales, scales.numpy())


def test_quantize_matches_the_layers_quantiser_without_refinement():
    import halvern.ksx_layers as kl

    x = rows_of(3, 7, 45)
    codes, scales = host_quantize(x, 45, 2)
    q_codes, q_scale, *_ = kl.KSXQuantizer.quantize_int4(x, mse_refine=False)
    assert torch.equal(codes.reshape(-1), q_codes) and torch.equal(scales, q_scale)


def test_dequantize_is_code_times_float32_row_scale():
    g = torch.Generator().manual_seed(5)
    codes = torch.randint(-127, 128, (9, 31), dtype=torch.int8, generator=g)
    scales = torch.rand(9, generator=g) / 50
    out = np.empty(codes.numel(), np.float32)
    host.int8_dequantize(3, 128, codes.numpy().reshape(-1), scales.numpy(), out, 9, 31, 1)
    assert torch.equal(torch.from_numpy(out).reshape(9, 31), codes.float() * scales[:, None])
    want = np.empty_like(out)
    ref.int8_dequantize(3, 128, codes.numpy().reshape(-1), scales.numpy(), want, 9, 31)
    assert np.array_equal(out, want)


def host_compress(grad, g=64, block=64, order=0):
    n = grad.numel()
    groups = n // g + (n % g != 0)
    signs = np.full(groups * ((g + 7) // 8), 0xA5, np.uint8)
    scales = np.empty(groups, np.float32)
    host.grad_compress(groups, block, grad.numpy().reshape(-1), signs, scales, n, g, order)
    return scales, signs


def tensor_encoder_bits(grad):
    """The layers' tensor encoder's sign flags: zero-padded to whole groups of 64."""
    flat = grad.flatten()
    padded = torch.cat([flat, flat.new_zeros(-flat.numel() % 64)])
    return (padded >= 0).to(torch.uint8).numpy()


@pytest.mark.parametrize("n", [1, 65, 100, 640, 1000])
@pytest.mark.parametrize("order", ORDERS)
def test_signs_equal_the_tensor_encoders_and_padding_is_clear(n, order):
    g = torch.Generator().manual_seed(n)
    grad = torch.randn(n, generator=g)
    grad[::7] = 0.0
    grad[1::11] = -0.0
    scales, signs = host_compress(grad, order=order)
    bits = np.unpackbits(signs, bitorder="little")
    assert np.array_equal(bits[:n], tensor_encoder_bits(grad)[:n])
    assert not bits[n:].any()


@pytest.mark.parametrize("n, block", [(100, 64), (1000, 64), (1000, 33), (77, 7)])
def test_scales_are_float32_means_over_real_counts(n, block):
    # Integers: exactly summable, so the mean is that of torch whatever the order.
    grad = torch.arange(1, n + 1, dtype=torch.float32) * torch.where(torch.arange(n) % 3 == 0, -1.0, 1.0)
    scales, _ = host_compress(grad, block=block)
    padded = torch.cat([grad.abs(), grad.new_zeros(-n % 64)]).reshape(-1, 64)
    counts = torch.full((padded.shape[0],), 64.0)
    counts[-1] = n - 64 * (padded.shape[0] - 1)
    assert torch.equal(torch.from_numpy(scales), padded.sum(dim=1) / counts)


@pytest.mark.parametrize("g, block", [(64, 64), (12, 12), (100, 64), (64, 7)])
def test_compress_equals_the_reference_in_its_summation_order(g, block):
    grad = torch.randn(1000, generator=torch.Generator().manual_seed(g))
    scales, signs = host_compress(grad, g=g, block=block, order=2)
    want_scales, want_signs = np.empty_like(scales), np.full_like(signs, 0xA5)
    ref.grad_compress(len(scales), block, grad.numpy(), want_signs, want_scales, 1000, g)
    assert np.array_equal(scales.view(np.uint32), want_scales.view(np.uint32))
    assert np.array_equal(signs, want_signs)


@pytest.mark.parametrize("lr", [1e-3, 0.5, 1e6])
def test_fused_update_is_numpy_float32_in_the_stated_order(lr):
    rng = np.random.default_rng(int(lr * 1000) % 997)
    rows, cols, g = 7, 45, 64
    n = rows * cols
    groups = -(-n // g)
    state = {
        "weight_int8": rng.integers(-127, 128, n).astype(np.int8),
        "weight_scale": np.abs(rng.standard_normal(rows)).astype(np.float32) / 100,
        "grad_scales": np.abs(rng.standard_normal(groups)).astype(np.float32) / 1000,
        "grad_signs": rng.integers(0, 256, groups * 8).astype(np.uint8),
        "prev_signs": rng.integers(-1, 2, n).astype(np.int8),
        "variance": np.abs(rng.standard_normal(n)).astype(np.float32) * 1e-6,
    }
    state["weight_scale"][3] = 0.0
    mine = {k: v.copy() for k, v in state.items()}
    want = {k: v.copy() for k, v in state.items()}
    args = (rows, cols, g, lr, 1.3, 0.7, 0.999, 1e-8)
    host.fused_update(-(-n // 256), 256, *mine.values(), *args, 1)
    ref.fused_update(-(-n // 256), 256, *want.values(), *args)
    for name in ("weight_int8", "prev_signs", "variance", "weight_scale"):
        assert np.array_equal(mine[name].view(np.uint8), want[name].view(np.uint8)), name
    assert np.abs(mine["weight_int8"].astype(int)).max() <= 127
