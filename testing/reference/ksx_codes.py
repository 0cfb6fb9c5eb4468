"""Plain-torch version of the KSX codes, written step by step as the module
states them (float32 arithmetic, ties to even, the same mends: a NaN quotient
codes as 0, a NaN refinement step keeps the scale, the 1-bit code keeps the
residual's sign, a finite sign-code scale past 65504 is 65504). Sums are taken
in float64 and rounded once, as the module does. The tests compare the module
with it, and the benchmarks time it."""

import torch


def code(quotient, limit=127):
    return torch.nan_to_num(torch.round(quotient), nan=0.0).clamp(-limit, limit)


def quantize_int4(t, per_channel=True, mse_refine=True, outlier_sigma=0.0, fixed_scale=None):
    t = t.contiguous()
    values = index = None
    if outlier_sigma > 0:
        flat = t.reshape(-1).double()
        m, sd = flat.mean().to(t.dtype), flat.std().to(t.dtype)
        lo, hi = m - outlier_sigma * sd, m + outlier_sigma * sd
        mask = (t < lo) | (t > hi)
        if mask.any():
            values = t[mask].half()
            index = mask.reshape(-1).nonzero().squeeze(1).int()
            t = torch.clamp(t, min=lo, max=hi)
    rows = t.reshape(t.shape[0], -1) if t.dim() >= 3 else t
    if fixed_scale is not None:
        scale = fixed_scale.to(torch.float32)
        if scale.dim() == 1 and t.dim() >= 2:
            scale = scale.view(-1, 1)
    elif per_channel and t.dim() >= 2 and t.shape[0] > 1:
        scale = rows.abs().amax(dim=1, keepdim=True) / 127.0 + 1e-10
    else:
        scale = (t.abs().max() / 127.0 + 1e-10).repeat(t.shape[0] if t.dim() else 1)
        if t.dim() >= 2:
            scale = scale.view(-1, 1)
    if mse_refine and fixed_scale is None:
        for _ in range(3):
            q = code(rows / scale)
            r = rows - q * scale
            qq = (q * q).sum(-1, keepdim=True, dtype=torch.float64).to(scale.dtype)
            rq = (r * q).sum(-1, keepdim=True, dtype=torch.float64).to(scale.dtype)
            adj = 1.0 + rq / (qq * scale + 1e-10)
            scale = scale * torch.where(adj.isnan(), 1.0, adj.clamp(0.9, 1.1))
    q = code(rows / scale)
    residual = (rows - q * scale).reshape(t.shape)
    return q.reshape(-1).to(torch.int8), scale.squeeze(), residual, values, index


def dequantize_int4(packed, scale, shape):
    n = 1
    for d in shape:
        n *= d
    result = packed.reshape(-1)[:n].to(torch.float32).view(shape)
    scale = scale.to(torch.float32)
    if scale.dim() == 0 or scale.numel() == 1:
        return result * scale
    return result * scale.view(-1, *([1] * (len(shape) - 1)))


def residual_limit(bits):
    return 2 ** (bits - 1) - 1 if bits > 1 else 1


def quantize_error(error, bits=2, per_channel=True):
    limit = residual_limit(bits)
    rows = error.reshape(error.shape[0], -1) if error.dim() >= 3 else error
    if per_channel and error.dim() >= 2 and error.shape[0] > 1:
        scale = rows.abs().amax(dim=1, keepdim=True) / limit + 1e-10
    else:
        scale = (error.abs().max() / limit + 1e-10).repeat(error.shape[0] if error.dim() else 1)
        if error.dim() >= 2:
            scale = scale.view(-1, 1)
    q = code(rows / scale, limit).reshape(-1).to(torch.int8)
    n = q.numel()
    if bits == 8:
        packed = q
    elif bits == 4:
        u = (torch.cat([q, q.new_zeros(n % 2)]) + 8).to(torch.uint8)
        packed = (u[0::2] << 4) | u[1::2]
    elif bits == 2:
        u = (torch.cat([q, q.new_zeros((4 - n % 4) % 4)]) + 2).to(torch.uint8)
        packed = (u[0::4] << 6) | (u[1::4] << 4) | (u[2::4] << 2) | u[3::4]
    else:
        bit = (rows.reshape(-1) > 0).to(torch.uint8)
        bit = torch.cat([bit, bit.new_zeros((8 - n % 8) % 8)])
        packed = torch.zeros((n + 7) // 8, dtype=torch.uint8)
        for i in range(8):
            packed |= bit[i::8] << (7 - i)
    return packed, scale.squeeze()


def dequantize_error(packed, scale, shape, bits=2):
    p = packed.reshape(-1)
    if bits == 8:
        v = p.to(torch.float32)
    elif bits == 4:
        v = torch.stack([((p >> 4) & 15).to(torch.int8) - 8, (p & 15).to(torch.int8) - 8], 1)
    elif bits == 2:
        v = torch.stack([((p >> (6 - 2 * t)) & 3).to(torch.int8) - 2 for t in range(4)], 1)
    else:
        v = torch.stack([((p >> (7 - i)) & 1).to(torch.int8) * 2 - 1 for i in range(8)], 1)
    return dequantize_int4(v.reshape(-1), scale, shape)


def compress_orvek_grad(grad, group=64):
    flat = grad.reshape(-1)
    n = flat.numel()
    groups = (n + group - 1) // group
    flat = torch.cat([flat, flat.new_zeros(groups * group - n)])
    grouped = flat.view(groups, group)
    scales = (grouped.abs().sum(1, dtype=torch.float64).float() / group).half()
    scales = torch.where(grouped.isfinite().all(1) & scales.isinf(), 65504.0, scales)
    flags = flat >= 0
    if flags.numel() % 8:
        flags = torch.cat([flags, flags.new_zeros(8 - flags.numel() % 8)])
    flags = flags.view(-1, 8).to(torch.uint8)
    packed = torch.zeros(flags.shape[0], dtype=torch.uint8)
    for k in range(8):
        packed |= flags[:, k] << k
    return scales, packed


def decompress_orvek_grad(scales, packed, n, n_groups, group=64):
    signs = torch.zeros(8 * packed.numel(), dtype=torch.float32)
    for k in range(8):
        signs[k::8] = ((packed >> k) & 1).float() * 2 - 1
    rep = (scales.float() * 1.25).repeat_interleave(group)
    return (rep[: group * n_groups] * signs[: group * n_groups])[:n]


def exact_add(a, b):
    s = a + b
    v = s - a
    return s, (a - (s - v)) + (b - v)


def accum_precise(acc, acc_err, val):
    s1, e1 = exact_add(acc, val)
    s2, e2 = exact_add(acc_err, e1)
    return s1, s2 + e2
