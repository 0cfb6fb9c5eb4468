"""The kernel set's host side against the NumPy-backed fake CuPy: kernel
construction, launch geometry and argument kinds, results, the once-per-process
rule, count limits and empty inputs; and the module's load and self-test."""
import numpy as np
import pytest
import torch

import halvern.ksx_gpu_ops as ops
from testing.gpu_fixtures import FAKE_CUPY, KERNEL_NAMES, kernel_text, load_fake_cupy, run_python
from testing.raised import RAISED, raised_at_every_torch_call
from testing.reference import gpu_kernels as ref


class OnCuda(torch.Tensor):
    """A CPU tensor that reports a CUDA device, for the fake's in-place views."""

    @property
    def is_cuda(self):
        return True


def cuda_looking(t):
    return t.as_subclass(OnCuda)


@pytest.fixture
def fake(monkeypatch):
    cupy = load_fake_cupy()
    monkeypatch.setattr(ops, "cp", cupy)
    monkeypatch.setattr(ops, "CUPY_AVAILABLE", True)
    monkeypatch.setattr(ops, "_kernel_cache", [None])
    monkeypatch.setattr(ops.KSXCuPyKernels, "_kernels_compiled", False)
    return cupy


@pytest.fixture
def kernels(fake):
    return ops.KSXCuPyKernels()


# --- construction -------------------------------------------------------------

def test_construction_builds_the_four_kernels_from_their_texts(fake, kernels):
    assert [(k.name, k.options) for k in fake.kernels] == [(n, ()) for n in KERNEL_NAMES]
    assert [k.code for k in fake.kernels] == [kernel_text(n) for n in KERNEL_NAMES]
    assert [kernels.int8_quant, kernels.int8_dequant, kernels.grad_compress, kernels.fused_update] == fake.kernels
    assert kernels.group_size == 64 and type(kernels.group_size) is int
    assert ops.KSXCuPyKernels._kernels_compiled is True
    assert ops.KSXCuPyKernels._instance is None
    assert ops._kernel_cache == [False]


def test_texts_are_handed_out_once_and_a_second_kernel_set_fails(fake, kernels):
    with pytest.raises(TypeError, match="(?m)^cannot unpack non-iterable NoneType object$"):
        ops.KSXCuPyKernels()
    assert len(fake.kernels) == 4
    scales, _ = kernels.compress_gradient(torch.ones(64))
    assert scales.tolist() == [1.0]


def test_without_cupy_construction_fails_and_takes_no_texts(monkeypatch):
    monkeypatch.setattr(ops, "CUPY_AVAILABLE", False)
    monkeypatch.setattr(ops, "_kernel_cache", [None])
    monkeypatch.setattr(ops.KSXCuPyKernels, "_kernels_compiled", False)
    with pytest.raises(RuntimeError, match=r"(?m)^CuPy not available\. Install with: pip install cupy-cuda12x$"):
        ops.KSXCuPyKernels()
    assert ops._kernel_cache == [None]
    assert ops.KSXCuPyKernels._kernels_compiled is False


def test_any_cache_value_but_false_hands_the_texts_out(monkeypatch):
    monkeypatch.setattr(ops, "_kernel_cache", [0])
    texts = ops._get_kernel_sources()
    assert list(texts) == [kernel_text(n) for n in KERNEL_NAMES]
    assert all(t.startswith("\n") for t in texts)
    assert ops._get_kernel_sources() is None


# --- launches -------------------------------------------------------------------

ARRAY_F32, ARRAY_I8, ARRAY_U8 = "array:float32", "array:int8", "array:uint8"


def call_quantize(k, shape):
    return k.quantize_int8(cuda_looking(torch.randn(*shape)))


def call_dequantize(k, shape):
    rows, cols = shape
    return k.dequantize_int8(torch.zeros(rows * cols, dtype=torch.int8), torch.ones(rows), shape)


def call_compress(k, shape):
    return k.compress_gradient(torch.randn(*shape))


def call_fused(k, shape):
    rows, cols = shape
    n = rows * cols
    groups = -(-n // 64)
    return k.fused_weight_update(torch.zeros(n, dtype=torch.int8), torch.ones(rows), torch.ones(groups),
                                 torch.zeros(groups * 8, dtype=torch.uint8), torch.zeros(n, dtype=torch.int8),
                                 torch.zeros(n), rows, cols, 1e-3)


@pytest.mark.parametrize("call, shape, kernel, grid, block, kinds", [
    (call_quantize, (256, 768), "int8_quantize", 256, 256, [ARRAY_F32, ARRAY_I8, ARRAY_F32, "int32", "int32"]),
    (call_quantize, (4, 10), "int8_quantize", 4, 10, [ARRAY_F32, ARRAY_I8, ARRAY_F32, "int32", "int32"]),
    (call_dequantize, (10, 100), "int8_dequantize", 4, 256, [ARRAY_I8, ARRAY_F32, ARRAY_F32, "int32", "int32"]),
    (call_compress, (256, 768), "grad_compress", 3072, 64, [ARRAY_F32, ARRAY_U8, ARRAY_F32, "int32", "int32"]),
    (call_compress, (100,), "grad_compress", 2, 64, [ARRAY_F32, ARRAY_U8, ARRAY_F32, "int32", "int32"]),
    (call_fused, (3, 100), "fused_update", 2, 256,
     [ARRAY_I8, ARRAY_F32, ARRAY_F32, ARRAY_U8, ARRAY_I8, ARRAY_F32] + ["int32"] * 3 + ["float32"] * 5),
])
def test_launch_geometry_and_argument_kinds(fake, kernels, call, shape, kernel, grid, block, kinds):
    call(kernels, shape)
    assert fake.launches == [{"kernel": kernel, "grid": (grid,), "block": (block,), "args": kinds, "shared_mem": 0}]


def test_fused_update_defaults_arrive_as_float32(fake, kernels, monkeypatch):
    seen = []
    monkeypatch.setitem(ref.KERNELS, "fused_update", lambda grid, block, *args: seen.append(args[6:]))
    call_fused(kernels, (2, 5))
    assert seen == [(np.int32(2), np.int32(5), np.int32(64), np.float32(1e-3), np.float32(1.3), np.float32(0.7),
                     np.float32(0.999), np.float32(1e-08))]
    assert [type(v) for v in seen[0]] == [np.int32] * 3 + [np.float32] * 5


# --- results --------------------------------------------------------------------

def test_quantize_matches_torch_and_dequantize_inverts_it(kernels):
    x = torch.randn(5, 40)
    x[1] = 0.0
    x[2, 7] = 1.0
    x[2] = x[2].clamp(-1, 1)
    codes, scales = kernels.quantize_int8(cuda_looking(x))
    expected_scale = x.abs().amax(dim=1) / 127.0 + 1e-10
    assert (codes.dtype, codes.shape, scales.dtype, scales.shape) == (torch.int8, (5, 40), torch.float32, (5,))
    assert torch.equal(scales, expected_scale)
    assert torch.equal(codes, torch.round(x / expected_scale[:, None]).clamp(-127, 127).to(torch.int8))
    assert codes[2, 7] == 127 and scales[1] == torch.tensor(1e-10, dtype=torch.float32)
    values = kernels.dequantize_int8(codes.flatten(), scales, (5, 40))
    assert (values.dtype, values.shape) == (torch.float32, (5, 40))
    assert torch.equal(values, codes.float() * scales[:, None])
    assert ((values - x).abs() <= scales[:, None] / 2 * (1 + 1e-6)).all()


def test_results_are_new_tensors_on_the_inputs_device(kernels):
    grad = torch.randn(3, 50)
    scales, signs = kernels.compress_gradient(grad)
    assert (scales.device, signs.device) == (grad.device, grad.device)
    assert scales.data_ptr() != grad.data_ptr()
    codes, row_scales = kernels.quantize_int8(cuda_looking(torch.randn(2, 3)))
    assert type(codes) is torch.Tensor and codes.device.type == "cpu"


@pytest.mark.parametrize("n", [1, 65, 100, 64 * 3])
def test_compress_gradient_means_over_real_counts_and_clears_padding(kernels, n):
    grad = torch.arange(1, n + 1, dtype=torch.float32) * torch.where(torch.arange(n) % 3 == 0, -1.0, 1.0)
    scales, signs = kernels.compress_gradient(grad)
    groups = -(-n // 64)
    assert (scales.dtype, scales.shape, signs.dtype, signs.shape) == (torch.float32, (groups,), torch.uint8,
                                                                      (groups * 8,))
    for g in range(groups):
        part = grad[g * 64:(g + 1) * 64].abs()
        assert scales[g] == part.sum() / len(part)  # exactly summable integers
    bits = np.unpackbits(signs.numpy(), bitorder="little")
    assert bits[:n].tolist() == (grad >= 0).int().tolist()
    assert not bits[n:].any()


def test_fused_update_copies_results_back_into_the_callers_tensors(fake, kernels, monkeypatch):
    # With arrays that do not view the tensors, only the copy-back updates them.
    monkeypatch.setattr(fake, "asarray", lambda t: np.array(t.numpy(), copy=True))
    weight = torch.tensor([10, -10, 0, 127], dtype=torch.int8)
    scale = torch.tensor([0.5])
    prev = torch.tensor([1, 0, -1, 1], dtype=torch.int8)
    variance = torch.zeros(4)
    signs = torch.tensor([0b1001, 0, 0, 0, 0, 0, 0, 0], dtype=torch.uint8)
    expected = weight.numpy().copy()
    ref.fused_update(1, 256, expected, scale.numpy().copy(), np.float32([2.0]), signs.numpy(),
                     prev.numpy().copy(), np.zeros(4, np.float32), 1, 4, 64, 0.1, 1.3, 0.7, 0.999, 1e-8)
    kernels.fused_weight_update(weight, scale, torch.tensor([2.0]), signs, prev, variance, 1, 4, 0.1)
    assert prev.tolist() == [1, -1, -1, 1]
    assert variance.tolist() == pytest.approx([0.004] * 4, rel=1e-4)
    assert weight.tolist() == expected.tolist() != [10, -10, 0, 127]
    assert scale.tolist() == [0.5]


def test_fused_update_keeps_codes_in_range_with_a_huge_step_and_a_zero_scale(kernels):
    weight = torch.tensor([120, -120, 5, 0], dtype=torch.int8)
    signs = torch.tensor([0b0101] + [0] * 7, dtype=torch.uint8)
    kernels.fused_weight_update(weight, torch.tensor([1.0, 0.0]), torch.tensor([1.0]), signs,
                                torch.zeros(4, dtype=torch.int8), torch.zeros(4), 2, 2, 1e6)
    # Row 1's zero scale sends each step to an infinite quotient, clamped.
    assert weight.tolist() == [-127, 127, -127, 127]


# --- refused and empty inputs ---------------------------------------------------

BIG = 2 ** 31


@pytest.mark.parametrize("call", [
    lambda k: k.quantize_int8(cuda_looking(torch.zeros(1, 1).expand(2 ** 16, 2 ** 15))),
    lambda k: k.dequantize_int8(torch.zeros(1, dtype=torch.int8), torch.ones(1), (2 ** 16, 2 ** 15)),
    lambda k: k.compress_gradient(torch.zeros(1).expand(BIG)),
    lambda k: k.fused_weight_update(*[torch.zeros(1)] * 6, 2 ** 16, 2 ** 15, 0.1),
])
def test_counts_beyond_32_bits_are_refused_before_any_hand_over(fake, kernels, monkeypatch, call):
    monkeypatch.setattr(fake, "asarray", lambda t: pytest.fail("handed over"))
    with pytest.raises(ValueError, match=r"2147483648 elements exceed the kernels' limit of 2147483647"):
        call(kernels)
    assert fake.launches == []


class HugeGradient:
    """Reports 2^31 - 1 values without holding them."""
    device = torch.device("cpu")

    def numel(self):
        return BIG - 1

    def detach(self):
        return self

    def flatten(self):
        return torch.zeros(1)


def test_largest_32_bit_count_is_accepted(fake, kernels, monkeypatch):
    monkeypatch.setitem(ref.KERNELS, "grad_compress", lambda *a: None)
    monkeypatch.setattr(fake, "zeros", lambda n, dtype: np.zeros(1, dtype))
    monkeypatch.setattr(fake, "empty", lambda n, dtype: np.zeros(1, dtype))
    kernels.compress_gradient(HugeGradient())
    assert fake.launches[0]["grid"] == (BIG // 64,)


def test_empty_inputs_give_empty_results_without_a_launch(fake, kernels):
    codes, scales = kernels.quantize_int8(cuda_looking(torch.zeros(3, 0)))
    assert (codes.shape, codes.dtype, scales.dtype) == ((3, 0), torch.int8, torch.float32)
    assert scales.tolist() == [np.float32(1e-10)] * 3
    codes, scales = kernels.quantize_int8(cuda_looking(torch.zeros(0, 5)))
    assert (codes.shape, scales.shape) == ((0, 5), (0,))
    values = kernels.dequantize_int8(torch.zeros(0, dtype=torch.int8), torch.ones(0), (0, 7))
    assert (values.shape, values.dtype) == ((0, 7), torch.float32)
    scales, signs = kernels.compress_gradient(torch.zeros(0, 4))
    assert (scales.shape, scales.dtype, signs.shape, signs.dtype) == ((0,), torch.float32, (0,), torch.uint8)
    assert kernels.fused_weight_update(*[torch.zeros(0)] * 6, 0, 9, 0.1) is None
    assert fake.launches == []


@pytest.mark.parametrize("call, message", [
    (lambda k: k.quantize_int8(cuda_looking(torch.zeros(4))), "not enough values to unpack (expected 2, got 1)"),
    (lambda k: k.quantize_int8(cuda_looking(torch.zeros(2, 2, 2))), "too many values to unpack (expected 2)"),
    (lambda k: k.dequantize_int8(torch.zeros(8, dtype=torch.int8), torch.ones(2), (2, 2, 2)),
     "too many values to unpack (expected 2)"),
])
def test_shapes_of_other_than_two_entries_are_value_errors(kernels, call, message):
    with pytest.raises(ValueError, match="(?m)^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        call(kernels)


def test_quantize_of_a_cpu_tensor_is_an_assertion_error(kernels):
    with pytest.raises(AssertionError, match="(?m)^Tensor must be on CUDA$"):
        kernels.quantize_int8(torch.zeros(2, 2))


def test_quantize_skips_its_device_assertion_under_python_O():
    proc = run_python("""
        import torch
        import halvern.ksx_gpu_ops as ops
        k = ops.KSXCuPyKernels()
        x = torch.tensor([[-2.0], [0.5]])
        codes, scales = k.quantize_int8(x)
        print(codes.flatten().tolist(), scales.tolist() == (x.abs().flatten() / 127.0 + 1e-10).tolist())
    """, paths=[FAKE_CUPY], flags=["-O"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "[-127, 127] True"


# An error raised at any torch call of a kernel's host side (a read of a
# tensor's device through a hook included), a Ctrl-C as much as the hook's own
# error, comes out of the call as it is.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("call, shape", [
    (call_quantize, (4, 10)), (call_dequantize, (10, 100)), (call_dequantize, (0, 7)), (call_compress, (100,)),
    (call_fused, (3, 100)),
], ids=["quantize", "dequantize", "dequantize-empty", "compress", "fused"])
def test_an_error_raised_at_any_torch_call_comes_out_as_it_is(kernels, call, shape, raised):
    assert raised_at_every_torch_call(lambda: lambda: call(kernels, shape), raised) == []


# --- loading and the self-test ------------------------------------------------------

def write_package(root, name, body):
    (root / name).mkdir(parents=True)
    (root / name / "__init__.py").write_text(body)


PROBE = "import halvern.ksx_gpu_ops as m; print(m.CUPY_AVAILABLE, m.cp is None, m._kernel_cache)"


def test_load_without_cupy_prints_nothing():
    proc = run_python(PROBE)
    assert (proc.returncode, proc.stdout) == (0, "False True [None]\n"), proc.stderr


def test_load_with_cupy_prints_the_load_line_and_binds_cp():
    proc = run_python(PROBE + "; print(m.cp.__file__)", paths=[FAKE_CUPY])
    lines = proc.stdout.splitlines()
    assert lines[:2] == ["KSX INT8: CuPy CUDA kernels loaded", "True False [None]"]
    assert lines[2].startswith(str(FAKE_CUPY))


def test_load_with_cupy_but_no_jit_is_as_without_cupy(tmp_path):
    write_package(tmp_path, "cupy", "")
    write_package(tmp_path, "cupyx", "")
    proc = run_python(PROBE, paths=[tmp_path])
    assert (proc.returncode, proc.stdout) == (0, "False True [None]\n"), proc.stderr


def test_an_error_other_than_import_error_in_the_probe_fails_the_load(tmp_path):
    write_package(tmp_path, "cupy", "raise RuntimeError('driver exploded')")
    proc = run_python(PROBE, paths=[tmp_path])
    assert proc.returncode == 1 and "RuntimeError: driver exploded" in proc.stderr


@pytest.mark.parametrize("paths, last_line", [
    ([], "CuPy not available. Install with: pip install cupy-cuda12x"),
    ([FAKE_CUPY], "CUDA not available"),
])
def test_self_test_ends_with_status_1_without_cupy_or_cuda(paths, last_line):
    proc = run_python("", paths=paths, module="halvern.ksx_gpu_ops")
    header = ["KSX CuPy Kernels Test", "=" * 50, last_line]
    expected = (["KSX INT8: CuPy CUDA kernels loaded"] if paths else []) + header
    assert (proc.returncode, proc.stdout.splitlines(), proc.stderr) == (1, expected, "")
