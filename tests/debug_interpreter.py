"""pytest plugin for the run under Debian's debug interpreter (python3.14d).

Loaded with ``-p tests.debug_interpreter`` by ``./dev test --debug-interpreter``.
The real-host tests (real widgets, pytest-qt, the demo) are skipped. Where
the debug interpreter cannot load PySide6's widgets or the host's plot canvas
(matplotlib and numpy built for the release interpreter), stand-in modules
with a ``QWidget`` and a ``PlotWidget`` are registered before anything imports
the module: in this process directly, and in the tests' child interpreters
through tests/stand_ins/sitecustomize.py on their path.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent
STAND_INS = HERE / "stand_ins"

# Test files that drive real widgets or the demo host.
REAL_HOST_FILES = {"test_tab.py", "test_demo.py"}

# The host modules the import step needs, and the name each must provide.
HOST_MODULES = {"PySide6.QtWidgets": "QWidget", "src.gui.widgets.plot_canvas": "PlotWidget"}


def loads_here(module):
    """Whether this interpreter can import ``module``, tried in a child so
    that an abort on an incompatible extension cannot take this process down."""
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT), QT_QPA_PLATFORM="offscreen")
    child = subprocess.run([sys.executable, "-c", f"import {module}"], cwd=CHECKOUT, env=env,
                           capture_output=True, timeout=600)
    return child.returncode == 0


def pytest_configure(config):
    missing = [name for name in HOST_MODULES if not loads_here(name)]
    config._plot_language_stand_ins = missing
    if not missing:
        return
    os.environ["PLOT_LANGUAGE_STAND_INS"] = ",".join(missing)
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = str(STAND_INS) + (os.pathsep + path if path else "")
    sys.path.insert(0, str(STAND_INS))
    import stand_in_hosts

    stand_in_hosts.register(missing)


def pytest_report_header(config):
    missing = config._plot_language_stand_ins
    return f"debug interpreter: {sys.executable}; stand-ins: {', '.join(missing) or 'none'}"


def pytest_plot_language_not_required(config):
    """The real-host tests' packages: skipping for want of them stays a skip here."""
    return {"matplotlib", "PySide6", "pytestqt", "skrf"}


def pytest_collection_modifyitems(config, items):
    skip = pytest.mark.skip(reason="real-host test: not run under the debug interpreter")
    for item in items:
        if item.path.name in REAL_HOST_FILES or "qtbot" in getattr(item, "fixturenames", ()):
            item.add_marker(skip)
