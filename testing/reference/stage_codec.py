"""Plain torch/NumPy implementation of the stage runner's compressed tensor code.

The baseline that bench_stage_codec.py measures halvern.stage_runner against,
and an independent statement of the same arithmetic that the tests compare with:
torch's float32 conversion, the group maximum of |x| with torch.max (NaN
propagates), torch's half conversion with a finite maximum past the half range
kept at 65504 (a group holding inf keeps inf), sign bit x >= 0, pad bits 1.
"""
import math
import struct

import numpy as np
import torch


def compress(tensor, group_size=64):
    """(scales as float16, signs as uint8) of `tensor`."""
    flat = tensor.detach().cpu().float().flatten()
    n = flat.numel()
    pad_len = (group_size - n % group_size) % group_size
    if pad_len > 0:
        flat = torch.cat([flat, torch.zeros(pad_len)])
    if flat.numel():
        peak = flat.view(-1, group_size).abs().max(dim=1)[0]
        scales = torch.where(torch.isfinite(peak), peak.clamp(max=65504.0), peak).half().numpy()
    else:
        scales = np.zeros(0, np.float16)
    signs = np.packbits((flat >= 0).numpy(), bitorder="little")
    return scales, signs


def to_bytes(shape, group_size, is_backward, scales, signs):
    out = struct.pack("<I", len(shape)) + b"".join(struct.pack("<Q", d) for d in shape)
    out += struct.pack("<IB", group_size, 1 if is_backward else 0)
    out += struct.pack("<I", len(scales)) + np.asarray(scales, dtype="<f2").tobytes()
    return out + struct.pack("<I", len(signs)) + np.asarray(signs, dtype=np.uint8).tobytes()


def from_bytes(data):
    """(shape, group_size, is_backward, scales, signs) read from `data`."""
    (d,) = struct.unpack_from("<I", data, 0)
    shape = list(struct.unpack_from(f"<{d}Q", data, 4))
    off = 4 + 8 * d
    group_size, is_backward = struct.unpack_from("<IB", data, off)
    (s,) = struct.unpack_from("<I", data, off + 5)
    scales = np.frombuffer(data, dtype="<f2", count=s, offset=off + 9)
    off += 9 + 2 * s
    (m,) = struct.unpack_from("<I", data, off)
    signs = np.frombuffer(data, dtype=np.uint8, count=m, offset=off + 4)
    return shape, group_size, bool(is_backward), scales, signs


def decompress(shape, group_size, scales, signs):
    """float32 tensor: +-scale in float32, as the product (+-1.0) * scale."""
    n = math.prod(shape)
    groups = (n + group_size - 1) // group_size
    bits = np.unpackbits(np.asarray(signs, dtype=np.uint8), bitorder="little")[: groups * group_size]
    values = torch.from_numpy(bits.astype(np.float32) * 2 - 1).view(groups, group_size)
    values = values * torch.from_numpy(np.asarray(scales).astype(np.float32)).view(-1, 1)
    return values.flatten()[:n].reshape(shape)
