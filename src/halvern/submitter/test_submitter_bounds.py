"""A round against a bucket that misbehaves (the hostile bucket proxy in front of the emulator): it stalls,
lists one size and sends another, changes while the round is aggregated, or is shared with another
submitter. Every read is bounded in time and size, and every object the round deletes is accounted for."""
import sys
import time

import numpy as np
import pytest
from torch import nn

from halvern.crypto import encrypt_gradient
from halvern.gradient import compress_gradients, decompress_gradients
from testing.hostile_bucket import bounded

A, B, C, D = ("0x" + c * 40 for c in "abcd")
LATE = "0x" + "e" * 40


def codes(count, n=40):
    rng = np.random.default_rng(count)
    return [compress_gradients(rng.normal(size=n)) for _ in range(count)]


def test_uploads_larger_than_a_code_of_the_model_are_refused(hostile_submitter, hostile_bucket, task_id, put_object,
                                                             round_names, capsys):
    s = hostile_submitter
    s.create_task(nn.Linear(100, 1), "synthetic://x")  # 101 parameters: codes of 29 to 227 bytes, +64 sealed
    key = s.encryption.public_key
    honest, padded, dripped = codes(3, n=101)
    put_object(task_id, 0, A, encrypt_gradient(honest, key))
    put_object(task_id, 0, B, encrypt_gradient(padded + bytes(2 << 20), key))  # listed at its 2 MiB
    put_object(task_id, 0, C, encrypt_gradient(dripped, key))
    c_name = f"gradients/{task_id}/round_0/{C}.bin"
    hostile_bucket.pad(c_name, 64 << 20)  # listed at its own size, sent with 64 MiB of zeros after it
    capsys.readouterr()

    result = s.poll_and_aggregate(task_id, 0, min_trainers=3, timeout_seconds=60, poll_interval=1)
    assert result.contributors == [A]
    assert result.aggregated_gradient.tolist() == decompress_gradients(honest).tolist()
    bound = "4,323 bytes an encrypted gradient of the model's 101 parameters can take"  # 227 + the envelope allowance
    assert capsys.readouterr().out.splitlines()[1:] == [
        f"  ⚠ Failed to process gradient from {B}: the object holds {len(padded) + (2 << 20) + 64:,} bytes, more than the {bound}",
        f"  ⚠ Failed to process gradient from {C}: {c_name} holds more than 4,323 bytes: the download was stopped "
        "there",
    ]
    assert hostile_bucket.downloads == [f"gradients/{task_id}/round_0/{A}.bin", c_name]  # B: the listing sufficed
    assert hostile_bucket.sent_to_client(c_name) < (64 << 20) // 4
    assert round_names(task_id, 0) == []


def test_without_a_model_an_upload_is_bounded_by_a_stated_size(hostile_submitter, hostile_bucket, task_id,
                                                               put_object, capsys):
    s = hostile_submitter
    good, big = codes(2)
    put_object(task_id, 0, A, good)
    put_object(task_id, 0, B, big)
    hostile_bucket.list_size(f"gradients/{task_id}/round_0/{B}.bin", 300 << 20)
    capsys.readouterr()
    result = s._aggregate_gradients(task_id, 0, s.storage.list_gradients(task_id, 0))
    assert result.contributors == [A]
    assert capsys.readouterr().out == (f"  ⚠ Failed to process gradient from {B}: the object holds 314,572,800 bytes, "
                                       "more than the 268,435,456 bytes an upload may hold when the submitter has no "
                                       "model\n")
    assert hostile_bucket.downloads == [f"gradients/{task_id}/round_0/{A}.bin"]


def test_the_polls_time_out_bounds_its_downloads(hostile_submitter, hostile_bucket, task_id, put_object, round_names,
                                                 capsys):
    for trainer, code in zip((A, B, C, D), codes(4)):
        put_object(task_id, 0, trainer, code)
    hostile_bucket.stall_downloads = True  # the listing answers, the downloads never do
    capsys.readouterr()
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="(?m)^No valid gradients to aggregate$"):
        hostile_submitter.poll_and_aggregate(task_id, 0, min_trainers=4, timeout_seconds=3, poll_interval=1)
    # Each download alone may take 30 s or more when the poll's time-out does not bound it.
    assert time.monotonic() - started < 20
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "✓ 4 trainers submitted, aggregating..."
    assert lines[1].startswith(f"  ⚠ Failed to process gradient from {A}: the download of gradients/{task_id}/"
                               f"round_0/{A}.bin did not finish within ")
    assert lines[2:] == [f"  ⚠ Failed to process gradient from {t}: not downloaded: the poll's timeout_seconds=3 had "
                         "passed" for t in (B, C, D)]
    assert hostile_bucket.stalled == 1
    assert len(round_names(task_id, 0)) == 4  # nothing was aggregated: the round stays


def test_a_bucket_that_drips_its_reply_is_cut_off_at_the_polls_time_out(hostile_submitter, hostile_bucket, task_id,
                                                                        put_object, round_names, capsys):
    code, = codes(1)
    put_object(task_id, 0, A, code)
    name = f"gradients/{task_id}/round_0/{A}.bin"
    # A byte of the reply's status line and headers every half second: no read waits long, the head takes minutes.
    hostile_bucket.drip_heads(0.5)
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="(?m)^No valid gradients to aggregate$"):
        bounded(lambda: hostile_submitter.poll_and_aggregate(task_id, 0, min_trainers=1, timeout_seconds=3,
                                                             poll_interval=1), seconds=3 + 20)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1].startswith(f"  ⚠ Failed to process gradient from {A}: the download of {name} did not finish "
                               "within ")
    assert hostile_bucket.hung_up(name)  # the download's connection was closed, not left to drip
    assert round_names(task_id, 0) == [name]


@pytest.mark.parametrize("timeout_seconds", [2**31, sys.maxsize, 10**400])
def test_a_poll_with_a_time_out_longer_than_the_storage_takes(submitter, task_id, put_object, round_names,
                                                              timeout_seconds):
    code, = codes(1)
    put_object(task_id, 0, A, code)
    # 2**31 s wrapped round to an at-once time-out of every listing, retried without end; the larger ones overflowed.
    result = bounded(lambda: submitter.poll_and_aggregate(task_id, 0, min_trainers=1, timeout_seconds=timeout_seconds))
    assert result.contributors == [A] and round_names(task_id, 0) == []


def test_an_upload_that_arrives_during_aggregation_is_named_when_deleted(hostile_submitter, hostile_bucket, task_id,
                                                                         put_object, round_names, capsys):
    first, second, late = codes(3)
    put_object(task_id, 0, A, first)
    put_object(task_id, 0, B, second)
    # Stored after the listing, before the round's objects are deleted.
    hostile_bucket.before("download", lambda: put_object(task_id, 0, LATE, late))
    capsys.readouterr()
    result = hostile_submitter.poll_and_aggregate(task_id, 0, min_trainers=2, timeout_seconds=60, poll_interval=1)
    assert result.contributors == [A, B]
    url = f"gs://{hostile_submitter.storage.bucket_name}/gradients/{task_id}/round_0/{LATE}.bin"
    assert capsys.readouterr().out == ("✓ 2 trainers submitted, aggregating...\n"
                                       f"  ⚠ Deleted the gradient from {LATE} without counting it: {url} arrived after "
                                       "the round's gradients were listed\n")
    assert round_names(task_id, 0) == []


def test_two_submitters_of_one_round_reach_the_same_aggregate(submitter, hostile_submitter, hostile_bucket, task_id,
                                                              put_object, round_names, capsys):
    for trainer, code in zip((A, B), codes(2)):
        put_object(task_id, 0, trainer, code)
    other = {}
    # The other submitter aggregates and deletes the round while this one is about to delete it.
    hostile_bucket.before("delete", lambda: other.update(result=submitter.poll_and_aggregate(task_id, 0, min_trainers=2)))
    result = hostile_submitter.poll_and_aggregate(task_id, 0, min_trainers=2, timeout_seconds=60, poll_interval=1)
    assert result.gradient_hash == other["result"].gradient_hash and result.contributors == [A, B]
    assert "Deleted the gradient" not in capsys.readouterr().out
    assert round_names(task_id, 0) == []


@pytest.mark.parametrize("taken_at", [1, 2, 3])
def test_a_round_another_submitter_takes_while_this_one_downloads_is_not_aggregated(
        submitter, hostile_submitter, hostile_bucket, task_id, put_object, round_names, capsys, taken_at):
    for trainer, code in zip((A, B, C), codes(3)):
        put_object(task_id, 0, trainer, code)
    other = {}
    # The other submitter aggregates the whole round and deletes it before this one's download number `taken_at`.
    for _ in range(taken_at - 1):
        hostile_bucket.before("download", lambda: None)
    hostile_bucket.before("download", lambda: other.update(result=submitter.poll_and_aggregate(task_id, 0, min_trainers=3)))
    capsys.readouterr()
    with pytest.raises(RuntimeError) as info:
        hostile_submitter.poll_and_aggregate(task_id, 0, min_trainers=3, timeout_seconds=60, poll_interval=1)
    assert other["result"].num_contributors == 3
    # It stops at the first object that is gone.
    assert len(hostile_bucket.downloads) == taken_at
    gone = f"gs://{hostile_submitter.storage.bucket_name}/{hostile_bucket.downloads[-1]}"
    assert str(info.value) == (f"Round 0 of task {task_id} was taken by another submitter: {gone} was listed but was "
                               "gone when downloaded (404 Not Found); nothing was aggregated")
    assert "Failed to process" not in capsys.readouterr().out
    assert round_names(task_id, 0) == []
