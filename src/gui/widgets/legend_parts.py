"""Every artist that a legend entry draws, beside its text.

``Legend.legend_handles`` holds one artist per entry, but an entry may draw
several: an errorbar's entry draws its bars, its caps and its line, and only
the first of them is in ``legend_handles``. matplotlib keeps the rest in
the entry's handle box only, inside the private ``Legend._legend_handle_box``
(columns of rows, each row a ``DrawingArea`` with the artists and a
``TextArea`` with the text). This module is the one place that reads it.

Where the boxes are not what this module expects, ``entries`` falls back to
what the public attributes say, one artist per entry; ``parts_are_reachable``
tells which, and ``tests/host/test_traces.py`` checks it against the
installed matplotlib, so a change there fails loudly instead of leaving caps
and bars undimmed.
"""

from __future__ import annotations

from dataclasses import dataclass

from matplotlib.artist import Artist
from matplotlib.legend import Legend
from matplotlib.offsetbox import DrawingArea, HPacker, TextArea, VPacker
from matplotlib.text import Text


@dataclass(frozen=True)
class LegendEntry:
    """One entry of a legend: every artist its handle box draws, and its text."""

    parts: tuple[Artist, ...]  # the first is the entry's artist in ``legend_handles``
    text: Text
    complete: bool  # False: only the first part is known (see ``parts_are_reachable``)

    @property
    def handle(self) -> Artist:
        return self.parts[0]


def _public(legend: Legend) -> list[LegendEntry]:
    # An entry without a handler has None in legend_handles and no text at all.
    handles = [handle for handle in legend.legend_handles if handle is not None]
    return [LegendEntry((handle,), text, False) for handle, text in zip(handles, legend.get_texts())]


def _rows(legend: Legend) -> list[tuple[list[Artist], Text]] | None:
    """(artists of the handle box, text) per row of the legend's boxes; None where
    the boxes are not built as this module expects."""
    box = getattr(legend, "_legend_handle_box", None)
    if not isinstance(box, HPacker):
        return None
    rows = []
    for column in box.get_children():
        if not isinstance(column, VPacker):
            return None
        for row in column.get_children():
            children = row.get_children() if isinstance(row, HPacker) else []
            areas = [child for child in children if isinstance(child, DrawingArea)]
            texts = [child.get_children() for child in children if isinstance(child, TextArea)]
            if len(children) != 2 or len(areas) != 1 or len(texts) != 1 or len(texts[0]) != 1 \
                    or not isinstance(text := texts[0][0], Text):
                return None
            rows.append((areas[0].get_children(), text))
    return rows


def _from_boxes(legend: Legend) -> list[LegendEntry] | None:
    rows, public = _rows(legend), _public(legend)
    # The boxes must hold the public texts, in order.
    if rows is None or len(rows) != len(public) or any(text is not known.text
                                                        for (_, text), known in zip(rows, public)):
        return None
    found = []
    for (drawn, text), known in zip(rows, public):
        others = tuple(part for part in drawn if part is not known.handle)
        if len(others) == len(drawn):  # a handler that drew its handle elsewhere: only the handle is known
            found.append(known)
        else:
            found.append(LegendEntry((known.handle, *others), text, True))
    return found


def entries(legend: Legend) -> list[LegendEntry]:
    """The legend's entries in order, each with every artist it draws where that can be
    read, else with its one public handle."""
    found = _from_boxes(legend)
    return found if found is not None else _public(legend)


def parts_are_reachable(legend: Legend) -> bool:
    """Whether this matplotlib keeps a legend's entries where this module looks for them."""
    return _from_boxes(legend) is not None
