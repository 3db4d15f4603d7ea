"""The type stub against typed host code: mypy --strict over a small
application that uses the module the ways the documentation allows, and over
calls that break the contract."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from conftest import CHECKOUT

# mypy is compiled for the release interpreter; the debug one cannot load it.
pytest.importorskip("mypy")

APPLICATION = """
from PySide6.QtWidgets import QVBoxLayout, QWidget
from matplotlib.figure import Figure

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget


class CompositePlot(QWidget):
    \"\"\"A canvas with a toolbar row around it: not a PlotWidget itself.\"\"\"

    def __init__(self) -> None:
        super().__init__()
        self._canvas = PlotWidget(self)
        QVBoxLayout(self).addWidget(self._canvas)

    @property
    def fig(self) -> Figure:
        return self._canvas.fig

    def draw_idle(self) -> None:
        self._canvas.draw_idle()


class Tab:
    def __init__(self) -> None:
        self.plot = CompositePlot()

    def redraw(self) -> list[str]:
        # Returns what it drew; the module ignores the result.
        return [ax.get_title() for ax in self.plot.fig.axes]

    def refresh(self) -> None:
        refresh_cached_plot(self, self.plot, self.redraw)
        refresh_cached_plot(None, self.plot, lambda: None)
        refresh_cached_plot(tab=self, plot=PlotWidget(), redraw=self.redraw)
"""

# Each line breaks the contract; mypy must report it.
MISUSES = """
from matplotlib.figure import Figure

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget


class NoRepaint:
    fig = Figure()


class NoFigure:
    def draw_idle(self) -> None: ...


def redraw_with(argument: int) -> None: ...


plot = PlotWidget()
refresh_cached_plot(None, NoRepaint(), lambda: None)
refresh_cached_plot(None, NoFigure(), lambda: None)
refresh_cached_plot(None, plot, redraw_with)
refresh_cached_plot(None, plot, None)
refresh_cached_plot(None, plot)
refresh_cached_plot(None, plot, lambda: None).fig
"""


def test_a_typed_application_passes_mypy_strict_and_misuses_do_not(tmp_path):
    (tmp_path / "application.py").write_text(textwrap.dedent(APPLICATION))
    (tmp_path / "misuses.py").write_text(textwrap.dedent(MISUSES))
    misuse_lines = {number for number, line in enumerate(MISUSES.splitlines(), 1)
                    if line.startswith("refresh_cached_plot(")}
    # From the checkout, whose pyproject.toml holds the project's mypy settings.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), str(tmp_path / "application.py"), str(tmp_path / "misuses.py")],
        cwd=CHECKOUT, capture_output=True, text=True, timeout=600)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if "application.py" in e], result.stdout + result.stderr
    reported = {int(e.split(":")[1]) for e in errors if "misuses.py" in e}
    assert reported == misuse_lines, result.stdout
