"""FirebaseGradientStorage against the storage emulator: names, connection, gradients, layer slices."""
import dataclasses
import datetime
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time
import urllib.parse
import uuid
from fractions import Fraction

import pytest

import halvern.bucket_io as bucket_io
from halvern.bucket_io import FirebaseGradientStorage, GradientRef
from testing.hostile_bucket import bounded

HINT = "Storage not initialized. Provide service_account_path."
SHORT = "Storage not initialized."
INSTALL = "google-cloud-storage required for Bucket IO. Install: pip install google-cloud-storage"


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          check=False, env={**os.environ, **(env or {})})


@pytest.fixture
def storage(storage_emulator):
    return FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file))


@pytest.fixture
def bucket(storage_emulator):
    """The emulated bucket, seen through a client of the tests' own."""
    return storage_emulator.bucket()


@pytest.fixture
def task():
    return "t" + uuid.uuid4().hex[:15]


def names(bucket, prefix):
    return sorted(b.name for b in bucket.list_blobs(prefix=prefix))


def signed_object(url):
    """The object name a signed URL points at, and its query parameters."""
    parts = urllib.parse.urlsplit(url)
    bucket, _, name = urllib.parse.unquote(parts.path).lstrip("/").partition("/")
    return bucket, name, dict(urllib.parse.parse_qsl(parts.query))


# --- module and record --------------------------------------------------------------------

def test_module_loads_and_works_unconnected_without_the_cloud_libraries():
    result = run_python("""
        import sys
        sys.modules["google.cloud"] = None
        sys.modules["google.oauth2"] = None
        import halvern.bucket_io as b
        assert not [m for m, mod in sys.modules.items() if mod and m.startswith(("google", "requests"))]
        s = b.FirebaseGradientStorage()
        assert (s.bucket_name, s._client, s._bucket) == ("orvek-network.appspot.com", None, None)
        try:
            b.FirebaseGradientStorage(service_account_path="/does/not/matter.json")
        except ImportError as e:
            print(str(e))
            print(type(e.__context__).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [INSTALL, "ModuleNotFoundError"]


def test_import_error_inside_the_credentials_library_gets_the_install_hint(tmp_path):
    result = run_python("""
        import sys
        sys.modules["google.oauth2.service_account"] = None
        import halvern.bucket_io as b
        try:
            b.FirebaseGradientStorage(service_account_path="key.json")
        except ImportError as e:
            print(str(e))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == INSTALL


def test_gradient_ref_record():
    by_position = GradientRef("u", "h", 1)
    assert by_position == GradientRef(storage_url="u", content_hash="h", size_bytes=1, expires_at=None)
    assert [f.name for f in dataclasses.fields(GradientRef)] == ["storage_url", "content_hash", "size_bytes",
                                                               "expires_at"]
    assert repr(by_position) == "GradientRef(storage_url='u', content_hash='h', size_bytes=1, expires_at=None)"
    by_position.expires_at = 5
    assert by_position != GradientRef("u", "h", 1)
    assert GradientRef.__hash__ is None
    assert GradientRef.__module__ == "halvern.bucket_io"


# --- connection -------------------------------------------------------------------------

UNCONNECTED_CALLS = [
    ("upload_gradient", (b"x", "t", 0, "0xab"), HINT),
    ("download_gradient", ("gs://b/x",), HINT),
    ("generate_signed_upload_url", ("t", 0, "0xab"), HINT),
    ("generate_signed_download_url", ("gs://b/x",), HINT),
    ("list_gradients", ("t", 0), SHORT),
    ("delete_round", ("t", 0), SHORT),
    ("upload_aggregated", (b"x", "t", 0), SHORT),
    ("upload_layer", (b"x", "t", 0, 1), SHORT),
    ("download_layer", ("gs://b/x",), SHORT),
    ("generate_layer_download_url", ("t", 0, 1), SHORT),
    ("list_layers", ("t",), SHORT),
]


@pytest.mark.parametrize("path", [None, ""])
@pytest.mark.parametrize("method, args, message", UNCONNECTED_CALLS)
def test_unconnected_storage_refuses_every_operation(path, method, args, message):
    storage = FirebaseGradientStorage(service_account_path=path)
    with pytest.raises(RuntimeError) as info:
        getattr(storage, method)(*args)
    assert str(info.value) == message


def test_connects_with_the_key_file_to_the_default_bucket(storage, storage_emulator):
    assert storage.bucket_name == storage_emulator.bucket_name == "orvek-network.appspot.com"
    assert storage._bucket.name == storage.bucket_name
    assert storage._client.project == storage_emulator.project_id
    assert storage._client._credentials.service_account_email == storage_emulator.client_email


def test_missing_key_file_raises_the_libraries_own_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        FirebaseGradientStorage(service_account_path=str(tmp_path / "missing.json"))


def test_malformed_key_file_raises_the_libraries_own_error(tmp_path):
    key = tmp_path / "key.json"
    key.write_text(json.dumps({"type": "service_account"}))
    with pytest.raises(ValueError):
        FirebaseGradientStorage(service_account_path=str(key))


def test_reconnecting_replaces_client_and_bucket_and_a_failed_one_keeps_them(storage, storage_emulator, tmp_path):
    client, bucket = storage._client, storage._bucket
    storage.bucket_name = "orvek-other"
    storage._init_with_service_account(str(storage_emulator.key_file))
    assert storage._client is not client and storage._bucket.name == "orvek-other"
    client, bucket = storage._client, storage._bucket
    with pytest.raises(FileNotFoundError):
        storage._init_with_service_account(str(tmp_path / "missing.json"))
    assert (storage._client, storage._bucket) == (client, bucket)


class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda s: FirebaseGradientStorage(bucket_name=None),
    lambda s: FirebaseGradientStorage(bucket_name=Text("b")),
    lambda s: FirebaseGradientStorage(service_account_path=b"key.json"),
    lambda s: s._init_with_service_account(None),
    lambda s: s.upload_gradient(bytearray(b"x"), "t", 0, "0xab"),
    lambda s: s.upload_gradient(b"x", None, 0, "0xab"),
    lambda s: s.upload_gradient(b"x", "t", "2", "0xab"),
    lambda s: s.upload_gradient(b"x", "t", 0, Text("0xab")),
    lambda s: s.download_gradient(b"gs://b/x"),
    lambda s: s.generate_signed_upload_url("t", 0, "0xab", expiration_minutes="60"),
    lambda s: s.generate_signed_download_url("x", expiration_minutes=None),
    lambda s: s.list_gradients("t", None),
    lambda s: s.list_gradients("t", 0, timeout="5"),
    lambda s: s.download_gradient("gs://b/x", timeout=True),
    lambda s: s.delete_round(1, 0),
    lambda s: s.delete_round("t", 0, timeout=[5]),
    lambda s: s.upload_aggregated(memoryview(b"x"), "t", 0),
    lambda s: s.upload_layer(b"x", "t", "0", 1),
    lambda s: s.download_layer(None),
    lambda s: s.generate_layer_download_url("t", 0, [1]),
    lambda s: s.list_layers(Text("t")),
])
def test_wrong_argument_types_are_refused_before_anything_happens(call):
    # Unconnected: a type check that came after the connected test would raise RuntimeError instead.
    with pytest.raises(TypeError):
        call(FirebaseGradientStorage())


# --- gradient objects -------------------------------------------------------------------

def test_upload_gradient_stores_the_bytes_and_describes_them(storage, bucket, task):
    data = bytes(range(10))
    ref = storage.upload_gradient(data, task, 2, "0xAbC")
    name = f"gradients/{task}/round_2/0xAbC.bin"
    assert ref == GradientRef(f"gs://orvek-network.appspot.com/{name}", hashlib.sha256(data).hexdigest(), 10)
    blob = bucket.get_blob(name)
    assert blob.download_as_bytes() == data and blob.content_type == "application/octet-stream"

    replaced = storage.upload_gradient(data=b"new", task_id=task, round_num=2, trainer_address="0xAbC")
    assert bucket.blob(name).download_as_bytes() == b"new" and replaced.size_bytes == 3


def test_upload_of_empty_data(storage, bucket, task):
    ref = storage.upload_gradient(b"", task, 0, "0xab")
    assert (ref.size_bytes, ref.content_hash) == (0, hashlib.sha256(b"").hexdigest())
    assert bucket.blob(f"gradients/{task}/round_0/0xab.bin").download_as_bytes() == b""


@pytest.mark.parametrize("round_num, folder", [
    (0, "round_0"), (-1, "round_-1"), (2.9, "round_2"), (-2.9, "round_-2"), (True, "round_1"),
    (Fraction(7, 2), "round_3"), (10**20, f"round_{10**20}"),
])
def test_round_numbers_are_truncated_integers(storage, task, round_num, folder):
    ref = storage.upload_gradient(b"g", task, round_num, "0xab")
    assert ref.storage_url.endswith(f"/gradients/{task}/{folder}/0xab.bin")


@pytest.mark.parametrize("task_id, address, name", [
    ("a/b", "0xAB", "gradients/a/b/round_1/0xAB.bin"),
    ("", "x", "gradients//round_1/x.bin"),
    (" T ", "0xAb/c", "gradients/ T /round_1/0xAb/c.bin"),
])
def test_texts_go_into_names_verbatim(storage, bucket, task_id, address, name):
    ref = storage.upload_gradient(b"v", task_id, 1, address)
    assert ref.storage_url == "gs://orvek-network.appspot.com/" + name
    assert bucket.blob(name).download_as_bytes() == b"v"
    bucket.blob(name).delete()


def test_download_gradient_by_storage_url_or_bare_name(storage, task):
    ref = storage.upload_gradient(b"0123456789", task, 2, "0xab")
    name = f"gradients/{task}/round_2/0xab.bin"
    assert storage.download_gradient(ref.storage_url) == b"0123456789"
    assert storage.download_gradient(name) == b"0123456789"
    # The bucket a URL names is ignored; the connected bucket is always used.
    assert storage.download_gradient(f"gs://some-other-bucket/{name}") == b"0123456789"


def test_download_of_a_missing_object_propagates_the_clients_error(storage, task):
    from google.api_core.exceptions import NotFound

    with pytest.raises(NotFound):
        storage.download_gradient(f"gs://orvek-network.appspot.com/gradients/{task}/round_0/none.bin")


@pytest.mark.parametrize("text, name", [
    ("gs://any-bucket/gradients/t/round_0/x.bin", "gradients/t/round_0/x.bin"),
    ("gs://b", ""),
    ("gs://b/", ""),
    ("gs://b/a/gs://c.bin", "a/c.bin"),
    ("gradients/t/round_0/x.bin", "gradients/t/round_0/x.bin"),
    ("https://example.com/x.bin", "https://example.com/x.bin"),
    ("GS://b/x.bin", "GS://b/x.bin"),
])
def test_reading_storage_urls(storage, text, name):
    # The signed URL names the object that was looked up, without any request.
    bucket, signed_name, _ = signed_object(storage.generate_signed_download_url(text))
    assert (bucket, signed_name) == ("orvek-network.appspot.com", name)


def test_storage_urls_use_the_bucket_name_as_it_is_now(storage, bucket, task):
    storage.bucket_name = "renamed-bucket"
    ref = storage.upload_gradient(b"r", task, 0, "0xab")
    # The handle was taken at connection: the object lands in the connected bucket.
    assert ref.storage_url == f"gs://renamed-bucket/gradients/{task}/round_0/0xab.bin"
    assert bucket.blob(f"gradients/{task}/round_0/0xab.bin").download_as_bytes() == b"r"
    assert storage.list_gradients(task, 0)[0]["storage_url"] == ref.storage_url


def test_upload_aggregated(storage, bucket, task):
    data = b"\x01\x02\x03"
    ref = storage.upload_aggregated(data, task, 3)
    assert ref == GradientRef(f"gs://orvek-network.appspot.com/aggregated/{task}/round_3/result.bin",
                              hashlib.sha256(data).hexdigest(), 3, None)
    assert bucket.blob(f"aggregated/{task}/round_3/result.bin").download_as_bytes() == data


def test_list_gradients_of_a_round(storage, bucket, task):
    for name in ["0xab.bin", "0xcd.bin", "x.bin.bin", "notes.txt", "deeper/0xef.bin"]:
        bucket.blob(f"gradients/{task}/round_1/{name}").upload_from_string(b"12345")
    bucket.blob(f"gradients/{task}/round_10/0x10.bin").upload_from_string(b"1")
    bucket.blob(f"gradients/{task}x/round_1/0x99.bin").upload_from_string(b"1")

    entries = storage.list_gradients(task, 1)
    listed = list(bucket.list_blobs(prefix=f"gradients/{task}/round_1/"))
    assert [e["trainer"] for e in entries] == [b.name.rsplit("/", 1)[1].replace(".bin", "") for b in listed]
    assert sorted(e["trainer"] for e in entries) == ["0xab", "0xcd", "0xef", "notes.txt", "x"]
    for entry, blob in zip(entries, listed):
        assert list(entry) == ["trainer", "storage_url", "size_bytes", "updated"]
        assert entry["storage_url"] == f"gs://orvek-network.appspot.com/{blob.name}"
        assert entry["size_bytes"] == 5
        assert isinstance(entry["updated"], datetime.datetime) and entry["updated"] == blob.updated


def test_list_of_an_empty_round(storage, task):
    assert storage.list_gradients(task, 0) == []


def test_delete_round_removes_only_the_rounds_gradients(storage, bucket, task):
    for round_num in (1, 10):
        for address in ("0xab", "0xcd"):
            storage.upload_gradient(b"g", task, round_num, address)
    storage.upload_aggregated(b"a", task, 1)

    assert storage.delete_round(task, 1) == [f"gs://orvek-network.appspot.com/gradients/{task}/round_1/{a}.bin"
                                             for a in ("0xab", "0xcd")]
    assert names(bucket, f"gradients/{task}/round_1/") == []
    assert names(bucket, f"gradients/{task}/round_10/") == [f"gradients/{task}/round_10/0xab.bin",
                                                            f"gradients/{task}/round_10/0xcd.bin"]
    assert names(bucket, f"aggregated/{task}/") == [f"aggregated/{task}/round_1/result.bin"]
    assert storage.delete_round(task, 1) == []


def test_an_object_deleted_meanwhile_by_another_party_counts_as_deleted(storage_emulator, hostile_bucket, bucket,
                                                                        task):
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    for address in ("0xab", "0xcd"):
        storage.upload_gradient(b"g", task, 0, address)
    # Listed by this call, then deleted by another submitter of the round before this call gets to it.
    hostile_bucket.before("delete", lambda: bucket.blob(f"gradients/{task}/round_0/0xab.bin").delete())
    assert storage.delete_round(task, 0) == [f"gs://orvek-network.appspot.com/gradients/{task}/round_0/0xcd.bin"]
    assert names(bucket, f"gradients/{task}/round_0/") == []


def test_operations_on_a_bucket_that_does_not_exist_propagate_the_clients_error(storage_emulator, task):
    from google.api_core.exceptions import NotFound

    storage = FirebaseGradientStorage("no-such-bucket", str(storage_emulator.key_file))
    with pytest.raises(NotFound):
        storage.upload_gradient(b"x", task, 0, "0xab")


# --- layer slices -----------------------------------------------------------------------

def test_layer_slice_round_trip(storage, bucket, task):
    data = os.urandom(1 << 20)
    url = storage.upload_layer(data=data, task_id=task, layer_start=0, layer_end=12)
    assert type(url) is str and url == f"gs://orvek-network.appspot.com/layers/{task}/layers_0_12.bin"
    assert bucket.get_blob(f"layers/{task}/layers_0_12.bin").content_type == "application/octet-stream"
    assert storage.download_layer(url) == data
    assert storage.download_layer(f"layers/{task}/layers_0_12.bin") == data
    assert storage.upload_layer(b"s", task, -1.5, 3.7) == f"gs://orvek-network.appspot.com/layers/{task}/layers_-1_3.bin"


def test_list_layers_orders_by_first_layer_and_skips_other_names(storage, bucket, task):
    stored = ["layers_12_24.bin", "layers_0_12.bin", "layers_24_30.bin", "layers_0_6.bin", "layers_007_012.bin",
              "layers_-1_3.bin", "layers_layers_1_2.bin", "old/layers_1_2.bin",
              "other.bin", "layers_5.bin", "layers_1_2_3.bin", "layers_1_2.bin.tmp", "LAYERS_1_2.BIN"]
    for name in stored:
        bucket.blob(f"layers/{task}/{name}").upload_from_string(b"x" * len(name))
    bucket.blob(f"layers/{task}x/layers_2_3.bin").upload_from_string(b"x")

    entries = storage.list_layers(task)
    for e in entries:
        assert list(e) == ["layer_start", "layer_end", "storage_url", "size_bytes"]
    got = [(e["layer_start"], e["layer_end"], e["storage_url"].split(f"/layers/{task}/")[1], e["size_bytes"])
           for e in entries]
    listing = [b.name.split(f"layers/{task}/")[1] for b in bucket.list_blobs(prefix=f"layers/{task}/")]
    # Same first layer: the listing's order decides, not the last layer.
    zero_first = [n for n in listing if n in ("layers_0_12.bin", "layers_0_6.bin")]
    assert zero_first == ["layers_0_12.bin", "layers_0_6.bin"]  # so the sort by first layer alone shows
    one_first = [n for n in listing if n in ("layers_layers_1_2.bin", "old/layers_1_2.bin")]
    expected = [(-1, 3, "layers_-1_3.bin")] + \
        [(0, int(n[9:-4]), n) for n in zero_first] + \
        [(1, 2, n) for n in one_first] + \
        [(7, 12, "layers_007_012.bin"), (12, 24, "layers_12_24.bin"), (24, 30, "layers_24_30.bin")]
    assert got == [(s, e, n, len(n)) for s, e, n in expected]


@pytest.mark.parametrize("bad", ["layers_a_b.bin", "layers_1_.bin", "layers_1.5_2.bin"])
def test_list_layers_fails_on_a_slice_name_that_is_no_integer(storage, bucket, task, bad):
    bucket.blob(f"layers/{task}/layers_0_1.bin").upload_from_string(b"good")
    bucket.blob(f"layers/{task}/{bad}").upload_from_string(b"bad")
    with pytest.raises(ValueError):
        storage.list_layers(task)


def test_list_layers_of_an_empty_task(storage, task):
    assert storage.list_layers(task) == []


def test_missing_slice_propagates_the_clients_error(storage, task):
    from google.api_core.exceptions import NotFound

    with pytest.raises(NotFound):
        storage.download_layer(f"layers/{task}/layers_0_1.bin")


# --- transfer settings -------------------------------------------------------------------

@pytest.mark.parametrize("call, method, expected", [
    (lambda s, t: s.upload_gradient(b"g", t, 0, "0xab"), "upload_from_string",
     {"content_type": "application/octet-stream", "timeout": 120}),
    (lambda s, t: s.upload_aggregated(b"a", t, 0), "upload_from_string",
     {"content_type": "application/octet-stream", "timeout": 120}),
    (lambda s, t: s.upload_layer(b"l", t, 0, 1), "upload_from_string",
     {"content_type": "application/octet-stream", "timeout": 300}),
    (lambda s, t: s.download_gradient(s.upload_gradient(b"g", t, 0, "0xab").storage_url), "download_as_bytes",
     {"timeout": 120}),
    (lambda s, t: s.download_layer(s.upload_layer(b"l", t, 0, 1)), "download_as_bytes", {"timeout": 300}),
])
def test_transfer_settings(storage, task, monkeypatch, call, method, expected):
    from google.cloud.storage import Blob

    seen = []
    real = getattr(Blob, method)

    def spy(self, *args, **kwargs):
        seen.append(kwargs)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(Blob, method, spy)
    call(storage, task)
    assert seen[-1] == expected


@pytest.mark.parametrize("seconds", [0, -1.5, float("nan")])
def test_a_timeout_must_be_positive(storage, task, seconds):
    for call in (storage.list_gradients, storage.delete_round):
        with pytest.raises(ValueError, match="timeout must be positive"):
            call(task, 0, timeout=seconds)


def test_a_timeout_bounds_each_request_and_its_retries(storage, task, monkeypatch):
    from google.cloud.storage import Blob, Bucket

    seen = []
    for cls, method in ((Blob, "download_to_file"), (Blob, "delete"), (Bucket, "list_blobs")):
        real = getattr(cls, method)

        def spy(self, *args, _real=real, _method=method, **kwargs):
            seen.append((_method, kwargs.get("timeout"), getattr(kwargs.get("retry"), "_timeout", None)))
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(cls, method, spy)
    url = storage.upload_gradient(b"g", task, 0, "0xab").storage_url
    assert storage.download_gradient(url, timeout=7) == b"g"
    assert [e["trainer"] for e in storage.list_gradients(task, 0, timeout=2.5)] == ["0xab"]
    storage.delete_round(task, 0, timeout=4)
    assert storage.list_gradients(task, 0) == []
    assert seen == [("download_to_file", 7.0, 7.0), ("list_blobs", 2.5, 2.5), ("list_blobs", 4.0, 4.0),
                    ("delete", 4.0, 4.0), ("list_blobs", None, None)]




@pytest.mark.parametrize("seconds", [2**31, sys.maxsize, 10**400, float("inf")])
def test_a_timeout_longer_than_the_storage_library_takes_is_cut_to_it(storage, task, monkeypatch, seconds):
    from google.cloud.storage import Bucket

    seen = []
    real = Bucket.list_blobs
    monkeypatch.setattr(Bucket, "list_blobs",
                        lambda self, *a, **k: seen.append(k["timeout"]) or real(self, *a, **k))
    url = storage.upload_gradient(b"g", task, 0, "0xab").storage_url
    # 2**31 s wrapped around to an at-once time-out, retried without end; sys.maxsize overflowed the socket.
    assert [e["trainer"] for e in bounded(lambda: storage.list_gradients(task, 0, timeout=seconds))] == ["0xab"]
    assert bounded(lambda: storage.download_gradient(url, timeout=seconds)) == b"g"
    assert bounded(lambda: storage.delete_round(task, 0, timeout=seconds)) == [url]
    assert seen == [2147483.0, 2147483.0]


LISTINGS = {
    "gradients": (lambda s, task: s.list_gradients(task, 0), "gradients/{}/round_0/0xab.bin"),
    "layers": (lambda s, task: s.list_layers(task), "layers/{}/layers_0_4.bin"),
}


# A listing with a field the storage library cannot read (a size or a time that
# is none, as a broken or hostile bucket may send) fails with the library's own
# error, and the process goes on.
@pytest.mark.parametrize("listing, field, text", [
    ("gradients", "size", "lots"), ("gradients", "updated", "yesterday"), ("layers", "size", "lots")])
def test_a_listed_field_the_storage_library_cannot_read_fails_the_listing(storage_emulator, hostile_bucket, bucket,
                                                                          task, listing, field, text):
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    listed, name = LISTINGS[listing]
    bucket.blob(name.format(task)).upload_from_string(b"code")
    hostile_bucket.list_field(name.format(task), field, text)
    with pytest.raises(ValueError, match=text):
        listed(storage, task)


# --- bounded downloads --------------------------------------------------------------------

def test_a_download_stops_at_max_bytes_whatever_the_listing_says(storage_emulator, hostile_bucket, bucket, task):
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    name = f"gradients/{task}/round_0/0xab.bin"
    bucket.blob(name).upload_from_string(b"code" * 25)
    assert storage.download_gradient(name, max_bytes=100) == b"code" * 25
    # The bucket lists 100 bytes and sends 64 MiB.
    total = 64 << 20
    hostile_bucket.pad(name, total)
    assert storage.list_gradients(task, 0)[0]["size_bytes"] == 100
    with pytest.raises(ValueError, match=f"(?m)^{name} holds more than 100 bytes: the download was stopped there$"):
        storage.download_gradient(name, max_bytes=100)
    assert hostile_bucket.sent_to_client(name) < total // 4  # what the sockets' buffers took before the client hung up
    with pytest.raises(ValueError, match="max_bytes must not be negative"):
        storage.download_gradient(name, max_bytes=-1)
    with pytest.raises(TypeError):
        storage.download_gradient(name, max_bytes=True)


def test_a_download_that_drips_ends_with_its_timeout(storage_emulator, hostile_bucket, bucket, task):
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    name = f"gradients/{task}/round_0/0xab.bin"
    bucket.blob(name).upload_from_string(b"g")
    hostile_bucket.pad(name, 64 << 20, every=0.2)  # each read well within the time-out; the whole, hours
    with pytest.raises(TimeoutError, match=f"(?m)^the download of {name} did not finish within 2 s$"):
        bounded(lambda: storage.download_gradient(name, timeout=2))


def test_within_its_timeout_a_download_that_stops_moving_ends_with_its_window(storage_emulator, hostile_bucket, bucket,
                                                                              task, monkeypatch):
    monkeypatch.setattr(bucket_io, "_GRADIENT_DOWNLOAD_WINDOW", 1.5)
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    name = f"gradients/{task}/round_0/0xab.bin"
    bucket.blob(name).upload_from_string(b"g")
    hostile_bucket.drip_heads(0.25)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=f"(?m)^the download of {name} moved less than 16 KiB/s over 1.5 s$"):
        bounded(lambda: storage.download_gradient(name, timeout=8))
    # cut off one window in, and not tried again for the rest of the time-out
    assert time.monotonic() - started < 2 * 1.5 + 1
    assert hostile_bucket.downloads == [name] and hostile_bucket.hung_up(name)


def test_within_its_timeout_a_steady_download_runs_past_its_window(storage_emulator, hostile_bucket, bucket, task,
                                                                   monkeypatch):
    monkeypatch.setattr(bucket_io, "_GRADIENT_DOWNLOAD_WINDOW", 1.5)
    storage = hostile_bucket.connect(lambda: FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file)))
    name = f"gradients/{task}/round_0/0xab.bin"
    bucket.blob(name).upload_from_string(b"code")
    # 64 KiB every 0.1 s, forty times the floor rate, over about two and a half windows
    total = 38 << 16
    hostile_bucket.pad(name, total, every=0.1)
    started = time.monotonic()
    assert bounded(lambda: storage.download_gradient(name, timeout=30)) == b"code" + bytes(total - 4)
    assert time.monotonic() - started > 2 * 1.5
