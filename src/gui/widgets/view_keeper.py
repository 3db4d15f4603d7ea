"""What a language switch keeps beyond limits, autoscale and visibility.

``refresh_cached_plot`` keeps the limits, the autoscale flags and the hidden
lines of ``figure.axes``, and the plot's ``PlotSwitch`` the visibility of
every other data artist. A ``ViewKeeper`` handed to the plot's
``LanguageRefresh`` (or made by it, ``keeper=True``) also keeps, by position as the module matches axes
(``view_state``):

- the x and y scales that the user set (matplotlib's ``l`` and ``k`` keys, or
  an application's menu), with their parameters (a symlog threshold, a log
  base, the functions of a function scale): taken before the refresh and
  set again right after the tab's redraw, so that the limits restored
  afterwards fit the scale. A scale counts as the user's when it differs
  from what the redraw itself set last time; a scale that the redraw sets is
  left to the redraw, and so is one the keeper cannot make again.
- the colour limits and norm of every mappable, the views of inset axes,
  the z view and view angles of 3-D axes; put back right after the redraw
  too (``put_drawn``), so that the toggle hook already reads the restored
  view.
- the toolbar's history (Home, Back, Forward), also when the redraw builds
  the axes anew (``nav_history``), put back once the module has returned
  (``put_refreshed``).
- what the user placed with the mouse: dragged legends, the text of dragged
  annotations, polar radial labels (``hand_placed``), put back right after
  the redraw; and the toolbar's Zoom or Pan mode on the redrawn axes
  (``navigation``), once the module has returned.

What it cannot copy or put back is left as the redraw drew it
(``view_state.leave_as_drawn``). Geographic axes that a refresh can restore
are in ``geo_axes`` (imported here, which registers them).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.geo_axes import (RefreshableAitoffAxes, RefreshableHammerAxes, RefreshableLambertAxes,
                                      RefreshableMollweideAxes)
from src.gui.widgets.hand_placed import HandPlaced, Places
from src.gui.widgets.nav_history import History, put_history, take_history
from src.gui.widgets.navigation import put_mode
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.plot_switch import PlotSwitch
from src.gui.widgets.view_state import Key, Scale, Scales, View, put_flags, put_scales, put_view, take_scales, take_view

__all__ = ["Kept", "RefreshableAitoffAxes", "RefreshableHammerAxes", "RefreshableLambertAxes",
           "RefreshableMollweideAxes", "ViewKeeper"]


@dataclass(frozen=True)
class Kept:
    """What a keeper took before a refresh, to put back after its redraw."""

    history: History | None
    user: dict[Key, tuple[Scale | None, Scale | None]]
    view: View
    placed: Places


class ViewKeeper:
    """Keeps a plot's user-set scales, the rest of its view and its toolbar history across refreshes.

    Make it once the plot has been drawn for the first time (or let
    ``LanguageRefresh`` make it), and tell it when the application draws the
    plot anew outside a refresh (new data, a new layout): through the plot's
    ``LanguageRefresh.drawn()``, or ``drawn()`` here for a keeper used alone.
    """

    def __init__(self, plot: PlotWidget) -> None:
        self._plot = plot
        self._drawn: Scales = take_scales(plot.fig)
        self._hand_placed = HandPlaced(plot.fig)
        self._switch: PlotSwitch | None = None  # for refresh() called on the keeper itself

    @property
    def plot(self) -> PlotWidget:
        """The plot whose view this keeper keeps."""
        return self._plot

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

    def take(self) -> Kept:
        """What this keeper puts back of the plot as it is now."""
        plot = self._plot
        return Kept(take_history(plot.toolbar, plot.fig), self.user_scales(), take_view(plot.fig),
                    self._hand_placed.users(plot.fig))

    def put_drawn(self, kept: Kept) -> None:
        """Right after the redraw: the user's scales, the rest of the view, what the user placed."""
        figure = self._plot.fig
        self._drawn = take_scales(figure)
        # Positions carry the length of each list: another layout matches nothing.
        put_scales(figure, kept.user)
        put_view(figure, kept.view)
        self._hand_placed.redrawn(figure, kept.placed)

    def put_refreshed(self, kept: Kept) -> None:
        """Once the module has restored its part: the autoscale flags it turned off, the history,
        the toolbar's mode on the axes as they are now."""
        plot = self._plot
        put_flags(plot.fig, kept.view)
        put_history(plot.toolbar, plot.fig, kept.history)
        put_mode(plot.toolbar, plot.fig)

    def refresh(self, tab: QWidget, redraw: Callable[[], None],
                refresh: Callable[[QWidget, PlotWidget, Callable[[], None]], None] = refresh_cached_plot) -> None:
        """``refresh(tab, plot, redraw)`` that also keeps scales, the rest of the view and the history.

        A refresh of the plot without a ``LanguageRefresh``, as that object
        runs one: a failed one leaves the view it took aside for the next.
        ``refresh`` is ``refresh_cached_plot`` unless the caller hands in its own.
        """
        switch = self._switch
        if switch is None or not switch.runs(tab, redraw, refresh):
            switch = self._switch = PlotSwitch(tab, self._plot, redraw, keeper=self, refresh=refresh)
        switch.run()
