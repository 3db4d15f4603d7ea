"""The S-parameter tab: a cached result drawn on one axes per group.

Reflection (every |Sii|) goes on the first axes, transmission (every |Sij|,
i != j) on the second, in dB against frequency; a 1-port has the first only.
When the application's language changes, the tab retranslates its own
texts and its ``LanguageRefresh``, which watches the canvas, draws the same
cached result again through ``refresh_cached_plot``, which keeps what the
user did to the view (zoom, pan, autoscale, hidden traces). That object owns
the switch: when and whether the plot refreshes (once per switch, when its
canvas is seen, after a drag the user holds), the ``ViewKeeper`` it makes
(the scales the user set, the toolbar's history and mode, where the user
dragged a legend) and the trace toggles it rebuilds in the new language.
The tab gives it the plot, the redraw and the panel, once.
"""

from __future__ import annotations

from matplotlib import colormaps
from matplotlib.axes import Axes
from matplotlib.lines import Line2D
from PySide6.QtCore import QEvent
from PySide6.QtWidgets import QCheckBox, QHBoxLayout, QWidget

from src.gui.tabs.sparameter_data import SParameterResult
from src.gui.translations import LANGUAGES, text, text_in, trace_label
from src.gui.widgets.language_refresh import LanguageRefresh
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.trace_toggles import TraceTogglePanel

# Line styles in turn within an axes: |S21| and |S12| of a reciprocal
# network lie on top of each other, so the second is dashed.
_STYLES = ("-", "--", "-.", ":")


def _colour(position: int, count: int) -> tuple[float, float, float, float]:
    """One colour per trace, by its position in drawing order, so it keeps it on every redraw."""
    palette = colormaps["tab10" if count <= 10 else "tab20"]
    return palette(position % palette.N)


class SParameterPlotTab(QWidget):
    """An S-parameter tab; without ``panel`` it has no trace toggles."""

    def __init__(self, result: SParameterResult, parent: QWidget | None = None, *,
                 panel: TraceTogglePanel | None = None) -> None:
        super().__init__(parent)
        self._result = result
        self._trace_lines: dict[str, Line2D] = {}
        self.plot = PlotWidget(self, width=7.0, height=5.6, dpi=90)
        self._layout = QHBoxLayout(self)
        self._layout.addWidget(self.plot, 1)
        if panel is not None:
            self._layout.addWidget(panel, 0)
        self.plot.fig.subplots(len(result.groups), 1, squeeze=False)
        self.plot.fig.set_layout_engine("constrained")
        self.redraw()
        self.language_refresh = LanguageRefresh(self, self.plot, self.redraw, keeper=True, panel=panel)
        self._retranslate()

    @property
    def result(self) -> SParameterResult:
        return self._result

    def trace_lines(self) -> dict[str, Line2D]:
        """Label -> line of the traces as last drawn, in drawing order."""
        return dict(self._trace_lines)

    def redraw(self) -> None:
        """Display only: plot the cached result again, labelled in the current language.

        Every axes is cleared and its traces plotted anew in the same order,
        which also resets limits, autoscale and visibility; keeping those is
        refresh_cached_plot's part.
        """
        freq = self._result.frequency_ghz
        count = len(self._result.traces)
        lines: dict[str, Line2D] = {}
        axes: list[Axes] = self.plot.fig.axes
        position = 0
        for ax, (group, traces) in zip(axes, self._result.groups):
            ax.clear()
            for index, trace in enumerate(traces):
                label = trace_label(group, trace.ports)
                (line,) = ax.plot(freq, trace.magnitude_db, _STYLES[index % len(_STYLES)],
                                  color=_colour(position, count), label=label)
                lines[label] = line
                position += 1
            ax.set_title(text(group))
            ax.set_ylabel(text("magnitude"))
            ax.grid(True, alpha=0.4)
            # Draggable off the traces; the keeper keeps where the user put it.
            legend = ax.legend(loc="lower left", fontsize="small", ncols=1 if len(traces) <= 4 else 2)
            legend.set_draggable(True)
        axes[-1].set_xlabel(text("frequency"))
        self._trace_lines = lines

    def changeEvent(self, event: QEvent) -> None:
        # Qt's language switch: the application's translator has changed.
        # The plot's refresh is the LanguageRefresh's part; it watches the canvas.
        if event.type() == QEvent.Type.LanguageChange:
            self._retranslate()
        super().changeEvent(event)

    def _retranslate(self) -> None:
        self.setWindowTitle(text("window_title").format(name=self._result.name))


class SParameterTab(SParameterPlotTab):
    """An S-parameter tab with a check box per trace to show or hide it."""

    def __init__(self, result: SParameterResult, parent: QWidget | None = None) -> None:
        self.trace_panel = TraceTogglePanel(title=lambda: text("traces"))
        super().__init__(result, parent, panel=self.trace_panel)
        # As wide as the widest language needs: a switch then does not resize the plot.
        traces = [(group, t.ports) for group, ts in result.groups for t in ts]
        self.trace_panel.reserve_width(
            (text_in("traces", language), [trace_label(group, ports, language) for group, ports in traces])
            for language in LANGUAGES)

    def toggles(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return self.trace_panel.boxes()
