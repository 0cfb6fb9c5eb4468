"""The low-bit convolution layers, checked against torch's own layers and the quantiser."""
import copy
import io
import math
import re

import pytest
import torch
import torch.nn.functional as F
from torch import nn

import halvern.ksx_layers as ksx
from halvern.ksx_layers import (
    KSXQuantizer,
    KSXTrainableConv1d,
    KSXTrainableConv2d,
    KSXTrainableConvTranspose2d,
)
from testing.reference import ksx_layers as lref

BUFFERS = ["weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values", "outlier_indices"]


def torch_dequantize(layer):
    """The rebuild composed of torch ops, from the layer's buffers."""
    shape = tuple(layer._weight_shape)
    cols = math.prod(shape[1:])
    return lref.dequantize(layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale, shape[0], cols,
                           layer.error_bits, torch.float32, layer.outlier_values, layer.outlier_indices).view(shape)


def direct_buffers(weight, bits):
    """What the quantiser itself gives for `weight`, scales as float16."""
    view = weight.contiguous().view(weight.shape[0], -1)
    codes, scale, residual, ov, oi = KSXQuantizer.quantize_int4(view, mse_refine=True, outlier_sigma=3.0)
    packed, rscale = KSXQuantizer.quantize_error(residual, bits)
    if ov is None or ov.numel() == 0:
        ov = oi = None
    return dict(zip(BUFFERS, [codes, scale.half(), packed, rscale.half(), ov, oi]))


def assert_buffers_equal(layer, expected):
    for name in BUFFERS:
        got, want = getattr(layer, name), expected[name]
        if want is None:
            assert got is None, name
        else:
            assert got.dtype == want.dtype and got.shape == want.shape, name
            assert torch.equal(got, want), name


def assert_bits_equal(a, b):
    assert a.dtype == b.dtype and a.shape == b.shape
    assert torch.equal(a.contiguous().view(torch.uint8), b.contiguous().view(torch.uint8))


def outlying(weight):
    """The weight with one value far outside three standard deviations."""
    w = weight.detach().clone()
    w.view(-1)[w.numel() // 2] = 1.0
    return w


# (source layer, input shape, error bits)
SOURCES = [
    ("2d stride+pad", lambda: nn.Conv2d(3, 8, 3, stride=2, padding=1), (2, 3, 9, 9), 2),
    ("2d groups dilation no bias", lambda: nn.Conv2d(16, 8, (3, 5), groups=4, dilation=2, bias=False), (1, 16, 12, 14), 4),
    ("2d one channel", lambda: nn.Conv2d(4, 1, 3), (2, 4, 6, 6), 8),
    ("2d same", lambda: nn.Conv2d(8, 8, 3, padding="same"), (1, 8, 7, 7), 1),
    ("2d valid", lambda: nn.Conv2d(4, 6, 2, padding="valid"), (1, 4, 5, 5), 2),
    ("2d reflect", lambda: nn.Conv2d(8, 6, 3, padding=(1, 2), padding_mode="reflect"), (1, 8, 7, 8), 2),
    ("2d circular", lambda: nn.Conv2d(4, 4, 3, padding=1, padding_mode="circular"), (1, 4, 6, 6), 4),
    ("2d replicate same", lambda: nn.Conv2d(4, 4, (3, 4), padding="same", dilation=(1, 2), padding_mode="replicate"),
     (1, 4, 9, 9), 2),
    ("1d stride", lambda: nn.Conv1d(4, 6, 5, stride=2), (2, 4, 20), 2),
    ("1d groups dilation valid", lambda: nn.Conv1d(6, 6, 3, groups=3, dilation=2, padding="valid", bias=False),
     (1, 6, 16), 1),
    ("1d same reflect", lambda: nn.Conv1d(4, 5, 4, padding="same", padding_mode="reflect"), (1, 4, 11), 8),
    ("1d one channel", lambda: nn.Conv1d(8, 1, 3, padding=1, padding_mode="circular"), (2, 8, 10), 4),
    ("t2d stride outpad", lambda: nn.ConvTranspose2d(8, 16, 3, 2, 1, 1), (1, 8, 5, 5), 2),
    ("t2d groups no bias", lambda: nn.ConvTranspose2d(8, 16, 4, groups=2, bias=False), (2, 8, 3, 3), 4),
    ("t2d one row dilation", lambda: nn.ConvTranspose2d(1, 4, 3, dilation=2), (1, 1, 4, 4), 1),
]


def convert(src, bits):
    if isinstance(src, nn.ConvTranspose2d):
        return KSXTrainableConvTranspose2d.from_conv_transpose2d(src, error_bits=bits)
    if isinstance(src, nn.Conv2d):
        return KSXTrainableConv2d.from_conv2d(src, error_bits=bits)
    return KSXTrainableConv1d.from_conv1d(src, error_bits=bits)


@pytest.mark.parametrize("name, make, shape, bits", SOURCES, ids=[s[0] for s in SOURCES])
def test_converted_layer_matches_quantiser_and_torch(name, make, shape, bits):
    torch.manual_seed(len(name))
    src = make()
    with torch.no_grad():
        src.weight.copy_(outlying(src.weight))
        if src.bias is not None:
            src.bias.normal_()
    layer = convert(src, bits)

    assert layer.error_bits == bits and layer.groups == src.groups
    assert tuple(layer._weight_shape) == tuple(src.weight.shape)
    if isinstance(src, nn.Conv1d):
        assert (layer.kernel_size, layer.stride, layer.dilation) == (src.kernel_size[0], src.stride[0], src.dilation[0])
        assert layer.padding == (src.padding if isinstance(src.padding, str) else src.padding[0])
    else:
        assert (layer.kernel_size, layer.stride, layer.padding, layer.dilation) == (
            src.kernel_size, src.stride, src.padding, src.dilation)
    assert_buffers_equal(layer, direct_buffers(src.weight.data, bits))
    assert layer.outlier_values is not None

    w = layer._dequantize()
    assert w.dtype == torch.float32 and w.shape == src.weight.shape
    assert_bits_equal(w, torch_dequantize(layer))
    assert torch.allclose(w, src.weight.data, atol=src.weight.abs().max().item() / 100)
    flat = w.view(-1)
    idx = layer.outlier_indices.long()
    assert torch.equal(flat[idx], src.weight.data.view(-1)[idx].half().float())

    if src.bias is None:
        assert layer.bias is None and "bias" not in layer.state_dict()
    else:
        assert torch.equal(layer.bias, src.bias) and layer.bias.data_ptr() != src.bias.data_ptr()

    # Forward: torch's own layer with the rebuilt weight, padding mode included.
    x = torch.randn(shape)
    ref = copy.deepcopy(src)
    with torch.no_grad():
        ref.weight.copy_(w)
        out = ref(x)
    got = layer(x)
    assert torch.equal(got, out)


def test_bias_gets_gradient_weight_none():
    layer = KSXTrainableConv2d(3, 4, 3, padding=1)
    assert [n for n, _ in layer.named_parameters()] == ["bias"]
    x = torch.randn(2, 3, 5, 5, requires_grad=True)
    layer(x).square().sum().backward()
    assert layer.bias.grad is not None and x.grad is not None
    assert all(not b.requires_grad for b in layer.buffers())
    assert list(KSXTrainableConv1d(3, 4, 3, bias=False).parameters()) == []


def test_constructed_conv2d_geometry_and_storage():
    layer = KSXTrainableConv2d(16, 32, 3)
    assert isinstance(layer, nn.Module) and type(layer).__mro__[1] is nn.Module
    assert (layer.kernel_size, layer.stride, layer.padding, layer.dilation) == ((3, 3), (1, 1), (0, 0), (1, 1))
    assert layer._weight_shape == torch.Size([32, 16, 3, 3]) and isinstance(layer._weight_shape, torch.Size)
    assert layer.weight_int4.dtype == torch.int8 and layer.weight_int4.shape == (4608,)
    assert layer.weight_scale.dtype == torch.float16 and layer.weight_scale.shape == (32,)
    assert layer.error_scale.dtype == torch.float16 and layer.error_scale.shape == (32,)
    assert layer.error_packed.dtype == torch.uint8 and layer.error_packed.shape == (1152,)
    assert torch.equal(layer.bias, torch.zeros(32)) and layer.bias.requires_grad
    assert layer.extra_repr() == "16, 32, kernel=(3, 3), error_bits=2"
    assert repr(layer) == "KSXTrainableConv2d(16, 32, kernel=(3, 3), error_bits=2)"
    assert not hasattr(layer, "weight")
    w = layer._dequantize()
    assert w.shape == (32, 16, 3, 3) and 0.005 < w.std().item() < 0.04
    keys = list(layer.state_dict())
    assert keys[:5] == ["bias", "weight_int4", "weight_scale", "error_packed", "error_scale"]
    assert keys[5:] in ([], ["outlier_values", "outlier_indices"])


@pytest.mark.parametrize("make, weight_shape, rows, cols, bias_n, text", [
    (lambda: KSXTrainableConv2d(16, 8, 3, groups=4), (8, 4, 3, 3), 8, 36, 8, "16, 8, kernel=(3, 3), error_bits=2"),
    (lambda: KSXTrainableConv2d(4, 6, (3, 5)), (6, 4, 3, 5), 6, 60, 6, "4, 6, kernel=(3, 5), error_bits=2"),
    (lambda: KSXTrainableConv2d(4, 6, torch.Size([2, 2])), (6, 4, 2, 2), 6, 16, 6,
     "4, 6, kernel=torch.Size([2, 2]), error_bits=2"),
    (lambda: KSXTrainableConv2d(4, 1, 3), (1, 4, 3, 3), 1, 36, 1, "4, 1, kernel=(3, 3), error_bits=2"),
    (lambda: KSXTrainableConv1d(4, 6, 5, 2), (6, 4, 5), 6, 20, 6, "4, 6, kernel=5, error_bits=2"),
    (lambda: KSXTrainableConv1d(4.9, 6.2, 5.7, error_bits=8.9), (6, 4, 5), 6, 20, 6, "4, 6, kernel=5, error_bits=8"),
    (lambda: KSXTrainableConvTranspose2d(8, 16, 4, groups=2), (8, 8, 4, 4), 8, 128, 16,
     "8, 16, kernel=(4, 4), error_bits=2"),
    (lambda: KSXTrainableConv2d(3, 4, 3, error_bits=2.7), (4, 3, 3, 3), 4, 27, 4, "3, 4, kernel=(3, 3), error_bits=2"),
])
def test_constructed_shapes(make, weight_shape, rows, cols, bias_n, text):
    layer = make()
    assert tuple(layer._weight_shape) == weight_shape
    assert layer.weight_int4.numel() == rows * cols
    assert layer.weight_scale.shape == ((rows,) if rows > 1 else ())
    assert layer.error_scale.shape == layer.weight_scale.shape
    assert layer.error_packed.numel() == (rows * cols * layer.error_bits + 7) // 8
    assert layer.bias.shape == (bias_n,)
    assert layer.extra_repr() == text
    assert type(layer.in_channels) is int and type(layer.error_bits) is int


def test_transposed_geometry_and_argument_order():
    layer = KSXTrainableConvTranspose2d(8, 16, 3, 2, 1, 1)
    assert (layer.stride, layer.padding, layer.output_padding, layer.dilation) == ((2, 2), (1, 1), (1, 1), (1, 1))
    x = torch.randn(1, 8, 5, 5)
    want = F.conv_transpose2d(x, layer._dequantize(), layer.bias, (2, 2), (1, 1), (1, 1), 1, (1, 1))
    out = layer(x)
    assert out.shape == (1, 16, 10, 10) and torch.equal(out, want)


def test_one_output_channel_forward():
    layer = KSXTrainableConv2d(4, 1, 3)
    assert layer.weight_scale.dim() == 0 and layer.error_scale.dim() == 0
    x = torch.randn(2, 4, 5, 5)
    out = layer(x)
    assert out.shape == (2, 1, 3, 3)
    assert torch.equal(out, F.conv2d(x, torch_dequantize(layer), layer.bias))


def test_no_outliers_when_weight_is_flat():
    src = nn.Conv2d(2, 3, 2)
    with torch.no_grad():
        src.weight.fill_(0.25)
    layer = KSXTrainableConv2d.from_conv2d(src)
    assert layer.outlier_values is None and layer.outlier_indices is None
    assert "outlier_values" not in layer.state_dict() and "outlier_indices" not in layer.state_dict()
    assert torch.allclose(layer._dequantize(), src.weight.data, rtol=1e-3)


def test_input_dtypes():
    with_bias = KSXTrainableConv2d(3, 4, 3)
    x16 = torch.randn(1, 3, 5, 5).half()
    with pytest.raises(RuntimeError):
        with_bias(x16)
    no_bias = KSXTrainableConv2d(3, 4, 3, bias=False)
    out = no_bias(x16)
    assert out.dtype == torch.float16
    assert torch.equal(out, F.conv2d(x16, no_bias._dequantize().half()))
    x64 = torch.randn(1, 3, 5, 5, dtype=torch.float64)
    assert torch.equal(no_bias(x64), F.conv2d(x64, no_bias._dequantize().double()))


@pytest.mark.parametrize("source_dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_source_dtypes(source_dtype):
    src = nn.Conv2d(4, 6, 3).to(source_dtype)
    layer = KSXTrainableConv2d.from_conv2d(src)
    assert_buffers_equal(layer, direct_buffers(src.weight.data, 2))
    assert layer.bias.dtype == source_dtype
    assert_bits_equal(layer._dequantize(), torch_dequantize(layer))
    x = torch.randn(1, 4, 5, 5, dtype=source_dtype)
    assert layer(x).dtype == source_dtype


def test_float16_zero_output_channel_rebuilds_to_zeros():
    src = nn.Conv2d(4, 3, 3).half()
    with torch.no_grad():
        src.weight[1].zero_()
    layer = KSXTrainableConv2d.from_conv2d(src)
    w = layer._dequantize()
    assert torch.isfinite(w).all()
    assert torch.equal(w[1], torch.zeros_like(w[1]))
    assert torch.isfinite(layer(torch.randn(1, 4, 5, 5).half())).all()


def test_source_layer_untouched_and_shares_nothing():
    src = nn.Conv2d(3, 8, 3, stride=2, padding=1)
    before = {k: v.clone() for k, v in src.state_dict().items()}
    layer = KSXTrainableConv2d.from_conv2d(src)
    assert all(torch.equal(v, before[k]) for k, v in src.state_dict().items())
    with torch.no_grad():
        layer.bias.add_(1)
    assert torch.equal(src.bias, before["bias"])


def test_class_method_builds_the_subclass():
    class MyConv(KSXTrainableConv1d):
        pass

    layer = MyConv.from_conv1d(nn.Conv1d(2, 3, 3))
    assert type(layer) is MyConv and layer.kernel_size == 3


def test_duck_typed_source():
    class Like:
        in_channels, out_channels, kernel_size, stride, padding, dilation, groups = 2, 3, (2, 2), (1, 1), (0, 0), (1, 1), 1
        weight = nn.Parameter(torch.randn(3, 2, 2, 2))
        bias = None

    layer = KSXTrainableConv2d.from_conv2d(Like())
    assert layer.bias is None
    assert layer(torch.randn(1, 2, 4, 4)).shape == (1, 3, 3, 3)


def test_channels_last_source_converts_like_contiguous():
    src = nn.Conv2d(8, 16, 3).to(memory_format=torch.channels_last)
    assert not src.weight.is_contiguous()
    layer = KSXTrainableConv2d.from_conv2d(src)
    assert_buffers_equal(layer, direct_buffers(src.weight.data.contiguous(), 2))
    x = torch.randn(1, 8, 6, 6)
    assert torch.allclose(layer(x), src(x), atol=1e-2)


def test_padding_mode_kept_only_where_it_belongs():
    reflect = KSXTrainableConv2d.from_conv2d(nn.Conv2d(2, 2, 3, padding=1, padding_mode="reflect"))
    assert reflect.padding_mode == "reflect"
    assert reflect.extra_repr() == "2, 2, kernel=(3, 3), error_bits=2"
    assert "padding_mode" not in reflect.state_dict()
    built = KSXTrainableConv2d(2, 2, 3, padding=1)
    x = torch.randn(1, 2, 5, 5)
    assert torch.equal(built(x), F.conv2d(x, built._dequantize(), built.bias, 1, (1, 1)))


def test_padding_name_of_1d_source_kept():
    for name in ("same", "valid"):
        layer = KSXTrainableConv1d.from_conv1d(nn.Conv1d(3, 3, 3, padding=name))
        assert layer.padding == name
        assert layer(torch.randn(1, 3, 8)).shape[-1] == (8 if name == "same" else 6)


@pytest.mark.parametrize("make, message", [
    (lambda: KSXTrainableConv2d(4, 4, 3, error_bits=3), "Unsupported bits: 3"),
    (lambda: KSXTrainableConvTranspose2d(4, 4, 3, error_bits=0), "Unsupported bits: 0"),
    (lambda: KSXTrainableConv1d.from_conv1d(nn.Conv1d(2, 2, 3), error_bits=16), "Unsupported bits: 16"),
])
def test_unsupported_bits(make, message):
    with pytest.raises(ValueError, match=f"(?m)^{message}$"):
        make()


@pytest.mark.parametrize("make, arg", [
    (lambda: KSXTrainableConv2d("4", 4, 3), "in_channels"),
    (lambda: KSXTrainableConv2d(4, None, 3), "out_channels"),
    (lambda: KSXTrainableConvTranspose2d(4, 4, 3, error_bits="2"), "error_bits"),
    (lambda: KSXTrainableConv1d(4, 6, (5,)), "kernel_size"),
    (lambda: KSXTrainableConv2d.from_conv2d(nn.Conv2d(2, 2, 3), error_bits=[2]), "error_bits"),
])
def test_argument_types(make, arg):
    with pytest.raises(TypeError, match=arg):
        make()


def test_geometry_of_other_kinds_fails_where_torch_fails():
    with pytest.raises((TypeError, RuntimeError)):
        KSXTrainableConv2d(2, 2, [3, 3])
    layer = KSXTrainableConv2d(2, 2, 3, padding="same")
    assert layer.padding == ("same", "same")
    with pytest.raises((TypeError, RuntimeError, ValueError)):
        layer(torch.randn(1, 2, 5, 5))


def test_device_argument_and_move():
    layer = KSXTrainableConv1d(2, 3, 3, device=torch.device("cpu")).to("meta")
    assert all(t.device.type == "meta" for t in layer.state_dict().values())


@pytest.mark.parametrize("make, plain, x", [
    (lambda: KSXTrainableConv2d(3, 8, 3, padding=1), lambda: nn.Conv2d(3, 8, 3, padding=1), torch.randn(2, 3, 6, 6)),
    (lambda: KSXTrainableConv1d(4, 6, 5, stride=2), lambda: nn.Conv1d(4, 6, 5, stride=2), torch.randn(2, 4, 20)),
    (lambda: KSXTrainableConvTranspose2d(8, 4, 3, 2), lambda: nn.ConvTranspose2d(8, 4, 3, 2), torch.randn(1, 8, 5, 5)),
], ids=["conv2d", "conv1d", "conv-transpose2d"])
def test_meta_device_forward_gives_what_torch_layers_give(make, plain, x):
    layer, dense, xm = make().to("meta"), plain().to("meta"), x.to("meta")
    out, want = layer(xm), dense(xm)
    assert (out.device.type, out.shape, out.dtype) == ("meta", want.shape, want.dtype)
    assert layer._dequantize().shape == dense.weight.shape and layer._dequantize().is_meta


@pytest.mark.parametrize("shape", [
    torch.Size([8, 1099511627781, 5902957311938684522]),  # the columns wrap to 18 in 64 bits
    torch.Size([4, 2 ** 32, 2 ** 32, 3]),  # to 0
    (8, -2, 9),
], ids=["wraps-to-18", "wraps-to-0", "negative"])
def test_stored_shape_whose_product_does_not_fit_is_refused(shape):
    layer = KSXTrainableConv2d(2, 8, 3)
    layer._weight_shape = shape
    with pytest.raises(ValueError, match=r"KSXTrainableConv2d\._weight_shape must hold sizes >= 0 whose product fits "
                                         r"in 64 bits, got " + re.escape(repr(shape))):
        layer._dequantize()


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_source_refused(bad):
    src = nn.Conv2d(2, 2, 3)
    with torch.no_grad():
        src.weight[0, 0, 1, 1] = bad
    with pytest.raises(ValueError):
        KSXTrainableConv2d.from_conv2d(src)


def test_save_and_load_adopts_saved_outliers():
    src = nn.Conv2d(8, 8, 3)
    with torch.no_grad():
        src.weight.copy_(outlying(src.weight))
    layer = KSXTrainableConv2d.from_conv2d(src)
    buf = io.BytesIO()
    torch.save(layer.state_dict(), buf)
    buf.seek(0)
    state = torch.load(buf)

    fresh = KSXTrainableConv2d(8, 8, 3)
    fresh.load_state_dict(state)
    assert_bits_equal(fresh._dequantize(), layer._dequantize())
    assert torch.equal(fresh.outlier_indices, layer.outlier_indices)

    # A saved layer without outliers clears the fresh layer's own.
    flat = nn.Conv2d(8, 8, 3)
    with torch.no_grad():
        flat.weight.fill_(0.1)
    plain = KSXTrainableConv2d.from_conv2d(flat)
    fresh.load_state_dict(plain.state_dict())
    assert fresh.outlier_values is None
    assert_bits_equal(fresh._dequantize(), plain._dequantize())

    # Saving the whole module keeps working too.
    buf = io.BytesIO()
    torch.save(layer, buf)
    buf.seek(0)
    again = torch.load(buf, weights_only=False)
    assert_bits_equal(again._dequantize(), layer._dequantize())


def test_train_eval_and_deepcopy_change_nothing():
    layer = KSXTrainableConvTranspose2d(3, 4, 3)
    before = layer._dequantize()
    layer.eval()
    layer.train()
    assert_bits_equal(copy.deepcopy(layer)._dequantize(), before)


@pytest.mark.parametrize("tamper", [
    (lambda l: setattr(l, "weight_int4", l.weight_int4[:-1].clone())),
    (lambda l: setattr(l, "error_packed", l.error_packed[:-1].clone())),
    (lambda l: setattr(l, "weight_scale", l.weight_scale[:-1].clone())),
    (lambda l: setattr(l, "weight_int4", l.weight_int4.to(torch.int32))),
    (lambda l: setattr(l, "outlier_indices", torch.tensor([10 ** 6], dtype=torch.int32))),
    (lambda l: setattr(l, "error_bits", 3)),
    (lambda l: setattr(l, "error_bits", 4)),
])
def test_rebuild_checks_buffers(tamper):
    layer = KSXTrainableConv2d(4, 4, 3)
    if layer.outlier_values is None:
        layer.outlier_values = torch.tensor([0.5], dtype=torch.float16)
        layer.outlier_indices = torch.tensor([0], dtype=torch.int32)
    tamper(layer)
    with pytest.raises((RuntimeError, ValueError)):
        layer._dequantize()


def test_module_level_surface():
    assert KSXTrainableConv2d.__module__ == "halvern.ksx_layers"
    for cls in (KSXTrainableConv2d, KSXTrainableConv1d, KSXTrainableConvTranspose2d):
        assert cls.__bases__ == (nn.Module,)
        assert getattr(ksx, cls.__name__) is cls
