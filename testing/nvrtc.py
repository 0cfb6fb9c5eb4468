"""CUDA C to PTX with NVRTC through ctypes: no GPU or driver is needed. The
library comes from the nvidia-cuda-nvrtc-cu12 wheel (torch depends on it)."""
import ctypes
import re
from pathlib import Path


class CompileError(Exception):
    pass


def _library():
    import nvidia.cuda_nvrtc

    folder = Path(list(nvidia.cuda_nvrtc.__path__)[0]) / "lib"
    return ctypes.CDLL(str(folder / "libnvrtc.so.12"))


def compile_to_ptx(source: str, name: str = "kernel.cu", options=("--gpu-architecture=compute_75",)) -> str:
    lib = _library()
    prog = ctypes.c_void_p()
    if lib.nvrtcCreateProgram(ctypes.byref(prog), source.encode(), name.encode(), 0, None, None) != 0:
        raise CompileError("nvrtcCreateProgram failed")
    try:
        opts = (ctypes.c_char_p * len(options))(*[o.encode() for o in options])
        status = lib.nvrtcCompileProgram(prog, len(options), opts)
        size = ctypes.c_size_t()
        lib.nvrtcGetProgramLogSize(prog, ctypes.byref(size))
        log = ctypes.create_string_buffer(size.value)
        lib.nvrtcGetProgramLog(prog, log)
        if status != 0:
            raise CompileError(log.value.decode())
        lib.nvrtcGetPTXSize(prog, ctypes.byref(size))
        ptx = ctypes.create_string_buffer(size.value)
        lib.nvrtcGetPTX(prog, ptx)
        return ptx.value.decode()
    finally:
        lib.nvrtcDestroyProgram(ctypes.byref(prog))


def entry_parameters(ptx: str, entry: str):
    """The PTX kinds (.u64, .u32, .f32, ...) of `entry`'s parameters, or None
    when no unmangled entry of that name exists."""
    m = re.search(r"\.visible \.entry " + re.escape(entry) + r"\((.*?)\)", ptx, re.S)
    if not m:
        return None
    return re.findall(r"\.param\s+(\.\w+)", m.group(1))


def unrounded_products_feeding_sums(ptx: str):
    """Lines where the result of a plain mul.f32 (contractible) is an operand of
    a plain add.f32 / sub.f32: a pair the compiler was free to fuse."""
    products = set(re.findall(r"^\s*mul\.f32\s+(%f\d+),", ptx, re.M))
    hits = []
    for line in re.findall(r"^\s*(?:add|sub)\.f32\s+[^;]*;", ptx, re.M):
        operands = re.findall(r"%f\d+", line)[1:]
        if products.intersection(operands):
            hits.append(line.strip())
    return hits
