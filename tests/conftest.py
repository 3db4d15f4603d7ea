"""Shared fixtures and hooks of the whole test suite. Each layer's folder
(module, host, demo, tools) holds its own tests and helpers."""

from __future__ import annotations

import importlib
from pathlib import Path

import pytest
# A missing required test package fails CI instead of skipping.
from required_packages import pytest_addhooks, pytest_make_collect_report, pytest_runtest_makereport  # noqa: F401

CHECKOUT = Path(__file__).resolve().parent.parent


@pytest.fixture(name="run_python")
def run_python_fixture():
    """``child.run(code, env=None, *, args=(), timeout=600)`` (tests/module/child.py)."""
    from child import run  # the module's tests' helper, on their path

    return run


@pytest.fixture(scope="session")
def module():
    """The extension module, imported once into the test process."""
    return importlib.import_module("src.gui.plot_language")
