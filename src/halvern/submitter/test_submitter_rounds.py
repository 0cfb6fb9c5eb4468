"""A round: upload URLs, polling, aggregation of the bucket's objects, applying the mean and confirming it."""
import hashlib
import types
import urllib.parse

import numpy as np
import pytest
import torch
from google.api_core.exceptions import NotFound
from torch import nn

from halvern.crypto import encrypt_gradient
from halvern.gradient import compress_gradients, decompress_gradients, ksx_aggregate_fast
from halvern.submitter import AggregationResult, OrvekTaskSubmitter
from testing.raised import RAISED, raised_at_every_torch_call

A, B, C, D = ("0x" + c * 40 for c in "abcd")


def bits(x):
    return np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)


def plain_mean(codes):
    """The aggregate as stated: decode each code, zero-pad to the longest, compensated mean."""
    decoded = [decompress_gradients(c) for c in codes]
    if len(decoded) == 1:
        return decoded[0]
    n = max(len(d) for d in decoded)
    return ksx_aggregate_fast([np.pad(d, (0, n - len(d))) for d in decoded], show_progress=False)


def hostile_code(rng, n, group, finite=True):
    """A code whose scales include zeros of both signs, subnormal and the largest halves, and unless `finite`,
    infinities and NaNs."""
    groups = -(-n // group)
    scales = rng.integers(0, 0x7C00, groups, dtype=np.uint16)
    special = np.array([0x0000, 0x8000, 0x0001, 0x7BFF] + ([] if finite else [0x7C00, 0xFC00, 0x7E00, 0xFE01]),
                       dtype=np.uint16)
    pick = rng.random(groups) < 0.3
    scales[pick] = rng.choice(special, pick.sum())
    signs = rng.integers(0, 256, -(-n // 8), dtype=np.uint8)
    return np.uint64(n).tobytes() + np.uint32(group).tobytes() + scales.astype("<u2").tobytes() + signs.tobytes()


# --- upload URLs -------------------------------------------------------------------------------------------


def test_upload_urls_name_each_trainers_object(submitter, task_id, storage_emulator):
    mixed = "0x" + "aB" * 20
    urls = submitter.generate_upload_urls(task_id, 2.9, [A, mixed, A], expiration_minutes=5)
    assert list(urls) == [A, mixed]
    for trainer, url in urls.items():
        parts = urllib.parse.urlsplit(url)
        assert urllib.parse.unquote(parts.path) == f"/{storage_emulator.bucket_name}/gradients/{task_id}/round_2/{trainer}.bin"
        assert dict(urllib.parse.parse_qsl(parts.query))["X-Goog-Expires"] == "300"


@pytest.mark.parametrize("name", [
    "0x" + "a" * 39, "0x" + "a" * 41, "0X" + "a" * 40, "a" * 42, "0x" + "g" * 40, "0x" + "a" * 38 + "/x",
    "../0x" + "a" * 40, "0x" + "a" * 36 + ".bin", "0x" + "a" * 39 + "\n", "", "0x" + "a" * 39 + "\ud800",
])
def test_upload_urls_only_for_account_addresses(submitter, task_id, name):
    with pytest.raises(ValueError) as info:
        submitter.generate_upload_urls(task_id, 0, [A, name])
    assert repr(name) in str(info.value)


@pytest.mark.parametrize("args, error", [
    ((None, 0, [A]), TypeError), (("t", "0", [A]), TypeError), (("t", 0, (A,)), TypeError),
    (("t", 0, [A], 60.0), TypeError), (("t", 0, [A, b"0x"]), TypeError),
])
def test_upload_urls_argument_types(submitter, args, error):
    with pytest.raises(error):
        submitter.generate_upload_urls(*args)


def test_upload_urls_and_polls_need_storage(local_node):
    s = OrvekTaskSubmitter(local_node.url)
    with pytest.raises(RuntimeError) as urls:
        s.generate_upload_urls("t", 0, [A])
    with pytest.raises(RuntimeError) as poll:
        s.poll_and_aggregate("t", 0)
    assert (str(urls.value), str(poll.value)) == ("Storage not configured. Provide service_account_path.",
                                                  "Storage not configured.")


# --- polling ------------------------------------------------------------------------------------------------


def test_poll_waits_for_enough_uploads_then_aggregates(submitter, task_id, fake_clock, put_object, round_names,
                                                       capsys):
    codes = [compress_gradients(np.linspace(-1, 1, 50) * (i + 1)) for i in range(3)]
    submitter.encryption = None
    put_object(task_id, 4, A, codes[0])
    fake_clock.on_sleep = lambda count: put_object(task_id, 4, [B, C][count - 1], codes[count])
    result = submitter.poll_and_aggregate(task_id, 4, min_trainers=3, timeout_seconds=60, poll_interval=7)
    assert fake_clock.sleeps == [7, 7]
    assert capsys.readouterr().out == ("  Waiting... 1/3 trainers\n  Waiting... 2/3 trainers\n"
                                       "✓ 3 trainers submitted, aggregating...\n")
    assert type(result) is AggregationResult and result.round_num == 4 and result.contributors == [A, B, C]
    assert bits(result.aggregated_gradient).tolist() == bits(plain_mean(codes)).tolist()
    assert round_names(task_id, 4) == []


def test_poll_times_out_and_leaves_the_round(submitter, task_id, fake_clock, put_object, round_names, capsys):
    put_object(task_id, 0, A, compress_gradients(np.ones(8)))
    assert submitter.poll_and_aggregate(task_id, 0, min_trainers=2, timeout_seconds=10, poll_interval=4) is None
    # lists at 0, 4 and 8 s; the sleep after the last listing ends past the time-out
    assert fake_clock.sleeps == [4, 4, 4]
    assert capsys.readouterr().out.splitlines() == ["  Waiting... 1/2 trainers"] * 3 + ["⚠ Timeout waiting for trainers"]
    assert len(round_names(task_id, 0)) == 1
    assert submitter.poll_and_aggregate(task_id, 0, timeout_seconds=0) is None
    assert capsys.readouterr().out == "⚠ Timeout waiting for trainers\n" and len(fake_clock.sleeps) == 3


def test_poll_of_an_empty_round_with_min_trainers_zero(submitter, task_id, fake_clock, capsys):
    with pytest.raises(RuntimeError, match="(?m)^No valid gradients to aggregate$"):
        submitter.poll_and_aggregate(task_id, 0, min_trainers=0)
    assert capsys.readouterr().out == "✓ 0 trainers submitted, aggregating...\n"


@pytest.mark.parametrize("kwargs", [{"task_id": None}, {"round_num": 1.0}, {"min_trainers": True},
                                    {"timeout_seconds": 1.5}, {"poll_interval": "5"}])
def test_poll_argument_types(submitter, kwargs):
    with pytest.raises(TypeError):
        submitter.poll_and_aggregate(**{"task_id": "t", "round_num": 0, **kwargs})


# --- aggregation --------------------------------------------------------------------------------------------


def flip_last_bit(data: bytes) -> bytes:
    """The same bytes with the last one altered, whatever its value was."""
    return data[:-1] + bytes([data[-1] ^ 1])


def test_a_round_with_failures_aggregates_the_usable_uploads(submitter, task_id, put_object, round_names, capsys):
    submitter.create_task(nn.Linear(10, 6), "synthetic://x")  # 66 parameters, a key to decrypt with
    capsys.readouterr()
    key = submitter.encryption.public_key
    rng = np.random.default_rng(3)
    good = {A: compress_gradients(rng.normal(size=66)), C: compress_gradients(rng.normal(size=66), group_size=7),
            D: compress_gradients(rng.normal(size=66).astype(np.float32))}
    for trainer, code in good.items():
        put_object(task_id, 1, trainer, encrypt_gradient(code, key))
    bad = {
        "0x" + "1" * 40: (b"junk" * 20, "not an encrypted gradient"),
        "0x" + "2" * 40: (compress_gradients(np.ones(4)), "not an encrypted gradient"),  # not encrypted
        "0x" + "3" * 40: (encrypt_gradient(compress_gradients(np.ones(67)), key),
                          "gradient has 67 elements, the model has 66 parameters"),
        # zero-padded, it would scale the others' values down past its end
        "0x" + "6" * 40: (encrypt_gradient(compress_gradients(np.ones(60)), key),
                          "gradient has 60 elements, the model has 66 parameters"),
        # its NaNs would count as 0 while the mean still divides by every contributor
        "0x" + "7" * 40: (encrypt_gradient(compress_gradients(np.r_[np.ones(64), np.nan, 1.0]), key),
                          "gradient decodes to non-finite values (from element 64 on, the scale of group 1)"),
        "0x" + "4" * 40: (encrypt_gradient(compress_gradients(np.ones(66))[:-1], key), "cut short"),
        "0x" + "5" * 40: (encrypt_gradient(b"\x01" * 5, key), "unpack requires a buffer of 12 bytes"),
        B: (flip_last_bit(encrypt_gradient(good[A], key)), "does not authenticate"),  # altered
    }
    for trainer, (data, _) in bad.items():
        put_object(task_id, 1, trainer, data)
    listing = submitter.storage.list_gradients(task_id, 1)
    result = submitter._aggregate_gradients(task_id, 1.7, listing)

    order = [e["trainer"] for e in listing]
    assert result.contributors == [t for t in order if t in good] and result.num_contributors == 3
    assert bits(result.aggregated_gradient).tolist() == bits(plain_mean([good[t] for t in result.contributors])).tolist()
    assert result.gradient_hash == hashlib.sha256(result.aggregated_gradient.astype("<f8").tobytes()).hexdigest()
    assert result.round_num == 1
    lines = capsys.readouterr().out.splitlines()
    assert [l.split(":")[0] for l in lines] == [f"  ⚠ Failed to process gradient from {t}" for t in order if t in bad]
    for line in lines:
        assert bad[line.split()[6][:-1]][1] in line
    assert round_names(task_id, 1) == []  # every object, the failed ones too


def test_a_lone_gradient_is_the_aggregate_unless_it_decodes_to_non_finite_values(submitter, task_id, put_object,
                                                                                  capsys):
    submitter.encryption = None
    finite = compress_gradients(np.array([1.0, -2.0, 3.0, -0.0]), group_size=1)
    put_object(task_id, 0, A, finite)
    alone = submitter._aggregate_gradients(task_id, 0, submitter.storage.list_gradients(task_id, 0))
    assert bits(alone.aggregated_gradient).tolist() == bits(decompress_gradients(finite)).tolist()
    assert alone.gradient_hash == hashlib.sha256(decompress_gradients(finite).tobytes()).hexdigest()
    overflow = compress_gradients(np.array([0.5, -0.5, 1e6, -1e6]), group_size=2)  # the second scale overflows a half
    put_object(task_id, 1, A, overflow)
    with pytest.raises(RuntimeError, match="(?m)^No valid gradients to aggregate$"):
        submitter._aggregate_gradients(task_id, 1, submitter.storage.list_gradients(task_id, 1))
    assert capsys.readouterr().out == (f"  ⚠ Failed to process gradient from {A}: gradient decodes to non-finite "
                                       "values (from element 2 on, the scale of group 1)\n")


def negative_first_scale(code):
    """The same values with the first group's scale negative and its signs inverted (the decoder multiplies)."""
    out = bytearray(code)
    out[13] |= 0x80
    for i in range(12 + 2 * 3, 12 + 2 * 3 + 8):  # 131 elements in groups of 64: 3 scales, then the signs of group 0
        out[i] ^= 0xFF
    return bytes(out)


@pytest.mark.parametrize("copy, counted_once", [
    (lambda code: code + b"\0", True),
    (lambda code: code + bytes(1000), True),
    (lambda code: code[:-1] + bytes([code[-1] | 0xF8]), True),  # the last sign byte's 5 unused bits
    (negative_first_scale, True),
    (lambda code: compress_gradients(decompress_gradients(code), group_size=1), True),
    (lambda code: code[:-1] + bytes([code[-1] ^ 0x01]), False),  # one sign: another gradient
    (lambda code: code[:26] + bytes([code[26] ^ 0x40]) + code[27:], False),  # element 70's sign
])
def test_a_copy_in_other_bytes_counts_once(submitter, task_id, put_object, capsys, copy, counted_once):
    submitter.encryption = None  # no model: any length is taken, trailing bytes ignored
    code = compress_gradients(np.random.default_rng(5).normal(size=131))
    other = copy(code)
    assert other != code and (np.array_equal(decompress_gradients(other), decompress_gradients(code)) == counted_once)
    put_object(task_id, 0, A, code)
    put_object(task_id, 0, B, other)
    result = submitter._aggregate_gradients(task_id, 0, submitter.storage.list_gradients(task_id, 0))
    url = f"gs://{submitter.storage.bucket_name}/gradients/{task_id}/round_0/"
    if counted_once:
        assert result.contributors == [A]
        assert bits(result.aggregated_gradient).tolist() == bits(decompress_gradients(code)).tolist()
        assert capsys.readouterr().out == (f"  ⚠ Duplicate gradient from {B}: {url}{B}.bin holds the same gradient as "
                                           f"{url}{A}.bin; counted once\n")
    else:
        assert result.contributors == [A, B] and capsys.readouterr().out == ""


def test_no_usable_gradient_leaves_the_round(submitter, task_id, put_object, round_names, capsys):
    put_object(task_id, 0, A, b"not a gradient")
    with pytest.raises(RuntimeError, match="(?m)^No valid gradients to aggregate$"):
        submitter._aggregate_gradients(task_id, 0, submitter.storage.list_gradients(task_id, 0))
    assert len(round_names(task_id, 0)) == 1
    with pytest.raises(KeyError):  # an entry without its trainer
        submitter._aggregate_gradients(task_id, 0, [{"storage_url": f"gradients/{task_id}/round_0/{A}.bin"}])


class MemoryBucket:
    """Objects held in memory: the arithmetic below needs no network."""

    def __init__(self, objects):
        self.objects = objects

    def download_gradient(self, url, timeout=None, max_bytes=None):
        return self.objects[url]

    def delete_round(self, task_id, round_num, timeout=None):
        pass


@pytest.mark.parametrize("seed", range(6))
def test_the_fused_aggregate_matches_the_plain_composition_on_hostile_codes(seed):
    rng = np.random.default_rng(seed)
    count = int(rng.integers(2, 9))
    longest = int(rng.integers(1, 5000))
    # Without a model, shorter codes are padded; a code that decodes to non-finite values is no contributor.
    finite = [i == 0 or rng.random() < 0.7 for i in range(count)]
    codes = [hostile_code(rng, longest if i == 0 else int(rng.integers(0, longest + 1)),
                          int(rng.choice([1, 7, 64, 300])), finite[i]) for i in range(count)]
    s = OrvekTaskSubmitter()
    s.storage = MemoryBucket({f"gs://b/{i}": c for i, c in enumerate(codes)})
    listing = [{"trainer": f"t{i}", "storage_url": f"gs://b/{i}"} for i in range(count)]
    result = s._aggregate_gradients("t", 0, listing)
    sound = [i for i in range(count) if np.isfinite(decompress_gradients(codes[i])).all()]
    assert result.contributors == [f"t{i}" for i in sound]
    assert bits(result.aggregated_gradient).tolist() == bits(plain_mean([codes[i] for i in sound])).tolist()


def raise_(exc):
    raise exc


@pytest.mark.parametrize("bad, line", [
    (lambda data: bytearray(data), "decompress_gradients() argument 'compressed' must be bytes, not bytearray"),
    (lambda data: raise_(OSError("key store unreadable")), "key store unreadable"),
    # only the download's not-found says that the object is gone
    (lambda data: raise_(NotFound("key not found")), "404 key not found"),
])
def test_a_decryption_that_fails_or_gives_no_bytes_fails_that_upload_only(bad, line, capsys):
    good = compress_gradients(np.arange(4.0))
    s = OrvekTaskSubmitter()
    s.storage = MemoryBucket({"gs://b/good": good, "gs://b/bad": good + b"!"})
    s.encryption = types.SimpleNamespace(decrypt=lambda data: data if data == good else bad(data))
    listing = [{"trainer": "bad", "storage_url": "gs://b/bad"}, {"trainer": "good", "storage_url": "gs://b/good"}]
    result = s._aggregate_gradients("t", 0, listing)
    assert result.contributors == ["good"]
    assert capsys.readouterr().out == f"  ⚠ Failed to process gradient from bad: {line}\n"


def test_an_interrupt_is_not_taken_for_a_failed_upload():
    s = OrvekTaskSubmitter()
    s.storage = MemoryBucket({"gs://b/0": compress_gradients(np.ones(3))})
    s.encryption = types.SimpleNamespace(decrypt=lambda data: raise_(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        s._aggregate_gradients("t", 0, [{"trainer": "a", "storage_url": "gs://b/0"}])


def test_ksx_aggregate_pads_and_averages():
    s = OrvekTaskSubmitter()
    short, long = np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0, 7.0, 8.0], dtype=np.float32)
    assert s._ksx_aggregate([short, long]).tolist() == [2.5, 3.5, 4.5, 3.5, 4.0]
    assert s._ksx_aggregate([short]) is short
    rng = np.random.default_rng(0)
    arrays = [rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n) for n in (7, 1, 1000, 999)]
    arrays[0][2] = np.nan
    n = 1000
    expected = ksx_aggregate_fast([np.pad(a, (0, n - len(a))) for a in arrays], show_progress=False)
    assert bits(s._ksx_aggregate(arrays)).tolist() == bits(expected).tolist()
    with_nan = np.array([np.inf, 1.0, np.nan], dtype=np.float32)
    cleaned = s._ksx_aggregate([with_nan])
    assert cleaned.tolist() == [0.0, 1.0, 0.0] and np.isnan(with_nan[2])
    with pytest.raises(ValueError):
        s._ksx_aggregate([])
    with pytest.raises(ValueError):
        s._ksx_aggregate([np.ones(3), np.ones((2, 2))])
    with pytest.raises(TypeError):
        s._ksx_aggregate((short,))


# --- applying the mean -----------------------------------------------------------------------------------------


class CountingSGD(torch.optim.SGD):
    steps = 0

    def step(self, closure=None):
        self.steps += 1
        return super().step(closure)


def expected_write(params, gradient, lr_scale):
    """The write as stated: torch.tensor(slice, dtype, device).view(shape) * lr_scale per parameter with a gradient."""
    out, idx = {}, 0
    for i, p in enumerate(params):
        if p.grad is None:
            continue
        n = p.numel()
        out[i] = torch.tensor(gradient[idx:idx + n], dtype=p.dtype, device=p.device).view(p.shape) * lr_scale
        idx += n
    return out


def raw_bits(t):
    return t.contiguous().view({2: torch.int16, 4: torch.int32, 8: torch.int64}[t.element_size()])


def hostile_values(rng, n):
    v = rng.normal(size=n) * 10.0 ** rng.integers(-9, 6, n)
    v[::17] = 1 + 2.0 ** -11 + 2.0 ** -40  # rounds differently straight to binary16 than through float32
    v[::23] = np.nan
    v[::29] = 70000.0
    return v


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64, torch.bfloat16])
@pytest.mark.parametrize("lr_scale", [1.0, 0.37, -3])
def test_apply_writes_as_torch_rounds(dtype, lr_scale):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(40, 30), nn.Linear(30, 20), nn.Linear(20, 5)).to(dtype)
    params = list(model.parameters())
    for p in params:
        p.grad = torch.full_like(p, 7.0)
    params[2].grad = None  # a parameter without a gradient in between
    params[4].grad = torch.full((5, 20), 7.0, dtype=dtype).t().contiguous().t()  # strided: written by torch
    total = sum(p.numel() for p in params if p.grad is not None)
    gradient = hostile_values(np.random.default_rng(1), total + 9)  # the surplus is ignored
    want = expected_write(params, gradient, lr_scale)
    s = OrvekTaskSubmitter()
    s.model = model
    opt = CountingSGD(model.parameters(), lr=0.0)
    s.apply_gradient(AggregationResult(0, 3, gradient, "", []), opt, lr_scale)
    assert opt.steps == 1 and params[2].grad is None
    for i, w in want.items():
        got = params[i].grad
        assert got.dtype == dtype and torch.equal(raw_bits(got), raw_bits(w))


def test_a_short_aggregate_is_refused_before_anything_is_written():
    model = nn.Linear(3, 2)
    for p in model.parameters():
        p.grad = torch.ones_like(p)
    s = OrvekTaskSubmitter()
    s.model = model
    opt = CountingSGD(model.parameters(), lr=0.1)
    with pytest.raises(ValueError, match="has 7 elements but the model's gradients take 8"):
        s.apply_gradient(types.SimpleNamespace(aggregated_gradient=np.zeros(7)), opt)
    assert opt.steps == 0 and all(torch.equal(p.grad, torch.ones_like(p)) for p in model.parameters())


def test_a_fresh_model_gets_zero_gradients_before_the_write():
    model = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 1))
    model[0].bias.requires_grad_(False)  # skipped, as the trainer's flattening skips it
    s = OrvekTaskSubmitter()
    s.model = model
    opt = CountingSGD(model.parameters(), lr=1.0)
    before = model[0].weight.detach().clone()
    s.apply_gradient(AggregationResult(0, 1, np.arange(1.0, 8.0), "", []), opt, lr_scale=2)
    assert model[0].bias.grad is None
    assert model[0].weight.grad.tolist() == [[2.0, 4.0], [6.0, 8.0]]
    assert model[1].weight.grad.tolist() == [[10.0, 12.0]] and model[1].bias.grad.tolist() == [14.0]
    assert torch.equal(model[0].weight.detach(), before - model[0].weight.grad) and opt.steps == 1


# An error raised at any torch call of an application (a read of a parameter's
# device, type or shape through a hook included), a Ctrl-C as much as the
# hook's own error, comes out of the call as it is.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
def test_an_error_raised_at_any_torch_call_of_an_application_comes_out_as_it_is(raised):
    def make():
        model = nn.Sequential(nn.Linear(3, 2), nn.Linear(2, 1)).to(torch.bfloat16)  # written through torch
        for p in model.parameters():
            p.grad = torch.ones_like(p)
        s = OrvekTaskSubmitter()
        s.model = model
        opt = types.SimpleNamespace(step=lambda: None)
        return lambda: s.apply_gradient(AggregationResult(0, 1, np.arange(11.0), "", []), opt) or [
            p.grad for p in model.parameters()]
    assert raised_at_every_torch_call(make, raised) == []


def test_apply_without_a_model():
    opt = CountingSGD([nn.Parameter(torch.zeros(1))], lr=0.1)
    with pytest.raises(RuntimeError, match="create a task first"):
        OrvekTaskSubmitter().apply_gradient(AggregationResult(0, 1, np.zeros(1), "", []), opt)
    assert opt.steps == 0


# --- confirmation ------------------------------------------------------------------------------------------------


def test_confirm_aggregation_records_the_hash_on_the_node(submitter, local_node, monkeypatch):
    task = submitter.create_task(nn.Linear(2, 1), "synthetic://x")
    reply = submitter.confirm_aggregation(task.task_id, 2.9, "ab" * 32)
    assert reply["confirmed"] is True
    assert local_node.received("confirm_aggregation")[-1]["params"] == {
        "taskId": task.task_id, "round": 2, "aggregationHash": "ab" * 32}
    monkeypatch.setattr(submitter.client, "call", lambda method, params: None)
    assert submitter.confirm_aggregation(task.task_id, 0, "ab" * 32) is None
    monkeypatch.setattr(submitter.client, "call", lambda method, params: ["confirmed"])
    with pytest.raises(TypeError):
        submitter.confirm_aggregation(task.task_id, 0, "ab" * 32)
    with pytest.raises(TypeError):
        submitter.confirm_aggregation(task.task_id, 0, b"ab")


def test_a_listed_upload_gone_when_downloaded_fails_the_round_and_leaves_the_rest(submitter, task_id, bucket,
                                                                                  put_object, round_names, capsys):
    submitter.encryption = None
    junk = "0x" + "0" * 40  # listed first: refused as ever
    put_object(task_id, 2, junk, b"not a gradient")
    for trainer in (A, B, C):
        put_object(task_id, 2, trainer, compress_gradients(np.ones(5)))
    listing = submitter.storage.list_gradients(task_id, 2)
    assert [e["trainer"] for e in listing] == [junk, A, B, C]
    bucket.blob(f"gradients/{task_id}/round_2/{B}.bin").delete()  # as another submitter's deletion of the round
    with pytest.raises(RuntimeError) as info:
        submitter._aggregate_gradients(task_id, 2, listing)
    assert str(info.value) == (f"Round 2 of task {task_id} was taken by another submitter: {listing[2]['storage_url']} "
                               "was listed but was gone when downloaded (404 Not Found); nothing was aggregated")
    assert type(info.value.__context__) is NotFound
    lines = capsys.readouterr().out.splitlines()  # no line for the gone one: it is no trainer's failure
    assert len(lines) == 1 and lines[0].startswith(f"  ⚠ Failed to process gradient from {junk}: compressed gradient")
    assert round_names(task_id, 2) == [f"gradients/{task_id}/round_2/{t}.bin" for t in (junk, A, C)]
