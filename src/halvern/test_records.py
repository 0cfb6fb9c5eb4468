"""The record classes the modules make with dataclasses belong to their module on every
supported Python: pickling finds them there and repr names them."""
import dataclasses
import importlib
import pickle

import pytest

RECORDS = [
    ("halvern.bucket_io", "GradientRef"),
    ("halvern.trainer", "TrainingResult"),
    ("halvern.submitter", "AggregationResult"),
    ("halvern.stage_runner", "CompressedTensor"),
    ("halvern.stage_runner", "LayerAssignment"),
]


@pytest.mark.parametrize("module_name, name", RECORDS)
def test_record_pickles_through_its_module(module_name, name):
    cls = getattr(importlib.import_module(module_name), name)
    assert (cls.__module__, cls.__qualname__) == (module_name, name)
    fields = dataclasses.fields(cls)
    record = cls(*(f"v{i}" for i in range(len(fields))))
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is cls and copy == record
    assert repr(record).startswith(f"{name}({fields[0].name}='v0', ")
