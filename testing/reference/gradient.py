"""Plain NumPy implementation of the gradient code and the compensated mean.

The baseline that bench_gradient.py measures the extension module against, and
an independent statement of the same arithmetic that the tests compare with.
"""
import struct

import numpy as np

DBL_MIN = np.finfo(np.float64).tiny


def compress(gradients, group_size=64):
    x = np.asarray(gradients, dtype=np.float64).ravel()
    n = x.size
    num_groups = (n + group_size - 1) // group_size
    header = struct.pack("<QI", n, group_size)
    padded = np.zeros(num_groups * group_size, dtype=np.float64)
    padded[:n] = np.abs(x)
    with np.errstate(over="ignore"):  # magnitudes past 65504 become inf, as intended
        scales = padded.reshape(num_groups, group_size).max(axis=1).astype("<f2")
    signs = np.packbits(x >= 0, bitorder="little")
    return header + scales.tobytes() + signs.tobytes()


def decompress(compressed):
    n, g = struct.unpack("<QI", compressed[:12])
    num_groups = (n + g - 1) // g
    scales = np.frombuffer(compressed, dtype="<f2", count=num_groups, offset=12).astype(np.float64)
    sign_bytes = np.frombuffer(compressed, dtype=np.uint8, count=(n + 7) // 8, offset=12 + 2 * num_groups)
    bits = np.unpackbits(sign_bytes, bitorder="little")[:n]
    return np.repeat(scales, g)[:n] * np.where(bits == 1, 1.0, -1.0)


def _two_sum(a, b):
    s = a + b
    a_prime = s - b
    b_prime = s - a_prime
    return s, (a - a_prime) + (b - b_prime)


def aggregate(gradient_arrays):
    if not gradient_arrays:
        return np.array([], dtype=np.float64)
    n = len(gradient_arrays[0])
    limb0, limb1, limb2, limb3 = (np.zeros(n) for _ in range(4))
    for array in gradient_arrays:
        grads = np.asarray(array, dtype=np.float64)
        grads = np.where(np.abs(grads) < DBL_MIN, 0.0, grads)
        grads = np.where(np.isfinite(grads), grads, 0.0)
        limb0, e0 = _two_sum(limb0, grads)
        limb1, e1 = _two_sum(limb1, e0)
        limb2, e2 = _two_sum(limb2, e1)
        limb3, _ = _two_sum(limb3, e2)
    s0, e0 = _two_sum(limb2, limb3)
    s1, e1 = _two_sum(limb1, s0)
    s2, _ = _two_sum(limb0, s1)
    result = (s2 + e1) + e0
    result = np.where(np.abs(result) < DBL_MIN, 0.0, result)
    return result / len(gradient_arrays)
