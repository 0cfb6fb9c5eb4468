"""A submitter round in plain NumPy and torch: the same steps and arithmetic as
`OrvekTaskSubmitter._aggregate_gradients` followed by `apply_gradient`, written
the straightforward way (every code decoded to its own float64 vector, padded
copies, the two-sum cascade over whole arrays, one tensor per parameter slice).
The baseline bench_submitter_round.py measures the module against."""
import hashlib

import numpy as np
import torch

from testing.reference.gradient import aggregate, decompress


def aggregate_round(bucket, encryption, listing):
    gradients = [decompress(encryption.decrypt(bucket.download_gradient(e["storage_url"]))) for e in listing]
    if len(gradients) == 1:
        mean = np.where(np.isfinite(gradients[0]), gradients[0], 0.0)
    else:
        n = max(len(g) for g in gradients)
        mean = aggregate([np.pad(g, (0, n - len(g))) for g in gradients])
    return mean, hashlib.sha256(mean.tobytes()).hexdigest()


def write_gradient(model, mean, lr_scale=1.0):
    idx = 0
    for p in model.parameters():
        if p.grad is None:
            continue
        size = p.numel()
        p.grad.copy_(torch.tensor(mean[idx:idx + size], dtype=p.dtype, device=p.device).view(p.shape) * lr_scale)
        idx += size
