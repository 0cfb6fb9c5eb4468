"""The layers' buffers changing under a running kernel: their memory replaced
(`.data =`, `set_`) while a rebuild or an update reads or writes it, and a
saved state loaded beside a forward. The kernels run without the GIL and
between torch calls that other code can hook, so each must keep the memory it
opened until it returns, and a kernel that writes must leave its work in the
memory the buffer has when it returns."""
import functools
import sys
import threading

import numpy as np
import pytest
import torch
from torch.overrides import TorchFunctionMode

import halvern.ksx_layers as kl

CODE_BUFFERS = ("weight_int4", "error_packed", "weight_scale", "error_scale", "outlier_values", "outlier_indices")
WRITTEN = ("weight_int4", "error_packed")  # the buffers the row writes and the chunked update write in place
SLOTS = ("_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n", "_grad_n_groups")  # the pending gradient
JUNK = 0  # read as codes, scales and outlier positions, all valid ones


def with_outliers(layer):
    if layer.outlier_values is None:
        layer.outlier_values = torch.tensor([0.5, -0.25], dtype=torch.float16)
        layer.outlier_indices = torch.tensor([1, 7], dtype=torch.int32)
    return layer


def set_data(buf, memory):
    buf.data = memory


def set_storage(buf, memory):
    buf.set_(memory)


SWAPS = {".data": set_data, "set_": set_storage}


def move_to_new_memory(layer, swap):
    """Gives every code buffer of the layer new memory holding its values; returns the sizes freed."""
    freed = []
    for name in CODE_BUFFERS:
        buf = getattr(layer, name)
        if buf is not None:
            swap(buf, torch.from_numpy(buf.numpy().copy()))
            freed.append(buf.numel() * buf.element_size())
    return freed


class SwapOnEveryCall(TorchFunctionMode):
    """Moves every code buffer to new memory at each torch call made while it
    is active (before the call or after it), and fills blocks of the sizes just
    freed with JUNK. The memory
    comes from NumPy, which hands a block freed a moment ago to the next
    request of its size: a kernel still reading freed memory reads JUNK, and
    one still writing it spoils the JUNK."""

    def __init__(self, layer, swap, after):
        super().__init__()
        self.layer, self.swap, self.after, self.junk, self.calls = layer, swap, after, [], 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls += 1
        if not self.after:
            self.move_buffers()
        result = func(*args, **(kwargs or {}))
        if self.after:
            self.move_buffers()
        return result

    def move_buffers(self):
        for size in move_to_new_memory(self.layer, self.swap):
            self.junk.append(np.full(size, JUNK, dtype=np.uint8))

    def junk_untouched(self):
        return all(bool((j == JUNK).all()) for j in self.junk)


def linear():
    torch.manual_seed(1)
    return with_outliers(kl.KSXTrainableLinear(48, 24)), torch.randn(3, 48)


def large_linear():  # buffers too large to be copied for the rebuild: their memory is held
    torch.manual_seed(4)
    return with_outliers(kl.KSXTrainableLinear(256, 288)), torch.randn(3, 256)


def embedding():
    torch.manual_seed(2)
    return with_outliers(kl.KSXTrainableEmbedding(40, 24)), torch.tensor([[0, 5, 39], [7, 7, 1]])


def conv():
    torch.manual_seed(3)
    return with_outliers(kl.KSXTrainableConv2d(3, 8, 3)), torch.randn(2, 3, 7, 7)


def streaming_linear():
    layer, x = linear()
    layer.enable_streaming_training()
    return layer, x.requires_grad_()


def pending_linear():
    layer, x = streaming_linear()
    layer(x).square().sum().backward()
    return layer, x


def forward_and_backward(layer, x):
    out = layer(x)
    out.square().sum().backward()
    return out.detach()


def whole_update(layer, x):
    return (layer.update_from_gradient(1e-2, weight_decay=0.1), *(getattr(layer, n) for n in CODE_BUFFERS))


def plain_fields(layer):
    """The layer's own fields: the pending gradient's slots, the streaming optimiser's state..."""
    return {k: v for k, v in vars(layer).items() if isinstance(v, (torch.Tensor, bool, int, float, tuple, type(None)))}


def layer_state(layer):
    """What the layer holds: its parameters, buffers and plain fields; each
    tensor as a detached alias (`.data`), which keeps the memory it has now
    when another thread gives the tensor new memory."""
    state = {**plain_fields(layer), **dict(layer.named_parameters()), **dict(layer.named_buffers())}
    return {k: v.data if isinstance(v, torch.Tensor) else v for k, v in state.items()}


def copy_state(source, target):
    """Gives `target` the buffers and plain fields of `source`, as new objects."""
    for name, value in {**plain_fields(source), **dict(source.named_buffers())}.items():
        setattr(target, name, value.clone() if isinstance(value, torch.Tensor) else value)


def differing(state, want):
    """The names whose values differ between two layer states."""
    keys = state.keys() | want.keys()
    return sorted(k for k in keys if k not in state or k not in want or not same(state[k], want[k]))


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    return torch.equal(a, b) if isinstance(a, torch.Tensor) else a == b


def chunked_update(layer, x):
    return layer._update_from_gradient_chunked(1e-2, 0.1)


def write_rows(layer, x):
    layer._quantize_rows(layer._dequantize_rows(2, 9) * 1.5, 2, 9)


@pytest.mark.parametrize("after", [False, True], ids=["before-each-call", "after-each-call"])
@pytest.mark.parametrize("swap", SWAPS.values(), ids=SWAPS.keys())
@pytest.mark.parametrize("make, run", [
    (linear, lambda l, x: l(x)),
    (large_linear, lambda l, x: l(x)),
    (embedding, lambda l, x: l(x)),
    (conv, lambda l, x: l(x)),
    (linear, lambda l, x: l._dequantize(torch.float16)),
    (streaming_linear, forward_and_backward),
    (pending_linear, chunked_update),
    (pending_linear, whole_update),
    (linear, write_rows),
], ids=["linear", "large-linear", "embedding", "conv2d", "dequantize", "streaming", "chunked-update", "whole-update",
        "row-writes"])
def test_memory_replaced_at_every_torch_call_is_kept_until_the_kernel_returns(make, run, swap, after):
    reference, x = make()
    want = run(reference, x)
    layer, x = make()
    mode = SwapOnEveryCall(layer, swap, after)
    with mode:
        got = run(layer, x)
    assert mode.calls > 0 and mode.junk_untouched()
    assert same(got, want)
    assert differing(layer_state(layer), layer_state(reference)) == []


class AtCall(TorchFunctionMode):
    """Runs action() at one torch call, the `at`-th made while the mode is
    active, before or after the call; at=0 only counts the calls."""

    def __init__(self, action, after, at):
        super().__init__()
        self.action, self.after, self.at, self.calls = action, after, at, 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls += 1
        if self.calls == self.at and not self.after:
            self.action()
        result = func(*args, **(kwargs or {}))
        if self.calls == self.at and self.after:
            self.action()
        return result


def calls_made(run, make):
    layer, x = make()
    with AtCall(None, False, at=0) as counting:
        run(layer, x)
    return counting.calls


def large_pending_linear():
    layer, x = large_linear()
    layer.enable_streaming_training()
    layer(x.requires_grad_()).square().sum().backward()
    return layer, x


IN_PLACE_WRITES = pytest.mark.parametrize("make, run", [
    (pending_linear, chunked_update),
    (large_pending_linear, chunked_update),
    (linear, write_rows),
    (large_linear, write_rows),
], ids=["chunked-update", "large-chunked-update", "row-writes", "large-row-writes"])


# Wherever one swap falls, between the opening and the end of the kernel
# included, the work ends up in the memory the buffers have at the end.
@pytest.mark.parametrize("after", [False, True], ids=["before-the-call", "after-the-call"])
@pytest.mark.parametrize("swap", SWAPS.values(), ids=SWAPS.keys())
@IN_PLACE_WRITES
def test_work_written_in_place_lands_in_the_memory_the_buffer_has_at_the_end(make, run, swap, after):
    reference, x = make()
    want_result, want = run(reference, x), layer_state(reference)
    lost = []  # (call, what differs from the undisturbed run)
    for at in range(1, calls_made(run, make) + 1):
        layer, x = make()
        with AtCall(lambda: move_to_new_memory(layer, swap), after, at):
            result = run(layer, x)
        wrong = differing(layer_state(layer), want) + ([] if same(result, want_result) else ["result"])
        if wrong:
            lost.append((at, wrong))
    assert lost == []


def shrink(layer, names):
    for name in names:
        buf = getattr(layer, name)
        buf.data = torch.zeros(3, dtype=buf.dtype)


# A buffer that can no longer take the work (another size) is refused: the
# call raises, naming it. The chunked update keeps its gradient pending unless
# a buffer holds its part of the step already (then it is dropped, so that no
# row moves twice): always so when only error_packed shrinks.
@pytest.mark.parametrize("names", [("weight_int4", "error_packed"), ("error_packed",)],
                         ids=["both-buffers", "residual-only"])
@IN_PLACE_WRITES
def test_work_that_a_buffer_can_no_longer_take_is_refused(make, run, names):
    stored_in_part = []  # per refusal
    for at in range(1, calls_made(run, make) + 1):
        layer, x = make()
        try:
            with AtCall(lambda: shrink(layer, names), False, at):
                run(layer, x)
        except ValueError:  # shrunk before the opening: refused as too short
            continue
        except RuntimeError as e:
            message = str(e)
            assert any(f"the buffer {n} became a {getattr(layer, n).dtype} tensor of shape (3,)" in message
                       for n in names)
            stored_in_part.append("weight_int4 holds its part" in message)
            if run is chunked_update:
                assert layer.has_streaming_gradient() != stored_in_part[-1]
    assert stored_in_part and all(stored_in_part) == (names == ("error_packed",))


def plain_copy(buf):
    """New memory holding the values of `buf`, contiguous."""
    return buf.data.clone()


def negated_copy(buf):
    """New memory holding the values of `buf`, as a lazily negated view."""
    return torch._neg_view(buf.data.neg())


def strided_copy(buf):
    """New memory holding the values of `buf`, every other element of a larger tensor."""
    memory = torch.zeros(2 * buf.numel(), dtype=buf.dtype)[1::2]
    memory.copy_(buf.data)
    return memory


class Subclassed(torch.Tensor):
    """A tensor of a subclass: read through its own DLPack export, written
    through torch's copy_ (it may take writes its own way), the way a buffer
    on another device is written."""


def subclassed_copy(buf):
    """New memory holding the values of `buf`, as a Subclassed tensor."""
    return buf.data.clone().as_subclass(Subclassed)


LAYOUTS = {"plain": plain_copy, "negated": negated_copy, "strided": strided_copy, "subclassed": subclassed_copy}


def relayout(layer, layout):
    """Gives the written buffers new memory in the layout (`.data =`: the buffer keeps its class)."""
    for name in WRITTEN:
        buf = getattr(layer, name)
        buf.data = layout(buf)


def in_layout(make, layout):
    """`make`, with the written buffers replaced by tensors of the layout."""
    def made():
        layer, x = make()
        for name in WRITTEN:
            setattr(layer, name, layout(getattr(layer, name)))
        return layer, x
    return made


# Buffers the kernels cannot write in place take the work afterwards: strided
# and lazily negated ones from a copy, in memory found, checked and written in
# one stretch that runs no Python code; a subclassed one (as one on another
# device) through torch's own copy into an alias that holds its memory. A swap
# at any one torch call, into the same layout or another, that copy's
# included, still leaves the work in the memory they have at the end, as the
# values the undisturbed run gives.
@pytest.mark.parametrize("after", [False, True], ids=["before-the-call", "after-the-call"])
@pytest.mark.parametrize("start, swap", [("negated", "negated"), ("strided", "strided"), ("subclassed", "subclassed"),
                                         ("plain", "negated"), ("plain", "strided"), ("negated", "plain")],
                         ids=["negated", "strided", "subclassed", "plain-to-negated", "plain-to-strided",
                              "negated-to-plain"])
@pytest.mark.parametrize("make, run", [(pending_linear, chunked_update), (linear, write_rows)],
                         ids=["chunked-update", "row-writes"])
def test_work_for_buffers_of_other_layouts_lands_in_the_memory_they_have_at_the_end(make, run, start, swap, after):
    reference, x = make()
    want_result, want = run(reference, x), layer_state(reference)
    made = in_layout(make, LAYOUTS[start])
    lost = []  # (call, what differs from the undisturbed run)
    for at in range(1, calls_made(run, made) + 1):
        layer, x = made()
        with AtCall(lambda: relayout(layer, LAYOUTS[swap]), after, at):
            result = run(layer, x)
        wrong = differing(layer_state(layer), want) + ([] if same(result, want_result) else ["result"])
        if wrong:
            lost.append((at, wrong))
    assert lost == []


# ...and when a buffer has other memory after every such copy, the attempts end.
def test_work_copied_in_by_torch_into_memory_that_never_stays_is_refused():
    layer, x = in_layout(linear, subclassed_copy)()

    class MoveAtEveryCall(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            relayout(layer, subclassed_copy)
            return func(*args, **(kwargs or {}))

    with MoveAtEveryCall(), pytest.raises(RuntimeError, match="the buffer weight_int4 was given new memory at each of 8"):
        write_rows(layer, x)


def in_larger_memory(layer):
    """Gives weight_int4 the first half of memory twice its size, holding its values; returns that memory."""
    buf = layer.weight_int4
    memory = torch.zeros(2 * buf.numel(), dtype=buf.dtype)
    memory[:buf.numel()] = buf.data
    buf.data = memory[:buf.numel()]
    return memory


OVERLAPPING = {"strided": lambda memory, n: memory[::2], "negated": lambda memory, n: torch._neg_view(memory[:n])}


# A buffer given, after it was opened, memory that overlaps the memory the
# kernel works in (and holds other values until the work is stored) still
# ends with the work.
@pytest.mark.parametrize("view", OVERLAPPING.values(), ids=OVERLAPPING.keys())
def test_work_lands_in_memory_that_overlaps_the_memory_it_was_made_in(view):
    reference, _ = linear()
    layer, _ = linear()
    rows = reference._dequantize_rows(2, 9) * 1.5
    reference._quantize_rows(rows, 2, 9)
    memory = in_larger_memory(layer)

    class AtTheRowsRead(TorchFunctionMode):  # the buffers are open by then
        def __torch_function__(self, func, types, args=(), kwargs=None):
            if func.__name__ == "detach" and args[0] is rows:
                layer.weight_int4.data = view(memory, layer.weight_int4.numel())
            return func(*args, **(kwargs or {}))

    with AtTheRowsRead():
        layer._quantize_rows(rows, 2, 9)
    assert torch.equal(layer.weight_int4, reference.weight_int4)


class HookFailed(Exception):
    pass


RAISED = {"error": HookFailed, "ctrl-c": KeyboardInterrupt}


def raising(exception):
    def action():
        raise exception("raised by a torch function hook")
    return action


def buffer_values(layer):
    return {name: getattr(layer, name).data.clone() for name in WRITTEN}


def whose(values, before, after):
    """Per written buffer: whether it holds its values from before the call, the call's work, or neither."""
    return {name: "before" if torch.equal(v, before[name]) else "after" if torch.equal(v, after[name]) else "other"
            for name, v in values.items()}


# An exception raised at any torch call of a write, before the call or after
# it (a Ctrl-C landing in a hook as much as a hook's own error), comes out of
# the write as it is, and the process survives. Each written buffer then holds
# its values from before or its part of the work. The chunked update keeps its
# gradient pending, for the caller to make the step again, exactly when no
# buffer holds any of the step; only a copy through torch that fails may have
# written part of it unseen, so from the moment it begins the step counts as
# applied.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("after", [False, True], ids=["before-the-call", "after-the-call"])
@pytest.mark.parametrize("layout", LAYOUTS.keys())
@pytest.mark.parametrize("make, run", [(pending_linear, chunked_update), (linear, write_rows)],
                         ids=["chunked-update", "row-writes"])
def test_an_exception_at_any_torch_call_of_a_write_leaves_each_buffer_before_or_after(make, run, layout, after, raised):
    made = in_layout(make, LAYOUTS[layout])
    reference, x = made()
    before = buffer_values(reference)
    run(reference, x)
    want = buffer_values(reference)
    wrong = []  # (call, what went wrong)
    for at in range(1, calls_made(run, made) + 1):
        layer, x = made()
        try:
            with AtCall(raising(raised), after, at):
                run(layer, x)
        except raised:
            held = whose(buffer_values(layer), before, want)
            if "other" in held.values():
                wrong.append((at, held))
            if run is chunked_update:
                pending, moved = layer.has_streaming_gradient(), "after" in held.values()
                if pending and moved or not pending and not moved and layout != "subclassed":
                    wrong.append((at, held, "pending" if pending else "dropped"))
                if pending:  # made again, the step is the undisturbed one
                    run(layer, x)
                    if whose(buffer_values(layer), before, want) != {name: "after" for name in WRITTEN}:
                        wrong.append((at, "made again"))
        else:  # the hook's exception was taken by an export that fell back: the call is whole
            if whose(buffer_values(layer), before, want) != {name: "after" for name in WRITTEN}:
                wrong.append((at, "returned"))
    assert wrong == []


# The same for every other kernel: the exception comes out as it is, or the
# call returns what the undisturbed call returns.
@pytest.mark.parametrize("raised", RAISED.values(), ids=RAISED.keys())
@pytest.mark.parametrize("layout", ["plain", "negated"])
@pytest.mark.parametrize("make, run", [
    (linear, lambda l, x: l(x)),
    (embedding, lambda l, x: l(x)),
    (conv, lambda l, x: l(x)),
    (linear, lambda l, x: l._dequantize(torch.float16)),
    (streaming_linear, forward_and_backward),
    (pending_linear, whole_update),
], ids=["linear", "embedding", "conv2d", "dequantize", "streaming", "whole-update"])
def test_an_exception_at_any_torch_call_comes_out_of_the_call(make, run, layout, raised):
    made = in_layout(make, LAYOUTS[layout])
    reference, x = made()
    want = run(reference, x)
    wrong = []
    for at in range(1, calls_made(run, made) + 1):
        for after in (False, True):
            layer, x = made()
            try:
                with AtCall(raising(raised), after, at):
                    got = run(layer, x)
            except raised:
                continue
            if not same(got, want):
                wrong.append((at, after))
    assert wrong == []


@pytest.fixture
def frequent_thread_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


# From another thread only `.data =`: torch runs set_() without the GIL, so a
# set_() on one thread and any read of that tensor on another (a torch op's as
# much as ours) race inside torch itself, which no caller can make safe. The
# set_() swap is tested above, made by a torch function mode on the thread of
# the forward.
@pytest.mark.usefixtures("frequent_thread_switches")
def test_memory_replaced_by_another_thread_while_forwards_run():
    # test_ksx_layers.py replaces the buffer objects themselves the same way.
    swap = set_data
    layer = with_outliers(kl.KSXTrainableLinear(512, 512))
    x = torch.randn(4, 512)
    with torch.no_grad():
        want = layer(x)
    stop = threading.Event()

    def replace():
        while not stop.is_set():
            for name in CODE_BUFFERS:
                swap(getattr(layer, name), getattr(layer, name).clone())

    other = threading.Thread(target=replace)
    other.start()
    try:
        with torch.no_grad():
            wrong = sum(not torch.equal(layer(x), want) for _ in range(300))
    finally:
        stop.set()
        other.join()
    assert wrong == 0


@pytest.mark.usefixtures("frequent_thread_switches")
def test_memory_replaced_by_another_thread_while_updates_run():
    """The update reads weight_scale (locked: the codes are made with it) in
    torch calls that run without the GIL: each step must still come out as
    it does undisturbed, the layer beside it stepped the same way."""
    torch.manual_seed(6)
    layer, reference = (with_outliers(kl.KSXTrainableLinear(64, 48)) for _ in range(2))
    reference.load_state_dict(layer.state_dict())
    for each in (layer, reference):
        each.enable_streaming_training()
    reference(torch.randn(4, 64)).square().sum().backward()
    gradient = {slot: getattr(reference, slot) for slot in SLOTS}
    stop = threading.Event()

    def replace():  # freed memory is soon taken by blocks of junk, as in SwapOnEveryCall
        junk = []
        while not stop.is_set():
            scale = layer.weight_scale
            scale.data = scale.data.clone()
            junk = [np.full(scale.numel() * scale.element_size(), 0x7B, dtype=np.uint8)] + junk[:7]

    other = threading.Thread(target=replace)
    other.start()
    wrong = 0
    try:
        for _ in range(1000):
            for each in (layer, reference):
                for slot, value in gradient.items():
                    setattr(each, slot, value)
            reference.update_from_gradient(1e-2, weight_decay=0.1)
            try:
                layer.update_from_gradient(1e-2, weight_decay=0.1)
                right = not differing(layer_state(layer), layer_state(reference))
            except ValueError:  # wrong codes can give a residual scale of inf, which the next step refuses
                right = False
            if not right:
                wrong += 1
                copy_state(reference, layer)  # new objects: the other thread swaps the old ones
    finally:
        stop.set()
        other.join()
    assert wrong == 0


SET_DATA = torch.Tensor.data.__set__


def keep_values_in_new_memory(buf):
    """Gives `buf` new memory holding its values, as a `.data =` of a clone
    would; but the copy and the `.data =` are one chain of C calls with no
    Python code between them, so the GIL is kept from one to the other. A
    write another thread makes with the GIL (the kernels' copy of their work
    into the buffer's memory) then falls before the copy or after the swap,
    never between them, where a clone (which torch makes without the GIL)
    would leave it behind."""
    values = memoryview(buf.data.numpy())
    as_tensor = functools.partial(torch.frombuffer, dtype=buf.dtype)
    list(map(SET_DATA, (buf,), map(as_tensor, map(bytearray, (values,)))))


def twins(make):
    """Two layers in one state: one to disturb, one to run undisturbed."""
    torch.manual_seed(7)
    layer = make()
    torch.manual_seed(7)
    return layer, make()


def gradient_steps(make, x, step):
    """A streaming pair with one pending gradient, and a call that gives a
    layer that gradient again and applies it with `step`."""
    layer, reference = twins(make)
    for each in (layer, reference):
        each.enable_streaming_training()
    reference(x).square().sum().backward()
    gradient = {slot: getattr(reference, slot) for slot in SLOTS}

    def call(each, i):
        for slot, value in gradient.items():
            setattr(each, slot, value)
        return step(each)

    return layer, reference, call


def chunked_updates():  # the chunked update in chunks of 16 rows, as a caller may call it
    return gradient_steps(lambda: kl.KSXTrainableLinear(256, 288), torch.randn(4, 256),
                          lambda each: each._update_from_gradient_chunked(1e-2, 0.1, 16))


def public_updates():  # more than 10,000,000 weights: update_from_gradient takes the chunked path
    return gradient_steps(lambda: kl.KSXTrainableLinear(4001, 2500), torch.randn(2, 4001),
                          lambda each: each.update_from_gradient(1e-2, weight_decay=0.1))


def row_writes():
    layer, reference = twins(lambda: kl.KSXTrainableLinear(256, 288))
    rows = reference._dequantize_rows(2, 200)
    return layer, reference, lambda each, i: each._quantize_rows(rows * (1 + i / 1000), 2, 200)


def clone_into_new_memory(buf):
    buf.data = buf.data.clone()


# Another thread gives the written buffers new memory holding their values,
# over and over while the kernels run, copies included: no write of the
# kernels may land in memory freed meanwhile. With swaps that keep the values
# each call must also end with its work in the memory the buffers have then,
# as the undisturbed twin has it; with clones (torch makes them without the
# GIL, so a clone begun before a call's last copy can be put in place after
# it) only the calls' results are compared. Only `.data =`, as above.
@pytest.mark.usefixtures("frequent_thread_switches")
@pytest.mark.parametrize("swap, whole_state", [(keep_values_in_new_memory, True), (clone_into_new_memory, False)],
                         ids=["values-kept", "clones"])
@pytest.mark.parametrize("setup, calls", [(chunked_updates, 1000), (row_writes, 1000), (public_updates, 12)],
                         ids=["chunked-update", "row-writes", "update-from-gradient"])
def test_work_written_in_place_while_another_thread_gives_the_buffers_new_memory(setup, calls, swap, whole_state):
    layer, reference, call = setup()
    stop = threading.Event()

    def replace():
        while not stop.is_set():
            for name in WRITTEN:
                swap(getattr(layer, name))

    other = threading.Thread(target=replace)
    other.start()
    wrong = 0
    try:
        for i in range(calls):
            want = call(reference, i)
            got = call(layer, i)
            if got != want or (whole_state and differing(layer_state(layer), layer_state(reference))):
                wrong += 1
                copy_state(reference, layer)  # new objects: the other thread swaps the old ones
    finally:
        stop.set()
        other.join()
    assert wrong == 0


def outlier_pair(layer):
    return layer.outlier_values.clone(), layer.outlier_indices.clone()


def test_loaded_outliers_are_complete_and_paired_whenever_a_forward_can_look():
    """Loading replaces the outliers (their number differs between states); a
    forward run at any torch call during the load sees either the old pair or
    the new one, never memory that is not filled yet."""
    torch.manual_seed(4)
    layer, source = with_outliers(kl.KSXTrainableLinear(64, 64)), kl.KSXTrainableLinear(64, 64)
    source.outlier_values = torch.tensor([0.75, -0.5, 0.125], dtype=torch.float16)
    source.outlier_indices = torch.tensor([3, 1000, 4095], dtype=torch.int32)
    old, new = outlier_pair(layer), outlier_pair(source)
    x = torch.randn(2, 64)
    seen = []

    class LookDuringLoad(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            seen.append((outlier_pair(layer), layer(x)))
            return func(*args, **(kwargs or {}))

    with torch.no_grad(), LookDuringLoad():
        layer.load_state_dict(source.state_dict())
    assert seen
    for (values, index), _ in seen:
        assert any(torch.equal(values, v) and torch.equal(index, i) for v, i in (old, new))
    assert all(torch.equal(a, b) for a, b in zip(outlier_pair(layer), new))


@pytest.mark.usefixtures("frequent_thread_switches")
def test_forwards_beside_repeated_loads_never_fail():
    torch.manual_seed(5)
    layer = with_outliers(kl.KSXTrainableLinear(256, 256))
    states = []
    for count in (3, 40):
        other = kl.KSXTrainableLinear(256, 256)
        other.outlier_values = torch.randn(count).to(torch.float16)
        other.outlier_indices = torch.randperm(256 * 256)[:count].sort().values.to(torch.int32)
        states.append(other.state_dict())
    x = torch.randn(2, 256)
    errors = []
    stop = threading.Event()

    def forwards():
        with torch.no_grad():
            while not stop.is_set():
                try:
                    layer(x)
                except Exception as e:  # noqa: BLE001 (every failure is the finding)
                    errors.append(e)

    other = threading.Thread(target=forwards)
    other.start()
    try:
        for i in range(400):
            layer.load_state_dict(states[i % 2])
    finally:
        stop.set()
        other.join()
    assert errors == []
