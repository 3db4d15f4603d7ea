"""The toolbar's view history (Home, Back, Forward) carried across a redraw by position.

matplotlib keeps that history in ``NavigationToolbar2._nav_stack``, a private
``cbook._Stack`` whose entries map each axes object (weakly) to its view and
position. A redraw that builds the figure's axes anew loses it: ``fig.clear()``
empties the stack (Back and Forward are disabled), and new axes made without
it leave every entry pointing at axes that are gone. This module
is the one place that reads and writes that stack: ``take_history`` keeps
each entry by the position of its axes in ``figure.axes``, and
``put_history`` hands the same entries to the axes now at those positions.

``tests/test_view_keeper.py`` checks the stack's shape against the installed
matplotlib, so a change there fails loudly instead of silently losing the
history.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any
from weakref import WeakKeyDictionary

from matplotlib import cbook
from matplotlib.axes import Axes
from matplotlib.backend_bases import NavigationToolbar2
from matplotlib.figure import Figure


@dataclass(frozen=True)
class History:
    """The toolbar's entries by axes position, and which entry is current."""

    entries: tuple[tuple[Any, ...], ...]  # per entry, per position: (view, positions) or None
    current: int


def _stack(toolbar: NavigationToolbar2) -> Any:
    """The toolbar's private stack, or None where it is not what this module expects."""
    stack = getattr(toolbar, "_nav_stack", None)
    if not isinstance(stack, cbook._Stack) or not isinstance(getattr(stack, "_elements", None), list) \
            or not isinstance(getattr(stack, "_pos", None), int):
        return None
    return stack


def history_is_reachable(toolbar: NavigationToolbar2) -> bool:
    """Whether this matplotlib keeps the toolbar's history where this module looks for it."""
    return _stack(toolbar) is not None


def take_history(toolbar: NavigationToolbar2 | None, figure: Figure) -> History | None:
    """The toolbar's history by the position of each axes in ``figure.axes``."""
    if toolbar is None or (stack := _stack(toolbar)) is None:
        return None
    axes: list[Axes] = figure.axes
    entries = tuple(tuple(entry.get(ax) for ax in axes) for entry in stack._elements)
    return History(entries, stack._pos)


def put_history(toolbar: NavigationToolbar2 | None, figure: Figure, history: History | None) -> None:
    """Give the axes now in ``figure.axes`` the entries that their positions had.

    Left alone when the number of axes changed: the entries would then land on
    the wrong axes.
    """
    if toolbar is None or history is None or (stack := _stack(toolbar)) is None:
        return
    axes: list[Axes] = figure.axes
    if any(len(entry) != len(axes) for entry in history.entries):
        return
    stack._elements = [
        WeakKeyDictionary({ax: kept for ax, kept in zip(axes, entry) if kept is not None})
        for entry in history.entries]
    stack._pos = history.current
    toolbar.set_history_buttons()
