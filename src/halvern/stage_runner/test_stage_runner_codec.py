"""CompressedTensor: the byte format, the codec against plain torch, and bytes from peers."""
import struct
import time

import numpy as np
import pytest
import torch

from testing.reference import stage_codec as plain
from halvern.stage_runner import CompressedTensor, compress_tensor, decompress_tensor

WORKED_1 = bytes.fromhex("02000000 0200000000000000 0300000000000000 40000000 00 01000000 0042 08000000 f5ffffffffffffff")
WORKED_2 = bytes.fromhex("01000000 0500000000000000 04000000 01 02000000 00400044 01000000 f5")


def bits(t):
    return t.contiguous().view(torch.int32)


def plain_bytes(t, group_size=64, is_backward=False):
    return plain.to_bytes(list(t.shape), group_size, is_backward, *plain.compress(t, group_size))


def plain_decode(data):
    shape, g, _, scales, signs = plain.from_bytes(data)
    return plain.decompress(shape, g, scales, signs)


@pytest.mark.parametrize(
    "values, shape, group_size, is_backward, data, decoded",
    [
        ([0.5, -1.0, 2.0, -0.25, 0.0, 3.0], [2, 3], 64, False, WORKED_1, [[3.0, -3.0, 3.0], [-3.0, 3.0, 3.0]]),
        ([1.0, -2.0, 0.5, -0.5, 4.0], [5], 4, True, WORKED_2, [2.0, -2.0, 2.0, -2.0, 4.0]),
    ],
)
def test_worked_examples(values, shape, group_size, is_backward, data, decoded):
    c = compress_tensor(torch.tensor(values).reshape(shape), group_size=group_size, is_backward=is_backward)
    assert c.to_bytes() == data
    assert (c.shape, c.group_size, c.is_backward) == (shape, group_size, is_backward)
    assert c.scales.dtype == np.float16 and c.signs.dtype == np.uint8
    back = CompressedTensor.from_bytes(data)
    assert np.array_equal(back.scales, c.scales) and np.array_equal(back.signs, c.signs)
    assert (back.shape, back.group_size, back.is_backward) == (shape, group_size, is_backward)
    out = decompress_tensor(back)
    assert out.dtype == torch.float32 and not out.requires_grad
    assert out.tolist() == decoded
    assert (c.num_elements(), c.size_bytes()) == (len(values), len(data) - 17 - 8 * len(shape))


def test_defaults_and_sizes():
    c = compress_tensor(torch.tensor([0.5, -1.0, 2.0, -0.25, 0.0, 3.0]).reshape(2, 3))
    assert (c.group_size, c.is_backward, c.size_bytes(), c.num_elements(), c.compression_ratio()) == (64, False, 10, 6, 2.4)
    assert compress_tensor(torch.randn(2, 512, 768)).compression_ratio() == 25.6

    scalar = compress_tensor(torch.tensor(-2.5))
    assert scalar.shape == [] and len(scalar.to_bytes()) == 27
    assert decompress_tensor(CompressedTensor.from_bytes(scalar.to_bytes())).shape == torch.Size([])

    empty = compress_tensor(torch.zeros(0))
    assert len(empty.to_bytes()) == 25 and empty.num_elements() == 0
    assert decompress_tensor(CompressedTensor.from_bytes(empty.to_bytes())).shape == torch.Size([0])
    with pytest.raises(ZeroDivisionError):
        empty.compression_ratio()


HOSTILE = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1e6, -65504.0, 65519.0, 65520.0, 1e-45, -6e-8, 2049.0]


@pytest.mark.parametrize("group_size", [1, 3, 7, 8, 13, 64, 100])
@pytest.mark.parametrize(
    "make",
    [
        lambda g: torch.randn(37, 11, generator=g),
        lambda g: torch.randn(3, 4, 5, generator=g).transpose(0, 2),  # not contiguous
        lambda g: torch.randn(50, generator=g)[::3],  # strided
        lambda g: (torch.randn(129, generator=g) * 1e-3).double(),  # float64 rounds to float32
        lambda g: torch.randn(64, 2, generator=g).half(),
        lambda g: torch.randn(70, generator=g).bfloat16(),
        lambda g: torch.randint(-5, 6, (9, 9), generator=g),
        lambda g: torch.randint(0, 3, (17,), generator=g, dtype=torch.uint8),
        lambda g: torch.tensor(HOSTILE * 3).view(6, 6),
        lambda g: torch.randn(8, 8, generator=g, requires_grad=True) * 2,
    ],
)
def test_matches_plain_torch_bit_for_bit(make, group_size):
    t = make(torch.Generator().manual_seed(group_size))
    data = compress_tensor(t, group_size=group_size).to_bytes()
    assert data == plain_bytes(t, group_size)
    out = decompress_tensor(CompressedTensor.from_bytes(data))
    assert out.shape == t.shape
    assert torch.equal(bits(out), bits(plain_decode(data)))


def test_decode_is_signed_scale_in_float32():
    # Scales of every kind a peer may send: signed zeros, infinities, NaNs
    # (quiet, signalling, negative), subnormal and largest finite halves.
    scales = np.array([0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE00, 0x0001, 0x7BFF], dtype=np.uint16)
    c = CompressedTensor(scales.view(np.float16), np.array([0b10101010, 0b01010101, 0b11], dtype=np.uint8),
                         [9, 2], 2, False)
    out = decompress_tensor(c)
    assert torch.equal(bits(out), bits(plain.decompress([9, 2], 2, c.scales, c.signs)))
    # float32 scales are used as they are, not narrowed to half precision
    wide = CompressedTensor(np.array([1e-10, 1e10], dtype=np.float32), np.array([0b0110], np.uint8), [4], 2, False)
    assert decompress_tensor(wide).tolist() == pytest.approx([-1e-10, 1e-10, 1e10, -1e10], rel=1e-7)


def test_from_bytes_reads_the_header_as_written():
    # Any non-zero is_backward byte is true; trailing bytes are ignored; a
    # bytearray is read from a copy.
    data = bytearray(WORKED_2)
    data[16] = 2
    c = CompressedTensor.from_bytes(bytes(data) + b"trailing")
    assert c.is_backward is True and c.shape == [5] and c.group_size == 4
    copy = CompressedTensor.from_bytes(data)
    data[-1] = 0
    assert copy.signs.tolist() == [0xF5]


@pytest.mark.parametrize(
    "cut, error",
    [
        (0, struct.error), (3, struct.error), (11, struct.error),  # shape_len, a dimension
        (15, struct.error), (16, struct.error), (20, struct.error),  # group_size, is_backward, scales_len
        (21, ValueError), (22, ValueError), (24, ValueError),  # the scale section, even or odd cut
        (25, struct.error), (28, struct.error),  # signs_len
        (29, ValueError),  # the sign section
    ],
)
def test_from_bytes_refuses_short_sections(cut, error):
    with pytest.raises(error):
        CompressedTensor.from_bytes(WORKED_2[:cut])


def test_from_bytes_bounds_claimed_counts_by_the_bytes():
    # A header that claims 2^32 - 1 scales or sign bytes fails on lengths alone.
    huge_scales = struct.pack("<IQIBI", 1, 4, 4, 0, 0xFFFFFFFF) + b"\0" * 8
    with pytest.raises(ValueError, match="scales"):
        CompressedTensor.from_bytes(huge_scales)
    huge_signs = struct.pack("<IQIBI", 1, 4, 4, 0, 1) + b"\0\0" + struct.pack("<I", 0xFFFFFFFF) + b"\xff"
    with pytest.raises(ValueError, match="sign"):
        CompressedTensor.from_bytes(huge_signs)


def record(shape, group_size=64, scales=1, signs=8):
    return CompressedTensor(np.ones(scales, np.float16), np.full(signs, 0xFF, np.uint8), shape, group_size, False)


@pytest.mark.parametrize(
    "rec, error",
    [
        (record([2 ** 62, 4]), ValueError),  # the element count overflows int64
        (record([2 ** 64]), ValueError),
        (record([-1, 4]), ValueError),
        (record([6], scales=2), ValueError),  # one group needs one scale, not a broadcast
        (record([130], scales=2), ValueError),  # three groups, two scales
        (record([6], signs=0), ValueError),  # missing sign bytes no longer decode as 0.0
        (record([6], group_size=0), ZeroDivisionError),
        (record([6], group_size=-8), ValueError),
    ],
)
def test_decompress_checks_the_record_before_allocating(rec, error):
    with pytest.raises(error):
        decompress_tensor(rec)


def test_decompress_allocates_only_the_elements():
    # Ten elements in one group of nearly 2^32: the padded length is never built.
    c = CompressedTensor(np.array([2.0], np.float16), np.array([0x0F, 0x02], np.uint8), [10], 2 ** 32 - 1, False)
    start = time.perf_counter()
    out = decompress_tensor(c)
    assert time.perf_counter() - start < 1.0  # a padded buffer would take 16 GiB
    assert out.tolist() == [2.0] * 4 + [-2.0] * 5 + [2.0]
    assert CompressedTensor.from_bytes(c.to_bytes()).group_size == 2 ** 32 - 1


def test_group_size_argument_rules():
    t = torch.randn(10)
    assert compress_tensor(t, group_size=4.9).group_size == 4
    with pytest.raises(TypeError, match="group_size"):
        compress_tensor(t, group_size="4")
    with pytest.raises(ZeroDivisionError):
        compress_tensor(t, group_size=0)
    with pytest.raises(ValueError):
        compress_tensor(t, group_size=-4)
    assert compress_tensor(t, is_backward="yes").is_backward is True


@pytest.mark.parametrize(
    "rec",
    [record([-1]), record([2], group_size=2 ** 32), record([2], group_size=-1), record([2.5])],
)
def test_to_bytes_refuses_values_that_do_not_fit(rec):
    with pytest.raises(struct.error):
        rec.to_bytes()


def test_to_bytes_writes_any_scale_precision_as_half():
    c = CompressedTensor(np.array([1.0, 65520.0, 1 / 3], np.float64), [1, 2], [3, 1], 1, 1)
    with np.errstate(over="ignore"):  # 65520 rounds to infinity, as intended
        data = c.to_bytes()
    assert data[-(4 + 2 + 6):-(4 + 2)] == np.array([1.0, np.inf, 1 / 3], dtype="<f2").tobytes()
    assert data[-2:] == b"\x01\x02" and data[24] == 1
