"""The S-parameter tab: a cached 2-port result drawn on two axes.

Reflection (|S11|, |S22|) goes on the first axes, transmission (|S21|, |S12|)
on the second, in dB against frequency. A language change draws the same
cached result again through ``refresh_cached_plot``, which keeps what the
user did to the view (zoom, pan, autoscale, hidden traces) and lets the tab
rebuild its trace toggles in the new language.
"""

from __future__ import annotations

from functools import partial

from PySide6.QtWidgets import QCheckBox, QGroupBox, QHBoxLayout, QVBoxLayout, QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.tabs.sparameter_data import SParameterResult
from src.gui.translations import tr, trace_label
from src.gui.widgets.plot_canvas import PlotWidget

# One colour per port pair, so a trace keeps its colour on every redraw.
_COLOURS = {(1, 1): "tab:blue", (2, 2): "tab:orange", (2, 1): "tab:green", (1, 2): "tab:red"}
# The second trace of an axes is dashed: |S21| and |S12| of a reciprocal
# network lie on top of each other.
_STYLES = ("-", "--")


class SParameterPlotTab(QWidget):
    """An S-parameter tab without trace toggles."""

    def __init__(self, result: SParameterResult, language: str = "en", parent: QWidget | None = None):
        super().__init__(parent)
        self._result = result
        self._language = language
        self._trace_lines: dict[str, object] = {}
        self.plot = PlotWidget(self, width=7.0, height=5.6, dpi=90)
        self._layout = QHBoxLayout(self)
        self._layout.addWidget(self.plot, 1)
        self.plot.fig.subplots(len(result.groups), 1)
        self.plot.fig.set_layout_engine("constrained")
        self.redraw()
        SParameterPlotTab._retranslate(self)  # the subclass's widgets do not exist yet

    @property
    def language(self) -> str:
        return self._language

    @property
    def result(self) -> SParameterResult:
        return self._result

    def trace_lines(self) -> dict[str, object]:
        """Label -> line of the traces as last drawn, in drawing order."""
        return dict(self._trace_lines)

    def redraw(self) -> None:
        """Display only: plot the cached result again, labelled in the current language.

        Every axes is cleared and its traces plotted anew in the same order,
        which also resets limits, autoscale and visibility; keeping those is
        refresh_cached_plot's part.
        """
        lang = self._language
        freq = self._result.frequency_ghz
        lines: dict[str, object] = {}
        axes = self.plot.fig.axes
        for ax, (group, traces) in zip(axes, self._result.groups):
            ax.clear()
            for trace, style in zip(traces, _STYLES):
                label = trace_label(group, trace.ports, lang)
                (line,) = ax.plot(freq, trace.magnitude_db, style, color=_COLOURS[trace.ports], label=label)
                lines[label] = line
            ax.set_title(tr(group, lang))
            ax.set_ylabel(tr("magnitude", lang))
            ax.grid(True, alpha=0.4)
            ax.legend(loc="lower left", fontsize="small")
        axes[-1].set_xlabel(tr("frequency", lang))
        self._trace_lines = lines

    def set_language(self, language: str) -> None:
        """Show the tab in ``language``, keeping the plot's view."""
        self._language = language
        self._retranslate()
        refresh_cached_plot(self, self.plot, self.redraw)

    def _retranslate(self) -> None:
        self.setWindowTitle(tr("window_title", self._language).format(name=self._result.name))


class SParameterTab(SParameterPlotTab):
    """An S-parameter tab with a check box per trace to show or hide it."""

    def __init__(self, result: SParameterResult, language: str = "en", parent: QWidget | None = None):
        super().__init__(result, language, parent)
        self._toggles: dict[str, QCheckBox] = {}
        self._toggle_box = QGroupBox(self)
        self._toggle_layout = QVBoxLayout(self._toggle_box)
        self._toggle_layout.addStretch(1)
        self._layout.addWidget(self._toggle_box, 0)
        self._retranslate()
        self._rebuild_trace_toggles({label: line.get_visible() for label, line in self._trace_lines.items()})

    def toggles(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return dict(self._toggles)

    def _rebuild_trace_toggles(self, mapping) -> None:
        """Replace the check boxes by one per label of ``mapping``, checked where its value is true."""
        for box in self._toggles.values():
            self._toggle_layout.removeWidget(box)
            box.hide()
            box.deleteLater()
        self._toggles = {}
        for position, (label, visible) in enumerate(mapping.items()):
            box = QCheckBox(label, self._toggle_box)
            box.setChecked(bool(visible))
            box.toggled.connect(partial(self._show_trace, label))
            self._toggle_layout.insertWidget(position, box)
            self._toggles[label] = box

    def _show_trace(self, label: str, visible: bool) -> None:
        self._trace_lines[label].set_visible(visible)
        self.plot.draw_idle()

    def _retranslate(self) -> None:
        super()._retranslate()
        self._toggle_box.setTitle(tr("traces", self._language))
