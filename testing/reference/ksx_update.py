"""Plain-torch version of the streaming weight update of the KSX layers.

Both paths written with torch tensor operations, step by step in the order
the layers run them (float32 arithmetic, `torch.round` ties to even, true
division, a Python number rounded to float32 where it meets a float32
tensor):

- `chunked_update`: the row-chunked plain step on the stored buffers, chunk by
  chunk (`dequantize_rows`, decay, `decompress_grad_rows`, the step,
  `quantize_rows`), written in place into copies the caller hands in.
- `whole_step`: the whole-weight optimiser step from the decoded gradient to
  the moved float32 weight and the new optimiser fields; the caller stores the
  result with the layer's own store.

The tests compare the module with it and bench_ksx_streaming.py times it.
Square roots are correctly rounded, as the module's are (see
`correctly_rounded_sqrt`).
Its rules beyond the plain steps are the module's: a NaN quotient codes as 0,
the 1-bit residual keeps the residual's sign, a row range that starts inside
a residual byte reads and keeps the fields of the rows around it, and the
spare places after the last weight are zero bits.
"""

import torch

from testing.reference.ksx_codes import decompress_orvek_grad

PER_BYTE = {8: 1, 4: 2, 2: 4, 1: 8}


def residual_limit(bits):
    return 2 ** (bits - 1) - 1 if bits > 1 else 1


def _row_scales(scale, row_start, row_end):
    if scale.dim() == 0:
        return scale.float()
    return scale[row_start:row_end].float().view(-1, 1)


def unpack_fields(packed, bits):
    """Every field of every byte, in element order, as int16."""
    p = packed.view(torch.uint8).to(torch.int16)
    if bits == 8:
        return p
    per = PER_BYTE[bits]
    mask = (1 << bits) - 1
    shifts = [8 - bits * (t + 1) for t in range(per)]
    return torch.stack([(p >> s) & mask for s in shifts], 1).reshape(-1)


def pack_fields(fields, bits):
    per = PER_BYTE[bits]
    f = fields.to(torch.int16).view(-1, per)
    out = torch.zeros(f.shape[0], dtype=torch.int16)
    for t in range(per):
        out |= (f[:, t] & ((1 << bits) - 1)) << (8 - bits * (t + 1))
    return out.to(torch.uint8)


def field_levels(fields, bits):
    if bits == 8:
        return fields.to(torch.uint8).view(torch.int8).float()
    if bits == 1:
        return fields.float() * 2 - 1
    return (fields - (1 << (bits - 1))).float()


def dequantize_rows(buf, n_cols, row_start, row_end):
    r = row_end - row_start
    e0, e1 = row_start * n_cols, row_end * n_cols
    rows = buf["weight_int4"][e0:e1].float().view(r, n_cols) * _row_scales(buf["weight_scale"], row_start, row_end)
    packed = buf["error_packed"]
    if packed is not None and packed.numel() > 0:
        bits = buf["error_bits"]
        per = PER_BYTE[bits]
        b0, b1 = e0 // per, (e1 + per - 1) // per
        fields = unpack_fields(packed[b0:b1], bits)[e0 - b0 * per:e0 - b0 * per + (e1 - e0)]
        rows = rows + field_levels(fields, bits).view(r, n_cols) * _row_scales(buf["error_scale"], row_start, row_end)
    return rows


def decompress_grad_rows(scales, packed_signs, n_cols, row_start, row_end, group=64):
    e0, e1 = row_start * n_cols, row_end * n_cols
    g0, g1 = e0 // group, (e1 + group - 1) // group
    chunk_scales = scales[g0:g1].float() * 1.25
    b0, b1 = e0 // 8, (e1 + 7) // 8
    bytes_ = packed_signs[b0:b1].to(torch.int32)
    bits = torch.stack([(bytes_ >> i) & 1 for i in range(8)], 1).reshape(-1)
    sigma = (bits * 2 - 1).float()[e0 - 8 * b0:e0 - 8 * b0 + (e1 - e0)]
    idx = torch.arange(e0, e1) // group - g0
    return (chunk_scales[idx] * sigma).view(row_end - row_start, n_cols)


def quantize_rows(buf, weight_chunk, n_rows, n_cols, row_start, row_end):
    bits = buf["error_bits"]
    e0, e1 = row_start * n_cols, row_end * n_cols
    s_w = _row_scales(buf["weight_scale"], row_start, row_end)
    q = torch.nan_to_num(torch.round(weight_chunk / s_w), nan=0.0).clamp(-127, 127)
    residual = weight_chunk - q * s_w
    buf["weight_int4"][e0:e1] = q.reshape(-1).to(torch.int8)
    s_e = _row_scales(buf["error_scale"], row_start, row_end)
    m = residual_limit(bits)
    v = torch.nan_to_num(torch.round(residual / (s_e + 1e-10)), nan=0.0).clamp(-m, m).reshape(-1)
    if bits == 1:
        new = (residual.reshape(-1) > 0).to(torch.int16)
    elif bits == 8:
        new = v.to(torch.int8).view(torch.uint8).to(torch.int16)
    else:
        new = (v + (1 << (bits - 1))).to(torch.int16)
    per = PER_BYTE[bits]
    b0, b1 = e0 // per, (e1 + per - 1) // per
    packed = buf["error_packed"]
    fields = unpack_fields(packed[b0:b1], bits)
    fields[e0 - b0 * per:e0 - b0 * per + (e1 - e0)] = new
    n = n_rows * n_cols
    if e1 == n:
        fields[n - b0 * per:] = 0
    packed[b0:b1] = pack_fields(fields, bits).view(packed.dtype)


def chunked_update(buf, scales, packed_signs, n_rows, n_cols, lr, weight_decay, lr_mult_ema=None,
                   chunk_rows=128, group=64):
    """buf: dict of weight_int4, weight_scale, error_packed, error_scale, error_bits (written in place)."""
    lr_eff = lr * (lr_mult_ema if lr_mult_ema is not None else 1.0)
    for row_start in range(0, n_rows, chunk_rows):
        row_end = min(row_start + chunk_rows, n_rows)
        weight_chunk = dequantize_rows(buf, n_cols, row_start, row_end)
        if weight_decay > 0:
            weight_chunk = weight_chunk * (1.0 - weight_decay * lr)
        grad_chunk = decompress_grad_rows(scales, packed_signs, n_cols, row_start, row_end, group)
        grad_chunk = grad_chunk * lr_eff
        weight_chunk -= grad_chunk
        quantize_rows(buf, weight_chunk, n_rows, n_cols, row_start, row_end)


def correctly_rounded_sqrt(t):
    """The float32 square root rounded once, as IEEE sqrt gives it. torch.sqrt of
    float32 CPU tensors is not correctly rounded in every build (in the MKL
    build here about one input in six comes out one ulp off), which would tie
    the replay's bits to the torch build. The float64 root of a float32,
    rounded to float32, is the correctly rounded float32 root."""
    return torch.sqrt(t.double()).float()


SHIPPED = {
    "KSX_GRAD_CLIP": 1.0, "CREDIT_BOOST": 1.0, "CREDIT_DAMP": 1.0, "SIGN_MOMENTUM_BOOST": 1.3,
    "SIGN_MOMENTUM_BRAKE": 0.7, "LR_ACCUM_ENABLED": True, "LR_ACCUM_BOOST": 1.02, "LR_ACCUM_REDUCE": 0.99,
    "LR_ACCUM_MAX": 10.0, "LR_ACCUM_MIN": 0.5, "LR_ACCUM_EMA": 0.9, "GRAD_MOMENTUM_ENABLED": True,
    "GRAD_MOMENTUM": 0.9, "LR_SCALED_MOMENTUM": False, "VARIANCE_TRACKING": True, "VARIANCE_BETA": 0.999,
    "VARIANCE_EPS": 1e-8, "GRAD_PRESCALE_ENABLED": True, "GRAD_PRESCALE_MIN": 0.5, "GRAD_PRESCALE_MAX": 3.0,
    "SCALE_ADAPTIVE_ENABLED": False,
}


def whole_step(weight, scales, packed_signs, n, n_groups, shape, state, lr, weight_decay=0.0, grad_clip=None,
               loss_decreased=None, linear=True, consts=None, group=64):
    """The whole-weight step on `weight` (float32, changed in place).

    `state` holds the layer's optimiser fields by name (a missing key is an
    absent field) and is updated in place; the gates `_variance_tracking_enabled`
    and `_grad_prescale_enabled` are read from it like the layer reads them.
    Returns the moved weight (the same tensor)."""
    c = dict(SHIPPED, **(consts or {}))
    if weight_decay > 0:
        weight *= 1.0 - weight_decay * lr
    grad_flat = decompress_orvek_grad(scales, packed_signs, n, n_groups, group)
    clip_val = grad_clip if grad_clip is not None else c["KSX_GRAD_CLIP"]
    grad_norm = grad_flat.double().norm().float()
    if grad_norm > clip_val:
        # A true division (a Python number over a tensor would take the reciprocal first).
        grad_flat *= torch.div(torch.tensor(clip_val, dtype=torch.float32), grad_norm + 1e-6)
    if loss_decreased is not None:
        credit = state["_credit_scale"] * (c["CREDIT_BOOST"] if loss_decreased else c["CREDIT_DAMP"])
        state["_credit_scale"] = max(min(credit, 10.0), 0.1)
    current_signs = (grad_flat >= 0).to(torch.int8)
    if state.get("_last_signs") is None:
        state["_last_signs"] = current_signs
        momentum = torch.ones(n)
        same_sign = None
    else:
        same_sign = current_signs == state["_last_signs"]
        momentum = torch.where(same_sign, torch.tensor(c["SIGN_MOMENTUM_BOOST"]),
                               torch.tensor(c["SIGN_MOMENTUM_BRAKE"]))
        state["_last_signs"] = current_signs
    grad_flat *= momentum
    grad_flat *= state["_credit_scale"]
    grad = grad_flat.view(shape)
    if c["LR_ACCUM_ENABLED"]:
        if "_lr_mult" not in state:
            state.update(_lr_mult=1.0, _lr_mult_ema=1.0, _warmup_done=False, _peak_lr_accum=0.0)
        if lr > state["_peak_lr_accum"]:
            state["_peak_lr_accum"] = lr
        elif lr < state["_peak_lr_accum"] * 0.95:
            state["_warmup_done"] = True
        if state["_warmup_done"] and same_sign is not None:
            consistency = same_sign.sum().item() / n
            if consistency > 0.5:
                state["_lr_mult"] = min(state["_lr_mult"] * c["LR_ACCUM_BOOST"], c["LR_ACCUM_MAX"])
            else:
                state["_lr_mult"] = max(state["_lr_mult"] * c["LR_ACCUM_REDUCE"], c["LR_ACCUM_MIN"])
        state["_lr_mult_ema"] = c["LR_ACCUM_EMA"] * state["_lr_mult_ema"] + (1 - c["LR_ACCUM_EMA"]) * state["_lr_mult"]
    lr_eff = lr * state.get("_lr_mult_ema", 1.0)
    variance = state.get("_variance_tracking_enabled", c["VARIANCE_TRACKING"])
    raw_grad = grad.clone() if variance else None
    if c["GRAD_MOMENTUM_ENABLED"]:
        if state.get("_grad_momentum_buffer") is None:
            state["_grad_momentum_buffer"] = torch.zeros_like(grad)
            state["_peak_lr"] = lr
        if lr > state["_peak_lr"]:
            state["_peak_lr"] = lr
        lr_ratio = lr / state["_peak_lr"] if c["LR_SCALED_MOMENTUM"] and state["_peak_lr"] > 0 else 1.0
        grad += c["GRAD_MOMENTUM"] * lr_ratio * state["_grad_momentum_buffer"]
        state["_grad_momentum_buffer"] = grad.clone()
    if variance:
        if state.get("_var_estimate") is None:
            state["_var_estimate"] = torch.full_like(grad, 0.001)
        state["_var_estimate"] = c["VARIANCE_BETA"] * state["_var_estimate"] + (1 - c["VARIANCE_BETA"]) * raw_grad ** 2
        grad *= 1.0 / (correctly_rounded_sqrt(state["_var_estimate"]) + c["VARIANCE_EPS"])
    if state.get("_grad_prescale_enabled", c["GRAD_PRESCALE_ENABLED"]):
        grad_mag = grad.abs()
        grad_mag_mean = grad_mag.double().mean().float() + 1e-8
        grad_normalized = (grad_mag / (2 * grad_mag_mean)).clamp(0, 1)
        grad *= c["GRAD_PRESCALE_MIN"] + (c["GRAD_PRESCALE_MAX"] - c["GRAD_PRESCALE_MIN"]) * (1 - grad_normalized)
    if linear:
        if c["SCALE_ADAPTIVE_ENABLED"]:
            grad_mag = grad.abs()
            state["_grad_mag_normalized"] = grad_mag / (grad_mag.double().mean().float() + 1e-8)
        else:
            state["_grad_mag_normalized"] = None
    grad *= lr_eff
    weight -= grad
    return weight
