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


def members(owner, table):
    return {f"{owner}.{name}": params for name, params in table.items()}


# What the trainable linear and embedding layers both have.
TRAINABLE_LAYER = {
    "forward": "x",
    "enable_training": "free_quantized=True",
    "disable_training": "",
    "update_weight": "new_weight",
    "enable_streaming_training": "cuda_fused=True",
    "disable_streaming_training": "",
    "update_from_gradient": "lr=0.0001, weight_decay=0.0, grad_clip=None, loss_decreased=None",
    "has_streaming_gradient": "",
}
CONV_LAYER = {"forward": "x", "extra_repr": ""}
CONV_INIT = (
    "in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, groups=1, bias=True, error_bits=2, "
    "device=None"
)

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
        "upload_with_signed_url": "url, data, *, timeout=120.0",
        "download_with_signed_url": "url, *, max_bytes=None, timeout=120.0",
        "FirebaseGradientStorage.__init__": "bucket_name='orvek-network.appspot.com', service_account_path=None",
        "FirebaseGradientStorage.upload_gradient": "data, task_id, round_num, trainer_address",
        "FirebaseGradientStorage.download_gradient": "storage_url, *, timeout=None, max_bytes=None",
        "FirebaseGradientStorage.generate_signed_upload_url": (
            "task_id, round_num, trainer_address, expiration_minutes=60"
        ),
        "FirebaseGradientStorage.generate_signed_download_url": "storage_url, expiration_minutes=60",
        "FirebaseGradientStorage.list_gradients": "task_id, round_num, *, timeout=None",
        "FirebaseGradientStorage.delete_round": "task_id, round_num, *, timeout=None",
        "FirebaseGradientStorage.upload_aggregated": "data, task_id, round_num",
        "FirebaseGradientStorage.upload_layer": "data, task_id, layer_start, layer_end",
        "FirebaseGradientStorage.download_layer": "storage_url",
        "FirebaseGradientStorage.generate_layer_download_url": (
            "task_id, layer_start, layer_end, expiration_minutes=60"
        ),
        "FirebaseGradientStorage.list_layers": "task_id",
    },
    "trainer": {
        "main": "",
        "OrvekTrainer.__init__": "rpc_url='http://127.0.0.1:9545', private_key=None, address=None",
        "OrvekTrainer.register": "memory_gb=8, compute=100, has_gpu=False, device_name='Unknown'",
        "OrvekTrainer.get_compatible_tasks": "",
        "OrvekTrainer.get_momentum": "",
        "OrvekTrainer.get_balance": "",
        "OrvekTrainer.train_task": (
            "task, model=None, optimizer=None, dataloader=None, num_batches=10, on_batch_complete=None"
        ),
        "OrvekTrainer.train_distributed": (
            "task, model=None, optimizer=None, dataloader=None, num_rounds=10, batches_per_round=10, "
            "on_round_complete=None"
        ),
        "OrvekTrainer.set_task_encryption": "public_key_hex",
        "OrvekTrainer.set_upload_url": "url",
        "OrvekTrainer.claim_rewards": "task_id, batches=1",
        "OrvekTrainer.get_training_progress": "task_id",
        "OrvekTrainer.get_stats": "",
    },
    "daemon": {
        # The log file's default is the module's LOG_FILE as it was at load.
        "setup_logging": "log_file={LOG_FILE!r}, level=20",
        "get_daemon_status": "",
        "DaemonState.__init__": "",
        "DaemonState.save": "",
        "DaemonState.load": "",
        "OrvekDaemon.__init__": (
            "rpc_url='http://127.0.0.1:9545', private_key=None, auto_select=True, min_reward=1, log_level=20"
        ),
        "OrvekDaemon.status": "",
        "OrvekDaemon.start": "daemon=False",
        "OrvekDaemon.stop": "",
    },
    "submitter": {
        "main": "",
        "OrvekTaskSubmitter.__init__": (
            "rpc_url='http://127.0.0.1:9545', private_key=None, service_account_path=None"
        ),
        "OrvekTaskSubmitter.create_task": (
            "model, dataset_uri, total_batches=1000, batch_size=32, reward_per_batch=10, deadline_blocks=10000, "
            "enable_encryption=True, whitelist=None, min_stake=0"
        ),
        "OrvekTaskSubmitter.create_pipeline_task": (
            "model, dataset_uri, num_stages=4, total_batches=1000, reward_per_batch=10, deadline_blocks=10000"
        ),
        "OrvekTaskSubmitter.generate_upload_urls": "task_id, round_num, trainers, expiration_minutes=60",
        "OrvekTaskSubmitter.poll_and_aggregate": (
            "task_id, round_num, min_trainers=3, timeout_seconds=300, poll_interval=5"
        ),
        "OrvekTaskSubmitter.apply_gradient": "aggregation, optimizer, lr_scale=1.0",
        "OrvekTaskSubmitter.confirm_aggregation": "task_id, round_num, aggregation_hash",
        "OrvekTaskSubmitter.train_loop": (
            "model, optimizer, dataset_uri, num_rounds=100, min_trainers=3, reward_per_batch=10, "
            "on_round_complete=None"
        ),
    },
    "ksx_gpu_ops": {
        "KSXCuPyKernels.__init__": "",
        "KSXCuPyKernels.quantize_int8": "tensor",
        "KSXCuPyKernels.dequantize_int8": "int8_data, scales, shape",
        "KSXCuPyKernels.compress_gradient": "grad",
        "KSXCuPyKernels.fused_weight_update": (
            "weight_int8, weight_scale, grad_scales, grad_signs, prev_signs, variance, rows, cols, lr, "
            "sign_boost=1.3, sign_brake=0.7, var_beta=0.999, var_eps=1e-08"
        ),
    },
    "ksx_layers": {
        "make_ksx_trainable": "model, error_bits=2, min_params=1024, verbose=True",
        "get_ksx_layers": "model",
        "KSX4Accumulator.__init__": "shape, device, dtype=torch.float64",
        "KSX4Accumulator.accumulate": "val",
        "KSX4Accumulator.get": "",
        "KSX4Accumulator.reset": "",
        "KSXQuantizer.quantize_int4": (
            "tensor, per_channel=True, mse_refine=True, outlier_sigma=0.0, fixed_scale=None, chunk_size=256"
        ),
        "KSXQuantizer.dequantize_int4": "packed, scale, shape",
        "KSXQuantizer.quantize_error": "error, bits=2, per_channel=True",
        "KSXQuantizer.dequantize_error": "packed, scale, shape, bits=2",
        "KSXLinearFunction.forward": "ctx, x, grad_marker, ksx_module",
        "KSXLinearFunction.backward": "ctx, grad_output",
        "KSXEmbeddingFunction.forward": "ctx, indices, grad_marker, ksx_module",
        "KSXEmbeddingFunction.backward": "ctx, grad_output",
        **members("KSXTrainableLinear", {
            "__init__": "in_features, out_features, bias=True, error_bits=2, device=None",
            "from_linear": "linear, error_bits=2",
            "extra_repr": "",
            **TRAINABLE_LAYER,
        }),
        **members("KSXTrainableEmbedding", {
            "__init__": "num_embeddings, embedding_dim, padding_idx=None, error_bits=2, device=None",
            "from_embedding": "embedding, error_bits=2",
            **TRAINABLE_LAYER,
        }),
        **members("KSXTrainableConv2d", {"__init__": CONV_INIT, "from_conv2d": "conv, error_bits=2", **CONV_LAYER}),
        **members("KSXTrainableConv1d", {"__init__": CONV_INIT, "from_conv1d": "conv, error_bits=2", **CONV_LAYER}),
        **members("KSXTrainableConvTranspose2d", {
            "__init__": (
                "in_channels, out_channels, kernel_size, stride=1, padding=0, output_padding=0, groups=1, "
                "bias=True, dilation=1, error_bits=2, device=None"
            ),
            "from_conv_transpose2d": "conv, error_bits=2",
            **CONV_LAYER,
        }),
    },
    "stage_runner": {
        "compress_tensor": "tensor, group_size=64, is_backward=False",
        "decompress_tensor": "compressed, device='cpu'",
        "main": "",
        "CompressedTensor.size_bytes": "",
        "CompressedTensor.num_elements": "",
        "CompressedTensor.compression_ratio": "",
        "CompressedTensor.to_bytes": "",
        "CompressedTensor.from_bytes": "data",
        "OrvekStageRunner.__init__": "trainer_id, coordinator_url='http://127.0.0.1:9545', device=None",
        "OrvekStageRunner.get_compression_stats": "",
        "OrvekStageRunner.join_pipeline": "task_id",
        "OrvekStageRunner.forward_stage": "activation",
        "OrvekStageRunner.backward_stage": "grad_output",
        "OrvekStageRunner.update_layers": "lr=0.0001, loss_decreased=True",
        "OrvekStageRunner.send_activation": "activation",
        "OrvekStageRunner.receive_activation": "timeout=30.0",
        "OrvekStageRunner.send_gradient": "grad_x, loss=None",
        "OrvekStageRunner.receive_gradient": "timeout=30.0",
        "OrvekStageRunner.run_pipeline_round": "input_data=None, labels=None, lr=0.0001",
        "OrvekStageRunner.run_training_loop": "dataloader=None, num_rounds=100, lr=0.0001, on_round_complete=None",
        "OrvekStageRunner.get_memory_usage": "",
        # The blocking wrapper hands its arguments on to the runner.
        "OrvekStageRunnerSync.__init__": "trainer_id, coordinator_url='http://127.0.0.1:9545', device=None",
        "OrvekStageRunnerSync.join_pipeline": "task_id",
        "OrvekStageRunnerSync.run_pipeline_round": "*, input_data=None, labels=None, lr=0.0001",
        "OrvekStageRunnerSync.run_training_loop": (
            "*, dataloader=None, num_rounds=100, lr=0.0001, on_round_complete=None"
        ),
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


@pytest.fixture
def load(request):
    def load_module(name):
        # The daemon fixes its files' paths from HOME as it loads: it is loaded
        # the way its own tests load it, never in the real home.
        if name == "daemon":
            return request.getfixturevalue("daemon_module")
        return importlib.import_module(f"halvern.{name}")

    return load_module


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_public_callables_show_their_parameters(module_name, load):
    module = load(module_name)
    shown = {
        name: spelled(obj, kind)
        for name, obj, kind in public_members(module)
        if kind in ("function", "method")
    }
    expected = {name: params.format_map(vars(module)) for name, params in SIGNATURES[module_name].items()}
    assert shown == expected


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_public_callables_carry_their_qualified_names(module_name, load):
    # As Python names its own: "Class.member" for a member of a class (a property by its getter), the
    # name alone for a module function. nanobind's own classes name their property getters themselves.
    module = load(module_name)
    named = {}
    for name, obj, kind in public_members(module):
        if kind == "property":
            if type(getattr(module, name.split(".")[0])).__module__ == "nanobind":
                continue
            obj = obj.fget
        named[name] = getattr(obj, "__qualname__", None)
    assert named == {name: name for name in named}


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_public_names_say_what_they_do(module_name, load):
    module = load(module_name)
    assert description(module).strip()
    undocumented = [name for name, obj, _ in public_members(module) if not description(obj).strip()]
    assert undocumented == []


@pytest.mark.parametrize("module_name", sorted(SIGNATURES))
def test_parameters_show_the_types_callers_pass(module_name, load):
    # Without a signature annotation nanobind shows every argument taken as a
    # Python object as "object | None", which tells the reader nothing.
    module = load(module_name)
    untyped = [
        name
        for name, obj, kind in public_members(module)
        if kind in ("function", "method") and "object | None" in str(inspect.signature(obj))
    ]
    assert untyped == []


def test_signatures_nanobind_renders_itself():
    gradient = importlib.import_module("halvern.gradient")
    accumulator = gradient.KSXAccumulator()
    assert list(inspect.signature(accumulator.add).parameters) == ["value"]
    assert list(inspect.signature(gradient.KSXAccumulator.add).parameters) == ["self", "value"]
    # Defaults travel beside the rendered text, as values.
    ksx_layers = importlib.import_module("halvern.ksx_layers")
    chunked = inspect.signature(ksx_layers.KSXTrainableLinear._update_from_gradient_chunked)
    assert chunked.parameters["chunk_rows"].default == 128
    # Array types in nanobind's own notation are not Python: no signature
    # rather than a wrong one.
    host_kernels = importlib.import_module("halvern.ksx_gpu_ops._host_kernels")
    with pytest.raises(ValueError, match="not supported by signature"):
        inspect.signature(host_kernels.int8_quantize)
