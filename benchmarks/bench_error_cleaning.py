"""The cleaning of a failed signed-URL transfer's error, against the error requests alone gives.

Three loads, each on loopback with requests:

- a hostile peer: a chain of redirects, each reply (and the final 404) with many headers that read as URLs with a
  query of their own (`X-k: /?<unique>aaaa...`), so that the error holds thousands of distinct queries and megabytes
  of text that shows them;
- a peer that chose its queries to share their first characters (`X-q: /?A?A?A?...Z`, a size for each) and sends
  headers with a "?" every other character followed by them (`X-t: see ?A?A?A?...`), the worst this cleaning
  meets: each such "?" costs a search among the queries in the order of their texts;
- a caller's objects: a 404 whose HTTPError holds a list of distinct URLs with queries (as a retry loop may keep).

For each, `download_with_signed_url` and `requests.get` (plus `raise_for_status`) run in turn; the medians of their
wall times, and the difference (what the cleaning costs), are printed. Run with the machine otherwise quiet:

    .venv/bin/python benchmarks/bench_error_cleaning.py
"""
import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

import requests

from halvern.bucket_io import download_with_signed_url

# The repository, for testing/, in the server's process.
REPOSITORY = f"import sys\nsys.path.insert(0, {str(Path(__file__).resolve().parent.parent)!r})\n"

SERVER = r"""
import socket, sys, threading
from testing.hostile_http import read_request_head

redirects, headers, length, crowded = map(int, sys.argv[1:5])

def reply(path):
    hop = int(path[2:]) if path.startswith("/r") else redirects
    if crowded:
        lines = [f"X-q{k}: /?" + "A?" * (4 + hop * 50 + k) + "Z" for k in range(50)]
        lines += [f"X-t{k}: see ?" + "A?" * (length // 2) for k in range(headers - 50)]
    else:
        lines = [f"X-{k}: /?{hop}-{k}-" + "a" * length for k in range(headers)]
    if hop < redirects:
        head = ["HTTP/1.1 302 Found", f"Location: /r{hop + 1}"]
    else:
        head = ["HTTP/1.1 404 Not Found"]
    return ("\r\n".join(head + ["Content-Length: 4", "Connection: close"] + lines) + "\r\n\r\ngone").encode()

def serve(conn):
    with conn:
        data = read_request_head(conn)
        if data is None:
            return
        conn.sendall(reply(data.split(b" ")[1].decode().split("?")[0]))

listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

SIGNATURE = "X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Signature=" + "5e" * 256


def timed(fn):
    start = time.perf_counter()
    try:
        fn()
    except requests.HTTPError:
        pass
    return time.perf_counter() - start


def library_get(url):
    requests.get(url, timeout=600).raise_for_status()


def compare(label, url, runs):
    calls = {"ours": lambda: download_with_signed_url(url, timeout=600), "requests": lambda: library_get(url)}
    for call in calls.values():  # warm-up
        timed(call)
    times = {name: [] for name in calls}
    for _ in range(runs):
        for name, call in calls.items():
            times[name].append(timed(call))
    ours, theirs = (statistics.median(times[name]) * 1e3 for name in calls)
    print(f"{label:<44} {ours:>10.1f} {theirs:>10.1f} {ours - theirs:>10.1f}")


def holding_urls(count):
    """From now on requests' HTTPErrors hold `count` distinct URLs with queries."""
    real = requests.Response.raise_for_status

    def raise_for_status(self):
        try:
            real(self)
        except requests.HTTPError as e:
            e.held = [f"http://mirror.example/p?part={i}" for i in range(count)]
            raise

    requests.Response.raise_for_status = raise_for_status
    return real


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--redirects", type=int, default=30)
    parser.add_argument("--headers", type=int, default=95, help="headers of each reply")
    parser.add_argument("--lengths", type=int, nargs="+", default=[2048, 8192, 61440], help="length of each header")
    parser.add_argument("--crowded-lengths", type=int, nargs="+", default=[2048, 8192],
                        help="length of each header of the peer whose queries share their first characters")
    parser.add_argument("--urls", type=int, nargs="+", default=[20_000, 200_000], help="URLs the error holds")
    parser.add_argument("--runs", type=int, default=5, help="runs of each call")
    args = parser.parse_args()

    print(f"median of {args.runs} runs (ms){'':<18} {'ours':>10} {'requests':>10} {'cleaning':>10}")
    loads = [(length, 0) for length in args.lengths] + [(length, 1) for length in args.crowded_lengths]
    for length, crowded in loads:
        server = subprocess.Popen([sys.executable, "-c", REPOSITORY + SERVER, str(args.redirects), str(args.headers), str(length),
                                   str(crowded)], stdout=subprocess.PIPE, text=True)
        try:
            url = f"http://127.0.0.1:{server.stdout.readline().strip()}/r0?{SIGNATURE}"
            kind = "crowded headers" if crowded else "headers"
            compare(f"{args.redirects} redirects x {args.headers} {kind} of {length} B", url, args.runs)
        finally:
            server.kill()
            server.wait()
    server = subprocess.Popen([sys.executable, "-c", REPOSITORY + SERVER, "0", "0", "0", "0"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/end?{SIGNATURE}"
        for count in args.urls:
            real = holding_urls(count)
            try:
                compare(f"a 404 whose error holds {count} URLs", url, args.runs)
            finally:
                requests.Response.raise_for_status = real
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
