"""The low-bit linear and embedding layers as torch users meet them: conversion,
storage and its exact rebuild, forward, shadow and streaming modes, saving and
loading. Exactness is checked against plain torch on the same buffers
(testing/reference/ksx_layers.py)."""
import copy
import io
import pickle
import threading

import pytest
import torch
import torch.nn.functional as F

import halvern.ksx_layers as kl
from testing.reference import ksx_codes as ref
from testing.reference import ksx_layers as lref

BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values", "outlier_indices")


def linear_layer(rows, cols, bits=2, seed=0, bias=True, outliers=True):
    g = torch.Generator().manual_seed(seed)
    lin = torch.nn.Linear(cols, rows, bias=bias)
    with torch.no_grad():
        if outliers:
            lin.weight.copy_(torch.randn(rows, cols, generator=g) * 0.05)
            lin.weight.view(-1)[::97] *= 40.0
        else:  # uniform values lie within 3 sigma: no outliers
            lin.weight.copy_(torch.rand(rows, cols, generator=g) * 0.1 - 0.05)
        if bias:
            lin.bias.copy_(torch.randn(rows, generator=g))
    return lin, kl.KSXTrainableLinear.from_linear(lin, error_bits=bits)


def buffers(layer):
    return {name: (None if getattr(layer, name) is None else getattr(layer, name).clone()) for name in BUFFERS}


def same_buffers(a, b):
    return all((a[k] is None and b[k] is None) or (a[k] is not None and b[k] is not None and a[k].dtype == b[k].dtype
                                                  and torch.equal(a[k], b[k])) for k in BUFFERS)


INT_OF_SIZE = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}


def bits_equal(a, b):
    """Same type, shape and bits (NaN payloads and signed zeros included)."""
    return (a.dtype == b.dtype and a.shape == b.shape
            and torch.equal(a.contiguous().view(INT_OF_SIZE[a.element_size()]),
                            b.contiguous().view(INT_OF_SIZE[b.element_size()])))


# --- classes and construction -------------------------------------------------------------

def test_classes_are_real_torch_subclasses_found_by_name():
    assert issubclass(kl.KSXTrainableLinear, torch.nn.Module)
    assert issubclass(kl.KSXTrainableEmbedding, torch.nn.Module)
    assert issubclass(kl.KSXLinearFunction, torch.autograd.Function)
    assert issubclass(kl.KSXEmbeddingFunction, torch.autograd.Function)
    for cls in (kl.KSXTrainableLinear, kl.KSXTrainableEmbedding, kl.KSXLinearFunction, kl.KSXEmbeddingFunction):
        assert (cls.__module__, cls.__qualname__) == ("halvern.ksx_layers", cls.__name__)
    assert isinstance(kl.KSXTrainableLinear.__dict__["from_linear"], classmethod)
    assert isinstance(kl.KSXLinearFunction.__dict__["forward"], staticmethod)


def test_from_linear_buffers_bias_and_saved_state():
    lin, layer = linear_layer(6, 10)
    assert (layer.in_features, layer.out_features, layer.error_bits) == (10, 6, 2)
    assert layer.weight_int4.dtype == torch.int8 and layer.weight_int4.shape == (60,)
    assert layer.weight_scale.dtype == torch.float16 and layer.weight_scale.shape == (6,)
    assert layer.error_packed.dtype == torch.uint8 and layer.error_packed.shape == (15,)
    assert layer.error_scale.dtype == torch.float16
    assert layer.outlier_values.dtype == torch.float16 and layer.outlier_indices.dtype == torch.int32
    assert list(layer.state_dict()) == ["bias", *BUFFERS]
    assert torch.equal(layer.bias, lin.bias) and layer.bias.data_ptr() != lin.bias.data_ptr()
    assert layer.bias.requires_grad and [n for n, _ in layer.named_parameters()] == ["bias"]
    _, plain = linear_layer(3, 4, bias=False, outliers=False)
    assert plain.bias is None and list(plain.state_dict()) == ["weight_int4", "weight_scale", "error_packed", "error_scale"]
    # The weight codes are the quantiser's, outliers split at 3 sigma.
    codes, scale, residual, values, index = ref.quantize_int4(lin.weight.data, outlier_sigma=3.0)
    assert torch.equal(layer.weight_int4, codes) and torch.equal(layer.outlier_indices, index)


@pytest.mark.parametrize("make", [
    lambda: kl.KSXTrainableLinear(5, 3, device=None),
    lambda: kl.KSXTrainableLinear(5.9, 3.2, bias=0, error_bits=4.0),
    lambda: kl.KSXTrainableEmbedding(7, 3, padding_idx=2.0, error_bits=1),
])
def test_constructors_take_numbers_as_integers(make):
    layer = make()
    dims = (layer.out_features, layer.in_features) if hasattr(layer, "in_features") else (layer.num_embeddings, layer.embedding_dim)
    assert all(type(d) is int for d in dims)
    assert layer.weight.shape == dims and layer.weight.dtype == torch.float32
    assert layer.weight.abs().max() < 0.2  # N(0, 0.02) initial values


@pytest.mark.parametrize("call, message", [
    (lambda: kl.KSXTrainableLinear("5", 3), "in_features"),
    (lambda: kl.KSXTrainableLinear(5, None), "out_features"),
    (lambda: kl.KSXTrainableLinear(5, 3, error_bits="2"), "error_bits"),
    (lambda: kl.KSXTrainableEmbedding(5, [3]), "embedding_dim"),
    (lambda: kl.KSXTrainableEmbedding(5, 3, padding_idx="0"), "padding_idx"),
])
def test_constructor_type_errors_name_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("call, message", [
    (lambda: kl.KSXTrainableLinear(5, 3, error_bits=2**70),
     r"(?m)^KSXTrainableLinear\(\) argument 'error_bits' must lie in \[-2\*\*63, 2\*\*63 - 1\], "
     r"got 1180591620717411303424$"),
    (lambda: kl.KSXTrainableEmbedding(5, 3, error_bits=-2**63 - 1),
     r"^KSXTrainableEmbedding\(\) argument 'error_bits'"),
    (lambda: kl.KSXTrainableLinear.from_linear(torch.nn.Linear(4, 3), error_bits=1e30), "argument 'error_bits'"),
    (lambda: kl.KSXTrainableConv2d(2, 2, 3, error_bits=2**64), r"^KSXTrainableConv2d\(\) argument 'error_bits'"),
    # Too long for str(): told by its size.
    (lambda: kl.KSXTrainableLinear(5, 3, error_bits=10**5000), "(?m)'error_bits' .* got an int of 16610 bits$"),
    (lambda: kl.KSXTrainableEmbedding(5, 3, padding_idx=2**70), r"^KSXTrainableEmbedding\(\) argument 'padding_idx'"),
    (lambda: kl.KSXQuantizer.quantize_error(torch.randn(4, 4), bits=2**64), r"^quantize_error\(\) argument 'bits'"),
])
def test_integer_arguments_beyond_64_bits_are_named(call, message):
    with pytest.raises(OverflowError, match=message):
        call()


@pytest.mark.parametrize("make, bits", [
    (lambda: kl.KSXTrainableLinear(4, 3, error_bits=3), 3),
    (lambda: kl.KSXTrainableEmbedding(4, 3, error_bits=0), 0),
    (lambda: kl.KSXTrainableLinear.from_linear(torch.nn.Linear(4, 3), error_bits=16), 16),
    (lambda: kl.KSXTrainableLinear(4, 3, error_bits=10**6), 10**6),
    (lambda: kl.KSXTrainableEmbedding(4, 3, error_bits=2**63 - 1), 2**63 - 1),
])
def test_unsupported_widths_make_no_layer(make, bits):
    with pytest.raises(ValueError, match=f"(?m)^Unsupported bits: {bits}$"):
        make()


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_converters_refuse_non_finite_weights(bad):
    lin = torch.nn.Linear(4, 3)
    emb = torch.nn.Embedding(5, 2)
    with torch.no_grad():
        lin.weight[1, 2] = bad
        emb.weight[4, 1] = bad
    with pytest.raises(ValueError, match="NaN or infinite"):
        kl.KSXTrainableLinear.from_linear(lin)
    with pytest.raises(ValueError, match="NaN or infinite"):
        kl.KSXTrainableEmbedding.from_embedding(emb)


def test_from_embedding_copies_dimensions_and_padding():
    emb = torch.nn.Embedding(9, 4, padding_idx=0)
    layer = kl.KSXTrainableEmbedding.from_embedding(emb, error_bits=4)
    assert (layer.num_embeddings, layer.embedding_dim, layer.padding_idx, layer.error_bits) == (9, 4, 0, 4)
    assert list(layer.parameters()) == [] and layer.extra_repr() == ""
    fresh = kl.KSXTrainableEmbedding(6, 3, padding_idx=1)
    assert fresh(torch.tensor([1])).abs().sum() > 0  # the padding row is random like the others


@pytest.mark.parametrize("padding_idx", [10, 20, -11])
def test_padding_index_outside_the_table_is_refused_when_built(padding_idx):
    with pytest.raises(ValueError, match=f"padding_idx {padding_idx} is outside the 10 embeddings"):
        kl.KSXTrainableEmbedding(10, 4, padding_idx=padding_idx)


def test_padding_index_counts_from_the_end_as_in_nn_embedding():
    layer = kl.KSXTrainableEmbedding(10, 4, padding_idx=-10)
    idx = torch.tensor([0, 9, 3])
    assert torch.equal(layer(idx), F.embedding(idx, lref.dequantize_layer(layer), padding_idx=-10))
    assert kl.KSXTrainableEmbedding(10, 4, padding_idx=9.7).padding_idx == 9


# --- the rebuilt weight -------------------------------------------------------------------

@pytest.mark.parametrize("bits", [8, 4, 2, 1])
@pytest.mark.parametrize("rows, cols", [(1, 7), (5, 13), (1100, 3)])
def test_dequantize_equals_plain_torch_for_every_width_and_dtype(bits, rows, cols):
    _, layer = linear_layer(rows, cols, bits=bits, seed=rows + bits)
    if rows == 1:
        assert layer.weight_scale.dim() == 0 and layer.error_scale.dim() == 0
    for dtype in (torch.float32, torch.float16, torch.bfloat16, torch.float64):
        assert bits_equal(layer._dequantize(dtype), lref.dequantize_layer(layer, dtype)), dtype
    assert torch.equal(layer._dequantize(torch.int32), lref.dequantize_layer(layer, torch.float32).to(torch.int32))
    assert bits_equal(layer._dequantize(), layer.weight)


def test_dequantize_gives_the_same_bits_on_any_thread_count():
    _, layer = linear_layer(1500, 1000, bits=1, seed=7)
    want = lref.dequantize_layer(layer)
    threads = torch.get_num_threads()
    try:
        for n in (1, 3, 8):
            torch.set_num_threads(n)
            assert bits_equal(layer._dequantize(), want), n
    finally:
        torch.set_num_threads(threads)


def test_dequantize_reads_converted_buffers_in_their_own_type():
    _, layer = linear_layer(9, 11, bits=4, seed=3)
    want = lref.dequantize_layer(layer)
    layer.double()
    assert layer.weight_scale.dtype == torch.float64 and layer.outlier_values.dtype == torch.float64
    assert bits_equal(layer._dequantize(), lref.dequantize_layer(layer)) and torch.equal(layer._dequantize(), want)
    layer.half()
    assert torch.equal(layer._dequantize(), want)
    x = torch.randn(2, 11, dtype=torch.float16)
    assert bits_equal(layer(x), F.linear(x, want.half(), layer.bias))


@pytest.mark.parametrize("change, message", [
    (lambda l: setattr(l, "weight_int4", l.weight_int4[:-1]), "weight_int4 holds 59 codes"),
    (lambda l: setattr(l, "weight_int4", l.weight_int4.int()), "weight_int4 must be torch.int8"),
    (lambda l: setattr(l, "error_packed", l.error_packed[:3]), "error_packed holds 3 bytes"),
    (lambda l: setattr(l, "error_bits", 4), "error_packed holds 15 bytes; 4-bit residuals"),
    (lambda l: setattr(l, "error_bits", 8), "error_packed of 8-bit residuals must be torch.int8"),
    (lambda l: setattr(l, "error_bits", 5), "Unsupported bits: 5"),
    (lambda l: setattr(l, "weight_scale", l.weight_scale[:4]), "weight_scale holds 4 values; expected 1 or 6"),
    (lambda l: setattr(l, "error_scale", l.error_scale.int()), "error_scale must be a floating tensor"),
    (lambda l: setattr(l, "outlier_indices", l.outlier_indices + 60), "outlier_indices holds position 6"),
    (lambda l: setattr(l, "outlier_indices", l.outlier_indices - 10**6), "outlier_indices holds position -"),
    (lambda l: setattr(l, "outlier_values", l.outlier_values[:0]), "outlier values but"),
    (lambda l: setattr(l, "in_features", 11), "weight_int4 holds 60 codes; a 6x11 weight needs 66"),
])
def test_hand_assigned_buffers_are_checked_before_reading(change, message):
    _, layer = linear_layer(6, 10)
    change(layer)
    with pytest.raises(ValueError, match=message):
        layer._dequantize()
    with pytest.raises(ValueError, match=message):
        layer(torch.randn(1, layer.in_features))


@pytest.mark.parametrize("name, view", [
    ("weight_int4", lambda t: torch.stack([t, t], -1)[..., 0]),  # same values, strided memory
    ("error_packed", lambda t: torch.stack([t, t])[1]),  # an offset into a larger block
    ("weight_scale", lambda t: torch._neg_view(-t)),  # memory holds the negated values
    ("outlier_values", lambda t: torch._neg_view(-t)),
])
def test_buffers_read_by_their_values_whatever_their_memory_layout(name, view):
    _, layer = linear_layer(6, 10, seed=8)
    want = lref.dequantize_layer(layer)
    setattr(layer, name, view(getattr(layer, name)))
    x = torch.randn(3, 10)
    assert bits_equal(layer._dequantize(), want)
    assert bits_equal(layer(x), F.linear(x, want, layer.bias))


def test_forwards_call_a_replaced_dequantize():
    class Doubled(kl.KSXTrainableLinear):
        def _dequantize(self, dtype=torch.float32):
            return super()._dequantize(dtype) * 2

    torch.manual_seed(9)
    layer = Doubled(10, 6)
    x = torch.randn(3, 10)
    want = F.linear(x, lref.dequantize_layer(layer) * 2, layer.bias)
    assert bits_equal(layer(x), want)
    emb = kl.KSXTrainableEmbedding(5, 4)
    emb._dequantize = lambda: torch.zeros(5, 4)
    assert torch.equal(emb(torch.tensor([1, 4])), torch.zeros(2, 4))


# --- forward --------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_frozen_linear_forward_is_f_linear_on_the_rebuilt_weight(dtype):
    _, layer = linear_layer(12, 20, seed=4)
    x = torch.randn(3, 5, 20).to(dtype)
    want = F.linear(x, lref.dequantize_layer(layer).to(dtype), layer.bias.to(dtype))
    got = layer(x)
    assert got.dtype == dtype and bits_equal(got, want)
    got.sum().backward()
    assert layer.bias.grad is not None


def test_embedding_forward_and_padding():
    emb = torch.nn.Embedding(10, 6, padding_idx=3)
    layer = kl.KSXTrainableEmbedding.from_embedding(emb)
    idx = torch.tensor([[3, 0, 9], [9, 3, 1]])
    table = lref.dequantize_layer(layer)
    assert torch.equal(layer(idx), F.embedding(idx, table)) and layer(idx).dtype == torch.float32
    nopad = kl.KSXTrainableEmbedding(4, 2)
    assert nopad.padding_idx is None and nopad(torch.tensor([0, 3])).shape == (2, 2)


def test_forward_sees_every_change_of_the_buffers():
    """The forward reads the buffers straight from their memory on every call:
    a new store, a loaded state and edits in place all show at once."""
    _, layer = linear_layer(6, 10, seed=5)
    _, other = linear_layer(6, 10, seed=6, bits=2)
    x = torch.randn(3, 10)

    def numpy_edit(l):
        l.error_packed.numpy()[:2] ^= 0xFF

    def data_swap(l):
        l.weight_scale.data = l.weight_scale.data * 2

    changes = [
        lambda l: l.outlier_values.add_(1),
        lambda l: l.load_state_dict(other.state_dict()),
        lambda l: l.weight_int4.__setitem__(slice(0, 7), 100),
        lambda l: l.error_scale.mul_(3),
        numpy_edit,
        data_swap,
        lambda l: l._quantize_and_store(torch.randn(6, 10)),
    ]
    with torch.no_grad():
        for change in changes:
            before = layer(x)
            change(layer)
            want = F.linear(x, lref.dequantize_layer(layer), layer.bias)
            assert bits_equal(layer(x), want) and not torch.equal(layer(x), before)


def test_buffers_replaced_by_another_thread_while_a_rebuild_runs_stay_readable():
    # The rebuild reads the buffers without the GIL (as does the error
    # feedback, through the same opening); a thread that replaces them
    # meanwhile must not free what it reads.
    layer = kl.KSXTrainableLinear(1024, 1024)
    x = torch.randn(4, 1024)
    want = layer(x)
    stop = threading.Event()

    def replace():
        while not stop.is_set():
            for name in ("weight_int4", "error_packed", "weight_scale", "error_scale", "outlier_values",
                         "outlier_indices"):
                setattr(layer, name, getattr(layer, name).clone())

    other = threading.Thread(target=replace)
    other.start()
    try:
        for _ in range(100):
            assert torch.equal(layer(x), want)
    finally:
        stop.set()
        other.join()


def streaming(layer):
    layer.enable_streaming_training()
    return layer


@pytest.mark.parametrize("make, plain, x", [
    (lambda: kl.KSXTrainableLinear(8, 6), lambda: torch.nn.Linear(8, 6), torch.randn(3, 8)),
    (lambda: streaming(kl.KSXTrainableLinear(8, 6)), lambda: torch.nn.Linear(8, 6), torch.randn(3, 8)),
    (lambda: kl.KSXTrainableEmbedding(10, 4), lambda: torch.nn.Embedding(10, 4), torch.tensor([[1, 2], [9, 0]])),
], ids=["linear", "streaming-linear", "embedding"])
def test_meta_device_forward_gives_what_torch_layers_give(make, plain, x):
    # A model set up on the meta device and loaded later runs (shapes only) in between.
    layer, dense, xm = make().to("meta"), plain().to("meta"), x.to("meta")
    out, want = layer(xm), dense(xm)
    assert (out.device.type, out.shape, out.dtype) == ("meta", want.shape, want.dtype)
    assert layer.weight.is_meta and layer.weight.shape == dense.weight.shape
    assert layer._dequantize(torch.float16).dtype == torch.float16


@pytest.mark.parametrize("make, x", [
    (lambda: kl.KSXTrainableLinear(16, 8), torch.randn(2, 16)),
    (lambda: kl.KSXTrainableEmbedding(10, 4), torch.tensor([1, 2])),
    (lambda: kl.KSXTrainableConv2d(3, 4, 3), torch.randn(1, 3, 6, 6)),
])
def test_tracing_is_refused_with_a_clear_error(make, x):
    layer = make()
    with pytest.raises(RuntimeError, match=f"{type(layer).__name__} cannot be traced.*Tracing is unsupported"):
        torch.jit.trace(layer, x)
    assert layer(x).shape[0] == x.shape[0]  # the layer still runs eagerly afterwards


def test_compiled_models_match_the_eager_ones():
    torch.manual_seed(0)
    model = torch.nn.Sequential(kl.KSXTrainableEmbedding(20, 8), kl.KSXTrainableLinear(8, 6), torch.nn.ReLU())
    idx = torch.randint(0, 20, (3, 4))
    assert torch.equal(torch.compile(model)(idx), model(idx))
    # Streaming training through the compiled model leaves the same codes behind.
    eager = copy.deepcopy(model)
    for layer in kl.get_ksx_layers(model) + kl.get_ksx_layers(eager):
        layer.enable_streaming_training()
    compiled = torch.compile(model, backend="aot_eager")
    for _ in range(2):
        compiled(idx).square().sum().backward()
        eager(idx).square().sum().backward()
        for a, b in zip(kl.get_ksx_layers(model), kl.get_ksx_layers(eager)):
            assert a.update_from_gradient(1e-2) and b.update_from_gradient(1e-2)
            assert same_buffers(buffers(a), buffers(b))


# --- stores under locked scales ------------------------------------------------------------

@pytest.mark.parametrize("bits", [8, 4, 2, 1])
def test_locked_whole_store_matches_plain_torch(bits):
    _, layer = linear_layer(33, 17, bits=bits, seed=bits)
    layer._scales_locked = True
    new = layer._dequantize() + torch.randn(33, 17) * 0.01
    new[4] = 0.0
    layer.weight_scale[4] = 0.0  # a row whose float16 scale is zero: 0/0 codes as 0 with residual 0
    scale = layer.weight_scale.clone()
    layer._quantize_and_store(new)
    codes, packed, escale, values, index = lref.store_locked(new, scale, bits)
    assert torch.equal(layer.weight_scale, scale)
    assert torch.equal(layer.weight_int4, codes) and torch.equal(layer.error_packed, packed)
    assert torch.equal(layer.error_scale, escale) and torch.equal(layer.outlier_indices, index)
    assert torch.equal(layer.weight[4], torch.zeros(17))


@pytest.mark.parametrize("bits", [8, 4, 2, 1])
@pytest.mark.parametrize("rows", [1, 130, 257])
def test_chunked_store_matches_plain_torch_and_the_whole_store(bits, rows):
    _, layer = linear_layer(rows, 9, bits=bits, seed=rows)
    scale = layer.weight_scale.clone()
    if rows > 1:
        scale[1] = 0.0
    new = layer._dequantize() * 1.01
    if rows > 1:
        new[1, :4] = 0.0
    values, index = layer.outlier_values, layer.outlier_indices
    layer._quantize_and_store_chunked(new, scale, new.device)
    codes, packed, escale = lref.store_chunked(new, scale, bits)
    assert torch.equal(layer.weight_int4, codes) and torch.equal(layer.error_packed, packed)
    assert torch.equal(layer.error_scale, escale) and layer.error_scale.shape == (rows,)
    # Outliers stay in place and are still written over the rebuilt weight.
    assert layer.outlier_values is values and layer.outlier_indices is index
    if values is not None:
        assert torch.equal(layer.weight.view(-1)[index.long()], values.float())
    if rows > 1:
        whole = lref.store_locked(new, scale, bits)
        assert torch.equal(whole[0], codes)


def test_large_locked_stores_go_row_chunked():
    calls = []

    class Recording(kl.KSXTrainableLinear):
        def _quantize_and_store_chunked(self, weight, existing_scale, device):
            calls.append(weight.numel())
            return super()._quantize_and_store_chunked(weight, existing_scale, device)

    layer = Recording.from_linear(torch.nn.Linear(5_000_001, 1, bias=False))
    layer._scales_locked = True
    w = layer._dequantize()
    layer._quantize_and_store(w)
    assert calls == [5_000_001] and layer.error_scale.shape == (1,)
    assert (layer._dequantize() - w).abs().max() <= layer.weight_scale.float() / 2


@pytest.mark.parametrize("cls", [kl.KSXTrainableLinear, kl.KSXTrainableEmbedding])
def test_stores_refuse_non_finite_weights_and_keep_the_layer(cls):
    layer = cls(6, 4)
    before = buffers(layer)
    bad = layer._dequantize()
    bad[2, 1] = float("nan")
    for call in (layer._quantize_and_store, layer.update_weight,
                 lambda w: layer._quantize_and_store_chunked(w, layer.weight_scale, w.device)):
        with pytest.raises(ValueError, match="NaN or infinite"):
            call(bad)
    with pytest.raises(ValueError, match="shape"):
        layer.update_weight(torch.zeros(7, 2))
    assert same_buffers(before, buffers(layer))


# --- shadow mode -----------------------------------------------------------------------------

def test_shadow_training_with_an_optimiser_and_back():
    _, layer = linear_layer(8, 16, seed=5)
    layer.enable_training()
    assert all(getattr(layer, b) is None for b in BUFFERS)
    assert list(layer.state_dict()) == ["bias", "_shadow_weight"]
    shadow = layer._shadow_weight
    assert shadow.dtype == torch.float16 and shadow.requires_grad and layer.weight is shadow
    layer.enable_training(free_quantized=False)  # already in shadow mode: nothing changes
    assert layer._shadow_weight is shadow and layer.weight_int4 is None
    opt = torch.optim.SGD(layer.parameters(), lr=0.1)
    x, y = torch.randn(32, 16), torch.randn(32, 8)
    for _ in range(3):
        opt.zero_grad()
        F.mse_loss(layer(x), y).backward()
        opt.step()
    trained = layer._shadow_weight.detach().clone()
    layer.disable_training()
    assert not hasattr(layer, "_shadow_weight") or layer._shadow_weight is None
    assert [n for n, _ in layer.named_parameters()] == ["bias"]
    assert (layer.weight - trained.float()).abs().max() < 0.01
    layer.disable_training()  # frozen: nothing happens


def test_failed_exit_from_shadow_mode_keeps_everything():
    _, layer = linear_layer(5, 8)
    layer.enable_training(free_quantized=False)
    before = buffers(layer)
    shadow = layer._shadow_weight
    layer.error_bits = 3
    with pytest.raises(ValueError, match="Unsupported bits: 3"):
        layer.update_weight(torch.randn(5, 8))
    with pytest.raises(ValueError, match="Unsupported bits: 3"):
        layer.disable_training()
    assert same_buffers(before, buffers(layer)) and layer._shadow_weight is shadow
    layer.error_bits = 2
    with torch.no_grad():
        shadow[0, 0] = float("inf")
    with pytest.raises(ValueError, match="NaN or infinite"):
        layer.disable_training()
    assert layer._shadow_weight is shadow and same_buffers(before, buffers(layer))


def test_all_zero_shadow_row_leaves_shadow_mode_finite():
    layer = kl.KSXTrainableEmbedding(4, 6)
    layer.enable_training()
    with torch.no_grad():
        layer._shadow_weight[2] = 0.0
    layer.disable_training()
    w = layer.weight
    assert torch.isfinite(w).all() and torch.equal(w[2], torch.zeros(6))


def test_update_weight_ignores_the_lock_and_drops_old_outliers():
    _, layer = linear_layer(10, 10)
    layer.enable_streaming_training()
    smooth = torch.linspace(-0.1, 0.1, 100).view(10, 10)
    layer.update_weight(smooth)
    assert layer._scales_locked is True and layer.outlier_values is None and layer.outlier_indices is None
    assert not torch.equal(layer.weight_scale, torch.zeros(10, dtype=torch.float16))
    assert (layer.weight - smooth).abs().max() < 1e-3


# --- streaming --------------------------------------------------------------------------------

def test_streaming_switch_fields_and_marker():
    _, layer = linear_layer(6, 8)
    assert layer.extra_repr() == "in=8, out=6, error_bits=2, mode=shadow"
    layer.enable_streaming_training(cuda_fused=False)
    assert layer._streaming_mode is True and layer._scales_locked is True and layer._credit_scale == 1.0
    assert layer._last_signs is None and layer._lazy_ef_ksx is None
    assert (layer._lazy_ef_enabled, layer._variance_tracking_enabled, layer._grad_prescale_enabled) == (True, True, True)
    assert (layer._lazy_ef_interval, layer._lazy_ef_step) == (8, 0)
    assert all(getattr(layer, s) is None for s in ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n", "_grad_n_groups"))
    marker = layer._grad_marker
    assert marker.dtype == torch.float32 and marker.shape == (1,) and marker.requires_grad and marker.item() == 0
    assert layer.extra_repr().endswith("mode=streaming") and not layer.has_streaming_gradient()
    layer._lazy_ef_step = 5
    layer._lr_mult = 3.0
    layer.enable_streaming_training()
    assert layer._grad_marker is not marker and layer._lazy_ef_step == 0 and layer._lr_mult == 3.0
    layer.disable_streaming_training()
    assert layer._streaming_mode is False and layer._scales_locked is True
    assert "_grad_marker" in dict(layer.named_parameters()) and "_grad_marker" in layer.state_dict()


@pytest.mark.parametrize("n, lazy, per_element", [
    (5_000_000, True, True), (5_000_001, True, False), (50_000_000, True, False), (50_000_001, False, False)])
def test_streaming_gates_follow_the_layer_size(n, lazy, per_element):
    layer = kl.KSXTrainableLinear(2, 1)
    layer.in_features = n  # the gates read the dimension attributes only
    layer.enable_streaming_training()
    assert (layer._lazy_ef_enabled, layer._variance_tracking_enabled, layer._grad_prescale_enabled) == (
        lazy, per_element, per_element)


def test_gate_constants_are_read_at_each_entry(monkeypatch):
    monkeypatch.setattr(kl, "LAZY_EF_ENABLED", False)
    monkeypatch.setattr(kl, "VARIANCE_TRACKING", False)
    layer = kl.KSXTrainableEmbedding(3, 2)
    layer.enable_streaming_training()
    assert (layer._lazy_ef_enabled, layer._variance_tracking_enabled, layer._grad_prescale_enabled) == (False, False, True)


@pytest.mark.parametrize("cls, text", [
    (kl.KSXTrainableLinear, r"(?m)empty\. Call disable_training\(\) first to re-quantize shadow weights\.$"),
    (kl.KSXTrainableEmbedding, r"(?m)KSX buffers are empty\.$"),
])
def test_streaming_without_codes_is_refused_before_any_change(cls, text):
    layer = cls(4, 3)
    layer.enable_training()
    before = dict(vars(layer))
    params = dict(layer.named_parameters())
    with pytest.raises(RuntimeError, match=text):
        layer.enable_streaming_training()
    assert vars(layer).keys() == before.keys() and dict(layer.named_parameters()) == params
    assert not getattr(layer, "_streaming_mode", False)
    x = torch.tensor([[0, 1]]) if cls is kl.KSXTrainableEmbedding else torch.randn(2, 4)
    assert layer(x).shape[-1] == 3  # forward still runs on the shadow weight
    layer.disable_training()
    layer.enable_streaming_training()
    assert layer._streaming_mode


def test_scale_headroom_keeps_the_weight_within_half_a_step(monkeypatch):
    _, layer = linear_layer(6, 32, seed=9)
    before = layer.weight
    scale = layer.weight_scale.clone()
    monkeypatch.setattr(kl, "SCALE_HEADROOM", 1.5)
    layer.enable_streaming_training()
    assert torch.equal(layer.weight_scale, scale * 1.5)
    step = layer.weight_scale.float().view(-1, 1)
    assert ((layer.weight - before).abs() <= step / 2 + 1e-6).all()
    layer.enable_streaming_training()  # every entry grows the scale again
    assert torch.equal(layer.weight_scale, scale * 1.5 * 1.5)
    monkeypatch.setattr(kl, "SCALE_HEADROOM", 1.0)
    kept = buffers(layer)
    layer.enable_streaming_training()
    assert same_buffers(kept, buffers(layer))


def run_linear(layer, x):
    out = layer(x)
    g = torch.randn_like(out)
    out.backward(g)
    return g


def torch_weight_grad(g, x):
    return g.reshape(-1, g.shape[-1]).t().mm(x.reshape(-1, x.shape[-1]))


def test_streaming_backward_leaves_the_encoded_weight_gradient():
    _, layer = linear_layer(10, 24, seed=2)
    layer.enable_streaming_training()
    x = torch.randn(7, 24, requires_grad=True)
    out = layer(x)
    want_out = F.linear(x, lref.dequantize_layer(layer), layer.bias)
    assert bits_equal(out, want_out)
    g = torch.randn_like(out)
    out.backward(g)
    assert layer.has_streaming_gradient()
    assert torch.equal(x.grad, g.matmul(lref.dequantize_layer(layer)))
    assert layer.bias.grad is None and torch.equal(layer._grad_marker.grad, torch.zeros(1))
    gw = torch_weight_grad(g, x.detach())
    scales, signs = ref.compress_orvek_grad(gw)
    assert tuple(layer._grad_shape) == (10, 24) and layer._grad_n == 240 and layer._grad_n_groups == 4
    assert torch.equal(layer._grad_packed_signs, signs) and layer._grad_scales.dtype == torch.float16
    # Scales within one float16 step of torch's own mean.
    mean = torch.cat([gw.reshape(-1), gw.new_zeros(16)]).abs().view(4, 64).mean(1)
    step = torch.exp2(torch.floor(torch.log2(mean)) - 10)
    assert ((layer._grad_scales.float() - mean).abs() <= step).all()
    layer.disable_streaming_training()
    assert not layer.has_streaming_gradient()


def test_accumulated_passes_count_once_each():
    _, layer = linear_layer(8, 16, seed=6)
    layer.enable_streaming_training()
    x1, x2, x3 = (torch.randn(4, 16) for _ in range(3))
    g1 = run_linear(layer, x1)
    first = (layer._grad_scales.clone(), layer._grad_packed_signs.clone())
    g2 = run_linear(layer, x2)
    combined = lref.coded_value(*first, 128).view(8, 16) + torch_weight_grad(g2, x2)
    scales, signs = ref.compress_orvek_grad(combined)
    assert torch.equal(layer._grad_packed_signs, signs) and torch.equal(layer._grad_scales, scales)
    assert layer._grad_n == 128 and tuple(layer._grad_shape) == (8, 16)
    # A constant gradient over three passes sums to three times one pass's code.
    layer.disable_streaming_training()
    layer.enable_streaming_training()
    x = torch.ones(1, 16)
    for _ in range(3):
        layer(x).backward(torch.ones(1, 8))
    assert torch.allclose(layer._grad_scales.float(), torch.full((2,), 3.0))


@pytest.mark.parametrize("shape", [(16,), (3, 16), (2, 3, 16), (2, 2, 2, 16)])
def test_any_input_shape_gives_the_gradient_of_its_rows(shape):
    _, layer = linear_layer(5, 16, seed=8)
    layer.enable_streaming_training()
    x = torch.randn(*shape, requires_grad=True)
    g = run_linear(layer, x)
    assert x.grad.shape == x.shape
    scales, signs = ref.compress_orvek_grad(torch_weight_grad(g, x.detach()))
    assert torch.equal(layer._grad_packed_signs, signs) and tuple(layer._grad_shape) == (5, 16)


def test_float16_streaming_input():
    _, layer = linear_layer(4, 64, seed=1)
    layer.enable_streaming_training()
    x = torch.randn(3, 64, dtype=torch.float16, requires_grad=True)
    out = layer(x)
    assert out.dtype == torch.float16
    out.sum().backward()
    assert x.grad.dtype == torch.float16 and layer._grad_scales.dtype == torch.float16


def test_streaming_embedding_sums_repeated_rows():
    layer = kl.KSXTrainableEmbedding(6, 64, padding_idx=0)
    layer.enable_streaming_training()
    idx = torch.tensor([[2, 0, 2], [5, 0, 1]])
    out = layer(idx)
    assert torch.equal(out, F.embedding(idx, lref.dequantize_layer(layer)))
    g = torch.randn_like(out)
    out.backward(g)
    gw = torch.zeros(6, 64).index_add_(0, idx.reshape(-1), g.reshape(-1, 64))
    scales, signs = ref.compress_orvek_grad(gw)
    assert torch.equal(layer._grad_packed_signs, signs) and layer._grad_n == 384
    assert torch.equal(layer._grad_marker.grad, torch.zeros(1))


def test_shadow_and_streaming_together_take_the_streaming_path():
    _, layer = linear_layer(4, 8)
    layer.enable_training(free_quantized=False)
    layer.enable_streaming_training()
    layer(torch.randn(2, 8)).sum().backward()
    assert layer.has_streaming_gradient() and layer._shadow_weight.grad is None


def test_pending_gradient_of_another_size_is_an_error():
    _, layer = linear_layer(4, 8)
    layer.enable_streaming_training()
    run_linear(layer, torch.randn(2, 8))
    slots = (layer._grad_scales, layer._grad_packed_signs)
    layer._grad_n = 31
    with pytest.raises(RuntimeError, match="holds 31 values"):
        run_linear(layer, torch.randn(2, 8))
    layer._grad_n = 32
    layer._grad_packed_signs = layer._grad_packed_signs[:2]
    with pytest.raises(RuntimeError, match="sign bytes"):
        run_linear(layer, torch.randn(2, 8))
    assert layer._grad_scales is slots[0]


def test_cpu_tensors_never_take_the_gpu_branches(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a GPU branch was taken for a CPU tensor")

    class FakeKernels:
        compress_gradient = staticmethod(refuse)

    monkeypatch.setattr(kl, "_CUPY_AVAILABLE", True)
    monkeypatch.setattr(kl, "_cupy_kernels", FakeKernels())
    monkeypatch.setattr(kl, "_STREAMING_CUDA_AVAILABLE", True)
    monkeypatch.setattr(kl, "ksx_grad_compress_cuda", refuse, raising=False)
    monkeypatch.setattr(kl, "_init_cuda_quant", refuse)
    monkeypatch.setattr(kl, "_cuda_quantize", refuse)
    _, layer = linear_layer(4, 8)
    layer.enable_streaming_training()
    run_linear(layer, torch.randn(2, 8))
    run_linear(layer, torch.randn(2, 8))
    layer._quantize_and_store(layer._dequantize())
    assert kl.KSXTrainableLinear(3, 2).weight.shape == (2, 3)


# --- saving, loading, copying -----------------------------------------------------------------

def test_loading_adopts_saved_outliers_of_any_length():
    _, saved = linear_layer(16, 16, seed=11)
    _, smooth = linear_layer(16, 16, seed=12, outliers=False)
    _, fewer = linear_layer(16, 16, seed=13)
    with torch.no_grad():
        fewer.outlier_values, fewer.outlier_indices = fewer.outlier_values[:1], fewer.outlier_indices[:1]
    assert smooth.outlier_values is None and saved.outlier_values.numel() > 1
    for fresh in (copy.deepcopy(smooth), fewer):
        fresh.load_state_dict(saved.state_dict())
        assert bits_equal(fresh.weight, saved.weight) and torch.equal(fresh.outlier_indices, saved.outlier_indices)
    # A state without outliers clears the layer's own, strict or not.
    for strict in (True, False):
        target = copy.deepcopy(saved)
        target.load_state_dict(smooth.state_dict(), strict=strict)
        assert target.outlier_values is None and bits_equal(target.weight, smooth.weight)
    with pytest.raises(RuntimeError, match="size mismatch"):
        kl.KSXTrainableLinear(16, 8).load_state_dict(saved.state_dict())


def spiked(shape, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(*shape, generator=g) * 0.05
    w.view(-1)[::37] = 5.0
    return w


# Each layer kind that keeps outliers: (a layer of `rows` rows, its weight's shape, an input).
OUTLIER_LAYERS = {
    "linear": (lambda rows: kl.KSXTrainableLinear(10, rows), lambda rows: (rows, 10), lambda: torch.randn(2, 10)),
    "embedding": (lambda rows: kl.KSXTrainableEmbedding(rows, 10), lambda rows: (rows, 10),
                  lambda: torch.tensor([0, 5, 2])),
    "conv2d": (lambda rows: kl.KSXTrainableConv2d(2, rows, 3), lambda rows: (rows, 2, 3, 3),
               lambda: torch.randn(1, 2, 5, 5)),
}


def outlier_layer(kind, rows, seed):
    make, shape, _ = OUTLIER_LAYERS[kind]
    layer = make(rows)
    layer._quantize_and_store(spiked(shape(rows), seed))
    assert layer.outlier_indices.numel() > 1
    return layer


def set_item(tensor, at, value):
    tensor[at] = value
    return tensor


# A saved state spoiled so that its outliers do not fit the layer: (the change, what the refusal says).
# n is the weight's element count; the layer sits in a Sequential, so its keys start with "0.".
SPOILED_OUTLIERS = {
    "past the end": (lambda s, n: set_item(s["0.outlier_indices"], -1, n), "0.outlier_indices holds position {n}, "),
    "negative": (lambda s, n: set_item(s["0.outlier_indices"], 0, -1), "0.outlier_indices holds position -1, "),
    "int64 past the end": (lambda s, n: s.update({"0.outlier_indices": s["0.outlier_indices"].long() + 2**40}),
                           "0.outlier_indices holds position 10995116"),
    "fewer positions": (lambda s, n: s.update({"0.outlier_indices": s["0.outlier_indices"][1:]}),
                        "0.outlier_values holds \\d+ outlier values but 0.outlier_indices holds \\d+ positions"),
    "int16 positions": (lambda s, n: s.update({"0.outlier_indices": s["0.outlier_indices"].short()}),
                        "0.outlier_indices must be torch.int32 or torch.int64, not torch.int16"),
    "integer values": (lambda s, n: s.update({"0.outlier_values": s["0.outlier_values"].int()}),
                       "0.outlier_values must be a floating tensor, not torch.int32"),
    "a larger layer's state": (None, "size mismatch for 0.weight_int4: the saved state holds {m} codes, "
                                     "the layer's 6x\\d+ weight {n}"),
}


@pytest.mark.parametrize("spoil", SPOILED_OUTLIERS)
@pytest.mark.parametrize("kind", OUTLIER_LAYERS)
def test_loading_refuses_outliers_the_weight_cannot_take(kind, spoil):
    """The rebuild would refuse them at the first forward: the load refuses them, naming the key,
    and the layer keeps all it had."""
    change, message = SPOILED_OUTLIERS[spoil]
    target = torch.nn.Sequential(outlier_layer(kind, 6, seed=1))
    source = torch.nn.Sequential(outlier_layer(kind, 9 if change is None else 6, seed=2))
    state = {key: value.clone() for key, value in source.state_dict().items()}
    n = target[0].weight_int4.numel()
    if change is not None:
        change(state, n)
    kept = {key: value.clone() for key, value in target.state_dict().items()}
    x = OUTLIER_LAYERS[kind][2]()
    out = target(x)
    with pytest.raises(RuntimeError, match=message.format(n=n, m=state["0.weight_int4"].numel())):
        target.load_state_dict(state)
    now = target.state_dict()
    assert now.keys() == kept.keys() and all(bits_equal(now[key], kept[key]) for key in kept)
    assert bits_equal(target(x), out)


def test_user_story_convert_train_stream_save_load(tmp_path):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Embedding(50, 32), torch.nn.Flatten(), torch.nn.Linear(64, 16),
                                torch.nn.ReLU(), torch.nn.Linear(16, 4))
    model[0] = kl.KSXTrainableEmbedding.from_embedding(model[0])
    model[2] = kl.KSXTrainableLinear.from_linear(model[2])
    layers = [m for m in model.modules() if isinstance(m, (kl.KSXTrainableLinear, kl.KSXTrainableEmbedding))]
    assert len(layers) == 2
    idx = torch.randint(0, 50, (8, 2))
    y = torch.randint(0, 4, (8,))
    # Shadow mode with an ordinary optimiser.
    for m in layers:
        m.enable_training()
    opt = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    losses = []
    for _ in range(5):
        opt.zero_grad()
        loss = F.cross_entropy(model(idx), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    for m in layers:
        m.disable_training()
        m.enable_streaming_training()
    for _ in range(3):
        F.cross_entropy(model(idx), y).backward()
    assert all(m.has_streaming_gradient() for m in layers)
    expected = model(idx).detach()
    path = tmp_path / "model.pt"
    torch.save(model.state_dict(), path)
    fresh = torch.nn.Sequential(kl.KSXTrainableEmbedding(50, 32), torch.nn.Flatten(), kl.KSXTrainableLinear(64, 16),
                                torch.nn.ReLU(), torch.nn.Linear(16, 4))
    for m in (fresh[0], fresh[2]):
        m.enable_streaming_training()  # its marker is part of the saved state
    fresh.load_state_dict(torch.load(path))
    assert torch.equal(fresh(idx), expected)
    # Whole layers through torch.save, pickle and deepcopy.
    buf = io.BytesIO()
    torch.save(model[2], buf)
    buf.seek(0)
    for clone in (torch.load(buf, weights_only=False), pickle.loads(pickle.dumps(model[2])), copy.deepcopy(model[2])):
        assert type(clone) is kl.KSXTrainableLinear and bits_equal(clone.weight, model[2].weight)
        assert clone.has_streaming_gradient() and clone._streaming_mode


def test_to_moves_every_buffer_and_parameter():
    _, layer = linear_layer(4, 8)
    layer.enable_streaming_training()
    moved = layer.to(torch.device("cpu"), torch.float64)
    assert moved is layer and layer.bias.dtype == torch.float64 and layer.weight_int4.dtype == torch.int8
    x = torch.randn(2, 8, dtype=torch.float64, requires_grad=True)
    layer(x).sum().backward()
    assert x.grad.dtype == torch.float64 and layer._grad_marker.grad.dtype == torch.float64
