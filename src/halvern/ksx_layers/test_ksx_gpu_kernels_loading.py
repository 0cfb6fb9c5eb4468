"""Loading of ksx_layers with the real kernel module over the NumPy-backed fake
CuPy, in fresh interpreters, with torch.cuda.is_available patched (loading
calls torch's Python function)."""
import pytest

from testing.gpu_fixtures import FAKE_CUPY, run_python

LOAD_LINE = "KSX INT8: CuPy CUDA kernels loaded"

# A stand-in streaming extension that reports being imported.
STREAMING = """
import sys, types
def _has():
    print("streaming extension probed")
    return True
m = types.ModuleType("ksx_streaming_cuda")
m.has_cuda_kernel = _has
m.ksx_grad_compress_cuda = lambda g: None
sys.modules["ksx_streaming_cuda"] = m
"""


def load(before="", cuda=True, paths=(FAKE_CUPY,)):
    code = STREAMING + f"""
import warnings, torch
torch.cuda.is_available = lambda: {cuda}
{before}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import halvern.ksx_layers as K
print(K._CUPY_AVAILABLE, type(K._cupy_kernels).__name__, K.CUPY_AVAILABLE, hasattr(K, "ksx_grad_compress_cuda"))
print([f"{{w.category.__name__}}: {{w.message}}" for w in caught if "KSX" in str(w.message)])
"""
    return run_python(code, paths=paths)


def test_cupy_and_cuda_build_the_kernel_set_and_skip_the_streaming_probe():
    proc = load()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [LOAD_LINE, LOAD_LINE, "True KSXCuPyKernels True False", "[]"]


def test_the_kernel_set_is_the_one_the_layers_use():
    proc = run_python(STREAMING + """
import torch
torch.cuda.is_available = lambda: True
import halvern.ksx_layers as K
import halvern.ksx_gpu_ops as ops
print(isinstance(K._cupy_kernels, ops.KSXCuPyKernels), K.KSXCuPyKernels is ops.KSXCuPyKernels, ops._kernel_cache)
print([k.name for k in ops.cp.kernels])
""", paths=[FAKE_CUPY])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[2:] == [
        "True True [False]", "['int8_quantize', 'int8_dequantize', 'grad_compress', 'fused_update']"]


@pytest.mark.parametrize("cuda, paths, lines", [
    (False, (FAKE_CUPY,), [LOAD_LINE, "streaming extension probed", "False NoneType True True", "[]"]),
    (True, (), ["streaming extension probed", "False NoneType False True", "[]"]),
])
def test_without_cuda_or_cupy_no_kernel_set_and_the_streaming_probe_runs(cuda, paths, lines):
    proc = load(cuda=cuda, paths=paths)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == lines


def test_loading_after_a_user_built_the_kernel_set_goes_on_without_it():
    proc = load(before="import halvern.ksx_gpu_ops as ops; mine = ops.KSXCuPyKernels()")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == LOAD_LINE and LOAD_LINE not in lines[1:]
    assert lines[-2:] == [
        "False NoneType True True",
        "['RuntimeWarning: KSX INT8: the CuPy kernel set was already built in this process (one per process); "
        "ksx_layers continues without CuPy kernels']"]


def test_a_kernel_build_error_still_aborts_loading():
    proc = load(before="import cupy; cupy.RawKernel = None")  # RawKernel(...) raises TypeError
    assert proc.returncode == 1
    assert "TypeError: 'NoneType' object is not callable" in proc.stderr
