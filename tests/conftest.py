"""Shared fixtures of the black-box tests."""

import itertools
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox import Sandbox  # noqa: E402


@pytest.fixture
def make_sandbox(tmp_path):
    """Returns a factory of sandboxes, each with its own staging folder."""
    counter = itertools.count()

    def make(**kwargs) -> Sandbox:
        return Sandbox(tmp_path / f"sandbox{next(counter)}", **kwargs)

    return make
