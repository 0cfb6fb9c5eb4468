"""Behaviour of halvern.gradient as its users see it."""
import hashlib
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from Crypto.Hash import keccak

import halvern.gradient as gradient
from testing.reference import gradient as baseline
from halvern.gradient import (
    KSXAccumulator,
    compress_gradients,
    compute_gradient_hash,
    decompress_gradients,
    extract_signs,
    ksx_aggregate_fast,
    sign_match_ratio,
)

INF, NAN = float("inf"), float("nan")


def run_python(code, *args):
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)] if code else [sys.executable, *args],
                          capture_output=True, text=True, check=False)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


# --- the code ------------------------------------------------------------------------

def test_worked_example_bytes_and_decoding():
    code = compress_gradients([0.5, -0.25, 0.0, -0.0, 3.0], group_size=2)
    assert code == bytes.fromhex("0500000000000000" "02000000" "0038" "0000" "0042" "1d")
    assert decompress_gradients(code).tolist() == [0.5, -0.5, 0.0, 0.0, 3.0]


@pytest.mark.parametrize("n, group_size, size", [(0, 64, 12), (1, 64, 15), (65, 64, 25), (512, 64, 92), (5, 2, 19), (17, 16, 12 + 4 + 3)])
def test_code_length(n, group_size, size):
    x = np.random.default_rng(n).standard_normal(n)
    code = compress_gradients(x, group_size)
    assert len(code) == size
    assert struct.unpack("<QI", code[:12]) == (n, group_size)
    assert decompress_gradients(code).shape == (n,)


def test_empty_gradient():
    code = compress_gradients(np.array([]))
    assert code == bytes(8) + bytes([0x40, 0, 0, 0])
    out = decompress_gradients(code)
    assert out.dtype == np.float64 and out.size == 0


@pytest.mark.parametrize("make", [
    lambda x: x.tolist(),
    lambda x: x.astype(np.float32),
    lambda x: x.reshape(3, 100),
    lambda x: x.reshape(100, 3).T.copy().T,  # non-contiguous view
    lambda x: x[::1].astype(np.float16),
])
def test_inputs_encode_like_their_float64_flattening(make):
    x = np.random.default_rng(1).standard_normal(300).astype(np.float16).astype(np.float64)
    converted = make(x)
    expected = baseline.compress(np.asarray(converted, dtype=np.float64).ravel())
    assert compress_gradients(converted) == expected


def test_matches_numpy_statement_of_the_format_on_hostile_values():
    rng = np.random.default_rng(5)
    x = rng.standard_normal(5000) * np.exp2(rng.integers(-40, 20, 5000))
    x[rng.integers(0, 5000, 200)] = rng.choice([0.0, -0.0, NAN, INF, -INF, 65520.0, 65510.0, 2.0**-25, 5e-324], 200)
    for g in (1, 7, 64, 1000):
        code = compress_gradients(x, g)
        assert code == baseline.compress(x, g)
        np.testing.assert_array_equal(bits(decompress_gradients(code)), bits(baseline.decompress(code)))


def test_scales_round_directly_from_double_ties_to_even():
    # (value, decoded scale): the boundaries of binary16 rounding.
    cases = [
        (65504.0, 65504.0), (65510.0, 65504.0), (np.nextafter(65520.0, 0), 65504.0), (65520.0, INF), (70000.0, INF),
        (2.0**-25, 0.0), (np.nextafter(2.0**-25, 1), 2.0**-24), (1.5 * 2.0**-24, 2 * 2.0**-24),
        (1 + 2.0**-11, 1.0), (1 + 3 * 2.0**-11, 1 + 2.0**-9),
        (1 + 2.0**-11 + 2.0**-40, 1 + 2.0**-10),  # rounding through float32 would give 1.0
    ]
    for value, scale in cases:
        assert decompress_gradients(compress_gradients([value]))[0] == scale, value


def test_special_values_and_signs():
    out = decompress_gradients(compress_gradients([1.0, NAN, -2.0, 70000.0, -1e-9, 1e-9, -0.0, 0.0], group_size=2))
    assert np.isnan(out[:2]).all()
    assert out[2:4].tolist() == [-INF, INF]
    assert bits(out[4:6]).tolist() == bits([-0.0, 0.0]).tolist()
    assert bits(out[6:]).tolist() == bits([0.0, 0.0]).tolist()


def test_group_size_is_truncated_and_checked():
    x = np.arange(10.0)
    assert compress_gradients(x, 2.9) == compress_gradients(x, 2)
    assert compress_gradients(x, True) == compress_gradients(x, 1)
    with pytest.raises(TypeError):
        compress_gradients(x, "2")
    with pytest.raises(ZeroDivisionError):
        compress_gradients(x, 0)
    for bad in (-1, 2**32):
        with pytest.raises(struct.error):
            compress_gradients(x, bad)
    with pytest.raises(ValueError):
        compress_gradients(["a", "b"])


# --- decoding bytes from other machines ----------------------------------------------------

@pytest.mark.parametrize("value", [bytearray(b"\0" * 12), memoryview(b"\0" * 12), type("B", (bytes,), {})(b"\0" * 12), None, "x"])
def test_decoder_takes_exactly_bytes(value):
    with pytest.raises(TypeError):
        decompress_gradients(value)


def header(n, g):
    return struct.pack("<QI", n, g)


@pytest.mark.parametrize("blob, error", [
    (b"\0" * 11, struct.error),
    (header(3, 0) + b"\0" * 8, ZeroDivisionError),
    (header(3, 2) + b"\0\x3c\0", ValueError),          # scale area ends in half a value
    (header(3, 2) + b"\0\x3c", IndexError),           # second scale missing
    (header(3, 2) + b"\0\x3c\0\x3c", IndexError),     # sign byte missing
    (header(2**60, 64), IndexError),                   # huge claim, nothing behind it
    (header(2**64 - 1, 1) + b"\0" * 64, IndexError),   # byte counts past 64 bits
])
def test_decoder_rejects_short_or_hostile_blobs(blob, error):
    with pytest.raises(error):
        decompress_gradients(blob)


def test_decoder_ignores_trailing_bytes_and_reads_group_size_from_header():
    x = np.random.default_rng(2).standard_normal(100)
    code = compress_gradients(x, 16)
    np.testing.assert_array_equal(decompress_gradients(code + b"\xff" * 9), decompress_gradients(code))
    np.testing.assert_array_equal(decompress_gradients(code), baseline.decompress(code))


def test_random_bytes_never_crash_the_decoder():
    rng = np.random.default_rng(3)
    valid = compress_gradients(rng.standard_normal(200), 8)
    for i in range(3000):
        if i % 2:
            blob = rng.integers(0, 256, rng.integers(0, 40), dtype=np.uint8).tobytes()
        else:
            blob = bytearray(valid[: rng.integers(0, len(valid) + 1)])
            for _ in range(3):
                if blob:
                    blob[rng.integers(0, len(blob))] = rng.integers(0, 256)
            blob = bytes(blob)
        try:
            out = decompress_gradients(blob)
        except (struct.error, ZeroDivisionError, ValueError, IndexError):
            continue
        assert out.dtype == np.float64


# --- commitment -----------------------------------------------------------------------

def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def test_commitment_is_keccak_of_code_then_salt():
    x = np.random.default_rng(4).standard_normal(1000).astype(np.float32)
    salt = bytes(range(32))
    digest = compute_gradient_hash(x, salt)
    code = compress_gradients(x)
    assert len(digest) == 32
    assert digest == keccak256(code + salt)
    assert digest != hashlib.sha3_256(code + salt).digest()
    assert compute_gradient_hash([], b"") == keccak256(bytes(8) + b"\x40\0\0\0")
    assert compute_gradient_hash(x, salt[:-1] + b"\x00") != digest
    # Same signs and same half-precision group maxima: same code, same commitment.
    assert compute_gradient_hash(x * 1.0000001, salt) == digest


@pytest.mark.parametrize("salt", ["s", bytearray(32), memoryview(bytes(32)), None])
def test_commitment_salt_must_be_bytes(salt):
    with pytest.raises(TypeError):
        compute_gradient_hash([1.0], salt)


def test_commitment_in_a_fresh_process():
    # Nothing but the module itself has loaded the hash library here.
    result = run_python("""
        from halvern.gradient import compute_gradient_hash
        print(compute_gradient_hash([1.0, -2.0], b"salt").hex())
    """)
    assert result.returncode == 0, result.stderr
    code = compress_gradients([1.0, -2.0])
    assert result.stdout.strip() == keccak256(code + b"salt").hex()


def test_commitment_without_keccak_refuses_or_warns():
    result = run_python("""
        import sys, hashlib, warnings
        class Hide:
            def find_spec(self, name, path=None, target=None):
                if name == "Crypto" or name.startswith("Crypto."):
                    raise ImportError("hidden: " + name)
        sys.meta_path.insert(0, Hide())
        from halvern.gradient import compute_gradient_hash, compress_gradients
        try:
            compute_gradient_hash([1.0, -2.0], b"salt")
        except ImportError as e:
            print("refused:", e, "| context:", type(e.__context__).__name__)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            digest = compute_gradient_hash([1.0, -2.0], b"salt", production=0)
        print("warned:", caught[0].category.__name__, caught[0].message)
        print("sha256:", digest == hashlib.sha256(compress_gradients([1.0, -2.0]) + b"salt").digest())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: pycryptodome is required for production. Install with: pip install pycryptodome | context: ImportError",
        "warned: UserWarning Using SHA256 fallback - NOT VALID FOR PRODUCTION. Install pycryptodome: pip install pycryptodome",
        "sha256: True",
    ]


def test_commitment_encoding_errors_propagate_without_fallback():
    with pytest.raises(ValueError):
        compute_gradient_hash(["x"], b"salt", production=False)


# --- compensated accumulation --------------------------------------------------------------

def test_accumulator_recovers_cancelled_contribution():
    acc = KSXAccumulator()
    for v in (1e16, 1.0, -1e16):
        acc.add(v)
    assert (acc.sum(), acc.count) == (1.0, 3)
    assert KSXAccumulator.two_sum(1e16, 1.0) == (1e16, 1.0)


@pytest.mark.parametrize("values, count, total, mean", [
    ([], 0, 0.0, 0.0),
    ([NAN], 0, 0.0, 0.0),
    ([5e-324], 1, 0.0, 0.0),
    ([5e-308, -4e-308], 2, 0.0, 0.0),
    ([2.0, 3.0, INF], 2, 5.0, 2.5),
    ([1e308, 1e308], 2, NAN, NAN),
])
def test_accumulator_rules(values, count, total, mean):
    acc = KSXAccumulator()
    for v in values:
        acc.add(v)
    assert acc.count == count
    np.testing.assert_equal([acc.sum(), acc.mean()], [total, mean])
    if values == [5e-324]:
        assert [acc.limb0, acc.limb1, acc.limb2, acc.limb3] == [0.0] * 4


def test_accumulator_rejects_non_numbers_without_changing():
    acc = KSXAccumulator()
    acc.add(2.0)
    for bad in ("1", None, [1.0]):
        with pytest.raises(TypeError):
            acc.add(bad)
    with pytest.raises(TypeError):
        KSXAccumulator.two_sum("a", 1.0)
    assert (acc.sum(), acc.count) == (2.0, 1)


def test_aggregate_exact_mean_and_edge_values():
    assert ksx_aggregate_fast([[1e16, 1.0], [1.0, 1.0], [-1e16, 1.0]], show_progress=False).tolist() == [1 / 3, 1.0]
    assert ksx_aggregate_fast([[NAN], [2.0]], show_progress=False).tolist() == [1.0]
    single = ksx_aggregate_fast([np.array([-0.0, 5e-324, INF, -7.5], dtype=np.float64)], show_progress=False)
    assert bits(single).tolist() == bits([0.0, 0.0, 0.0, -7.5]).tolist()
    assert np.isnan(ksx_aggregate_fast([[1e308], [1e308]], show_progress=False)[0])
    empty = ksx_aggregate_fast([])
    assert empty.dtype == np.float64 and empty.size == 0


def test_aggregate_matches_numpy_statement_bit_for_bit():
    rng = np.random.default_rng(6)
    arrays = [rng.standard_normal(3001) * np.exp2(rng.integers(-60, 60, 3001)) for _ in range(7)]
    arrays[2][::17] = NAN
    arrays[3][::19] = -INF
    arrays[4][::23] = 5e-324
    mixed = [a.astype(np.float32) if i % 2 else a for i, a in enumerate(arrays)]
    ours = ksx_aggregate_fast(mixed, show_progress=False)
    np.testing.assert_array_equal(bits(ours), bits(baseline.aggregate(mixed)))
    assert ours.dtype == np.float64


def test_aggregate_progress_lines(capsys):
    ksx_aggregate_fast([np.ones(1234), np.ones(1234)])
    assert capsys.readouterr().out == (
        "  KSX aggregating 2 trainers \u00d7 1,234 params...\n"
        "    Trainer 1/2 aggregated\n"
        "    Trainer 2/2 aggregated\n")
    ksx_aggregate_fast([np.ones(3)], show_progress=0)
    assert capsys.readouterr().out == ""


def test_aggregate_errors_arrive_at_their_turn(capsys):
    with pytest.raises(ValueError):
        ksx_aggregate_fast([np.ones(3), np.ones(4)])
    assert capsys.readouterr().out.splitlines() == [
        "  KSX aggregating 2 trainers \u00d7 3 params...", "    Trainer 1/2 aggregated"]
    for bad in ((np.ones(3),), None, type("L", (list,), {})([np.ones(3)])):
        with pytest.raises(TypeError):
            ksx_aggregate_fast(bad)
    with pytest.raises(TypeError):
        ksx_aggregate_fast([1.0, [2.0]])
    with pytest.raises(ValueError):
        ksx_aggregate_fast([[1.0], ["x"]], show_progress=False)


def test_aggregate_broadcasts_one_element_inputs():
    assert ksx_aggregate_fast([[1.0, 2.0, 3.0], [3.0]], show_progress=False).tolist() == [2.0, 2.5, 3.0]
    assert ksx_aggregate_fast([[1.0, 2.0], 4.0], show_progress=False).tolist() == [2.5, 3.0]


# --- sign agreement ---------------------------------------------------------------------

def test_extract_signs():
    signs = extract_signs(np.array([-1.5, -0.0, 0.0, 2.0, NAN, -INF]))
    assert signs.dtype == np.int8 and signs.tolist() == [0, 1, 1, 1, 0, 0]
    with pytest.raises(TypeError):
        extract_signs([1.0, -1.0])


def test_sign_match_ratio():
    assert sign_match_ratio(np.array([]), np.array([])) == 0.0
    assert sign_match_ratio(np.array([1.0, -1.0, 0.0, -2.0]), np.array([2.0, 3.0, -0.0, -1.0])) == 0.75
    x = np.random.default_rng(8).standard_normal(1000)
    assert sign_match_ratio(x, decompress_gradients(compress_gradients(x))) == 1.0


# --- the module -----------------------------------------------------------------------

def test_module_names_and_silent_load():
    own = {k for k in vars(gradient) if not k.startswith("__")}
    assert own == {"np", "List", "Tuple", "struct", "KSXAccumulator", "compress_gradients", "decompress_gradients",
                   "compute_gradient_hash", "ksx_aggregate_fast", "extract_signs", "sign_match_ratio"}
    assert gradient.np is np and gradient.struct is struct
    result = run_python("import halvern.gradient")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_self_test_program_output():
    result = run_python(None, "-m", "halvern.gradient")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Testing KSX Accumulator...\n"
        "  Naive: 0.0 (should be 1.0)\n"
        "  KSX:   1.0 (should be 1.0)\n"
        "  KSX correct: True\n"
        "\n"
        "Testing gradient compression...\n"
        "  Original: 4096 bytes\n"
        "  Compressed: 92 bytes\n"
        "  Ratio: 44.5x\n"
        "  Sign match: 100.0%\n")


@pytest.mark.parametrize("threads", [1, 3, None], ids=["one-thread", "three-threads", "all-cpus"])
def test_large_inputs_give_the_same_bits_on_any_thread_setting(monkeypatch, threads):
    # Past a million elements the kernels split the work over as many threads as
    # torch is set to use once it is loaded (OMP_NUM_THREADS before that).
    torch = pytest.importorskip("torch")
    saved = torch.get_num_threads()
    torch.set_num_threads(threads or len(os.sched_getaffinity(0)))
    try:
        rng = np.random.default_rng(8)
        n = (1 << 20) + 4099
        x = rng.standard_normal(n).astype(np.float32)
        x[::97] = NAN
        code = compress_gradients(x)
        assert code == baseline.compress(x)
        np.testing.assert_array_equal(bits(decompress_gradients(code)), bits(baseline.decompress(code)))
        arrays = [x, rng.standard_normal(n) * 1e16, np.float64([0.5])]
        np.testing.assert_array_equal(bits(ksx_aggregate_fast(arrays, show_progress=False)),
                                      bits(baseline.aggregate(arrays)))
    finally:
        torch.set_num_threads(saved)
