"""refresh_cached_plot on a real matplotlib figure in the real PlotWidget:
a redraw that clears the whole figure and plots again with new labels keeps
the zoom, the autoscale flags and the hidden traces, and the tab's toggles
show the restored visibility."""

from __future__ import annotations

import numpy as np
from PySide6.QtWidgets import QCheckBox, QVBoxLayout, QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget

# Trace labels per language, in drawing order: two axes of two traces.
LABELS = {
    "en": (("Reflection |S11|", "Reflection |S22|"), ("Transmission |S21|", "Transmission |S12|")),
    "de": (("Reflexion |S11|", "Reflexion |S22|"), ("Übertragung |S21|", "Übertragung |S12|")),
}
FREQUENCY = np.linspace(1.0, 10.0, 200)
CURVES = (
    (-20 + 5 * np.sin(FREQUENCY), -25 + 4 * np.cos(FREQUENCY)),
    (-3 - 0.2 * FREQUENCY, -3.5 - 0.25 * FREQUENCY),
)


class ToggleTab(QWidget):
    """A small tab with one check box per trace, rebuilt from a mapping."""

    def __init__(self):
        super().__init__()
        self._layout = QVBoxLayout(self)
        self._boxes: list[QCheckBox] = []
        self._trace_lines: dict[str, object] = {}

    def _rebuild_trace_toggles(self, mapping):
        for box in self._boxes:
            self._layout.removeWidget(box)
            box.deleteLater()
        self._boxes = []
        for label, visible in mapping.items():
            box = QCheckBox(label, self)
            box.setChecked(bool(visible))
            self._layout.addWidget(box)
            self._boxes.append(box)

    def toggles(self):
        return [(box.text(), box.isChecked()) for box in self._boxes]


def draw(plot, tab, language):
    """Display only: clear the figure and plot the same data again."""
    plot.fig.clear()
    tab._trace_lines = {}
    for row, (labels, curves) in enumerate(zip(LABELS[language], CURVES)):
        ax = plot.fig.add_subplot(2, 1, row + 1)
        for label, curve in zip(labels, curves):
            (line,) = ax.plot(FREQUENCY, curve, label=label)
            tab._trace_lines[label] = line
        ax.legend()


def view(fig):
    return [(ax.get_xlim(), ax.get_ylim(), ax.get_autoscalex_on(), ax.get_autoscaley_on())
            for ax in fig.axes]


def shown(fig):
    return [[(line.get_label(), line.get_visible()) for line in ax.lines] for ax in fig.axes]


def test_zoom_and_hidden_traces_survive_a_relabelling_redraw(qtbot):
    plot = PlotWidget()
    tab = ToggleTab()
    qtbot.addWidget(plot)
    qtbot.addWidget(tab)
    draw(plot, tab, "en")
    tab._rebuild_trace_toggles({label: line.get_visible() for label, line in tab._trace_lines.items()})

    top, bottom = plot.fig.axes
    top.set_xlim(2.0, 4.5)          # zoom: both autoscale flags go off
    top.set_ylim(-30.0, -10.0)
    bottom.set_xlim(3.0, 7.0)       # pan in x only: y still autoscales
    tab._trace_lines["Reflection |S22|"].set_visible(False)
    tab._trace_lines["Transmission |S21|"].set_visible(False)
    kept = view(plot.fig)
    assert [(v[2], v[3]) for v in kept] == [(False, False), (False, True)]

    drawn = []
    plot.mpl_connect("draw_event", drawn.append)
    qtbot.wait(10)
    drawn.clear()

    assert refresh_cached_plot(tab, plot, lambda: draw(plot, tab, "de")) is None

    new_top, new_bottom = plot.fig.axes
    assert new_top is not top and new_bottom is not bottom
    assert view(plot.fig) == kept
    assert shown(plot.fig) == [
        [("Reflexion |S11|", True), ("Reflexion |S22|", False)],
        [("Übertragung |S21|", False), ("Übertragung |S12|", True)],
    ]
    assert tab.toggles() == [
        ("Reflexion |S11|", True), ("Reflexion |S22|", False),
        ("Übertragung |S21|", False), ("Übertragung |S12|", True),
    ]
    qtbot.waitUntil(lambda: len(drawn) > 0, timeout=2000)

    # The redraw on its own resets all of it: what survived was the refresh's doing.
    draw(plot, tab, "en")
    assert view(plot.fig) != kept
    assert all(visible for axes in shown(plot.fig) for _, visible in axes)
