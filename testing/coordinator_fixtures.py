"""pytest fixture that starts the pipeline coordinator stand-in (see testing/coordinator.py for its controls)."""
from __future__ import annotations

import pytest

from testing.coordinator import Coordinator


@pytest.fixture
def coordinator():
    """A coordinator on a free loopback port, served from its own thread; stopped after the test."""
    with Coordinator() as c:
        yield c
