"""The package builds and installs with pip, and the installed module works."""

from __future__ import annotations

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import CHECKOUT

SHIPPED = {
    "src/__init__.py",
    "src/gui/__init__.py",
    "src/gui/plot_language.pyi",
    "src/gui/py.typed",
    "src/gui/widgets/plot_canvas.py",
    "src/gui/widgets/trace_toggles.py",
    "src/gui/translations.py",
    "src/gui/i18n/gui_de.qm",
    "src/gui/i18n/gui_fr.qm",
    "src/gui/i18n/gui_es.qm",
}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "--wheel-dir", str(out), str(CHECKOUT)],
        check=True, capture_output=True, text=True, timeout=600,
    )
    (path,) = out.glob("plot_language-*.whl")
    return path


def test_wheel_ships_the_module_with_its_stub_and_host_layer(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    assert SHIPPED <= names
    # Every Python source of the package, so that a new module is not left out of meson.build.
    assert {p.relative_to(CHECKOUT).as_posix() for p in (CHECKOUT / "src").rglob("*.py")} <= names
    assert [n for n in names if n.startswith("src/gui/plot_language.") and n.endswith(".so")]


def test_installed_module_refreshes_outside_the_checkout(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=300)
    python = venv / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)],
                   check=True, capture_output=True, timeout=300)
    code = """
import src.gui.plot_language as m
class Plot:
    class fig:
        axes = []
    draws = 0
    def draw_idle(self):
        Plot.draws += 1
print(m.__file__)
print(m.refresh_cached_plot(object(), Plot(), lambda: None), Plot.draws)
from src.gui import translations
print(translations.qm_path("de"))
print(translations.load_translator("de").translate("SParameterTab", "Reflection"))
import src.gui.tabs.sparameter_tab
"""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["QT_QPA_PLATFORM"] = "offscreen"
    result = subprocess.run([python, "-c", code], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    location, outcome, translation_file, translated = result.stdout.splitlines()
    assert Path(location).is_relative_to(venv)
    assert outcome == "None 1"
    # The translations were compiled by the package build and installed with it.
    assert Path(translation_file).is_relative_to(venv) and translated == "Reflexion"
