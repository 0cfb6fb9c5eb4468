"""Module setup, the records and the runner object: with and without torch, with a (patched) CUDA device."""
import subprocess
import sys
import textwrap

import pytest

import halvern.stage_runner as sr
from halvern.stage_runner import CompressedTensor, LayerAssignment, OrvekStageRunner


def run_python(code, tmp_path=None):
    env_path = [str(tmp_path)] if tmp_path else []
    code = "import sys\nsys.path[:0] = %r\n" % env_path + textwrap.dedent(code)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_without_torch_the_module_loads_and_falls_back():
    out = run_python("""
        import asyncio, sys
        sys.modules["torch"] = None
        import halvern.stage_runner as sr
        print(sr.TORCH_AVAILABLE)
        for call in (lambda: sr.compress_tensor([1.0]), lambda: sr.decompress_tensor(None)):
            try:
                call()
            except ImportError as e:
                print(e)
        r = sr.OrvekStageRunner("trainer_1")
        print(r.device, r._get_available_memory(), r.get_compression_stats())
        c = sr.CompressedTensor.from_bytes(bytes.fromhex("01000000 0500000000000000 04000000 01 02000000 00400044 01000000 f5"))
        print(c.num_elements(), c.size_bytes(), len(c.to_bytes()))
    """)
    assert out.splitlines() == [
        "False",
        "PyTorch required for tensor compression",
        "PyTorch required for tensor decompression",
        "cpu 8589934592 {}",
        "5 5 30",
    ]


def test_a_broken_torch_fails_the_load(tmp_path):
    (tmp_path / "torch").mkdir()
    (tmp_path / "torch" / "__init__.py").write_text("raise RuntimeError('driver mismatch')\n")
    result = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import halvern.stage_runner"],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode != 0 and "RuntimeError: driver mismatch" in result.stderr


def test_with_a_cuda_device_the_runner_chooses_it():
    out = run_python("""
        import torch
        torch.cuda.is_available = lambda: True
        class Props:
            total_memory = 25769803776
        torch.cuda.get_device_properties = lambda index: Props()
        import halvern.stage_runner as sr
        print(sr.OrvekStageRunner("trainer_1").device)
        explicit = sr.OrvekStageRunner("trainer_1", device="cpu")
        print(explicit.device, explicit._get_available_memory())
    """)
    assert out.splitlines() == ["cuda", "cpu 25769803776"]


def test_runner_starts_unjoined():
    r = OrvekStageRunner("trainer_1")
    assert (r.trainer_id, r.coordinator_url, r.device) == ("trainer_1", "http://127.0.0.1:9545", "cpu")
    assert (r.layers, r.layer_assignment, r.current_round, r.micro_batch_idx) == ([], None, 0, 0)
    assert (r._activation_buffer, r._grad_buffer, r._client) == (None, None, None)
    assert not hasattr(r, "_last_loss")
    assert r._get_available_memory() == 8589934592
    assert OrvekStageRunner("t", "http://h:1/", device="cuda:1").device == "cuda:1"


@pytest.mark.parametrize(
    "args, kwargs, name",
    [((1,), {}, "trainer_id"), (("t", b"http://x"), {}, "coordinator_url"), (("t",), {"device": 0}, "device"), ((), {}, None)],
)
def test_runner_argument_rules(args, kwargs, name):
    with pytest.raises(TypeError, match=name or "trainer_id"):
        OrvekStageRunner(*args, **kwargs)


def test_compression_stats():
    assert OrvekStageRunner("t").get_compression_stats() == {
        "original_bytes": 3145728, "compressed_bytes": 122880, "compression_ratio": 25.6, "group_size": 64,
    }


def assignment(**changes):
    fields = dict(task_id="task", trainer="trainer_1", layer_start=0, layer_end=4, pipeline_position=0,
                  upstream_trainer=None, downstream_trainer="trainer_2", layer_weights_hash="")
    fields.update(changes)
    return LayerAssignment(**fields)


@pytest.mark.parametrize(
    "changes, count, first, last",
    [
        ({}, 4, True, False),
        ({"upstream_trainer": "", "downstream_trainer": None}, 4, False, True),
        ({"layer_start": 8, "layer_end": 12.7}, 4, True, False),
        ({"upstream_trainer": "a", "downstream_trainer": ""}, 4, False, False),
    ],
)
def test_layer_assignment_properties(changes, count, first, last):
    a = assignment(**changes)
    assert (a.layer_count, a.is_first_stage, a.is_last_stage) == (count, first, last)


def test_records_take_every_field_and_compare_by_value():
    assert assignment() == LayerAssignment("task", "trainer_1", 0, 4, 0, None, "trainer_2", "")
    with pytest.raises(TypeError):
        LayerAssignment("task", "trainer_1", 0, 4, 0, None, "trainer_2")
    with pytest.raises(TypeError):
        CompressedTensor([], [], [0], 64)
    with pytest.raises(TypeError):
        assignment(layer_start="0").layer_count
    assert [f for f in sr.CompressedTensor.__dataclass_fields__] == ["scales", "signs", "shape", "group_size", "is_backward"]
