"""Trace toggles for a plot tab: one check box per trace.

``TraceTogglePanel`` is the widget: ``rebuild(mapping, traces)`` relabels
its boxes, dims the legend entries of the hidden traces (``legend_dimming``)
and lays itself out. During a language switch the plot's ``LanguageRefresh``
drives it: the module hands its toggle hook a label -> visibility mapping of
the traces as restored, and the refresh passes it on with the tab's
``_trace_lines`` (a ``Line2D``, a ``traces.Trace`` of several artists, any
artist under each label). ``TraceToggleHost`` gives a tab that hook of its
own, by way of its ``trace_panel``: the older way, which still works.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from functools import partial
from typing import Any

from matplotlib.lines import Line2D
from PySide6.QtCore import QEvent
from PySide6.QtWidgets import QCheckBox, QGroupBox, QVBoxLayout, QWidget

from src.gui.widgets.legend_dimming import DIMMED_ALPHA, LegendDimming, figure_of, legend_entries
from src.gui.widgets.traces import Toggleable, artists_of

__all__ = ["DIMMED_ALPHA", "TraceToggleHost", "TraceTogglePanel", "dim_legend_entries", "legend_entries"]


def dim_legend_entries(traces: Iterable[Toggleable], dimming: LegendDimming | None = None) -> None:
    """Dim the legend entries of the hidden traces among ``traces`` through ``dimming``.

    Without one, a new ``LegendDimming`` dims them; it cannot give back the look
    of entries that another one dimmed (a panel's).
    """
    (dimming if dimming is not None else LegendDimming()).dim(traces)


def _request_repaint(trace: object) -> None:
    figure = figure_of(artists_of(trace))
    if figure is not None and figure.canvas is not None:
        figure.canvas.draw_idle()


class TraceTogglePanel(QGroupBox):
    """A group box with one check box per trace.

    ``rebuild(mapping, lines)`` sets the check boxes: one per label of
    ``mapping``, showing ``str(label)``, checked where its value is true, each
    showing or hiding the trace of ``lines`` under the same label (a line, a
    ``Trace``, any artist). Labels without a trace get a disabled box. With as
    many labels as boxes (a language switch) the boxes stay and take the new
    labels; otherwise they are replaced. The rebuild sets no trace's
    visibility: that is the refresh's. ``title``, when given, is called for
    the box's title now and again on every language change.
    """

    def __init__(self, parent: QWidget | None = None, *, title: Callable[[], str] | None = None) -> None:
        super().__init__(parent)
        self._title = title
        self._boxes: dict[str, QCheckBox] = {}
        self._in_order: list[QCheckBox] = []  # every box, also one whose text another shows too
        self._lines: list[Toggleable] = []  # the traces the boxes drive
        self._box_lines: list[Toggleable | None] = []  # by the boxes' positions
        self._dimming = LegendDimming()
        self._layout = QVBoxLayout(self)
        self._layout.addStretch(1)
        self._retranslate()

    def boxes(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return dict(self._boxes)

    def texts(self) -> list[str]:
        """The labels of all boxes, in the order shown (one twice where two boxes show it)."""
        return [box.text() for box in self._in_order]

    def rebuild(self, mapping: Mapping[Any, object], lines: Mapping[Any, Toggleable]) -> None:
        boxes = self._in_order
        if len(boxes) != len(mapping):
            boxes = self._new_boxes(boxes, len(mapping))
        self._in_order = boxes
        self._boxes = {}
        self._lines = []
        self._box_lines = []
        # As many traces as boxes: the same traces by position (a switch), so each box
        # keeps its place and only takes the new label, state and line.
        for box, (label, visible) in zip(boxes, mapping.items()):
            line = lines.get(label)
            text = label if isinstance(label, str) else str(label)
            box.blockSignals(True)  # the line already shows this state
            box.setText(text)
            box.setChecked(bool(visible))
            box.blockSignals(False)
            box.setEnabled(line is not None)
            if line is not None:
                self._lines.append(line)
            self._box_lines.append(line)
            self._boxes[text] = box
        self._dimming.dim(self._lines)
        self._lay_out_now()

    def reserve_width(self, texts: Iterable[tuple[str, Sequence[str]]]) -> None:
        """Keep the panel at least as wide as each (title, labels) of ``texts`` would make it.

        Given the texts of every language a tab offers, a language switch then
        leaves the panel's width, and so the size of the canvas beside it, as
        it is: the canvas keeps its renderer and matplotlib its measured texts.
        The boxes as they are stand in for the labels, position by position.
        """
        boxes = self._in_order
        title, labels = self.title(), [box.text() for box in boxes]
        widest = self.minimumWidth()
        for other_title, other_labels in texts:
            self.setTitle(other_title)
            for box, label in zip(boxes, other_labels):
                box.setText(label)
            widest = max(widest, self.sizeHint().width(), self.minimumSizeHint().width())
        self.setTitle(title)
        for box, label in zip(boxes, labels):
            box.setText(label)
        self.setMinimumWidth(widest)

    def _new_boxes(self, old: list[QCheckBox], count: int) -> list[QCheckBox]:
        for box in old:
            self._layout.removeWidget(box)
            box.hide()
            box.blockSignals(True)  # its position now belongs to a new box
            box.deleteLater()  # a box may be rebuilt from inside its own signal
        boxes = []
        for position in range(count):
            box = QCheckBox(self)
            box.toggled.connect(partial(self._toggled, position))
            self._layout.insertWidget(position, box)
            boxes.append(box)
        return boxes

    def _toggled(self, position: int, visible: bool) -> None:
        line = self._box_lines[position] if position < len(self._box_lines) else None
        if line is not None:
            self._show(line, visible)

    def _lay_out_now(self) -> None:
        """Show and lay out the boxes before returning to the event loop; Qt paints them later.

        A layout shows a box it is given only on the next event-loop pass and
        computes geometry when its layout request arrives, so a picture taken
        right after a language switch would show an empty panel. New label
        widths may resize the canvas here, which only asks it for a draw; the
        panel and the canvas are painted together, in the next frame.
        """
        for box in self._in_order:
            box.show()
        self.updateGeometry()
        widget: QWidget | None = self
        while widget is not None:
            if (layout := widget.layout()) is not None:
                layout.activate()
            widget = None if widget.isWindow() else widget.parentWidget()

    def _show(self, line: Toggleable, visible: bool) -> None:
        line.set_visible(visible)
        self._dimming.dim((line,))
        _request_repaint(line)

    def _retranslate(self) -> None:
        if self._title is not None:
            self.setTitle(self._title())

    def changeEvent(self, event: QEvent) -> None:
        if event.type() == QEvent.Type.LanguageChange:
            self._retranslate()
        super().changeEvent(event)


class TraceToggleHost[T: Toggleable = Line2D]:
    """Mixin for a tab with a ``trace_panel``: a toggle hook of the tab's own.

    The older way to give a tab check boxes, kept so that such tabs work as
    they did: ``refresh_cached_plot`` (or the plot's ``LanguageRefresh``)
    calls the tab's ``_rebuild_trace_toggles``, which rebuilds the panel from
    the mapping and the tab's ``_trace_lines``. A new tab hands its panel to
    its ``LanguageRefresh`` instead (``panel=``), which then drives it.
    """

    trace_panel: TraceTogglePanel
    _trace_lines: dict[str, T]  # a tab of traces that are not all lines: TraceToggleHost[Toggleable]

    def _rebuild_trace_toggles(self, mapping: Mapping[str, object]) -> None:
        self.trace_panel.rebuild(mapping, self._trace_lines)

    def sync_trace_toggles(self) -> None:
        """Build the check boxes from the traces as they are (after the first draw, or
        after drawing new data)."""
        self._rebuild_trace_toggles({label: line.get_visible() for label, line in self._trace_lines.items()})

    def toggles(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return self.trace_panel.boxes()
