"""Errors leaving the C++ modules name the class and method (and the object) they passed."""
import asyncio

import numpy as np
import pytest
import torch
from torch import nn

from halvern.gradient import sign_match_ratio
from halvern.ksx_layers import KSXQuantizer, KSXTrainableLinear
from halvern.stage_runner import LayerAssignment, OrvekStageRunner


def linear_on_wrong_width():
    KSXTrainableLinear.from_linear(nn.Linear(8, 4))(torch.randn(2, 5))


def pipeline_round_on_wrong_width():
    runner = OrvekStageRunner("trainer_1")
    runner.layer_assignment = LayerAssignment("task", "trainer_1", 0, 1, 0, None, None, "")
    runner.layers = nn.ModuleList([KSXTrainableLinear.from_linear(nn.Linear(8, 4))])
    asyncio.run(runner.run_pipeline_round(input_data=torch.randn(2, 5)))


def layer_built_from_text():
    KSXTrainableLinear("8", 4)


def static_method_argument():
    KSXQuantizer.quantize_int4(torch.ones(4, 4), outlier_sigma="3")


def property_of_a_bad_record():
    LayerAssignment("task", "trainer_1", 0, "4", 0, None, None, "").layer_count


def module_function_on_unequal_lengths():
    sign_match_ratio(np.ones(3, dtype=np.float32), np.ones(4, dtype=np.float32))


LINEAR = "in KSXTrainableLinear.forward (in_features=8, out_features=4)"
STAGE = "(trainer_id='trainer_1', pipeline_position=0)"


@pytest.mark.parametrize(
    "call, error, message, notes",
    [
        (linear_on_wrong_width, RuntimeError, "mat1 and mat2 shapes cannot be multiplied", [LINEAR]),
        # Innermost first, each frame once, the coroutine frames included.
        (
            pipeline_round_on_wrong_width,
            RuntimeError,
            "mat1 and mat2 shapes cannot be multiplied",
            [LINEAR, f"in OrvekStageRunner.forward_stage {STAGE}", f"in OrvekStageRunner.run_pipeline_round {STAGE}"],
        ),
        # The half-built layer cannot describe itself; the note goes without it.
        (layer_built_from_text, TypeError, "argument 'in_features' must be a number", ["in KSXTrainableLinear.__init__"]),
        (static_method_argument, TypeError, "'outlier_sigma' must be a real number", ["in KSXQuantizer.quantize_int4"]),
        (property_of_a_bad_record, TypeError, "unsupported operand", ["in LayerAssignment.layer_count"]),
        (module_function_on_unequal_lengths, ValueError, "could not be broadcast", ["in halvern.gradient.sign_match_ratio"]),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_errors_carry_where_they_happened(call, error, message, notes):
    with pytest.raises(error, match=message) as caught:
        call()
    assert type(caught.value) is error
    assert caught.value.__notes__ == notes
    assert all(note not in str(caught.value) for note in notes)


def test_ending_an_iteration_is_no_error():
    # A coroutine ends with StopIteration: that is how every await finishes.
    runner = OrvekStageRunner("trainer_1")
    runner.layers = []
    coro = runner.forward_stage(torch.zeros(1))
    with pytest.raises(StopIteration) as caught:
        coro.send(None)
    assert not hasattr(caught.value, "__notes__")
