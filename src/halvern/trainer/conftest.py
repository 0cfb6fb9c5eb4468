import pytest

from halvern.trainer import OrvekTrainer


@pytest.fixture
def trainer(local_node):
    """A trainer registered with the local node (test modules may define their own)."""
    trainer = OrvekTrainer(rpc_url=local_node.url)
    trainer.register(memory_gb=8, has_gpu=True, device_name="test-cpu")
    return trainer


@pytest.fixture
def hub_offline(monkeypatch):
    """The model hub as it is here: unreachable, so only local folders load."""
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    import huggingface_hub.constants

    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)


@pytest.fixture
def tiny_causal_model(tmp_path):
    from transformers import GPT2Config, GPT2LMHeadModel

    config = GPT2Config(n_layer=1, n_head=2, n_embd=8, vocab_size=32, n_positions=16, bos_token_id=0, eos_token_id=0)
    folder = tmp_path / "tiny-gpt2"
    GPT2LMHeadModel(config).save_pretrained(folder)
    return folder
