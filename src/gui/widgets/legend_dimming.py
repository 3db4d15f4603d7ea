"""The legend entries of a trace, found by what they draw, and dimmed while it is hidden.

A legend keeps no reference to the artists it was made from: an entry is
taken to show a trace when its text is the trace's label and it draws what
the legend's own handler draws for the trace. ``LegendDimming`` dims the
entries of every hidden trace (every artist the entry draws and its text at
DIMMED_ALPHA, in every legend of the figure that lists it, a combined legend
of twin axes included) and gives those of a shown trace back the look the
legend drew them with; it keeps what it changed, so one object per set of
toggles (``TraceTogglePanel`` has its own).

The dimming belongs after the refresh and not in the tab's redraw: the
redraw runs before the refresh puts the visibility back, so a legend styled
there sees every trace shown.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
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

from src.gui.widgets import legend_parts
from src.gui.widgets.legend_parts import LegendEntry
from src.gui.widgets.traces import Toggleable, artists_of, label_of, sources_of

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


def figure_of(artists: Iterable[Artist]) -> Figure | None:
    return next((figure for artist in artists if (figure := artist.get_figure(root=True)) is not None), None)


def _legends_of(trace: object) -> list[Legend]:
    """Every legend of the trace's figure: of each axes (twins and insets included), of the
    figure and of its subfigures; only its own axes' legend for a trace outside a figure.

    Legends live only in these places, so they are looked up there rather than by a walk
    over every artist of the figure (ticks included), which a switch would pay per trace.
    """
    artists = artists_of(trace)
    figure = figure_of(artists)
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


class LegendDimming:
    """Dims the legend entries of hidden traces and puts back what it dimmed.

    What a dimmed artist of an entry looked like before is kept to be put back
    when its trace is shown: its alpha and, for a patch, its colours. Setting a
    patch's alpha works its colours out again from those it was given, and the
    patch that stands for a fill in a legend was given them without the fill's
    opacity, which its colours alone carried.
    """

    def __init__(self) -> None:
        self._alphas: WeakKeyDictionary[Artist, float | None] = WeakKeyDictionary()
        self._patch_colours: WeakKeyDictionary[Patch, tuple[ColorType, ColorType]] = WeakKeyDictionary()

    def dim(self, traces: Iterable[Toggleable]) -> None:
        """Dim the legend entries of the hidden traces among ``traces``; give those of the
        shown back the look the legend drew them with."""
        legends: dict[int, tuple[Listed, bool]] = {}  # by figure: the traces of a tab share one
        for trace in traces:
            visible = trace.get_visible()
            figure = figure_of(artists_of(trace))
            known = legends.get(id(figure)) if figure is not None else None
            if known is None:
                listed = _listed(_legends_of(trace))
                known = listed, any(artist in self._alphas for _, entries in listed for entry in entries
                                    for artist in (*entry.parts, entry.text))
                if figure is not None:
                    legends[id(figure)] = known
            found, any_dimmed = known
            if visible and not any_dimmed:
                continue  # nothing of these legends is dimmed: a shown trace's entries stay as drawn
            change = self._undim if visible else self._dim
            for entry in _entries(trace, found):
                for artist in (*entry.parts, entry.text):
                    change(artist)

    def _dim(self, artist: Artist) -> None:
        if artist not in self._alphas:
            self._alphas[artist] = artist.get_alpha()
            if isinstance(artist, Patch):
                self._patch_colours[artist] = artist.get_facecolor(), artist.get_edgecolor()
        artist.set_alpha(DIMMED_ALPHA)

    def _undim(self, artist: Artist) -> None:
        """Put back what the legend drew; an artist never dimmed is left alone."""
        if artist not in self._alphas:
            return
        artist.set_alpha(self._alphas.pop(artist))
        if isinstance(artist, Patch):
            # Only a colour that the alpha did not bring back (a fill's): setting an edge
            # colour also sets the hatch colour, and setting either overrides its own opacity
            # with the patch's alpha.
            face, edge = self._patch_colours.pop(artist)
            if artist.get_facecolor() != face:
                artist.set_facecolor(face)
            if artist.get_edgecolor() != edge:
                artist.set_edgecolor(edge)
