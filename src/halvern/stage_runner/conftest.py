import io
import sys
import uuid

import pytest
import torch

from halvern.bucket_io import FirebaseGradientStorage


@pytest.fixture
def storage(storage_emulator):
    """Bucket access with the emulator's service account, as a task owner has it."""
    return FirebaseGradientStorage(service_account_path=str(storage_emulator.key_file))


@pytest.fixture
def slice_url(storage):
    """Stores a LayerShard (a mapping, saved as torch.save does, or raw bytes) and gives its signed download URL."""
    def store(blob, layer_start=0, layer_end=4):
        if not isinstance(blob, bytes):
            buffer = io.BytesIO()
            torch.save(blob, buffer)
            blob = buffer.getvalue()
        task = uuid.uuid4().hex[:16]
        storage.upload_layer(blob, task, layer_start, layer_end)
        return storage.generate_layer_download_url(task, layer_start, layer_end)
    return store


@pytest.fixture
def plain_layers(monkeypatch):
    """ksx_layers cannot be imported: stages build plain nn.Linear layers."""
    monkeypatch.setitem(sys.modules, "halvern.ksx_layers", None)
