"""The toolbar's view history (Home, Back, Forward) carried across a redraw by position.

matplotlib keeps that history in ``NavigationToolbar2._nav_stack``, a private
``cbook._Stack`` whose entries map each axes object (weakly) to its view and
position. A redraw that builds the figure's axes anew loses it: ``fig.clear()``
empties the stack (Back and Forward are disabled), and new axes made without
it leave every entry pointing at axes that are gone. This module
is the one place that reads and writes that stack: ``take_history`` keeps
each entry by the position of its axes in ``figure.axes``, and
``put_history`` hands the same entries to the axes now at those positions,
through the stack's own ``clear``, ``push`` and ``back``. The entries are
read by index; only the current position is read from ``_pos``, which no
method of the stack tells.

An entry is a view of one kind of axes (``Axes._get_view`` of a 3-D axes has
z limits and angles, a polar one's x is an angle): where the redraw put an
axes of another kind or projection at a position, that position's entries
are dropped, so that Back, Forward and Home leave it alone.

``tests/host/test_view_keeper.py`` checks the stack's shape against the installed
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

Kind = tuple[type, str]  # an axes' class and projection name


@dataclass(frozen=True)
class History:
    """The toolbar's entries by axes position, the kind of axes at each, and which entry is current."""

    entries: tuple[tuple[Any, ...], ...]  # per entry, per position: (view, positions) or None
    current: int
    kinds: tuple[Kind, ...]


def _stack(toolbar: NavigationToolbar2) -> Any:
    """The toolbar's private stack, or None where it is not what this module expects."""
    stack = getattr(toolbar, "_nav_stack", None)
    if not isinstance(stack, cbook._Stack) or not isinstance(getattr(stack, "_pos", None), int) \
            or not all(callable(getattr(stack, name, None)) for name in ("clear", "push", "back", "__getitem__")):
        return None
    return stack


def _kind(ax: Axes) -> Kind:
    return type(ax), ax.name


def history_is_reachable(toolbar: NavigationToolbar2) -> bool:
    """Whether this matplotlib keeps the toolbar's history where this module looks for it."""
    return _stack(toolbar) is not None


def take_history(toolbar: NavigationToolbar2 | None, figure: Figure) -> History | None:
    """The toolbar's history by the position of each axes in ``figure.axes``."""
    if toolbar is None or (stack := _stack(toolbar)) is None:
        return None
    axes: list[Axes] = figure.axes
    entries = tuple(tuple(stack[index].get(ax) for ax in axes) for index in range(len(stack)))
    return History(entries, stack._pos, tuple(_kind(ax) for ax in axes))


def put_history(toolbar: NavigationToolbar2 | None, figure: Figure, history: History | None) -> None:
    """Give the axes now in ``figure.axes`` the entries that their positions had.

    Left alone when the number of axes changed: the entries would then land on
    the wrong axes. An axes of another kind than the one its position had
    gets none.
    """
    if toolbar is None or history is None or (stack := _stack(toolbar)) is None:
        return
    axes: list[Axes] = figure.axes
    if len(history.kinds) != len(axes):
        return
    same = [_kind(ax) == kind for ax, kind in zip(axes, history.kinds)]
    stack.clear()
    for entry in history.entries:
        stack.push(WeakKeyDictionary({ax: kept for ax, kept, keep in zip(axes, entry, same)
                                      if keep and kept is not None}))
    for _ in range(len(history.entries) - 1 - history.current):
        stack.back()
    toolbar.set_history_buttons()
