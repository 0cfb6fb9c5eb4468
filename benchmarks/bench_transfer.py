"""Signed-URL transfers on loopback against requests with the same time-out.

A server in a process of its own takes each PUT's body as fast as it can and
throws it away, and answers each GET with a body of the same size. For each
time-out, `upload_with_signed_url` and `requests.put` (and
`download_with_signed_url` and `requests.get`) run in turn, one after the
other, so that both see the same load; the medians of their wall times, and
their ratios, are printed. Run with the machine otherwise quiet:

    .venv/bin/python benchmarks/bench_transfer.py
"""
import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import requests

from halvern.bucket_io import download_with_signed_url, upload_with_signed_url

# The repository, for testing/, in the server's process.
REPOSITORY = f"import sys\nsys.path.insert(0, {str(Path(__file__).resolve().parent.parent)!r})\n"

SERVER = r"""
import socket, sys, threading
from testing.hostile_http import read_request_head

size = int(sys.argv[1])
body = bytes(size)

def serve(conn):
    with conn:
        head = read_request_head(conn)
        if head is None:
            return
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:")), 0)
        left = length - len(rest)
        sink = bytearray(1 << 20)
        while left > 0:
            n = conn.recv_into(sink, min(left, len(sink)))
            if n == 0:
                return
            left -= n
        if lines[0].startswith("GET"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
            conn.sendall(body)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size of each body")
    parser.add_argument("--runs", type=int, default=9, help="runs of each call at each time-out")
    parser.add_argument("--timeouts", type=float, nargs="+", default=[1, 3, 120])
    args = parser.parse_args()

    size = args.mib << 20
    data = bytes(size)
    server = subprocess.Popen([sys.executable, "-c", REPOSITORY + SERVER, str(size)], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/bucket/object.bin"
        calls = {
            "upload_with_signed_url": lambda t: upload_with_signed_url(url, data, timeout=t),
            "requests.put": lambda t: requests.put(url, data=data, headers={"Content-Type": "application/octet-stream"},
                                                   timeout=t).raise_for_status(),
            "download_with_signed_url": lambda t: download_with_signed_url(url, timeout=t),
            "requests.get": lambda t: requests.get(url, timeout=t).content,
        }
        print(f"{args.mib} MiB on loopback, median of {args.runs} runs (ms)")
        print(f"{'timeout':>8}  {'upload':>8}  {'put':>8}  {'ratio':>6}  {'download':>8}  {'get':>8}  {'ratio':>6}")
        for timeout in args.timeouts:
            for call in calls.values():  # warm-up
                call(timeout)
            times = {name: [] for name in calls}
            for _ in range(args.runs):
                for name, call in calls.items():
                    times[name].append(timed(lambda: call(timeout)))
            ms = {name: statistics.median(t) * 1e3 for name, t in times.items()}
            up, put = ms["upload_with_signed_url"], ms["requests.put"]
            down, get = ms["download_with_signed_url"], ms["requests.get"]
            print(f"{timeout:>8g}  {up:>8.1f}  {put:>8.1f}  {up / put:>5.2f}x  {down:>8.1f}  {get:>8.1f}  "
                  f"{down / get:>5.2f}x")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
