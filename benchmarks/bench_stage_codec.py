"""halvern.stage_runner's tensor codec against plain torch/NumPy and a clone.

On a 4096 x 4096 float32 tensor, times compress_tensor + to_bytes (sending) and
from_bytes + decompress_tensor (receiving), the same steps written in plain
torch/NumPy (testing/reference/stage_codec.py), and torch's clone() of the tensor (a
fresh 64 MiB copy: the memory-bandwidth floor). Run on one core:

    OMP_NUM_THREADS=1 taskset -c 0 .venv/bin/python benchmarks/bench_stage_codec.py
"""
import argparse
import pathlib
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for testing/
from testing.reference import stage_codec as baseline  # noqa: E402
from timing import best_of  # noqa: E402 (benchmarks/ is the script's folder)
from halvern.stage_runner import CompressedTensor, compress_tensor, decompress_tensor  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--cols", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    torch.set_num_threads(1)

    torch.manual_seed(0)
    x = torch.randn(args.rows, args.cols)
    shape = list(x.shape)
    data = compress_tensor(x).to_bytes()
    plain = baseline.to_bytes(shape, 64, False, *baseline.compress(x))
    assert data == plain
    back = decompress_tensor(CompressedTensor.from_bytes(data))
    parsed = baseline.from_bytes(data)
    assert torch.equal(back.view(torch.int32), baseline.decompress(parsed[0], parsed[1], parsed[3], parsed[4]).view(torch.int32))

    def plain_send():
        return baseline.to_bytes(shape, 64, False, *baseline.compress(x))

    def plain_receive():
        s, g, _, scales, signs = baseline.from_bytes(data)
        return baseline.decompress(s, g, scales, signs)

    clone = best_of(lambda: x.clone(), args.repeat)
    rows = [
        ("compress_tensor + to_bytes", best_of(lambda: compress_tensor(x).to_bytes(), args.repeat),
         best_of(plain_send, 3)),
        ("from_bytes + decompress_tensor", best_of(lambda: decompress_tensor(CompressedTensor.from_bytes(data)), args.repeat),
         best_of(plain_receive, 3)),
    ]
    ratio = compress_tensor(x).compression_ratio()
    print(f"{args.rows} x {args.cols} float32, best of {args.repeat}, one thread; "
          f"clone {clone * 1e3:.1f} ms; compression ratio {ratio}")
    print(f"{'operation':<32}{'module ms':>11}{'plain ms':>10}{'vs plain':>10}{'vs clone':>10}")
    for name, ours, plain_time in rows:
        print(f"{name:<32}{ours * 1e3:>11.2f}{plain_time * 1e3:>10.1f}{plain_time / ours:>9.1f}x{ours / clone:>9.2f}x")


if __name__ == "__main__":
    main()
