"""What help() and inspect.signature() show of the extension modules.

Each public callable must show the parameter names and defaults its callers
pass, and each public module, class, method and function must say what it does.
The tables list every public callable, so a new one joins them with its
signature.
"""

import dataclasses
import importlib
import inspect

import pytest

# Parameters as a call spells them, annotations left out; methods without
# self or cls. Keyed by module, then by name within the module.
SIGNATURES = {
    "gradient": {
        "compress_gradients": "gradients, group_size=64",
        "decompress_gradients": "compressed",
        "compute_gradient_hash": "gradients, salt, production=True",
        "ksx_aggregate_fast": "gradient_arrays, show_progress=True",
        "extract_signs": "gradients",
        "sign_match_ratio": "a, b",
        "KSXAccumulator.__init__": "",
        "KSXAccumulator.two_sum": "a, b",
        "KSXAccumulator.add": "value",
        "KSXAccumulator.sum": "",
        "KSXAccumulator.mean": "",
    },
    "bucket_io": {
        "upload_with_signed_url": "url, data",
        "download_with_signed_url": "url",
        "FirebaseGradientStorage.__init__": "bucket_name='orvek-network.appspot.com', service_account_path=None",
        "FirebaseGradientStorage.upload_gradient": "data, task_id, round_num, trainer_address",
        "FirebaseGradientStorage.download_gradient": "storage_url",
        "FirebaseGradientStorage.generate_signed_upload_url": (
            "task_id, round_num, trainer_address, expiration_minutes=60"
        ),
        "FirebaseGradientStorage.generate_signed_download_url": "storage_url, expiration_minutes=60",
        "FirebaseGradientStorage.list_gradients": "task_id, round_num",
        "FirebaseGradientStorage.delete_round": "task_id, round_num",
        "FirebaseGradientStorage.upload_aggregated": "data, task_id, round_num",
        "FirebaseGradientStorage.upload_layer": "data, task_id, layer_start, layer_end",
        "FirebaseGradientStorage.download_layer": "storage_url",
        "FirebaseGradientStorage.generate_layer_download_url": (
            "task_id, layer_start, layer_end, expiration_minutes=60"
        ),
        "FirebaseGradientStorage.list_layers": "task_id",
    },
}

# Dunder methods users call directly; the others come from object or torch.
CALLED_DUNDERS = {"__init__", "__call__"}


def own_classes_and_functions(module):
    """Public names the module defines itself (re-exports are checked at home)."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if isinstance(obj, type) or callable(obj):
            yield name, obj


def public_members(module):
    """(qualified name, object, kind) of every public function, class and class member."""
    for name, obj in own_classes_and_functions(module):
        if not isinstance(obj, type):
            yield name, obj, "function"
            continue
        yield name, obj, "class"
        for member, raw in vars(obj).items():
            if member.startswith("_") and member not in CALLED_DUNDERS:
                continue
            # A record's generated __init__ is described by the record's docstring.
            if member == "__init__" and dataclasses.is_dataclass(obj):
                continue
            qualified = f"{name}.{member}"
            if isinstance(raw, property):
                yield qualified, raw, "property"
            elif isinstance(raw, staticmethod | classmethod):
                yield qualified, getattr(obj, member), "function"
            elif callable(raw):
                # Only a descriptor binds the instance; a plain nanobind function is static.
                yield qualified, raw, "method" if hasattr(type(raw), "__get__") else "function"


def spelled(func, kind):
    sig = inspect.signature(func)
    params = list(sig.parameters.values())
    if kind == "method":
        params = params[1:]
    plain = [p.replace(annotation=inspect.Parameter.empty) for p in params]
    return str(sig.replace(parameters=plain, return_annotation=inspect.Signature.empty))[1:-1]


def description(obj):
    """The docstring without the signature line nanobind puts first."""
    if isinstance(obj, property):
        getter = obj.fget
        if obj.__doc__ == getattr(getter, "__doc__", None) and hasattr(getter, "__nb_signature__"):
            return description(getter)
        return obj.__doc__ or ""
    if not isinstance(obj, type) and hasattr(obj, "__nb_signature__"):
        return obj.__nb_signature__[0][1] or ""
    doc = inspect.getdoc(obj) or ""
    # dataclass writes the field list when a record has no docstring of its own
    if dataclasses.is_dataclass(obj) and doc.startswith(f"{obj.__name__}("):
        return ""
    return doc


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_public_callables_show_their_parameters(module_name):
    module = importlib.import_module(f"halvern.{module_name}")
    shown = {
        name: spelled(obj, kind)
        for name, obj, kind in public_members(module)
        if kind in ("function", "method")
    }
    assert shown == SIGNATURES[module_name]


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_public_names_say_what_they_do(module_name):
    module = importlib.import_module(f"halvern.{module_name}")
    assert description(module).strip()
    undocumented = [name for name, obj, _ in public_members(module) if not description(obj).strip()]
    assert undocumented == []


def test_bound_methods_leave_out_the_instance():
    gradient = importlib.import_module("halvern.gradient")
    accumulator = gradient.KSXAccumulator()
    assert list(inspect.signature(accumulator.add).parameters) == ["value"]
    assert list(inspect.signature(gradient.KSXAccumulator.add).parameters) == ["self", "value"]
