"""Plain-torch version of what the KSX layers compute on their buffers, written
step by step as the layers state it: the weight rebuilt in row chunks (code x
scale plus decoded residual x residual scale, in float32, then the cast, then
the outliers), the locked-scale stores (whole and in 128-row chunks) and the
streaming hand-over of a weight gradient. Built on ksx_codes; the
tests compare the layers with it and the benchmarks time it."""

import torch

from testing.reference import ksx_codes as ref


def _rows(scale, start, end):
    return scale if scale.dim() == 0 else scale[start:end]


def dequantize(codes, scale, packed, error_scale, rows, cols, bits, dtype=torch.float32,
               outlier_values=None, outlier_indices=None):
    result = torch.empty(rows, cols, dtype=dtype)
    step = min(rows, 1024)
    for start in range(0, rows, step):
        end = min(start + step, rows)
        n, e0, e1 = end - start, start * cols, end * cols
        base = ref.dequantize_int4(codes[e0:e1], _rows(scale, start, end), (n, cols))
        per = {8: 1, 4: 2, 2: 4, 1: 8}[bits]
        chunk = packed[e0 // per:(e1 + per - 1) // per]
        residual = ref.dequantize_error(chunk, _rows(error_scale, start, end), (n, cols), bits)
        result[start:end] = (base + residual).to(dtype)
    if outlier_values is not None and outlier_indices is not None:
        flat = result.view(-1)
        flat[outlier_indices.long()] = outlier_values.to(dtype)
        result = flat.view(rows, cols)
    return result


def dequantize_layer(layer, dtype=torch.float32):
    rows, cols = (layer.out_features, layer.in_features) if hasattr(layer, "out_features") else (
        layer.num_embeddings, layer.embedding_dim)
    return dequantize(layer.weight_int4, layer.weight_scale, layer.error_packed, layer.error_scale, rows, cols,
                      layer.error_bits, dtype, layer.outlier_values, layer.outlier_indices)


def store_locked(weight, fixed_scale, bits):
    """The whole-tensor store under a locked scale: (codes, packed residual,
    float16 residual scales, outlier values, outlier indices)."""
    codes, _, residual, values, index = ref.quantize_int4(weight, mse_refine=False, outlier_sigma=3.0,
                                                          fixed_scale=fixed_scale)
    packed, error_scale = ref.quantize_error(residual, bits)
    return codes, packed, error_scale.half(), values, index


def store_chunked(weight, fixed_scale, bits, chunk=128):
    """The row-chunked store: (codes, packed residual, float16 residual scales)."""
    scale = fixed_scale.float()
    scale = scale.view(-1, 1) if scale.dim() == 1 else scale.reshape(1, 1) if scale.dim() == 0 else scale
    codes, residuals = [], []
    for start in range(0, weight.shape[0], chunk):
        w = weight[start:start + chunk].contiguous()
        s = scale if scale.shape[0] == 1 else scale[start:start + chunk]
        q = ref.code(w / s)
        codes.append(q.reshape(-1).to(torch.int8))
        residuals.append(w - q * s)
    # Every chunk but the last is 128 rows, so the chunks' residual bytes line up
    # with the code of the whole residual matrix (one scale per row either way).
    packed, error_scale = ref.quantize_error(torch.cat(residuals), bits)
    return torch.cat(codes), packed, error_scale.reshape(-1).half()


def coded_value(scales, packed, n, group=64):
    """A pending sign code at its coded value: group scale x sign, no gain."""
    signs = torch.zeros(8 * packed.numel(), dtype=torch.float32)
    for k in range(8):
        signs[k::8] = ((packed >> k) & 1).float() * 2 - 1
    return (scales.float().repeat_interleave(group)[:n] * signs[:n])
