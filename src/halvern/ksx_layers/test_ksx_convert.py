"""The conversion walk and the listing of KSX layers, on real torch and transformers models."""
import copy

import pytest
import torch
from torch import nn

import halvern.ksx_layers as ksx
from halvern.ksx_layers import (
    KSXTrainableConv1d,
    KSXTrainableConv2d,
    KSXTrainableConvTranspose2d,
    KSXTrainableEmbedding,
    KSXTrainableLinear,
    get_ksx_layers,
    make_ksx_trainable,
)
from testing.hidden_imports import run_without

BUFFERS = ["weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values", "outlier_indices"]


def assert_same_buffers(a, b):
    for name in BUFFERS:
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.dtype == y.dtype and torch.equal(x, y), name


def summary(converted, skipped, bits, bpp, comp, ksx_params, share, memory=None):
    lines = [f"KSX TRAINABLE: {converted} layers converted, {skipped} skipped",
             f"  Error bits: {bits} ({bpp} bytes/param)",
             f"  Compression: {comp}x vs FP32",
             f"  KSX params: {ksx_params} ({share}%)",
             "  Trainable: 100% (not LoRA/adapters)"]
    if memory:
        lines.append(f"  Memory: {memory}")
    return lines


class Block(nn.Module):
    def __init__(self, shared):
        super().__init__()
        self.proj = nn.Linear(32, 32)           # exactly min_params weights: converted
        self.small = nn.Linear(31, 33)          # min_params - 1: skipped
        self.shared = shared
        self.norm = nn.LayerNorm(32).half()


class Nested(nn.Module):
    def __init__(self):
        super().__init__()
        shared = nn.Linear(64, 32)
        self.encoder = nn.Sequential(nn.Embedding(100, 16), Block(shared))
        self.convs = nn.ModuleList([nn.Conv2d(3, 4, 3), nn.Conv1d(4, 64, 4), nn.ConvTranspose2d(16, 8, 3)])
        self.decoder = Block(shared)
        self.scale = nn.Parameter(torch.ones(3, dtype=torch.float16))


NESTED_FOUND = [  # path, kind, weight elements (in the order the walk finds them)
    ("encoder.0", nn.Embedding, 1600), ("encoder.1.proj", nn.Linear, 1024), ("encoder.1.small", nn.Linear, 1023),
    ("encoder.1.shared", nn.Linear, 2048), ("convs.0", nn.Conv2d, 108), ("convs.1", nn.Conv1d, 1024),
    ("convs.2", nn.ConvTranspose2d, 1152), ("decoder.proj", nn.Linear, 1024), ("decoder.small", nn.Linear, 1023),
    ("decoder.shared", nn.Linear, 2048),
]
KSX_OF = {nn.Embedding: KSXTrainableEmbedding, nn.Linear: KSXTrainableLinear, nn.Conv2d: KSXTrainableConv2d,
          nn.Conv1d: KSXTrainableConv1d, nn.ConvTranspose2d: KSXTrainableConvTranspose2d}


def direct(layer, bits):
    if isinstance(layer, nn.Linear):
        return KSXTrainableLinear.from_linear(layer, error_bits=bits)
    if isinstance(layer, nn.Embedding):
        return KSXTrainableEmbedding.from_embedding(layer, error_bits=bits)
    if isinstance(layer, nn.ConvTranspose2d):
        return KSXTrainableConvTranspose2d.from_conv_transpose2d(layer, error_bits=bits)
    if isinstance(layer, nn.Conv2d):
        return KSXTrainableConv2d.from_conv2d(layer, error_bits=bits)
    return KSXTrainableConv1d.from_conv1d(layer, error_bits=bits)


def test_nested_model_walk(capsys):
    torch.manual_seed(0)
    model = Nested()
    original = copy.deepcopy(model)
    shared = model.decoder.shared
    assert model.encoder[1].shared is shared

    assert make_ksx_trainable(model, 4) is model
    modules = dict(model.named_modules(remove_duplicate=False))
    old = dict(original.named_modules(remove_duplicate=False))
    for path, kind, n in NESTED_FOUND:
        assert old[path].weight.numel() == n
        if n < 1024:
            assert type(modules[path]) is kind, path
            assert modules[path].weight.dtype == torch.float32
            continue
        new = modules[path]
        assert type(new) is KSX_OF[kind], path
        assert new.error_bits == 4
        assert_same_buffers(new, direct(old[path], 4))

    # The layer under two parents became two independent layers.
    assert model.encoder[1].shared is not model.decoder.shared
    assert model.encoder[1].shared.weight_int4.data_ptr() != model.decoder.shared.weight_int4.data_ptr()
    # Other modules' own parameters are float32 now, in place.
    norm_weight = model.decoder.norm.weight
    assert norm_weight.dtype == torch.float32 and model.scale.dtype == torch.float32
    assert isinstance(norm_weight, nn.Parameter) and norm_weight.requires_grad

    total = sum(n for _, _, n in NESTED_FOUND)
    converted = sum(n for _, _, n in NESTED_FOUND if n >= 1024)
    assert capsys.readouterr().out.splitlines() == summary(
        7, 3, 4, "0.75", "5.3", f"{converted:,}", f"{converted / total * 100:.1f}")

    ksx_layers = get_ksx_layers(model)
    assert ksx_layers == [m for m in model.modules() if isinstance(m, (KSXTrainableLinear, KSXTrainableEmbedding))]
    assert [type(m) for m in ksx_layers] == [KSXTrainableEmbedding] + [KSXTrainableLinear] * 4
    assert ksx_layers[0] is model.encoder[0]

    # A second walk finds nothing new and casts the KSX layers' own parameters.
    model.decoder.proj.bias.data = model.decoder.proj.bias.data.half()
    assert make_ksx_trainable(model, verbose=False) is model
    assert model.decoder.proj.bias.dtype == torch.float32
    assert capsys.readouterr().out == ""
    assert get_ksx_layers(model) == ksx_layers


def test_arguments_by_keyword_and_truncation(capsys):
    model = nn.Sequential(nn.Linear(40, 40), nn.Linear(40, 20))
    make_ksx_trainable(model=model, error_bits=8.9, min_params=1000.7, verbose=[1])
    assert [type(m) for m in model] == [KSXTrainableLinear, nn.Linear]
    assert model[0].error_bits == 8
    assert capsys.readouterr().out.splitlines() == summary(1, 1, 8, "1.00", "4.0", "1,600", "66.7")


@pytest.mark.parametrize("bits, bpp, comp", [(2, "0.62", "6.4"), (1, "0.56", "7.1"), (4, "0.75", "5.3"), (8, "1.00", "4.0")])
def test_summary_figures(capsys, bits, bpp, comp):
    model = nn.Sequential(nn.Embedding(1000, 100), nn.Linear(2, 2))
    make_ksx_trainable(model, bits)
    assert capsys.readouterr().out.splitlines() == summary(1, 1, bits, bpp, comp, "100,000", "100.0")


@pytest.mark.parametrize("sizes, memory", [
    ([10 ** 9], "4.0GB FP32 -> 4.0GB KSX"),
    ([999_999_999], None),
    ([600_000_000, 500_000_000], "4.4GB FP32 -> 4.4GB KSX"),
])
def test_memory_line_with_skipped_meta_layers(capsys, sizes, memory):
    model = nn.Sequential(*[nn.Linear(n, 1, bias=False, device="meta") for n in sizes])
    make_ksx_trainable(model, min_params=2 * 10 ** 9)
    total = sum(sizes)
    assert capsys.readouterr().out.splitlines() == summary(0, len(sizes), 2, "0.62", "6.4", "0", "0.0", memory)
    assert all(type(m) is nn.Linear for m in model) and sum(m.weight.numel() for m in model) == total


def test_nothing_found(capsys):
    lin = nn.Linear(4, 4).half()
    assert make_ksx_trainable(lin, verbose=False) is lin
    assert lin.weight.dtype == torch.float16
    model = nn.Sequential(nn.ReLU(), nn.LayerNorm(8).half())
    make_ksx_trainable(model)
    assert model[1].weight.dtype == torch.float32
    assert capsys.readouterr().out.splitlines() == summary(0, 0, 2, "0.62", "6.4", "0", "0.0")
    assert get_ksx_layers(model) == []


def test_layers_inside_a_recognised_layer_stay(capsys):
    class Wrapped(nn.Linear):
        def __init__(self):
            super().__init__(32, 32)
            self.inner = nn.Linear(64, 64)

    model = nn.Sequential(Wrapped())
    make_ksx_trainable(model)
    assert type(model[0]) is KSXTrainableLinear
    assert capsys.readouterr().out.splitlines()[:4] == summary(1, 0, 2, "0.62", "6.4", "1,024", "100.0")[:4]


def test_error_ends_the_walk_keeping_what_was_done(capsys):
    model = nn.Sequential(nn.LayerNorm(4).half(), nn.Linear(40, 40), nn.Linear(40, 40))
    with pytest.raises(ValueError, match="(?m)^Unsupported bits: 3$"):
        make_ksx_trainable(model, 3)
    assert capsys.readouterr().out == ""
    assert model[0].weight.dtype == torch.float32
    assert type(model[1]) is nn.Linear and type(model[2]) is nn.Linear


def test_minus_eight_bits_divides_by_zero_only_without_conversions(capsys):
    model = nn.Sequential(nn.Linear(2, 2))
    with pytest.raises(ZeroDivisionError, match="float division"):
        make_ksx_trainable(model, -8)
    assert capsys.readouterr().out == ""
    make_ksx_trainable(model, -8, verbose=False)


@pytest.mark.parametrize("kwargs, arg", [
    ({"error_bits": "2"}, "error_bits"), ({"min_params": None}, "min_params"), ({"min_params": "1024"}, "min_params"),
])
def test_argument_types(kwargs, arg):
    model = nn.Sequential(nn.Linear(40, 40))
    with pytest.raises(TypeError, match=f"{arg}.*int"):
        make_ksx_trainable(model, **kwargs)
    assert type(model[0]) is nn.Linear
    with pytest.raises(TypeError):
        get_ksx_layers()
    with pytest.raises(TypeError):
        make_ksx_trainable()


def test_replacement_stays_on_the_device_and_dtype_of_its_converter():
    model = nn.Sequential(nn.Conv2d(16, 16, 3).half())
    make_ksx_trainable(model, verbose=False)
    layer = model[0]
    assert type(layer) is KSXTrainableConv2d and layer.bias.dtype == torch.float16
    assert layer.weight_int4.device.type == "cpu"


# --- transformers Conv1D and GPT-2 ------------------------------------------------------

transformers = pytest.importorskip("transformers")
from transformers.pytorch_utils import Conv1D  # noqa: E402


def test_conv1d_probe():
    assert ksx.HAS_CONV1D is True and ksx.Conv1D is Conv1D


@pytest.mark.parametrize("bias", [True, False])
def test_hf_conv1d_becomes_linear(bias):
    torch.manual_seed(1)
    hf = Conv1D(48, 16)
    with torch.no_grad():
        hf.weight.normal_()
        hf.bias.normal_()
    if not bias:
        hf.bias = None
    model = nn.Sequential(hf)
    make_ksx_trainable(model, min_params=0, verbose=False)
    layer = model[0]
    assert type(layer) is KSXTrainableLinear
    assert (layer.in_features, layer.out_features) == (16, 48)
    w = layer._dequantize()
    assert w.shape == (48, 16)
    assert torch.allclose(w, hf.weight.data.t(), atol=hf.weight.abs().max().item() / 100)
    ref = nn.Linear(16, 48, bias=bias)
    ref.weight.data = hf.weight.data.t()
    if bias:
        ref.bias.data = hf.bias.data
        assert torch.equal(layer.bias, hf.bias)
    else:
        assert layer.bias is None
    assert_same_buffers(layer, KSXTrainableLinear.from_linear(ref))


def tiny_gpt2():
    from transformers import GPT2Config, GPT2LMHeadModel
    torch.manual_seed(0)
    config = GPT2Config(n_layer=2, n_embd=64, n_head=2, vocab_size=1000, n_positions=128)
    return GPT2LMHeadModel(config).eval()


def test_gpt2_walk_matches_plain_layers_with_rebuilt_weights(capsys):
    model = tiny_gpt2()
    reference = copy.deepcopy(model)
    make_ksx_trainable(model, error_bits=2)
    lines = capsys.readouterr().out.splitlines()

    found = {n: m for n, m in reference.named_modules() if isinstance(m, (nn.Linear, nn.Embedding, Conv1D))}
    # wte, wpe, lm_head and four Conv1D per block; wpe (128 x 64 = 8,192) passes min_params.
    assert len(found) == 11
    total = sum(m.weight.numel() for m in found.values())
    assert lines[0] == "KSX TRAINABLE: 11 layers converted, 0 skipped"
    assert lines[3] == f"  KSX params: {total:,} (100.0%)"

    converted = dict(model.named_modules())
    for name, old in found.items():
        new = converted[name]
        rebuilt = new._dequantize()
        if isinstance(old, Conv1D):
            assert type(new) is KSXTrainableLinear
            lin = nn.Linear(old.weight.shape[0], old.nf)
            lin.weight.data = old.weight.data.t()
            lin.bias.data = old.bias.data
            assert_same_buffers(new, KSXTrainableLinear.from_linear(lin))
            rebuilt = rebuilt.t()
        # Untie the reference's shared tensors before placing the rebuilt weight.
        old.weight = nn.Parameter(rebuilt.clone())
    assert not any(isinstance(m, Conv1D) for m in model.modules())

    ids = torch.randint(0, 1000, (2, 24))
    with torch.no_grad():
        got = model(ids).logits
        want = reference(ids).logits
    assert torch.allclose(got, want, atol=1e-5, rtol=0)
    assert len(get_ksx_layers(model)) == 11


# Runs with transformers hidden while ksx_layers loads (testing.hidden_imports).
CONV1D_HIDDEN_SCRIPT = r"""
import sys
import torch
from torch import nn
import halvern.ksx_layers as ksx
assert ksx.HAS_CONV1D is False and ksx.Conv1D is None
sys.meta_path.pop(0)                           # transformers may load again
from transformers.pytorch_utils import Conv1D
model = nn.Sequential(Conv1D(48, 16).half(), nn.Linear(40, 40))
ksx.make_ksx_trainable(model, min_params=0, verbose=False)
assert type(model[0]) is Conv1D and model[0].weight.dtype == torch.float32
assert type(model[1]) is ksx.KSXTrainableLinear
print("ok")
"""


def test_without_transformers_conv1d_is_not_found():
    run = run_without(["transformers"], CONV1D_HIDDEN_SCRIPT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "ok"
