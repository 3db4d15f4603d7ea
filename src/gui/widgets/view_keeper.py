"""What a language switch keeps beyond limits, autoscale and visibility.

``refresh_cached_plot`` keeps the limits, the autoscale flags and the hidden
lines of ``figure.axes``. ``ViewKeeper.refresh`` calls it and, by position as
the module matches axes (``view_state``), also keeps

- the x and y scales that the user set (matplotlib's ``l`` and ``k`` keys, or
  an application's menu), with their parameters (a symlog threshold, a log
  base, the functions of a function scale): taken before the refresh and
  set again right after the tab's redraw, so that the limits restored
  afterwards fit the scale. A scale counts as the user's when it differs
  from what the redraw itself set last time; a scale that the redraw sets is
  left to the redraw, and so is one the keeper cannot make again.
- the visibility of every other data artist (collections, patches, images,
  the lines of insets), the colour limits and norm of every mappable, the views
  of inset axes, the z view and view angles of 3-D axes; all of it is put
  back right after the redraw too, so that the toggle hook already reads the
  restored visibility.
- the toolbar's history (Home, Back, Forward), also when the redraw builds
  the axes anew (``nav_history``).
- what the user placed with the mouse: dragged legends, the text of dragged
  annotations, polar radial labels (``hand_placed``), put back right after
  the redraw; and the toolbar's Zoom or Pan mode on the redrawn axes
  (``navigation``).

matplotlib's geographic axes (aitoff, hammer, lambert, mollweide) refuse
``set_xlim``/``set_ylim`` always, and the module restores the limits of every
axes: a figure with one fails every refresh. The projections registered
here ("refreshable_aitoff", "refreshable_hammer", "refreshable_lambert",
"refreshable_mollweide") are those axes, taking their own limits back and
refusing any other as matplotlib's do; draw with them, with or without the
keeper, e.g. ``fig.add_subplot(projection="refreshable_mollweide")``.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
from matplotlib.projections import register_projection
from matplotlib.projections.geo import AitoffAxes, GeoAxes, HammerAxes, LambertAxes, MollweideAxes
from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.hand_placed import HandPlaced
from src.gui.widgets.navigation import put_mode
from src.gui.widgets.nav_history import put_history, take_history
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.view_state import Key, Scale, Scales, put_flags, put_scales, put_view, take_scales, take_view


def _own(current: tuple[float, float], args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """Whether ``set_xlim(*args, **kwargs)`` asks for the limits ``current`` that the axes has."""
    if set(kwargs) - {"emit"} or not 1 <= len(args) <= 2:
        return False
    wanted = tuple(args[0]) if len(args) == 1 and np.iterable(args[0]) else args
    return len(wanted) == 2 and wanted == tuple(current)


class _OwnLimits(GeoAxes):
    """A geographic axes that takes its own, fixed limits back (as a refresh restores them)."""

    def set_xlim(self, *args: Any, **kwargs: Any) -> tuple[float, float]:
        if _own(self.get_xlim(), args, kwargs):
            return self.get_xlim()
        return super().set_xlim(*args, **kwargs)

    def set_ylim(self, *args: Any, **kwargs: Any) -> tuple[float, float]:
        if _own(self.get_ylim(), args, kwargs):
            return self.get_ylim()
        return super().set_ylim(*args, **kwargs)


class RefreshableAitoffAxes(_OwnLimits, AitoffAxes):
    name = "refreshable_aitoff"


class RefreshableHammerAxes(_OwnLimits, HammerAxes):
    name = "refreshable_hammer"


class RefreshableLambertAxes(_OwnLimits, LambertAxes):
    name = "refreshable_lambert"


class RefreshableMollweideAxes(_OwnLimits, MollweideAxes):
    name = "refreshable_mollweide"


for _projection in (RefreshableAitoffAxes, RefreshableHammerAxes, RefreshableLambertAxes, RefreshableMollweideAxes):
    register_projection(_projection)


class ViewKeeper:
    """Keeps a plot's user-set scales, the rest of its view and its toolbar history across refreshes.

    Make it once the plot has been drawn for the first time, and call
    ``drawn()`` whenever the application draws the plot anew outside a
    refresh (new data, a new layout).
    """

    def __init__(self, plot: PlotWidget) -> None:
        self._plot = plot
        self._drawn: Scales = take_scales(plot.fig)
        self._hand_placed = HandPlaced(plot.fig)

    def drawn(self) -> None:
        """Take the scales and the places of legends and labels as they are now as the redraw's own."""
        self._drawn = take_scales(self._plot.fig)
        self._hand_placed.drawn(self._plot.fig)

    def user_scales(self) -> dict[Key, tuple[Scale | None, Scale | None]]:
        """By axes position, the x and y scale the user set, None where the redraw's own is shown.

        Positions that the redraw did not draw last time (another number of
        axes or insets) have none.
        """
        return {key: (x if x != self._drawn[key][0] else None, y if y != self._drawn[key][1] else None)
                for key, (x, y) in take_scales(self._plot.fig).items() if key in self._drawn}

    def refresh(self, tab: QWidget, redraw: Callable[[], None],
                refresh: Callable[[QWidget, PlotWidget, Callable[[], None]], None] = refresh_cached_plot) -> None:
        """``refresh(tab, plot, redraw)`` that also keeps scales, the rest of the view and the history.

        ``refresh`` is ``refresh_cached_plot`` unless the caller hands in its own.
        """
        plot = self._plot
        toolbar = plot.toolbar
        history = take_history(toolbar, plot.fig)
        user = self.user_scales()
        view = take_view(plot.fig)
        placed = self._hand_placed.users(plot.fig)

        def redraw_in_the_users_view() -> None:
            redraw()
            self._drawn = take_scales(plot.fig)
            # Positions carry the length of each list: another layout matches nothing.
            put_scales(plot.fig, user)
            put_view(plot.fig, view)
            self._hand_placed.redrawn(plot.fig, placed)

        refresh(tab, plot, redraw_in_the_users_view)
        put_flags(plot.fig, view)
        put_history(toolbar, plot.fig, history)
        put_mode(toolbar, plot.fig)
