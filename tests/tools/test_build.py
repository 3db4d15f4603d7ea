"""The built library: its dynamic symbol table."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest


def test_library_exports_only_the_module_init_function(module):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    library = Path(module.__file__).resolve()
    listing = subprocess.run([nm, "-D", "--defined-only", str(library)],
                             capture_output=True, text=True, check=True).stdout
    symbols = [line.split() for line in listing.splitlines() if line.strip()]
    assert [(fields[-2], fields[-1]) for fields in symbols] == [("T", "PyInit_plot_language")]
