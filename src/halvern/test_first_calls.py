"""Threads that make their first calls into the modules at the same moment, in a fresh process. What a module makes
once for the process on its first use (an import, a class, a lookup) runs Python code, which lets other threads in;
no thread may then wait, holding the GIL, for another that waits for the GIL to finish making it."""
import socket
import subprocess
import sys
import time

# Eight threads, released together, each making its module's first call: transfers that fail at once (nothing
# listens on the port), and a gradient code (its module loaded by the thread that needs it).
PROGRAM = r"""
import sys, threading
from halvern.bucket_io import download_with_signed_url, upload_with_signed_url

def gradient_code():
    from halvern.gradient import compress_gradients
    compress_gradients([0.5, -1.0, 2.0])

url = f"http://127.0.0.1:{sys.argv[1]}/o?X-Goog-Signature=s"
calls = [lambda: upload_with_signed_url(url, b"x", timeout=1), lambda: download_with_signed_url(url, timeout=1),
         gradient_code]
start = threading.Barrier(8)

def first_call(call):
    start.wait()
    try:
        call()
    except Exception:  # the transfers' connection errors
        pass

threads = [threading.Thread(target=first_call, args=(calls[i % len(calls)],)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""

RUNS = 6  # each in a fresh process; the first calls of one hung it in every run of ten


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_first_calls_from_several_threads_at_once_finish():
    port = unused_port()
    children = [subprocess.Popen([sys.executable, "-c", PROGRAM, str(port)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    deadline = time.monotonic() + 60
    outcomes = []
    try:
        for child in children:
            try:
                out, err = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
                outcomes.append((child.returncode, out.strip(), err[-2000:]))
            except subprocess.TimeoutExpired:
                outcomes.append("still running after 60 s")
    finally:
        for child in children:
            child.kill()
            child.wait()
    assert outcomes == [(0, "done", "")] * RUNS
