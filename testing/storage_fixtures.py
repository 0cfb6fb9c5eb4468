"""A real Cloud Storage stand-in for the tests: gcp-storage-emulator on loopback.

Use the session fixture ``storage_emulator``; it yields a ``StorageEmulator``
(see `testing.storage`):

- ``url``: what STORAGE_EMULATOR_HOST points at for the whole session, so every
  ``google.cloud.storage.Client`` made during the tests (also in subprocesses,
  which inherit the environment) talks to the emulator, and signed URLs name it.
- ``bucket_name``: the bucket created at start, the deployment's default bucket.
- ``key_file``: a service-account key file (JSON, a fresh 2048-bit RSA key) made
  for this session; ``FirebaseGradientStorage(service_account_path=...)`` and
  ``service_account.Credentials.from_service_account_file`` read it. V4 URLs
  signed with it are checked against its public key.
- ``client()`` / ``bucket()``: a storage client and the bucket handle with those
  credentials, for seeding or inspecting objects behind the code under test.
- ``wipe()``: removes every object, keeping the buckets.

The emulator runs as its own process (``python -m gcp_storage_emulator start``,
in memory) on a free port and is stopped when the session ends. In front of it
sits the gateway of ``testing.storage_gateway``, which supplies the OAuth token
endpoint that service-account credentials need and checks bearer tokens and V4
signatures as the real service does.
"""

from __future__ import annotations

import pytest

from testing.storage import DEFAULT_BUCKET, StorageEmulator, StorageService  # noqa: F401 (re-exported)


@pytest.fixture(scope="session")
def storage_emulator(tmp_path_factory):
    """The storage emulator of this test session (see the module's docstring)."""
    with StorageService(tmp_path_factory.mktemp("storage-emulator")) as service:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("STORAGE_EMULATOR_HOST", service.emulator.url)
            yield service.emulator
