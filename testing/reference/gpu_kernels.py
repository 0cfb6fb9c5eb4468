"""NumPy float32 references of the four CUDA kernels of halvern.ksx_gpu_ops.

Each function takes the launch's grid and block sizes and the kernel's arguments
in its parameter order, and computes what the kernel computes for the blocks and
threads that launch covers, in the kernel's own arithmetic order. The fake CuPy
runs them; the exactness tests hold the kernel texts' host runs against them.
"""
import numpy as np

F32 = np.float32
_EPS = F32(1e-10)


def float2int_rn_clamped(values, limit=127):
    """__float2int_rn (ties to even, NaN -> 0, saturating) clamped to [-limit, limit]."""
    with np.errstate(invalid="ignore"):
        r = np.rint(values.astype(F32))
        r = np.where(np.isnan(r), F32(0), r)
        return np.clip(r, -limit, limit).astype(np.int64)


def row_scales(x):
    """|max| of each row (NaN never enters) / 127 + 1e-10, in float32."""
    a = np.abs(x.astype(F32))
    a = np.where(np.isnan(a), F32(0), a)
    mx = a.max(axis=1, initial=F32(0)).astype(F32)
    return (mx / F32(127.0) + _EPS).astype(F32)


def int8_quantize(grid, block, inp, out, scales, rows, cols):
    rows, cols = int(rows), int(cols)
    done = max(0, min(rows, grid))
    if done == 0 or block < 1:
        return
    x = inp.reshape(-1)[: done * cols].reshape(done, cols)
    s = row_scales(x)
    scales.reshape(-1)[:done] = s
    with np.errstate(all="ignore"):
        q = float2int_rn_clamped(x / s[:, None])
    out.reshape(-1)[: done * cols] = q.reshape(-1).astype(np.int8)


def int8_dequantize(grid, block, inp, scales, out, rows, cols):
    rows, cols = int(rows), int(cols)
    done = max(0, min(rows * cols, grid * block))
    idx = np.arange(done)
    out.reshape(-1)[:done] = inp.reshape(-1)[:done].astype(F32) * scales.reshape(-1)[idx // cols]


def block_sum(values, block):
    """Sums each row of `values` (groups x group length, zero-padded) in the
    kernel's order: per thread in index order, lanes pairwise at distances 16, 8,
    4, 2, 1 within each warp, then the warp sums in warp order."""
    groups, length = values.shape
    threads = np.zeros((groups, block), dtype=F32)
    for t in range(block):
        for i in range(t, length, block):
            threads[:, t] = threads[:, t] + values[:, i]
    total = None
    for first in range(0, block, 32):
        lanes = min(32, block - first)
        s = threads[:, first:first + lanes].copy()
        offset = 16
        while offset > 0:
            new = s.copy()
            for lane in range(lanes - offset):
                new[:, lane] = s[:, lane] + s[:, lane + offset]
            s = new
            offset //= 2
        total = s[:, 0].copy() if total is None else (total + s[:, 0]).astype(F32)
    return total


def grad_compress(grid, block, grad, packed_signs, scales, n_elements, group_size):
    n, g = int(n_elements), int(group_size)
    n_groups = n // g + (n % g != 0)
    done = max(0, min(n_groups, grid))
    if done == 0 or block < 1:
        return
    flat = grad.reshape(-1)[:n].astype(F32)
    padded = np.zeros(done * g, dtype=F32)
    covered = min(n, done * g)
    padded[:covered] = np.abs(flat[:covered])
    counts = np.minimum(g, n - np.arange(done) * g).astype(F32)
    with np.errstate(all="ignore"):
        scales.reshape(-1)[:done] = (block_sum(padded.reshape(done, g), block) / counts).astype(F32)
    bytes_per_group = (g + 7) // 8
    bits = np.zeros(done * bytes_per_group * 8, dtype=np.uint8)
    positions = np.arange(done * bytes_per_group * 8)
    group_of = positions // (bytes_per_group * 8)
    value = group_of * g + positions % (bytes_per_group * 8)
    real = (value < np.minimum((group_of + 1) * g, n))
    with np.errstate(invalid="ignore"):
        bits[real] = flat[value[real]] >= 0
    packed = np.packbits(bits.reshape(-1, 8), axis=1, bitorder="little").reshape(-1)
    packed_signs.reshape(-1)[: done * bytes_per_group] = packed


def fused_update(grid, block, weight_int8, weight_scale, grad_scales, grad_signs, prev_signs, variance,
                 rows, cols, group_size, lr, sign_boost, sign_brake, var_beta, var_eps):
    rows, cols, g = int(rows), int(cols), int(group_size)
    lr, sign_boost, sign_brake, var_beta, var_eps = (F32(v) for v in (lr, sign_boost, sign_brake, var_beta, var_eps))
    done = max(0, min(rows * cols, grid * block))
    idx = np.arange(done)
    w = weight_int8.reshape(-1)
    prev = prev_signs.reshape(-1)
    var_arr = variance.reshape(-1)
    bit = (grad_signs.reshape(-1)[idx // 8] >> (idx % 8).astype(np.uint8)) & 1
    sign = np.where(bit == 1, 1, -1).astype(np.int64)
    grad = sign.astype(F32) * grad_scales.reshape(-1)[idx // g]
    mult = np.where(sign == prev[:done].astype(np.int64), sign_boost, sign_brake).astype(F32)
    prev[:done] = sign.astype(np.int8)
    with np.errstate(all="ignore"):
        var = (var_beta * var_arr[:done] + (F32(1.0) - var_beta) * grad * grad).astype(F32)
        var_arr[:done] = var
        grad_norm = (grad / (np.sqrt(var) + var_eps)).astype(F32)
        w_scale = weight_scale.reshape(-1)[idx // cols]
        weight = w[:done].astype(F32) * w_scale
        weight = (weight - lr * mult * grad_norm).astype(F32)
        w[:done] = float2int_rn_clamped(weight / w_scale).astype(np.int8)


KERNELS = {
    "int8_quantize": int8_quantize,
    "int8_dequantize": int8_dequantize,
    "grad_compress": grad_compress,
    "fused_update": fused_update,
}
