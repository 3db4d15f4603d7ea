"""Trace toggles for a plot tab: one check box per trace, rebuilt after each refresh.

``refresh_cached_plot`` looks for two things on a tab: ``_trace_lines``, the
label -> trace registry of the traces as last drawn (a ``Line2D``, a
``traces.Trace`` of several artists, any artist), and the hook
``_rebuild_trace_toggles(mapping)``, which it calls with label -> visibility
once the view is restored. ``TraceTogglePanel`` is the widget that the hook
rebuilds; ``TraceToggleHost`` gives a tab the hook by way of a panel.

The panel also dims the legend entries of every hidden trace (every artist
the entry draws and its text at DIMMED_ALPHA, in every legend of the figure
that lists it, a combined legend of twin axes included). That must happen
here and not in the tab's redraw: the redraw runs before the refresh puts
the visibility back, so a legend styled there sees every trace shown.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from functools import partial
from typing import cast
from weakref import WeakKeyDictionary

import numpy as np
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.collections import Collection
from matplotlib.colors import to_rgba, to_rgba_array
from matplotlib.figure import Figure, SubFigure
from matplotlib.legend import Legend
from matplotlib.lines import Line2D
from matplotlib.markers import MarkerStyle
from matplotlib.offsetbox import DrawingArea
from matplotlib.patches import Patch
from matplotlib.text import Text
from matplotlib.typing import ColorType, MarkerType
from PySide6.QtCore import QEvent
from PySide6.QtWidgets import QCheckBox, QGroupBox, QVBoxLayout, QWidget

from src.gui.widgets import legend_parts
from src.gui.widgets.legend_parts import LegendEntry
from src.gui.widgets.traces import CarriedVisibility, Toggleable, artists_of, label_of, sources_of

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


def _figure_of(artists: Iterable[Artist]) -> Figure | None:
    return next((figure for artist in artists if (figure := artist.get_figure(root=True)) is not None), None)


def _legends_of(trace: object) -> list[Legend]:
    """Every legend of the trace's figure: of each axes (twins and insets included), of the
    figure and of its subfigures; only its own axes' legend for a trace outside a figure.

    Legends live only in these places, so they are looked up there rather than by a walk
    over every artist of the figure (ticks included), which a switch would pay per trace.
    """
    artists = artists_of(trace)
    figure = _figure_of(artists)
    if figure is None:
        axes = next((artist.axes for artist in artists if artist.axes is not None), None)
        legend = axes.get_legend() if axes is not None else None
        return [legend] if legend is not None else []
    return list(dict.fromkeys(a for a in _held_legends(figure) if isinstance(a, Legend)))


def _rgb(colour: ColorType) -> tuple[float, float, float]:
    red, green, blue, _ = to_rgba(colour)
    return red, green, blue


def _marker(marker: MarkerType) -> object:
    if isinstance(marker, str):
        return marker
    path = MarkerStyle(marker).get_path()  # an array, a path or a number: compared by shape
    return np.asarray(path.vertices).tobytes(), None if path.codes is None else np.asarray(path.codes).tobytes()


def _look(artist: Artist) -> tuple[object, ...]:
    """What an artist of a legend entry shows, but for its opacity, which the dimming changes.

    matplotlib's legend handlers copy these from the artist that the entry stands for.
    An artist of a kind not named here is known by its type only.
    """
    if isinstance(artist, Line2D):
        return (Line2D, _rgb(artist.get_color()), _rgb(artist.get_markerfacecolor()),
                _rgb(artist.get_markeredgecolor()), artist.get_linestyle(), artist.get_linewidth(),
                _marker(artist.get_marker()), artist.get_markersize())
    if isinstance(artist, Patch):
        return (type(artist), _rgb(artist.get_facecolor()), _rgb(artist.get_edgecolor()), artist.get_linestyle(),
                artist.get_linewidth(), artist.get_hatch(), artist.get_fill())
    if isinstance(artist, Collection):
        return (type(artist), [tuple(rgba[:3]) for rgba in to_rgba_array(artist.get_facecolor())],
                [tuple(rgba[:3]) for rgba in to_rgba_array(artist.get_edgecolor())],
                [float(width) for width in np.atleast_1d(artist.get_linewidth())], artist.get_hatch())
    return (type(artist),)


def _drawn_for(legend: Legend, source: object) -> tuple[Artist, list[Artist]] | None:
    """The artists ``legend`` draws for an entry of ``source``: its handle and the rest.

    Made by the legend's own handler for the source's kind, as the legend made its
    entries; None for a kind that the legend has no handler for.
    """
    handler = legend.get_legend_handler(legend.get_legend_handler_map(), source)
    if handler is None:
        return None
    fontsize = legend.prop.get_size_in_points()
    area = DrawingArea(legend.handlelength * fontsize, legend.handleheight * fontsize)
    # Typed for artists; matplotlib's handlers take containers and tuples as well.
    handle = handler.legend_artist(legend, cast(Artist, source), fontsize, area)
    return handle, [artist for artist in area.get_children() if artist is not handle]


def _alike(entry: LegendEntry, drawn: tuple[Artist, list[Artist]]) -> bool:
    handle, others = drawn
    if _look(handle) != _look(entry.handle):
        return False
    return not entry.complete or [_look(a) for a in others] == [_look(a) for a in entry.parts[1:]]


def _candidates(trace: object, legend: Legend) -> Iterator[object]:
    """What an entry of the trace may have been made from: each of its sources and, for a
    trace of several, all of them as one tuple (matplotlib draws a tuple side by side)."""
    sources = sources_of(trace)
    yield from sources
    handlers = legend.get_legend_handler_map()
    if len(sources) > 1 and all(legend.get_legend_handler(handlers, source) is not None for source in sources):
        yield sources


def _shows(entry: LegendEntry, trace: object, legend: Legend) -> bool:
    """Whether a legend's entry stands for ``trace``: its text is the trace's label and it
    draws what the legend draws for the trace (the same kinds of artists, with the same
    colours, line style, width and marker)."""
    if entry.text.get_text() != label_of(trace):
        return False
    return any((drawn := _drawn_for(legend, source)) is not None and _alike(entry, drawn)
               for source in _candidates(trace, legend))


def legend_entries(trace: Toggleable) -> list[tuple[Artist, Text]]:
    """(handle, text) of each legend entry that shows ``trace`` (a line, a ``Trace``, an
    artist), in every legend of its figure: an axes' own, a combined legend of twins that
    lists it, a figure legend.

    A legend keeps no reference to the artists it was made from, so an entry is taken to
    show ``trace`` when its text is the trace's label and it draws what the legend's own
    handler draws for the trace.
    """
    return [(entry.handle, entry.text) for entry in _entries(trace, _listed(_legends_of(trace)))]


Listed = list[tuple[Legend, list[LegendEntry]]]


def _listed(legends: Iterable[Legend]) -> Listed:
    return [(legend, legend_parts.entries(legend)) for legend in legends]


def _entries(trace: object, listed: Listed) -> list[LegendEntry]:
    return [entry for legend, entries in listed for entry in entries if _shows(entry, trace, legend)]


# What a dimmed artist of a legend entry looked like before, to be put back when it is
# shown: its alpha and, for a patch, its colours. Setting a patch's alpha works its colours
# out again from those it was given, and the patch that stands for a fill in a legend was
# given them without the fill's opacity, which its colours alone carried.
_alphas: WeakKeyDictionary[Artist, float | None] = WeakKeyDictionary()
_patch_colours: WeakKeyDictionary[Patch, tuple[ColorType, ColorType]] = WeakKeyDictionary()


def _dim(artist: Artist) -> None:
    if artist not in _alphas:
        _alphas[artist] = artist.get_alpha()
        if isinstance(artist, Patch):
            _patch_colours[artist] = artist.get_facecolor(), artist.get_edgecolor()
    artist.set_alpha(DIMMED_ALPHA)


def _undim(artist: Artist) -> None:
    """Put back what the legend drew; an artist never dimmed is left alone."""
    if artist not in _alphas:
        return
    artist.set_alpha(_alphas.pop(artist))
    if isinstance(artist, Patch):
        # Only a colour that the alpha did not bring back (a fill's): setting an edge
        # colour also sets the hatch colour, and setting either overrides its own opacity
        # with the patch's alpha.
        face, edge = _patch_colours.pop(artist)
        if artist.get_facecolor() != face:
            artist.set_facecolor(face)
        if artist.get_edgecolor() != edge:
            artist.set_edgecolor(edge)


def dim_legend_entries(traces: Iterable[Toggleable]) -> None:
    """Dim the legend entries of the hidden traces among ``traces`` (every artist an entry
    draws, and its text); give those of the shown back the look the legend drew them with."""
    legends: dict[int, tuple[Listed, bool]] = {}  # by figure: the traces of a tab share one
    for trace in traces:
        visible = trace.get_visible()
        figure = _figure_of(artists_of(trace))
        known = legends.get(id(figure)) if figure is not None else None
        if known is None:
            listed = _listed(_legends_of(trace))
            known = listed, any(artist in _alphas for _, entries in listed for entry in entries
                                for artist in (*entry.parts, entry.text))
            if figure is not None:
                legends[id(figure)] = known
        found, any_dimmed = known
        if visible and not any_dimmed:
            continue  # nothing of these legends is dimmed: a shown trace's entries stay as drawn
        change = _undim if visible else _dim
        for entry in _entries(trace, found):
            for artist in (*entry.parts, entry.text):
                change(artist)


def _request_repaint(trace: object) -> None:
    figure = _figure_of(artists_of(trace))
    if figure is not None and figure.canvas is not None:
        figure.canvas.draw_idle()


class TraceTogglePanel(QGroupBox):
    """A group box with one check box per trace.

    ``rebuild(mapping, lines)`` sets the check boxes: one per label of
    ``mapping``, checked where its value is true, each showing or hiding the
    trace of ``lines`` under the same label (a line, a ``Trace``, any
    artist). Labels without a trace get a disabled box. With as many labels
    as boxes (a language switch) the boxes stay and take the new labels;
    otherwise they are replaced. The traces that are not plain lines first
    get back the visibility that the traces at their positions had in the
    last rebuild (``CarriedVisibility``): the refresh restores only lines.
    ``title``, when given, is called for the box's title now and again on
    every language change.
    """

    def __init__(self, parent: QWidget | None = None, *, title: Callable[[], str] | None = None) -> None:
        super().__init__(parent)
        self._title = title
        self._boxes: dict[str, QCheckBox] = {}
        self._lines: dict[str, Toggleable] = {}
        self._box_lines: list[Toggleable | None] = []  # by the boxes' positions
        self._carried = CarriedVisibility()
        self._layout = QVBoxLayout(self)
        self._layout.addStretch(1)
        self._retranslate()

    def boxes(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return dict(self._boxes)

    def forget_visibility(self) -> None:
        """The application drew its traces anew (new data, not a switch): the next rebuild
        takes their visibility as drawn instead of carrying the last one over."""
        self._carried.forget()

    def rebuild(self, mapping: Mapping[str, object], lines: Mapping[str, Toggleable]) -> None:
        mapping = self._carried.carry(mapping, lines)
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

    def _show(self, line: Toggleable, visible: bool) -> None:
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


class TraceToggleHost[T: Toggleable = Line2D]:
    """Mixin for a tab with a ``trace_panel``: the toggle hook that refresh_cached_plot calls.

    The tab keeps ``_trace_lines`` up to date in its redraw; the hook builds
    the panel's check boxes from the mapping and wires them to those traces.
    """

    trace_panel: TraceTogglePanel
    _trace_lines: dict[str, T]  # a tab of traces that are not all lines: TraceToggleHost[Toggleable]

    def _rebuild_trace_toggles(self, mapping: Mapping[str, object]) -> None:
        self.trace_panel.rebuild(mapping, self._trace_lines)

    def sync_trace_toggles(self) -> None:
        """Build the check boxes from the traces as they are (after the first draw, or
        after drawing new data)."""
        self.trace_panel.forget_visibility()
        self._rebuild_trace_toggles({label: line.get_visible() for label, line in self._trace_lines.items()})

    def toggles(self) -> dict[str, QCheckBox]:
        """Label -> check box, in the order shown."""
        return self.trace_panel.boxes()
