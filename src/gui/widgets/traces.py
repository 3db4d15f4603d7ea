"""A trace made of several artists, shown and hidden as one.

A tab's ``_trace_lines`` maps each label to what its check box shows and
hides. ``refresh_cached_plot`` asks each value for ``get_visible()``, and the
toggle panel calls ``set_visible()``: a ``Line2D`` has both, a matplotlib
``Container`` (what ``errorbar`` and ``bar`` return) has neither. ``Trace``
groups the artists of one trace behind those two methods::

    self._trace_lines[label] = Trace(ax.errorbar(f, y, yerr=e, label=label))
    self._trace_lines[label] = Trace(ax.stairs(y, edges, label=label))
    self._trace_lines[label] = Trace(line, ax.fill_between(f, lo, hi, alpha=0.3), label=label)

The module restores the visibility of ``axes.lines``; the plot's
``PlotSwitch`` (run by its ``LanguageRefresh``) puts back that of every other
artist (collections, patches, images) by its position in its axes, right
after the redraw.
"""

from __future__ import annotations

from typing import Protocol

from matplotlib.artist import Artist
from matplotlib.container import Container
from matplotlib.lines import Line2D


class Toggleable(Protocol):
    """What a value of ``_trace_lines`` offers: a ``Line2D``, a ``Trace``, any artist."""

    def get_visible(self) -> bool: ...

    def set_visible(self, b: bool, /) -> None: ...


class Trace:
    """The artists of one trace: lines, collections, patches and the parts of containers.

    ``Trace(*sources, label=None)`` takes artists and containers (an
    ``ErrorbarContainer``: data line, caps and bars; a ``BarContainer``: its
    bars) in any mix; a container counts with every artist in it. The label
    is ``label`` or else the first label that matplotlib would show in a
    legend (not starting with an underscore) of the sources, or else of
    their artists (``hist`` labels its first bar, not its container).
    """

    def __init__(self, *sources: Artist | Container, label: str | None = None) -> None:
        for source in sources:
            if not isinstance(source, (Artist, Container)):
                raise TypeError(f"a trace is made of artists and containers, not {type(source).__name__}")
        self._sources = sources
        parts: dict[int, Artist] = {}
        for source in sources:
            for artist in source.get_children() if isinstance(source, Container) else (source,):
                parts.setdefault(id(artist), artist)
        self._artists = tuple(parts.values())
        self._label = label
        self._visible = True  # what a trace without artists answers

    @property
    def sources(self) -> tuple[Artist | Container, ...]:
        """The artists and containers it was made of, as given: what a legend is made from."""
        return self._sources

    @property
    def artists(self) -> tuple[Artist, ...]:
        """Every artist of the trace, each once, in the order of the sources."""
        return self._artists

    def get_label(self) -> str:
        if self._label is not None:
            return self._label
        for labelled in (*self._sources, *self._artists):
            label = str(labelled.get_label())
            if not label.startswith("_"):
                return label
        return ""

    def get_visible(self) -> bool:
        """True while any of its artists is visible.

        The check box says whether the user can see the trace: one that is
        still drawn in part (a redraw that shows its bars again while its line
        stays hidden) is seen, so its box stays checked, and one click hides
        all of it. A trace without artists answers what it was last set to.
        """
        if not self._artists:
            return self._visible
        return any(artist.get_visible() for artist in self._artists)

    def set_visible(self, b: bool, /) -> None:
        """Show or hide every artist of the trace."""
        self._visible = bool(b)
        for artist in self._artists:
            artist.set_visible(self._visible)

    def __repr__(self) -> str:
        return f"Trace({self.get_label()!r}, {len(self._artists)} artists)"


def artists_of(value: object) -> tuple[Artist, ...]:
    """The artists that a value of ``_trace_lines`` stands for; none for a kind that is
    not an artist or a ``Trace``."""
    if isinstance(value, Trace):
        return value.artists
    if isinstance(value, Artist):
        return (value,)
    return ()


def sources_of(value: object) -> tuple[Artist | Container, ...]:
    """What a legend may have been made from for a value of ``_trace_lines``."""
    if isinstance(value, Trace):
        return value.sources
    if isinstance(value, Artist):
        return (value,)
    return ()


def label_of(value: object) -> str | None:
    """The label a legend entry of the value shows, None for a kind without one."""
    if isinstance(value, (Trace, Artist)):
        return str(value.get_label())
    return None
