"""What the user placed with the mouse on a figure, kept by position across a redraw.

The mouse moves three things that a display-only redraw puts back where it
draws them: a draggable legend (an axes legend, a figure legend, a subfigure
legend), the text of a draggable annotation, and the radial labels of a
polar axes (the toolbar's Pan near them). ``HandPlaced`` keeps each of them
by position, as ``view_state`` matches axes: the legend of the axes at a
position, the figure's and each subfigure's legends by their index and
number, the annotations of an axes by their index and number among its
texts. A place counts as the user's when it differs from the one the redraw
gave it last time, so a redraw that moves its own legend keeps that
authority; a position whose list changed length matches nothing and is left
as drawn.

A legend keeps its place in its private ``_loc`` (a corner code, or a point
in its anchor's coordinates once dragged), and a draggable annotation is
known by its private ``_draggable``: the readers under "private matplotlib
attributes" are the one place that reads them, each answering None where the
shape is not what they expect (the place is then the redraw's).
``tests/host/test_view_keeper.py`` checks those shapes against the installed
matplotlib.
"""

from __future__ import annotations

from collections.abc import Iterator
from numbers import Real
from typing import Any

from matplotlib.axes import Axes
from matplotlib.figure import Figure, SubFigure
from matplotlib.legend import Legend
from matplotlib.offsetbox import DraggableAnnotation
from matplotlib.text import Annotation

from src.gui.widgets.view_state import positions

# A legend's place (its loc), an annotation's (its text coordinates' name and
# its text position in them), or the angle of the radial labels, in degrees.
Place = Any
Where = tuple[Any, ...]  # what holds it, by position
Places = dict[Where, Place]


def _figure_legends(holder: Figure | SubFigure, path: tuple[tuple[int, int], ...] = ()) \
        -> Iterator[tuple[Where, Legend]]:
    legends: list[Legend] = holder.legends
    for index, legend in enumerate(legends):
        yield ("figure legend", path, (index, len(legends))), legend
    subfigures: list[SubFigure] = holder.subfigs
    for index, sub in enumerate(subfigures):
        yield from _figure_legends(sub, (*path, (index, len(subfigures))))


def _held(figure: Figure) -> Iterator[tuple[Where, Legend | Annotation | Axes]]:
    """Everything of ``figure`` that the mouse can move, with its position."""
    for key, ax in positions(figure):
        legend = ax.get_legend()
        if legend is not None:
            yield ("legend", key), legend
        annotations = [text for text in ax.texts if isinstance(text, Annotation)]
        for index, annotation in enumerate(annotations):
            yield ("annotation", key, (index, len(annotations))), annotation
        if ax.name == "polar":
            yield ("radial labels", key), ax
    yield from _figure_legends(figure)


def _place(held: Legend | Annotation | Axes) -> Place | None:
    """Where the mouse may have put ``held``; None where the mouse cannot move it."""
    if isinstance(held, Legend):
        return _legend_loc(held) if held.get_draggable() else None
    if isinstance(held, Annotation):
        coordinates = held.anncoords
        if not _is_draggable(held) or not isinstance(coordinates, str):
            return None  # coordinates of another kind may not mean the same after a redraw
        # A point in those coordinates; one of dates or units is no place of the mouse's (a
        # drag leaves numbers), and no place to put back.
        point = tuple(held.xyann)
        return coordinates, tuple(map(float, point)) if all(isinstance(v, Real) for v in point) else None
    polar: Any = held
    return float(polar.get_rlabel_position())


def take_places(figure: Figure) -> Places:
    """The place of everything of ``figure`` that the mouse can move, by position."""
    places: Places = {}
    for where, held in _held(figure):
        place = _place(held)
        if place is not None:
            places[where] = place
    return places


def put_places(figure: Figure, wanted: Places) -> None:
    """Put what is now at each position of ``wanted`` at its place there."""
    for where, held in _held(figure):
        if where not in wanted:
            continue
        place = wanted[where]
        if isinstance(held, Legend):
            held.set_loc(place)
        elif isinstance(held, Annotation):
            coordinates, point = place
            if point is not None and held.anncoords == coordinates:
                held.xyann = point
        else:
            polar: Any = held
            polar.set_rlabel_position(place)


class HandPlaced:
    """The places the user gave legends, annotations and radial labels, kept across redraws."""

    def __init__(self, figure: Figure) -> None:
        self._drawn: Places = take_places(figure)

    def drawn(self, figure: Figure) -> None:
        """Take the places as they are now as the redraw's own."""
        self._drawn = take_places(figure)

    def users(self, figure: Figure) -> Places:
        """The places, by position, that differ from those the redraw gave last time."""
        return {where: place for where, place in take_places(figure).items()
                if where in self._drawn and place != self._drawn[where]}

    def redrawn(self, figure: Figure, users: Places) -> None:
        """Right after a redraw: its places become the redraw's own, then ``users`` goes back."""
        self._drawn = take_places(figure)
        put_places(figure, users)


# --- private matplotlib attributes -------------------------------------------------


def _legend_loc(legend: Legend) -> Place | None:
    loc = getattr(legend, "_loc", None)
    if isinstance(loc, int) and not isinstance(loc, bool):
        return loc
    if isinstance(loc, tuple) and len(loc) == 2 and all(isinstance(v, Real) for v in loc):
        return tuple(float(v) for v in loc)
    return None


def _is_draggable(annotation: Annotation) -> bool:
    return isinstance(getattr(annotation, "_draggable", None), DraggableAnnotation)
