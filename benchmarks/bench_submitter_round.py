"""One submitter round: 8 trainers' encrypted gradients of the demo network at
width 4096 (17,350,666 parameters), aggregated and written into the owner's
model.

Timed together: decrypt, decode, pad, compensated mean, SHA-256 of the mean
(`OrvekTaskSubmitter._aggregate_gradients`) and the gradient write
(`apply_gradient`, its optimiser step left out). The download is left out: the
bucket is an in-memory stand-in. Compared with

- the same steps in plain NumPy and torch (testing/reference/submitter_round.py),
- `ksx_aggregate_fast` alone over the 8 decoded vectors,
- a NumPy copy of the bytes the round touches (the encrypted and decrypted
  codes read, the float64 mean and the float32 gradients written).

Each variant runs in a fresh process; its peak memory above what it held before
the round (peak RSS, reset just before) is shown per parameter. Run on one core:

    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_submitter_round.py
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TRAINERS = 8
WIDTH = 4096


class MemoryBucket:
    def __init__(self, objects):
        self.objects = objects

    def list_gradients(self, task_id, round_num, timeout=None):
        return [{"trainer": name, "storage_url": f"gs://memory/{name}", "size_bytes": len(data)}
                for name, data in self.objects.items()]

    def download_gradient(self, url, timeout=None, max_bytes=None):
        return self.objects[url.rsplit("/", 1)[1]]

    def delete_round(self, task_id, round_num, timeout=None):
        pass


class NoStep:
    def step(self):
        pass


def demo_model(torch):
    nn = torch.nn
    return nn.Sequential(nn.Linear(128, WIDTH), nn.ReLU(), nn.Dropout(0.1), nn.Linear(WIDTH, WIDTH), nn.ReLU(),
                         nn.Dropout(0.1), nn.Linear(WIDTH, 10))


def kib_to_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def run_variant(variant, repeats):
    import numpy as np
    import torch

    torch.set_num_threads(1)
    from halvern.crypto import TaskEncryption, encrypt_gradient
    from halvern.gradient import compress_gradients, decompress_gradients, ksx_aggregate_fast
    from halvern.submitter import OrvekTaskSubmitter

    model = demo_model(torch)
    n = sum(p.numel() for p in model.parameters())
    for p in model.parameters():
        p.grad = torch.zeros_like(p)
    key = TaskEncryption()
    rng = np.random.default_rng(0)
    objects = {}
    for t in range(TRAINERS):
        g = rng.standard_normal(n, dtype=np.float32) * np.float32(10.0 ** -rng.integers(1, 4))
        objects[f"0x{t:040x}"] = encrypt_gradient(compress_gradients(g), key.public_key)
        del g
    bucket = MemoryBucket(objects)
    listing = bucket.list_gradients("task", 0)
    code_bytes = sum(len(o) for o in objects.values())

    def measure(fn):
        fn()  # warm-up: first-touch of the pages every run writes
        best, peak = float("inf"), 0
        for _ in range(repeats):
            before = kib_to_bytes("VmRSS")
            reset_peak()
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
            peak = max(peak, kib_to_bytes("VmHWM") - before)
        return best, peak

    out = {"params": n, "code_bytes": code_bytes}
    if variant == "submitter":
        s = OrvekTaskSubmitter()
        s.storage, s.encryption, s.model = bucket, key, model
        holder = {}

        def aggregate_only():
            holder["result"] = s._aggregate_gradients("task", 0, listing)

        def round_():
            s.apply_gradient(s._aggregate_gradients("task", 0, listing), NoStep())

        out["aggregate_seconds"], _ = measure(aggregate_only)
        out["write_seconds"], _ = measure(lambda: s.apply_gradient(holder["result"], NoStep()))
        out["seconds"], out["peak_bytes"] = measure(round_)
        out["hash"] = holder["result"].gradient_hash
    elif variant == "baseline":
        sys.path.insert(0, str(HERE.parent))  # the repository root, for testing/
        from testing.reference.submitter_round import aggregate_round, write_gradient
        holder = {}

        def round_():
            mean, digest = aggregate_round(bucket, key, listing)
            write_gradient(model, mean)
            holder["hash"] = digest

        out["seconds"], out["peak_bytes"] = measure(round_)
        out["hash"] = holder["hash"]
    elif variant == "aggregate-fast":
        decoded = [decompress_gradients(key.decrypt(o)) for o in objects.values()]
        out["seconds"], out["peak_bytes"] = measure(lambda: ksx_aggregate_fast(decoded, show_progress=False))
    elif variant == "copy":
        touched = 2 * code_bytes + 8 * n + 4 * n
        src = np.ones(touched, dtype=np.uint8)
        dst = np.empty_like(src)
        out["seconds"], out["peak_bytes"] = measure(lambda: np.copyto(dst, src))
        out["touched_bytes"] = touched
    print(json.dumps(out))


def child(variant, repeats):
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "1")
    proc = subprocess.run([sys.executable, __file__, "--variant", variant, "--repeats", str(repeats)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--variant", choices=["submitter", "baseline", "aggregate-fast", "copy"])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.variant:
        run_variant(args.variant, args.repeats)
        return
    fused = child("submitter", args.repeats)
    base = child("baseline", 1)
    fast = child("aggregate-fast", args.repeats)
    copy = child("copy", args.repeats)
    n = fused["params"]
    assert fused["hash"] == base["hash"], "the module and the baseline disagree"
    print(f"one round: {TRAINERS} trainers x {n:,} parameters, {fused['code_bytes'] / 2**20:.1f} MiB of encrypted codes")
    rows = [("submitter round (aggregate + write)", fused),
            ("  of which aggregate (decrypt, decode, pad, mean, hash)", {"seconds": fused["aggregate_seconds"]}),
            ("  of which gradient write", {"seconds": fused["write_seconds"]}),
            ("plain NumPy/torch round", base),
            ("ksx_aggregate_fast alone, decoded vectors", fast),
            (f"NumPy copy of the {copy['touched_bytes'] / 2**20:.0f} MiB touched", copy)]
    for name, r in rows:
        mem = f"{r['peak_bytes'] / n:6.1f} B/param" if "peak_bytes" in r else ""
        print(f"{name:58s} {r['seconds'] * 1e3:9.1f} ms  {mem}")
    print(f"speed-up over the plain version:        {base['seconds'] / fused['seconds']:.1f}x")
    print(f"round / ksx_aggregate_fast alone:       {fused['seconds'] / fast['seconds']:.2f}x")
    print(f"round / NumPy copy of the bytes touched: {fused['seconds'] / copy['seconds']:.2f}x")


if __name__ == "__main__":
    main()
