"""The streaming weight update of the low-bit layers, as a training loop meets it:
real layers run forward and backward() through autograd, then
update_from_gradient. The row-chunked path is checked bit for bit against
plain torch doing the same float32 steps (testing/reference/ksx_update.py);
the whole path against plain torch doing the same stages: twelve updates from
a layer's first streaming state bit for bit, and under changed constants stage
by stage (fields within 1e-5, rebuilt weights equal but for codes on a
rounding boundary)."""
import copy

import pytest
import torch

import halvern.ksx_layers as kl
from testing.reference import ksx_codes as codes_ref
from testing.reference import ksx_layers as layers_ref
from testing.reference import ksx_update as ref

BUFFERS = ("weight_int4", "weight_scale", "error_packed", "error_scale", "outlier_values", "outlier_indices")
SLOTS = ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n", "_grad_n_groups")
FIELDS = ("_credit_scale", "_last_signs", "_lr_mult", "_lr_mult_ema", "_warmup_done", "_peak_lr_accum",
          "_grad_momentum_buffer", "_peak_lr", "_var_estimate", "_lazy_ef_step", "_grad_mag_normalized")


@pytest.fixture(autouse=True)
def one_torch_thread():
    # Element-wise torch work on a busy machine runs fastest on one thread.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def streaming_layer(kind, rows, cols, bits=2, seed=0, zero_row=None):
    torch.manual_seed(seed)
    if kind == "linear":
        layer = kl.KSXTrainableLinear(cols, rows, error_bits=bits)
    else:
        layer = kl.KSXTrainableEmbedding(rows, cols, error_bits=bits)
    if zero_row is not None:
        w = layer._dequantize()
        w[zero_row] = 0.0
        layer.update_weight(w)
    layer.enable_streaming_training()
    return layer


def backward(layer, seed=0, scale=1.0, batch=4):
    g = torch.Generator().manual_seed(seed)
    if isinstance(layer, kl.KSXTrainableLinear):
        x = torch.randn(batch, layer.in_features, generator=g)
        loss = (layer(x) * torch.randn(batch, layer.out_features, generator=g)).sum() * scale
    else:
        idx = torch.randint(0, layer.num_embeddings, (batch * 8,), generator=g)
        loss = (layer(idx) * torch.randn(batch * 8, layer.embedding_dim, generator=g)).sum() * scale
    loss.backward()


def snapshot(layer, names):
    out = {}
    for name in names:
        v = getattr(layer, name, None)
        out[name] = v.clone() if isinstance(v, torch.Tensor) else v
    return out


def same_tensors(a, b):
    return all((a[k] is None and b[k] is None) or (isinstance(a[k], torch.Tensor) and torch.equal(a[k], b[k]))
               or a[k] == b[k] for k in a)


def chunked_reference(layer, lr, weight_decay, chunk_rows=128):
    buf = {name: getattr(layer, name).clone() for name in ("weight_int4", "weight_scale", "error_packed", "error_scale")}
    buf["error_bits"] = layer.error_bits
    rows = layer.out_features if isinstance(layer, kl.KSXTrainableLinear) else layer.num_embeddings
    cols = layer.in_features if isinstance(layer, kl.KSXTrainableLinear) else layer.embedding_dim
    ref.chunked_update(buf, layer._grad_scales, layer._grad_packed_signs, rows, cols, lr, weight_decay,
                       getattr(layer, "_lr_mult_ema", None), chunk_rows)
    return buf


# --- row-chunked path ------------------------------------------------------------------------------

def test_chunked_path_on_a_real_layer_over_ten_million_weights():
    # 4099 rows (not a multiple of 128), 2441 columns (not a multiple of 64),
    # 10,005,659 weights (not a multiple of 4), row 7 all zero.
    layer = streaming_layer("linear", 4099, 2441, zero_row=7)
    assert layer.weight_scale[7].item() == 0.0
    backward(layer)
    assert layer._grad_n == 10_005_659
    layer._lr_mult_ema = 2.0
    want = chunked_reference(layer, 1e-3, 0.01)
    before = {name: getattr(layer, name) for name in BUFFERS}
    kept = {name: (None if v is None else v.clone()) for name, v in before.items()}
    optimiser_fields = snapshot(layer, FIELDS)

    assert layer.update_from_gradient(1e-3, 0.01, grad_clip=0.5, loss_decreased=True) is True

    assert torch.equal(layer.weight_int4, want["weight_int4"])
    assert torch.equal(layer.error_packed, want["error_packed"])
    assert not torch.equal(layer.weight_int4, kept["weight_int4"])
    for name in BUFFERS:  # same objects; scales and outliers bit for bit as they were
        assert getattr(layer, name) is before[name]
    for name in ("weight_scale", "error_scale", "outlier_values", "outlier_indices"):
        assert (kept[name] is None and getattr(layer, name) is None) or torch.equal(getattr(layer, name), kept[name])
    assert all(getattr(layer, s) is None for s in SLOTS) and not layer.has_streaming_gradient()
    assert same_tensors(snapshot(layer, FIELDS), optimiser_fields)  # no optimiser stage ran
    assert torch.count_nonzero(layer._dequantize()[7]) == 0  # the zero row stays zero


@pytest.mark.parametrize("kind", ["linear", "embedding"])
@pytest.mark.parametrize("bits", [8, 4, 2, 1])
def test_chunked_step_matches_torch_for_every_width_and_chunk_size(kind, bits):
    # 37 x 53: rows start inside residual bytes and inside 64-groups.
    layer = streaming_layer(kind, 37, 53, bits=bits, zero_row=3)
    backward(layer, scale=50.0)
    want = chunked_reference(layer, 0.05, 0.0)
    results = []
    for chunk_rows in (128, 1, 3, 37):
        trial = copy.deepcopy(layer)
        assert trial._update_from_gradient_chunked(0.05, 0.0, chunk_rows) is True
        results.append((trial.weight_int4, trial.error_packed))
    for codes, packed in results:
        assert torch.equal(codes, want["weight_int4"]) and torch.equal(packed, want["error_packed"])


def test_chunked_step_edges():
    layer = streaming_layer("linear", 5, 7, zero_row=1)  # 35 weights: the last byte has one spare place
    backward(layer)
    layer._grad_scales = layer._grad_scales.clone()
    layer._grad_scales[0] = 0.0  # a zero group moves only by decay
    layer._grad_packed_signs = layer._grad_packed_signs[:5].clone()  # exactly ceil(35 / 8) sign bytes
    trial = copy.deepcopy(layer)
    want = chunked_reference(layer, 1e-3, 0.5)
    layer._update_from_gradient_chunked(1e-3, 0.5)
    assert torch.equal(layer.weight_int4, want["weight_int4"]) and torch.equal(layer.error_packed, want["error_packed"])
    assert layer.error_packed[-1].item() & 0b11 == 0  # the spare place is zero bits
    assert torch.count_nonzero(layer._dequantize()[1]) == 0
    # Far beyond the range: code 127, residual at its limit.
    trial._quantize_rows(torch.full((1, 7), 1e6), 0, 1)
    assert (trial.weight_int4[:7] == 127).all()
    assert torch.equal(trial._dequantize_rows(0, 1), torch.full((1, 7), 127 * trial.weight_scale[0].float()
                                                                + trial.error_scale[0].float()))


def test_single_row_layer_with_dimensionless_scales():
    layer = streaming_layer("linear", 1, 300)
    assert layer.weight_scale.dim() == 0
    backward(layer, scale=10.0)
    want = chunked_reference(layer, 1e-2, 0.0)
    layer._update_from_gradient_chunked(1e-2, 0.0)
    assert torch.equal(layer.weight_int4, want["weight_int4"]) and torch.equal(layer.error_packed, want["error_packed"])


def test_row_methods_match_torch():
    layer = streaming_layer("linear", 9, 13, bits=2)
    backward(layer)
    buf = {name: getattr(layer, name) for name in ("weight_int4", "weight_scale", "error_packed", "error_scale")}
    buf["error_bits"] = 2
    for r0, r1 in ((0, 9), (3, 5), (8, 9), (4, 4)):  # rows 3 and 5 begin inside a byte and a group
        rows = layer._dequantize_rows(r0, r1)
        assert rows.dtype == torch.float32 and rows.shape == (r1 - r0, 13)
        assert torch.equal(rows, ref.dequantize_rows(buf, 13, r0, r1))
        g = layer._decompress_grad_rows(r0, r1, layer._grad_scales, layer._grad_packed_signs, "cpu")
        assert torch.equal(g, ref.decompress_grad_rows(layer._grad_scales, layer._grad_packed_signs, 13, r0, r1))
    # Numbers are taken as integers; the result is the rows as stored, outliers not applied.
    assert torch.equal(layer._dequantize_rows(3.7, 5.2), layer._dequantize_rows(3, 5))
    # Re-coding a middle range keeps the residual fields of the rows it shares bytes with.
    trial = copy.deepcopy(layer)
    chunk = trial._dequantize_rows(3, 5) + 0.01
    trial._quantize_rows(chunk, 3, 5)
    want = {k: (v.clone() if isinstance(v, torch.Tensor) else v) for k, v in buf.items()}
    ref.quantize_rows(want, chunk, 9, 13, 3, 5)
    assert torch.equal(trial.weight_int4, want["weight_int4"]) and torch.equal(trial.error_packed, want["error_packed"])
    assert torch.equal(trial._dequantize_rows(0, 3), layer._dequantize_rows(0, 3))
    assert torch.equal(trial._dequantize_rows(5, 9), layer._dequantize_rows(5, 9))


@pytest.mark.parametrize("call, error, text", [
    (lambda l: l._dequantize_rows("0", 1), TypeError, "row_start"),
    (lambda l: l._dequantize_rows(0, None), TypeError, "row_end"),
    (lambda l: l._dequantize_rows(2, 10), ValueError, "not within the 9 rows"),
    (lambda l: l._dequantize_rows(3, 2), ValueError, "not within"),
    (lambda l: l._quantize_rows(torch.zeros(2, 12), 0, 2), ValueError, "shape"),
    (lambda l: l._quantize_rows("w", 0, 2), TypeError, "weight_chunk"),
    (lambda l: l._decompress_grad_rows(0, 9, l._grad_scales[:1], l._grad_packed_signs, "cpu"), ValueError,
     "group scales"),
    (lambda l: l._decompress_grad_rows(0, 9, l._grad_scales, l._grad_packed_signs[:3], "cpu"), ValueError, "sign bytes"),
    (lambda l: l._update_from_gradient_chunked(1e-3, 0.0, 0), ValueError, "chunk_rows must be positive"),
    (lambda l: l._update_from_gradient_chunked("1e-3", 0.0), TypeError, "'lr' must be a real number"),
    (lambda l: l._update_from_gradient_chunked(1e-3, 0.0, "8"), TypeError, "chunk_rows"),
])
def test_row_method_argument_errors(call, error, text):
    layer = streaming_layer("linear", 9, 13)
    backward(layer)
    before = snapshot(layer, BUFFERS + SLOTS)
    with pytest.raises(error, match=text):
        call(layer)
    assert same_tensors(snapshot(layer, BUFFERS + SLOTS), before)


# --- dispatch and arguments -------------------------------------------------------------------------

def test_no_pending_gradient_changes_nothing():
    layer = streaming_layer("linear", 8, 16)
    before = snapshot(layer, BUFFERS + FIELDS)
    assert layer.update_from_gradient() is False
    assert same_tensors(snapshot(layer, BUFFERS + FIELDS), before)


@pytest.mark.parametrize("n, chunked", [(10_000_000, False), (10_000_001, True)])
def test_size_dispatch(n, chunked):
    layer = streaming_layer("embedding", 8, 16)
    backward(layer)
    calls = []
    layer._update_from_gradient_chunked = lambda *args: calls.append(args) or "from chunked"
    layer._grad_n = n
    if chunked:
        assert layer.update_from_gradient(0.5, 0.25, grad_clip=3.0, loss_decreased=False) == "from chunked"
        assert calls == [(0.5, 0.25)]
    else:  # the whole path, which finds the code does not fit this small weight
        with pytest.raises(ValueError, match="does not fit"):
            layer.update_from_gradient()
        assert calls == []


@pytest.mark.parametrize("kwargs, text", [
    ({"grad_clip": "1.0"}, "grad_clip"),
    ({"loss_decreased": 1}, "loss_decreased"),
    ({"loss_decreased": "yes"}, "loss_decreased"),
    ({"lr": "0.1"}, "real number"),
    ({"weight_decay": None}, "real number"),
])
def test_argument_type_errors_come_before_anything_is_read(kwargs, text):
    layer = streaming_layer("linear", 8, 16)
    backward(layer)
    layer._grad_n = "not even read"
    with pytest.raises(TypeError, match=text):
        layer.update_from_gradient(**kwargs)


# --- whole path ---------------------------------------------------------------------------------------

def whole_reference(layer, before_layer, lr, weight_decay, grad_clip, loss_decreased, consts):
    """The reference step on a copy of the layer as it was before the update."""
    linear = isinstance(layer, kl.KSXTrainableLinear)
    state = {k: v for k, v in snapshot(before_layer, FIELDS + ("_variance_tracking_enabled", "_grad_prescale_enabled")).items()
             if hasattr(before_layer, k)}
    weight = before_layer._dequantize()
    ref.whole_step(weight, before_layer._grad_scales, before_layer._grad_packed_signs, before_layer._grad_n,
                   before_layer._grad_n_groups, tuple(before_layer._grad_shape), state, lr, weight_decay, grad_clip,
                   loss_decreased, linear=linear, consts=consts)
    target = before_layer
    if linear:
        target._grad_mag_normalized = state["_grad_mag_normalized"]
    if target._lazy_ef_enabled:
        if target._lazy_ef_ksx is None:
            target._lazy_ef_ksx = kl.KSX4Accumulator(weight.shape, weight.device, dtype=torch.float64)
        target._lazy_ef_step += 1
    target._quantize_and_store(weight)
    if target._lazy_ef_enabled:
        actual = target._dequantize()
        target._lazy_ef_ksx.accumulate(weight - actual)
        if target._lazy_ef_step >= target._lazy_ef_interval:
            target._quantize_and_store(actual + kl.LAZY_EF_DECAY * target._lazy_ef_ksx.get().to(actual.dtype))
            target._lazy_ef_ksx.reset()
            target._lazy_ef_step = 0
    state["_lazy_ef_step"] = target._lazy_ef_step
    return state, target._dequantize()


def moved_apart(a, b):
    """Share of weights that differ by more than float32 noise, that is codes on
    the other side of a rounding boundary (scales recomputed from slightly
    different sums move weights by about 1e-7 of the largest)."""
    return ((a - b).abs() > 1e-5 * b.abs().max()).float().mean().item()


def close(a, b):
    if isinstance(a, torch.Tensor):
        if a.dtype in (torch.int8, torch.bool):
            return torch.equal(a, b)
        return a.shape == b.shape and torch.allclose(a, b, rtol=1e-5, atol=1e-12)
    if isinstance(a, float):
        return b == pytest.approx(a, rel=1e-5)
    return a == b


SCHEDULE = [1e-3] * 3 + [5e-4] * 5 + [2e-4] * 3  # the drop below 95 % of the peak ends the warm-up


@pytest.mark.parametrize("kind, consts, clip, credit, bits", [
    ("linear", {}, None, None, 2),
    ("embedding", {}, None, None, 2),
    ("linear", {}, None, None, 1),
    ("embedding", {}, None, None, 1),
    ("linear", {"LR_SCALED_MOMENTUM": True, "SCALE_ADAPTIVE_ENABLED": True}, 0.05, None, 2),
    ("linear", {"CREDIT_BOOST": 2.0, "CREDIT_DAMP": 0.5, "LR_ACCUM_BOOST": 1.5, "KSX_GRAD_CLIP": 1e9}, None, "alternate",
     2),
    ("embedding", {"GRAD_MOMENTUM_ENABLED": False, "LR_ACCUM_ENABLED": False, "SIGN_MOMENTUM_BOOST": 2.0}, None, None,
     2),
    ("linear", {"GRAD_PRESCALE_MIN": 0.1, "GRAD_PRESCALE_MAX": 5.0, "VARIANCE_BETA": 0.9}, 2.0, True, 2),
])
def test_whole_path_follows_plain_torch_stage_by_stage(monkeypatch, kind, consts, clip, credit, bits):
    for name, value in consts.items():
        monkeypatch.setattr(kl, name, value)
    layer = streaming_layer(kind, 48, 80, bits=bits)  # 3840 weights: whole groups, rows inside groups
    for step, lr in enumerate(SCHEDULE):
        backward(layer, seed=step, scale=1.0 + step)
        loss_decreased = None if credit is None else (credit is True or step % 2 == 0)
        before = copy.deepcopy(layer)
        assert layer.update_from_gradient(lr, 0.01, grad_clip=clip, loss_decreased=loss_decreased) is True
        state, want = whole_reference(layer, before, lr, 0.01, clip, loss_decreased, consts)
        for name, value in state.items():
            if name in FIELDS:
                assert close(value, getattr(layer, name)), (step, name)
        if kind == "embedding":
            assert not hasattr(layer, "_grad_mag_normalized")
        assert moved_apart(layer._dequantize(), want) <= 1e-3, step
        assert not layer.has_streaming_gradient()
    if "LR_ACCUM_ENABLED" not in consts:
        assert layer._warmup_done is True and layer._lr_mult != 1.0
    if consts.get("GRAD_MOMENTUM_ENABLED") is False:
        assert not hasattr(layer, "_grad_momentum_buffer") and not hasattr(layer, "_peak_lr")
    if consts.get("LR_ACCUM_ENABLED") is False:
        assert not hasattr(layer, "_lr_mult")


@pytest.mark.parametrize("bits", [1, 2])
def test_every_store_of_twelve_whole_updates_is_the_plain_torch_store_of_that_weight(bits):
    """The 1-bit code keeps the residual's sign, so a residual of 0 against one of +1 ulp is a whole bit:
    each store must code exactly what plain torch codes, signed zeros and exact multiples of the scale included."""
    layer = streaming_layer("linear", 24, 40, bits=bits)
    real_store = layer._quantize_and_store
    stored = []

    def checked_store(weight):
        if not stored:  # rows of exact multiples of the locked scale (residual 0) and of signed zeros
            weight = weight.clone()
            weight[0] = torch.round(weight[0] / layer.weight_scale[0].float()) * layer.weight_scale[0].float()
            weight[1, ::2], weight[1, 1::2] = -0.0, 0.0
        codes, _, residual, values, index = codes_ref.quantize_int4(weight, outlier_sigma=3.0,
                                                                    fixed_scale=layer.weight_scale)
        packed, residual_scale = codes_ref.quantize_error(residual, bits)
        real_store(weight)
        stored.append(1)
        assert torch.equal(layer.weight_int4, codes) and torch.equal(layer.error_packed, packed)
        assert torch.equal(layer.error_scale, residual_scale.half())
        assert (layer.outlier_values is None) == (values is None)

    layer._quantize_and_store = checked_store
    for step in range(12):
        backward(layer, seed=step)
        assert layer.update_from_gradient(1e-3, 0.01)
    assert len(stored) == 13  # twelve updates, one of them with the error-feedback store


def plain_torch_store(weight, scale, bits):
    """The locked-scale store in plain torch: the new buffers, and the residual that was coded."""
    codes, _, residual, values, index = codes_ref.quantize_int4(weight, mse_refine=False, outlier_sigma=3.0,
                                                                fixed_scale=scale)
    packed, residual_scale = codes_ref.quantize_error(residual, bits)
    return dict(weight_int4=codes, weight_scale=scale, error_packed=packed, error_scale=residual_scale.half(),
                outlier_values=values, outlier_indices=index), residual


def plain_torch_dequantize(buf, rows, cols, bits):
    return layers_ref.dequantize(buf["weight_int4"], buf["weight_scale"], buf["error_packed"], buf["error_scale"],
                                 rows, cols, bits, outlier_values=buf["outlier_values"],
                                 outlier_indices=buf["outlier_indices"])


@pytest.mark.parametrize("kind, rows, cols, bits, seed, lrs, clip, zero_residuals", [
    # The replay first reported as one bit off: with torch.sqrt for the variance root its 8th update
    # (the error-feedback store) codes a residual of exactly 0 where the layer's is +1 ulp.
    ("embedding", 16, 129, 1, 3, [1e-2] * 12, 10.0, False),
    # Stores that code residuals of exactly 0 (a clear bit at 1 bit), in rows far beyond their codes' range.
    ("embedding", 24, 40, 1, 2, [1e-2] * 12, None, True),
    ("linear", 16, 129, 1, 3, SCHEDULE + [2e-4], 10.0, True),
    ("linear", 48, 80, 2, 0, SCHEDULE + [2e-4], None, False),
])
def test_twelve_whole_updates_are_the_plain_torch_updates_bit_for_bit(kind, rows, cols, bits, seed, lrs, clip,
                                                                      zero_residuals):
    """An outside replay of the whole path from the layer's first streaming state: the step, the store with
    the locked scales and the error feedback, in plain torch, beside the layer. Every byte stored and every
    optimiser field must be the same after each update."""
    layer = streaming_layer(kind, rows, cols, bits=bits, seed=seed)
    buf = snapshot(layer, BUFFERS)
    state = {k: getattr(layer, k) for k in ("_credit_scale", "_variance_tracking_enabled", "_grad_prescale_enabled")}
    acc = acc_err = torch.zeros(rows, cols)
    coded_zeros = 0
    for step, lr in enumerate(lrs):
        backward(layer, seed=seed * 1000 + step)
        weight = plain_torch_dequantize(buf, rows, cols, bits)
        ref.whole_step(weight, layer._grad_scales, layer._grad_packed_signs, layer._grad_n, layer._grad_n_groups,
                       (rows, cols), state, lr, 0.0, clip, None, linear=kind == "linear")
        assert layer.update_from_gradient(lr, grad_clip=clip) is True
        buf, residual = plain_torch_store(weight, buf["weight_scale"], bits)
        coded_zeros += int((residual == 0).sum())
        actual = plain_torch_dequantize(buf, rows, cols, bits)
        acc, acc_err = codes_ref.accum_precise(acc, acc_err, weight - actual)
        if (step + 1) % 8 == 0:
            buf, residual = plain_torch_store(actual + kl.LAZY_EF_DECAY * (acc + acc_err), buf["weight_scale"], bits)
            coded_zeros += int((residual == 0).sum())
            acc = acc_err = torch.zeros(rows, cols)
        assert same_tensors(snapshot(layer, BUFFERS), buf), step
        for name in ("_last_signs", "_grad_momentum_buffer", "_var_estimate", "_lr_mult", "_lr_mult_ema",
                     "_warmup_done"):
            mine, theirs = state[name], getattr(layer, name)
            assert torch.equal(mine, theirs) if isinstance(mine, torch.Tensor) else mine == theirs, (step, name)
        assert torch.equal(layer._lazy_ef_ksx.acc, acc) and torch.equal(layer._lazy_ef_ksx.acc_err, acc_err), step
    assert (coded_zeros > 0) == zero_residuals


@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_whole_updates_are_the_same_bits_on_any_thread_count(kind):
    # Over 64K weights the hand-over, the step, the store and the error
    # feedback split over the threads; nine updates reach the feedback store.
    layers = {n: streaming_layer(kind, 300, 256, bits=2, seed=5) for n in (1, 4)}
    for step in range(9):
        for n, layer in layers.items():
            torch.set_num_threads(n)
            backward(layer, seed=step)
            assert layer.update_from_gradient(SCHEDULE[step % len(SCHEDULE)]) is True
        one, four = (snapshot(layers[n], BUFFERS + FIELDS) for n in (1, 4))
        assert same_tensors(one, four), step
        assert torch.equal(layers[1]._lazy_ef_ksx.acc, layers[4]._lazy_ef_ksx.acc), step


def test_an_accumulator_subclass_receives_each_store_error():
    # The built-in accumulator takes the store's error in one fused pass; a
    # subclass that redefines accumulate() must still be handed the difference.
    class Recording(kl.KSX4Accumulator):
        __slots__ = ("seen",)

        def accumulate(self, val):
            self.seen.append(val.clone())
            super().accumulate(val)

    plain, recorded = (streaming_layer("linear", 24, 40, seed=4) for _ in range(2))
    recorded._lazy_ef_ksx = Recording((24, 40), "cpu")
    recorded._lazy_ef_ksx.seen = []
    for step in range(3):
        for layer in (plain, recorded):
            backward(layer, seed=step)
            layer.update_from_gradient(1e-3)
        assert torch.equal(plain._lazy_ef_ksx.acc, recorded._lazy_ef_ksx.acc), step
        assert torch.equal(plain._lazy_ef_ksx.acc_err, recorded._lazy_ef_ksx.acc_err), step
    assert len(recorded._lazy_ef_ksx.seen) == 3 and type(plain._lazy_ef_ksx) is kl.KSX4Accumulator


def reverse_outliers(layer):
    # A store that leaves its outliers in descending order (as a hand-made state may).
    store = layer._quantize_and_store

    def reversed_store(weight):
        store(weight)
        if layer.outlier_indices is not None:
            layer.outlier_values = layer.outlier_values.flip(0)
            layer.outlier_indices = layer.outlier_indices.flip(0)

    layer._quantize_and_store = reversed_store


def replace_dequantize(layer):
    calls = layer.rebuilds = []
    own = layer._dequantize

    def counted(*args, **kwargs):
        calls.append(args)
        return own(*args, **kwargs)

    layer._dequantize = counted


@pytest.mark.parametrize("change", [reverse_outliers, replace_dequantize])
def test_store_error_without_the_direct_path_is_the_same(change):
    # The error feedback reads the new codes directly only where the rebuild
    # would read them so; any other layer gets the same bits by the rebuild.
    plain, other = (streaming_layer("linear", 40, 96, seed=6) for _ in range(2))
    change(other)
    for step in range(9):
        for layer in (plain, other):
            backward(layer, seed=step)
            assert layer.update_from_gradient(SCHEDULE[step % len(SCHEDULE)]) is True
        assert torch.equal(plain._lazy_ef_ksx.acc, other._lazy_ef_ksx.acc), step
        assert torch.equal(plain._lazy_ef_ksx.acc_err, other._lazy_ef_ksx.acc_err), step
        assert torch.equal(plain._dequantize(), other._dequantize()), step
    assert plain.outlier_indices is not None and plain.outlier_indices.numel() > 1
    if change is replace_dequantize:
        assert len(other.rebuilds) >= 9 * 2  # the step's weight and the store's error, every update


def test_per_step_fields_and_buffers_still_pass_through_module_hooks():
    # The per-step fields and buffers are written without Module's Python
    # checks only where nothing could tell: a class that redefines
    # __setattr__ and a global buffer registration hook still see each write.
    class Watched(kl.KSXTrainableLinear):
        def __setattr__(self, name, value):
            seen.add(name)
            super().__setattr__(name, value)

    seen, hooked = set(), []
    torch.manual_seed(0)
    layer = Watched(40, 24)
    layer.enable_streaming_training()
    backward(layer)
    assert {"_grad_scales", "_grad_packed_signs", "_grad_n"} <= seen
    seen.clear()
    hook = torch.nn.modules.module.register_module_buffer_registration_hook(
        lambda module, name, tensor: hooked.append(name))
    try:
        layer.update_from_gradient(1e-3)
    finally:
        hook.remove()
    assert {"_credit_scale", "_last_signs", "_grad_scales", "_lazy_ef_step"} <= seen
    assert {"weight_int4", "error_packed", "error_scale"} <= set(hooked)
    assert {"weight_int4", "weight_scale", "error_packed", "error_scale"} <= set(layer.state_dict())


def test_constant_lr_never_ends_the_warm_up_and_the_first_update_records_signs():
    layer = streaming_layer("linear", 16, 64)
    backward(layer)
    layer.update_from_gradient(1e-4)
    assert layer._last_signs.dtype == torch.int8 and layer._last_signs.shape == (1024,)
    assert (layer._lr_mult, layer._lr_mult_ema, layer._warmup_done, layer._peak_lr_accum) == (1.0, 1.0, False, 1e-4)
    assert layer._peak_lr == 1e-4 and layer._var_estimate.shape == (16, 64)
    for step in range(4):
        backward(layer, seed=step)
        layer.update_from_gradient(1e-4)
    assert (layer._lr_mult, layer._lr_mult_ema, layer._warmup_done) == (1.0, 1.0, False)


def test_lazy_error_feedback_cycle_and_restart(monkeypatch):
    layer = streaming_layer("linear", 24, 40)
    stores = []
    real_store = layer._quantize_and_store
    layer._quantize_and_store = lambda w: stores.append(1) or real_store(w)
    for step in range(1, 9):
        backward(layer, seed=step)
        stores.clear()
        layer.update_from_gradient(1e-3)
        assert len(stores) == (2 if step == 8 else 1)
        assert layer._lazy_ef_step == step % 8
    assert torch.count_nonzero(layer._lazy_ef_ksx.get()) == 0
    for step in range(3):
        backward(layer, seed=step)
        layer.update_from_gradient(1e-3)
    accumulator = layer._lazy_ef_ksx
    assert torch.count_nonzero(accumulator.get()) > 0
    layer.enable_streaming_training()  # mid-cycle: the count restarts, the error is dropped
    assert layer._lazy_ef_step == 0 and layer._lazy_ef_ksx is None
    backward(layer)
    layer.update_from_gradient(1e-3)
    assert layer._lazy_ef_ksx is not accumulator and layer._lazy_ef_step == 1


def test_layer_over_five_million_weights_skips_variance_and_prescale():
    layer = streaming_layer("linear", 2001, 2500)  # 5,002,500 weights
    assert not layer._variance_tracking_enabled and not layer._grad_prescale_enabled
    backward(layer)
    before = copy.deepcopy(layer)
    layer.update_from_gradient(1e-3)
    assert not hasattr(layer, "_var_estimate")
    state, want = whole_reference(layer, before, 1e-3, 0.0, None, None, {})
    assert close(state["_grad_momentum_buffer"], layer._grad_momentum_buffer)
    assert moved_apart(layer._dequantize(), want) <= 1e-3


# --- mends: nothing half-done ------------------------------------------------------------------------

def nan_gradient(layer):
    x = torch.randn(2, layer.in_features)
    x[0, 0] = float("nan")
    layer(x).sum().backward()


def infinite_scales(layer):
    backward(layer)
    layer._grad_scales = layer._grad_scales.clone().fill_(float("inf"))


@pytest.mark.parametrize("spoil, lr, text", [
    (nan_gradient, 1e-3, "NaN or infinite scales"),
    (infinite_scales, 1e-3, "NaN or infinite scales"),
    (backward, float("nan"), "lr is nan"),
    (backward, 1e38, "NaN or infinite values"),  # the moved weight overflows
])
def test_non_finite_steps_are_refused_and_dropped(spoil, lr, text):
    layer = streaming_layer("linear", 16, 64)
    backward(layer)
    layer.update_from_gradient(1e-3)  # fields exist
    spoil(layer)
    before = snapshot(layer, BUFFERS + FIELDS)
    with pytest.raises(ValueError, match=text):
        layer.update_from_gradient(lr)
    assert same_tensors(snapshot(layer, BUFFERS + FIELDS), before)
    assert not layer.has_streaming_gradient()  # dropped: never applied, never added to


def test_non_finite_chunked_gradient_is_refused_before_any_row_moves():
    layer = streaming_layer("linear", 9, 13)
    backward(layer)
    layer._grad_scales = layer._grad_scales.clone()
    layer._grad_scales[-1] = float("nan")
    before = snapshot(layer, BUFFERS)
    with pytest.raises(ValueError, match="NaN or infinite scales"):
        layer._update_from_gradient_chunked(1e-3, 0.0)
    assert same_tensors(snapshot(layer, BUFFERS), before) and not layer.has_streaming_gradient()


@pytest.mark.parametrize("spoil, text", [
    (lambda l: setattr(l, "_grad_scales", l._grad_scales[:1]), "group scales"),
    (lambda l: setattr(l, "_grad_packed_signs", l._grad_packed_signs[:2]), "sign bytes"),
    (lambda l: setattr(l, "error_bits", 3), "Unsupported bits: 3"),
    (lambda l: setattr(l, "error_packed", l.error_packed[:5]), "error_packed"),
])
def test_chunked_step_validates_everything_before_the_first_row(spoil, text):
    layer = streaming_layer("linear", 9, 13)
    backward(layer)
    spoil(layer)
    before = snapshot(layer, BUFFERS + SLOTS)
    with pytest.raises((ValueError, TypeError), match=text):
        layer._update_from_gradient_chunked(1e-3, 0.0)
    assert same_tensors(snapshot(layer, BUFFERS + SLOTS), before)  # still pending: nothing moved


def test_failed_store_changes_nothing_and_a_retry_applies_the_step_once():
    layer = streaming_layer("linear", 16, 64)
    for step in range(2):
        backward(layer, seed=step)
        layer.update_from_gradient(1e-3)
    backward(layer, seed=5)
    twin = copy.deepcopy(layer)
    before = snapshot(layer, BUFFERS + FIELDS + SLOTS)

    def failing_store(weight):
        raise RuntimeError("device lost")
    layer._quantize_and_store = failing_store
    with pytest.raises(RuntimeError, match="device lost"):
        layer.update_from_gradient(1e-3, loss_decreased=True)
    assert same_tensors(snapshot(layer, BUFFERS + FIELDS + SLOTS), before)
    del layer._quantize_and_store
    layer.update_from_gradient(1e-3, loss_decreased=True)
    twin.update_from_gradient(1e-3, loss_decreased=True)
    assert same_tensors(snapshot(layer, BUFFERS + FIELDS), snapshot(twin, BUFFERS + FIELDS))


def test_failed_error_feedback_after_the_store_still_counts_the_step():
    layer = streaming_layer("linear", 16, 64)
    backward(layer)
    real = layer._dequantize
    calls = []

    def dequantize(dtype=torch.float32):
        calls.append(dtype)
        if len(calls) == 2:  # the read-back after the store
            raise RuntimeError("read-back failed")
        return real(dtype=dtype)
    layer._dequantize = dequantize
    with pytest.raises(RuntimeError, match="read-back failed"):
        layer.update_from_gradient(1e-3)
    assert not layer.has_streaming_gradient() and layer._lazy_ef_step == 1 and layer._last_signs is not None
