"""Errors raised where a module reads an attribute of the caller's objects: a torch
function hook that raises at one torch call (a tensor's attribute read included),
and a subclass whose attributes raise once it is told to.

Such an error must come out of the call as it is, a Ctrl-C landing in that code as
much as the code's own error, and the process must go on. The tests that use these
run in pytest-xdist workers, which report a worker that dies as its test's failure.
"""
import numpy as np
import torch
from torch.overrides import TorchFunctionMode


class HookFailed(Exception):
    """The error a test's hook or property raises."""


RAISED = {"error": HookFailed, "ctrl-c": KeyboardInterrupt}


class RaiseAtCall(TorchFunctionMode):
    """Raises `exception` at the `at`-th torch call made while it is active,
    before that call runs; at=0 only counts the calls."""

    def __init__(self, exception=None, at=0):
        super().__init__()
        self.exception, self.at, self.calls = exception, at, 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls += 1
        if self.calls == self.at:
            raise self.exception(f"raised by a torch function hook at call {self.at}")
        return func(*args, **(kwargs or {}))


def torch_calls(run):
    """How many torch calls run() makes."""
    with RaiseAtCall() as counting:
        run()
    return counting.calls


def same(a, b):
    """Whether two results hold the same values: tensors and arrays by type, shape and values."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return a == b


def raised_at_every_torch_call(make, exception):
    """For each torch call that make()() makes, runs a new make()() with
    `exception` raised at that call. Gives (call, what came out) for each run
    from which anything but that exception came out, or which returned other
    than the undisturbed run returns. (A run may return whole where a library
    takes the exception and goes another way, as nanobind's DLPack import
    does.)"""
    want = make()()  # a first run also makes calls of its own (lazy set-ups) that later runs do not
    grad_mode = torch.is_grad_enabled()
    wrong = []
    for at in range(1, torch_calls(make()) + 1):
        run = make()
        try:
            with RaiseAtCall(exception, at):
                got = run()
        except exception:
            continue
        except BaseException as e:  # noqa: BLE001 (what came out instead is the finding)
            wrong.append((at, repr(e)))
        else:
            if not same(got, want):
                wrong.append((at, "returned", got))
        finally:
            torch.set_grad_enabled(grad_mode)  # torch restores it in code the hook may have cut short
    return wrong


def raising_reads(cls, exception, *names):
    """A subclass of `cls` whose attributes `names` are kept as plain attributes
    but raise `exception` when read from an instance whose `raising` is set
    (so that its constructor can still set them)."""
    def attribute(name):
        def get(self):
            if self.__dict__.get("raising"):
                raise exception(f"reading {name} failed")
            return self.__dict__[name]

        def set(self, value):
            self.__dict__[name] = value

        return property(get, set)

    return type(cls.__name__, (cls,), {name: attribute(name) for name in names})
