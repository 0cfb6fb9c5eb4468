import types
import uuid

import pytest

import halvern.submitter as submitter_module
from halvern.submitter import OrvekTaskSubmitter
from testing.hostile_bucket import hostile_bucket  # noqa: F401 (a fixture of the tests here)


@pytest.fixture
def submitter(local_node, storage_emulator):
    """A submitter on the local node with the emulated bucket."""
    return OrvekTaskSubmitter(rpc_url=local_node.url, service_account_path=str(storage_emulator.key_file))


@pytest.fixture
def hostile_submitter(local_node, storage_emulator, hostile_bucket):
    """A submitter on the local node whose bucket is reached through the hostile bucket proxy."""
    return hostile_bucket.connect(
        lambda: OrvekTaskSubmitter(rpc_url=local_node.url, service_account_path=str(storage_emulator.key_file)))


@pytest.fixture
def task_id():
    """A task id of this test alone, so that rounds in the shared bucket never meet."""
    return "0x" + uuid.uuid4().hex


@pytest.fixture
def bucket(storage_emulator):
    """The emulated bucket, through a client of the tests' own."""
    return storage_emulator.bucket()


@pytest.fixture
def put_object(bucket):
    """Stores one trainer's object of a round, as an upload through its URL would."""
    def put(task_id, round_num, trainer, data):
        bucket.blob(f"gradients/{task_id}/round_{round_num}/{trainer}.bin").upload_from_string(
            data, content_type="application/octet-stream")
    return put


@pytest.fixture
def round_names(bucket):
    """The object names under a round's prefix."""
    return lambda task_id, round_num: sorted(
        b.name for b in bucket.list_blobs(prefix=f"gradients/{task_id}/round_{round_num}/"))


@pytest.fixture
def fake_clock(monkeypatch):
    """Replaces the submitter's clock: sleeping advances the time at once and
    runs the test's hook (uploads arriving while the submitter waits)."""
    clock = types.SimpleNamespace(now=1000.0, sleeps=[], on_sleep=None)

    def sleep(seconds):
        clock.sleeps.append(seconds)
        clock.now += seconds
        if clock.on_sleep is not None:
            clock.on_sleep(len(clock.sleeps))

    monkeypatch.setattr(submitter_module, "time", types.SimpleNamespace(monotonic=lambda: clock.now, sleep=sleep))
    return clock
