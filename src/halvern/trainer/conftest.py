import pytest

from halvern.trainer import OrvekTrainer


@pytest.fixture
def trainer(local_node):
    """A trainer registered with the local node (test modules may define their own)."""
    trainer = OrvekTrainer(rpc_url=local_node.url)
    trainer.register(memory_gb=8, has_gpu=True, device_name="test-cpu")
    return trainer
