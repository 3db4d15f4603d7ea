"""Shared fixtures of the test suite."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent


def run_python(code, env=None, *, args=(), timeout=600):
    """Run ``code`` in a fresh interpreter of this environment.

    The child runs from the checkout with the checkout on ``PYTHONPATH`` and
    Qt's offscreen platform. ``env`` adds or overrides variables; ``args`` are
    interpreter options placed before ``-c``. Returns the CompletedProcess,
    with text output captured.
    """
    environment = dict(os.environ)
    path = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = str(CHECKOUT) + (os.pathsep + path if path else "")
    environment["QT_QPA_PLATFORM"] = "offscreen"
    if env:
        environment.update(env)
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        cwd=CHECKOUT,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture(name="run_python")
def run_python_fixture():
    """The ``run_python(code, env=None, *, args=())`` helper."""
    return run_python


@pytest.fixture(scope="session")
def module():
    """The extension module, imported once into the test process."""
    return importlib.import_module("src.gui.plot_language")
