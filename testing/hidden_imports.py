"""Running code in a fresh interpreter with some modules hidden, as on a machine without them."""
import subprocess
import sys

# sys.argv[1] names the hidden modules, comma-separated; importing one of them
# or a submodule fails as a missing module does. "name:Error" makes the import
# raise the builtin exception Error instead, as a module that is present but
# breaks while it loads (a library that cannot reach its driver, say).
PREAMBLE = r"""
import builtins, importlib.abc, sys

BLOCKED = dict((b.split(":") + [""])[:2] for b in sys.argv[1].split(",") if b)

class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        for blocked, error in BLOCKED.items():
            if name == blocked or name.startswith(blocked + "."):
                if error:
                    raise getattr(builtins, error)(f"{name} failed to load (hidden)")
                raise ModuleNotFoundError(f"No module named {name!r} (hidden)", name=name)
        return None

sys.meta_path.insert(0, Blocker())
"""


def run_without(blocked, script, *args, timeout=120):
    """Runs `script` with the modules in `blocked` hidden; `args` follow as sys.argv[2:]."""
    return subprocess.run([sys.executable, "-c", PREAMBLE + script, ",".join(blocked), *args],
                          capture_output=True, text=True, timeout=timeout)
