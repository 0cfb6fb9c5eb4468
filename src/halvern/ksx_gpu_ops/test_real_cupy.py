"""The module against the real CuPy (installed by scripts/setup into
.venv/cupy-real and put on the path of child interpreters only). No machine
here has a GPU: kernels are made lazily, and the first device access raises
CuPy's CUDA runtime error, which the operations pass on unchanged."""
import pytest

from testing.gpu_fixtures import KERNEL_NAMES, kernel_text, real_cupy, run_python

LOAD_LINE = "KSX INT8: CuPy CUDA kernels loaded"


@pytest.fixture(scope="module")
def cupy_dir():
    return real_cupy()


def run_with_cupy(cupy_dir, code, flags=()):
    proc = run_python(code, paths=[cupy_dir], flags=flags)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_load_binds_real_cupy_and_builds_the_kernel_set(cupy_dir):
    lines = run_with_cupy(cupy_dir, f"""
        import halvern.ksx_gpu_ops as ops
        print(ops.CUPY_AVAILABLE, ops.cp.__file__.startswith({str(cupy_dir)!r}))
        k = ops.KSXCuPyKernels()
        kernels = [k.int8_quant, k.int8_dequant, k.grad_compress, k.fused_update]
        print(all(isinstance(x, ops.cp.RawKernel) for x in kernels))
        print([x.name for x in kernels] == {list(KERNEL_NAMES)!r})
        print([x.code for x in kernels] == {[kernel_text(n) for n in KERNEL_NAMES]!r})
        print(k.group_size, ops.KSXCuPyKernels._kernels_compiled)
        try:
            ops.KSXCuPyKernels()
        except TypeError as e:
            print("second:", e)
    """)
    assert lines == [LOAD_LINE, "True True", "True", "True", "True", "64 True",
                     "second: cannot unpack non-iterable NoneType object"]


def test_cupys_compiler_takes_every_text_and_reports_a_broken_one(cupy_dir):
    lines = run_with_cupy(cupy_dir, f"""
        from cupy.cuda import nvrtc
        for name, text in {[(n, kernel_text(n)) for n in KERNEL_NAMES]!r}:
            prog = nvrtc.createProgram(text, name + ".cu", [], [])
            nvrtc.compileProgram(prog, ["--gpu-architecture=compute_75"])
            print((".visible .entry " + name + "(").encode() in nvrtc.getPTX(prog))
        prog = nvrtc.createProgram('extern "C" __global__ void k(float* o) {{ o[0] = nothing; }}', "k.cu", [], [])
        try:
            nvrtc.compileProgram(prog, ["--gpu-architecture=compute_75"])
        except nvrtc.NVRTCError as e:
            print(type(e).__name__, "NVRTC_ERROR_COMPILATION" in str(e))
    """)
    assert lines == ["True"] * 4 + ["NVRTCError True"]


def test_device_errors_propagate_unchanged(cupy_dir):
    lines = run_with_cupy(cupy_dir, """
        import numpy as np
        import torch
        import halvern.ksx_gpu_ops as ops
        k = ops.KSXCuPyKernels()
        attempts = {
            "quantize": lambda: k.quantize_int8(torch.randn(2, 3)),
            "compress": lambda: k.compress_gradient(torch.randn(70)),
            "compile": lambda: k.fused_update.compile(),
            "launch": lambda: k.grad_compress((1,), (1,), (np.int32(0),)),
        }
        for what, attempt in attempts.items():
            try:
                attempt()
                print(what, "no error")
            except Exception as e:
                print(what, type(e).__module__ + "." + type(e).__name__)
    """, flags=["-O"])
    error = "cupy_backends.cuda.api.runtime.CUDARuntimeError"
    assert lines[1:] == [f"quantize {error}", f"compress {error}", f"compile {error}", f"launch {error}"]


def test_self_test_ends_with_cuda_not_available(cupy_dir):
    proc = run_python("", paths=[cupy_dir], module="halvern.ksx_gpu_ops")
    assert (proc.returncode, proc.stdout.splitlines(), proc.stderr) == (
        1, [LOAD_LINE, "KSX CuPy Kernels Test", "=" * 50, "CUDA not available"], "")
