"""`python -m halvern.ksx_layers`: the self-test program and its report."""
import os
import re
import subprocess
import sys

import halvern.ksx_layers as ksx

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULE = "=" * 60

EXPECTED = [
    RULE, "KSX TRAINABLE WEIGHTS TEST", RULE,
    "", "1. Creating model...",
    "", "2. Converting to KSX trainable (error_bits=2)...",
    "KSX TRAINABLE: 4 layers converted, 0 skipped",
    "  Error bits: 2 (0.62 bytes/param)",
    "  Compression: 6.4x vs FP32",
    "  KSX params: 520,704 (100.0%)",
    "  Trainable: 100% (not LoRA/adapters)",
    "", "3. Testing forward pass...",
    "  Output shape: torch.Size([4, 10])",
    "", "4. Testing backward pass...",
    re.compile(r"  Loss: \d+\.\d{4}"),
    "", "5. Memory estimate for 70B model:",
    "  INT4+INT2: 0.62 bytes/param -> 70B = 43.8 GB",
    "  INT4+INT4: 0.75 bytes/param -> 70B = 52.5 GB",
    "  INT4+INT8: 1.00 bytes/param -> 70B = 70.0 GB",
    "", RULE, "KSX TRAINABLE: Ready for 70B on H100!", RULE,
]


def test_self_test_report():
    # The caller's path entries (the sanitizer build's package tree, say) come first.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), SRC])))
    run = subprocess.run([sys.executable, "-m", "halvern.ksx_layers"], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(EXPECTED), run.stdout
    for got, want in zip(lines, EXPECTED):
        if isinstance(want, str):
            assert got == want
        else:
            assert want.fullmatch(got), got


def test_import_runs_no_self_test():
    assert not hasattr(ksx, "TestModel")
