"""Loading of ksx_layers: names and their order, the tuning constants (read at
every use), the GPU back-end probes with fake modules in a fresh interpreter,
the transformers probe and the lazy GPU quantiser binding."""

import subprocess
import sys
import textwrap

import pytest
import torch

import halvern.ksx_layers as K

CONSTANTS = [
    ("GROUP_SIZE_KSX_GRAD", 64), ("SIGN_MOMENTUM_BOOST", 1.3), ("SIGN_MOMENTUM_BRAKE", 0.7), ("CREDIT_BOOST", 1.0),
    ("CREDIT_DAMP", 1.0), ("KSX_LR_SCALE", 15.0), ("KSX_GRAD_CLIP", 1.0), ("LAZY_EF_ENABLED", True),
    ("LAZY_EF_DECAY", 0.95), ("SCALE_ADAPTIVE_ENABLED", False), ("SCALE_ADAPTIVE_MIN", 0.5),
    ("SCALE_ADAPTIVE_MAX", 1.5), ("GRAD_PRESCALE_ENABLED", True), ("GRAD_PRESCALE_MIN", 0.5),
    ("GRAD_PRESCALE_MAX", 3.0), ("GRAD_MOMENTUM_ENABLED", True), ("GRAD_MOMENTUM", 0.9),
    ("LR_SCALED_MOMENTUM", False), ("SCALE_HEADROOM", 1.0), ("LR_ACCUM_ENABLED", True), ("LR_ACCUM_BOOST", 1.02),
    ("LR_ACCUM_REDUCE", 0.99), ("LR_ACCUM_MAX", 10.0), ("LR_ACCUM_MIN", 0.5), ("LR_ACCUM_EMA", 0.9),
    ("LR_ACCUM_GLOBAL", True), ("VARIANCE_TRACKING", True), ("VARIANCE_BETA", 0.999), ("VARIANCE_EPS", 1e-8),
]


def test_constants_in_order_with_their_types():
    names = [n for n in vars(K) if n in dict(CONSTANTS)]
    assert names == [n for n, _ in CONSTANTS]
    for name, value in CONSTANTS:
        got = getattr(K, name)
        assert got == value and type(got) is type(value), name


def test_module_state_without_gpu():
    assert K._CUPY_AVAILABLE is False and K._cupy_kernels is None
    assert K._STREAMING_CUDA_AVAILABLE is False
    assert K._HAS_CUDA_QUANT is False and K._cuda_quantize is None
    for name in ("ksx_grad_compress_cuda", "_has_streaming_cuda"):
        assert not hasattr(K, name)
    # The kernel module loads without CuPy: its class and flag are taken over, no kernel object is built.
    import halvern.ksx_gpu_ops as gpu_ops
    assert K.KSXCuPyKernels is gpu_ops.KSXCuPyKernels and K.CUPY_AVAILABLE is gpu_ops.CUPY_AVAILABLE is False
    assert K.torch is torch and K.nn is torch.nn and K.F is torch.nn.functional and K.Function is torch.autograd.Function
    assert K.HAS_CONV1D is True and K.Conv1D.__name__ == "Conv1D"
    order = [n for n in vars(K) if n in ("_exact_add", "_accum_precise", "KSX4Accumulator", "_decompress_orvek_grad", "_init_cuda_quant", "KSXQuantizer")]
    assert order == ["_exact_add", "_accum_precise", "KSX4Accumulator", "_decompress_orvek_grad", "_init_cuda_quant", "KSXQuantizer"]


def test_group_size_is_read_at_every_use(monkeypatch):
    g = torch.randn(100)
    monkeypatch.setattr(K, "GROUP_SIZE_KSX_GRAD", 32)
    scales, signs = K._compress_orvek_grad(g)
    assert scales.shape == (4,) and signs.shape == (16,)
    assert K._decompress_orvek_grad(scales, signs, 100, 4, "cpu").shape == (100,)
    for bad in (0, -3, 2.5, "64", True, None):
        monkeypatch.setattr(K, "GROUP_SIZE_KSX_GRAD", bad)
        with pytest.raises(ValueError, match="GROUP_SIZE_KSX_GRAD"):
            K._compress_orvek_grad(g)


def run(code, *, fakes=""):
    """Runs code in a fresh interpreter after installing fake modules; returns its output."""
    prelude = textwrap.dedent("""
        import sys, types, torch
        def fake(name, **attrs):
            m = types.ModuleType(name)
            m.__dict__.update(attrs)
            sys.modules[name] = m
            return m
    """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(fakes) + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    return proc


KERNELS = """
    built = []
    class KSXCuPyKernels:
        def __init__(self):
            built.append(self)
            self.group_size = 64
"""


def test_kernel_object_built_once_with_its_line():
    proc = run("""
        import halvern.ksx_layers as K
        print(K._CUPY_AVAILABLE, type(K._cupy_kernels).__name__, len(built), K._STREAMING_CUDA_AVAILABLE)
        print(hasattr(K, "ksx_grad_compress_cuda"), K.CUPY_AVAILABLE)
    """, fakes=KERNELS + """
    fake("halvern.ksx_gpu_ops", KSXCuPyKernels=KSXCuPyKernels, CUPY_AVAILABLE=True)
    fake("halvern.ksx_streaming_cuda", has_cuda_kernel=lambda: 1/0, ksx_grad_compress_cuda=None)
    torch.cuda.is_available = lambda: True
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["KSX INT8: CuPy CUDA kernels loaded", "True KSXCuPyKernels 1 False", "False True"]


def test_plain_name_fallback_and_no_cuda():
    proc = run("""
        import halvern.ksx_layers as K
        print(K._CUPY_AVAILABLE, K._cupy_kernels, len(built), K.CUPY_AVAILABLE, K._STREAMING_CUDA_AVAILABLE)
    """, fakes=KERNELS + """
    sys.modules["halvern.ksx_gpu_ops"] = None  # the package-relative import fails
    fake("ksx_gpu_ops", KSXCuPyKernels=KSXCuPyKernels, CUPY_AVAILABLE=True)
    fake("ksx_streaming_cuda", has_cuda_kernel=lambda: 0, ksx_grad_compress_cuda=lambda g: None)
    torch.cuda.is_available = lambda: False
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["False None 0 True 0"]


def test_streaming_extension_value_kept_and_missing_name_is_not_available():
    proc = run("""
        import halvern.ksx_layers as K
        print(repr(K._STREAMING_CUDA_AVAILABLE), K._has_streaming_cuda.__name__, hasattr(K, "ksx_grad_compress_cuda"))
    """, fakes="""
    def has_cuda_kernel(): return "yes"
    fake("halvern.ksx_streaming_cuda", has_cuda_kernel=has_cuda_kernel)  # no encoder: import error
    fake("ksx_streaming_cuda", has_cuda_kernel=has_cuda_kernel, ksx_grad_compress_cuda=lambda g: None)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["'yes'", "has_cuda_kernel", "True"]


@pytest.mark.parametrize("failure", ["RuntimeError('nvrtc: bad kernel')", "TypeError('built twice')"])
def test_kernel_build_error_aborts_loading(failure):
    proc = run("""
        try:
            import halvern.ksx_layers
        except Exception as e:
            print(type(e).__name__, e)
    """, fakes=f"""
    class KSXCuPyKernels:
        def __init__(self):
            raise {failure}
    fake("halvern.ksx_gpu_ops", KSXCuPyKernels=KSXCuPyKernels, CUPY_AVAILABLE=True)
    torch.cuda.is_available = lambda: True
    """)
    assert proc.stdout.split()[0] == failure.split("(")[0]


def test_conv1d_probe_without_transformers():
    proc = run("""
        import halvern.ksx_layers as K
        print(K.HAS_CONV1D, K.Conv1D)
    """, fakes="""
    sys.modules["transformers"] = None  # import fails
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "None"]


def test_init_cuda_quant_retries_until_bound_then_never_asks():
    proc = run("""
        import halvern.ksx_layers as K
        print(K._init_cuda_quant(), K._init_cuda_quant(), calls)
        answers.append(True)
        print(K._init_cuda_quant(), K._cuda_quantize is quantize, calls)
        del sys.modules["halvern.ksx_cuda"]
        print(K._init_cuda_quant(), calls)
    """, fakes="""
    calls = [0]
    answers = [False, 0]
    def has_cuda_kernel():
        calls[0] += 1
        return answers[min(calls[0] - 1, len(answers) - 1)]
    def quantize(w): pass
    fake("halvern.ksx_cuda", has_cuda_kernel=has_cuda_kernel, ksx_quantize_gpu=quantize)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["False False [2]", "True True [3]", "True [3]"]


def test_init_cuda_quant_missing_or_failing_extension():
    assert K._init_cuda_quant() is False and K._init_cuda_quant() is False
    proc = run("""
        import halvern.ksx_layers as K
        print(K._init_cuda_quant(), K._HAS_CUDA_QUANT, K._cuda_quantize)
    """, fakes="""
    def has_cuda_kernel(): raise RuntimeError("CUDA error")
    fake("halvern.ksx_cuda", has_cuda_kernel=has_cuda_kernel, ksx_quantize_gpu=None)
    """)
    assert proc.stdout.split() == ["False", "False", "None"]
