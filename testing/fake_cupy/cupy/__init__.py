"""A NumPy-backed stand-in for CuPy, for tests of halvern.ksx_gpu_ops on
machines without a GPU. Put testing/fake_cupy first on the path to use it.

`asarray` views a CPU tensor's memory (as CuPy views a CUDA tensor's);
`RawKernel` records its text, name and options and every launch's grid, block
and argument kinds, then runs the NumPy reference of the kernel.
"""
import numpy as np

from testing.reference import gpu_kernels as _reference

int8, uint8, int32, float32 = np.int8, np.uint8, np.int32, np.float32
ndarray = np.ndarray

kernels = []   # every RawKernel made, in order
launches = []  # every launch, in order


def asarray(obj):
    try:
        import torch
    except ImportError:  # pragma: no cover - torch is always present here
        torch = None
    if torch is not None and isinstance(obj, torch.Tensor):
        return obj.numpy()  # a view; refuses tensors that require gradients, as CuPy does
    return np.asarray(obj)


def empty(shape, dtype=float):
    out = np.empty(shape, dtype=dtype)
    out.view(np.uint8)[...] = 0xA5  # uninitialised memory is never zero here
    return out


def zeros(shape, dtype=float):
    return np.zeros(shape, dtype=dtype)


def arg_kind(value):
    if isinstance(value, np.ndarray):
        return "array:" + value.dtype.name
    if isinstance(value, np.generic):
        return value.dtype.name
    return type(value).__name__


class RawKernel:
    def __init__(self, code, name, options=(), backend="nvrtc", translate_cucomplex=False,
                 enable_cooperative_groups=False, jitify=False):
        self.code = code
        self.name = name
        self.options = options
        kernels.append(self)

    def __call__(self, grid, block, args, *, shared_mem=0, stream=None):
        launches.append({
            "kernel": self.name,
            "grid": grid,
            "block": block,
            "args": [arg_kind(a) for a in args],
            "shared_mem": shared_mem,
        })
        (gx,), (bx,) = grid, block
        _reference.KERNELS[self.name](int(gx), int(bx), *args)
