"""Trace toggles for a plot tab: one check box per trace, rebuilt after each refresh.

``refresh_cached_plot`` looks for two things on a tab: ``_trace_lines``, the
label -> line registry of the traces as last drawn, and the hook
``_rebuild_trace_toggles(mapping)``, which it calls with label -> visibility
once the view is restored. ``TraceTogglePanel`` is the widget that the hook
rebuilds; ``TraceToggleHost`` gives a tab the hook by way of a panel.

The panel also dims the legend entries of every hidden trace (its handle and
its text at DIMMED_ALPHA, in every legend of the figure that lists it, a
combined legend of twin axes included). That must happen
here and not in the tab's redraw: the redraw runs before the refresh puts
the visibility back, so a legend styled there sees every trace shown.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from functools import partial

from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.colors import same_color
from matplotlib.figure import Figure, SubFigure
from matplotlib.legend import Legend
from matplotlib.lines import Line2D
from matplotlib.text import Text
from PySide6.QtCore import QEvent
from PySide6.QtWidgets import QCheckBox, QGroupBox, QVBoxLayout, QWidget

# Opacity of the legend entry of a hidden trace.
DIMMED_ALPHA = 0.3


def _axes_legends(ax: Axes) -> Iterator[Artist | None]:
    """What may be a legend in an axes: those added with ``add_artist``, its child axes'
    and the one made by ``legend()``."""
    yield from ax.artists
    for child in ax.child_axes:
        if isinstance(child, Axes):
            yield from _axes_legends(child)
    yield ax.get_legend()


def _held_legends(holder: Figure | SubFigure) -> Iterator[Artist | None]:
    """What may be a legend in a figure or subfigure: those added with ``add_artist``, those
    of its axes, its own and those of its subfigures."""
    yield from holder.artists
    for ax in holder.axes:
        yield from _axes_legends(ax)
    yield from holder.legends
    for sub in holder.subfigs:
        yield from _held_legends(sub)


def _legends_of(line: Line2D) -> list[Legend]:
    """Every legend of the line's figure: of each axes (twins and insets included), of the
    figure and of its subfigures; only its own axes' legend for a line outside a figure.

    Legends live only in these places, so they are looked up there rather than by a walk
    over every artist of the figure (ticks included), which a switch would pay per trace.
    """
    figure = line.get_figure(root=True)
    if figure is None:
        legend = line.axes.get_legend() if line.axes is not None else None
        return [legend] if legend is not None else []
    return list(dict.fromkeys(a for a in _held_legends(figure) if isinstance(a, Legend)))


def _shows(handle: Artist | None, line: Line2D) -> bool:
    """Whether a legend's handle stands for ``line``: matplotlib draws it as a copy of the
    line's style, so it has the line's label, colour, line style, width and marker."""
    return (isinstance(handle, Line2D) and same_color(handle.get_color(), line.get_color())
            and handle.get_linestyle() == line.get_linestyle() and handle.get_linewidth() == line.get_linewidth()
            and handle.get_marker() == line.get_marker())


def legend_entries(line: Line2D) -> list[tuple[Artist, Text]]:
    """(handle, text) of each legend entry that shows ``line``, in every legend of its figure:
    an axes' own, a combined legend of twins that lists it, a figure legend.

    A legend keeps no reference to the lines it was made from, so an entry is taken to
    show ``line`` when its text is the line's label and its handle has the line's style.
    """
    return _entries(line, _legends_of(line))


def _entries(line: Line2D, legends: Iterable[Legend]) -> list[tuple[Artist, Text]]:
    label = line.get_label()
    return [(handle, text)
            for legend in legends
            for handle, text in zip(legend.legend_handles, legend.get_texts())
            if handle is not None and text.get_text() == label and _shows(handle, line)]


def dim_legend_entries(lines: Iterable[Line2D]) -> None:
    """Dim the legend entries of the hidden lines among ``lines``; undim those of the shown."""
    legends: dict[int, list[Legend]] = {}  # by figure: the lines of a tab share one
    for line in lines:
        alpha = 1.0 if line.get_visible() else DIMMED_ALPHA
        figure = line.get_figure(root=True)
        found = legends.get(id(figure)) if figure is not None else None
        if found is None:
            found = _legends_of(line)
            if figure is not None:
                legends[id(figure)] = found
        for handle, text in _entries(line, found):
            handle.set_alpha(alpha)
            text.set_alpha(alpha)


def _request_repaint(line: Line2D) -> None:
    figure = line.get_figure(root=True)
    if figure is not None and figure.canvas is not None:
        figure.canvas.draw_idle()


class TraceTogglePanel(QGroupBox):
    """A group box with one check box per trace.

    ``rebuild(mapping, lines)`` sets the check boxes: one per label of
    ``mapping``, checked where its value is true, each showing or hiding the
    line of ``lines`` under the same label. Labels without a line get a
    disabled box. With as many labels as boxes (a language switch) the boxes
    stay and take the new labels; otherwise they are replaced. ``title``, when given, is called for the box's title now
    and again on every language change.
    """

    def __init__(self, parent: QWidget | None = None, *, title: Callable[[], str] | None = None) -> None:
        super().__init__(parent)
        self._title = title
        self._boxes: dict[str, QCheckBox] = {}
        self._lines: dict[str, Line2D] = {}
        self._box_lines: list[Line2D | None] = []  # by the boxes' positions
        self._layout = QVBoxLayout(self)
        self._layout.addStretch(1)
        self._retranslate()

    def boxes(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return dict(self._boxes)

    def rebuild(self, mapping: Mapping[str, object], lines: Mapping[str, Line2D]) -> None:
        boxes = list(self._boxes.values())
        if len(boxes) != len(mapping):
            boxes = self._new_boxes(boxes, len(mapping))
        self._boxes = {}
        self._lines = {}
        self._box_lines = []
        # As many traces as boxes: the same traces by position (a switch), so each box
        # keeps its place and only takes the new label, state and line.
        for box, (label, visible) in zip(boxes, mapping.items()):
            line = lines.get(label)
            box.blockSignals(True)  # the line already shows this state
            box.setText(label)
            box.setChecked(bool(visible))
            box.blockSignals(False)
            box.setEnabled(line is not None)
            if line is not None:
                self._lines[label] = line
            self._box_lines.append(line)
            self._boxes[label] = box
        dim_legend_entries(self._lines.values())
        self._lay_out_now()

    def reserve_width(self, texts: Iterable[tuple[str, Sequence[str]]]) -> None:
        """Keep the panel at least as wide as each (title, labels) of ``texts`` would make it.

        Given the texts of every language a tab offers, a language switch then
        leaves the panel's width, and so the size of the canvas beside it, as
        it is: the canvas keeps its renderer and matplotlib its measured texts.
        The boxes as they are stand in for the labels, position by position.
        """
        boxes = list(self._boxes.values())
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
        for box in self._boxes.values():
            box.show()
        self.updateGeometry()
        widget: QWidget | None = self
        while widget is not None:
            if (layout := widget.layout()) is not None:
                layout.activate()
            widget = None if widget.isWindow() else widget.parentWidget()

    def _show(self, line: Line2D, visible: bool) -> None:
        line.set_visible(visible)
        dim_legend_entries((line,))
        _request_repaint(line)

    def _retranslate(self) -> None:
        if self._title is not None:
            self.setTitle(self._title())

    def changeEvent(self, event: QEvent) -> None:
        if event.type() == QEvent.Type.LanguageChange:
            self._retranslate()
        super().changeEvent(event)


class TraceToggleHost:
    """Mixin for a tab with a ``trace_panel``: the toggle hook that refresh_cached_plot calls.

    The tab keeps ``_trace_lines`` up to date in its redraw; the hook builds
    the panel's check boxes from the mapping and wires them to those lines.
    """

    trace_panel: TraceTogglePanel
    _trace_lines: dict[str, Line2D]

    def _rebuild_trace_toggles(self, mapping: Mapping[str, object]) -> None:
        self.trace_panel.rebuild(mapping, self._trace_lines)

    def sync_trace_toggles(self) -> None:
        """Build the check boxes from the lines as they are (after the first draw)."""
        self._rebuild_trace_toggles({label: line.get_visible() for label, line in self._trace_lines.items()})

    def toggles(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return self.trace_panel.boxes()
