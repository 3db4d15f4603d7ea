"""What a language switch keeps beyond limits, autoscale and visibility.

``refresh_cached_plot`` keeps the limits, the autoscale flags and the hidden
traces. ``ViewKeeper.refresh`` calls it and, by the position of each axes in
the figure, also keeps

- the x and y scales that the user set (matplotlib's ``l`` and ``k`` keys, or
  an application's menu): taken before the refresh and set again right after
  the tab's redraw, so that the limits restored afterwards fit the scale. A
  scale counts as the user's when it differs from what the redraw itself
  set last time; a scale that the redraw sets is left to the redraw.
- the toolbar's history (Home, Back, Forward), also when the redraw builds
  the axes anew (``nav_history``).
"""

from __future__ import annotations

from collections.abc import Callable

from matplotlib.axes import Axes
from matplotlib.figure import Figure
from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.nav_history import put_history, take_history
from src.gui.widgets.plot_canvas import PlotWidget

Scales = tuple[tuple[str, str], ...]


def scales(figure: Figure) -> Scales:
    """(x scale, y scale) of each axes of ``figure``, in the order of ``figure.axes``."""
    axes: list[Axes] = figure.axes
    return tuple((ax.get_xscale(), ax.get_yscale()) for ax in axes)


class ViewKeeper:
    """Keeps a plot's user-set scales and toolbar history across refreshes.

    Make it once the plot has been drawn for the first time, and call
    ``drawn()`` whenever the application draws the plot anew outside a
    refresh (new data, a new layout).
    """

    def __init__(self, plot: PlotWidget) -> None:
        self._plot = plot
        self._drawn: Scales = scales(plot.fig)

    def drawn(self) -> None:
        """Take the scales as they are now as the redraw's own."""
        self._drawn = scales(self._plot.fig)

    def user_scales(self) -> tuple[tuple[str | None, str | None], ...]:
        """Per axes, the x and y scale the user set, None where the redraw's own is shown."""
        now = scales(self._plot.fig)
        if len(now) != len(self._drawn):
            return tuple((None, None) for _ in now)
        return tuple((x if x != drawn_x else None, y if y != drawn_y else None)
                     for (x, y), (drawn_x, drawn_y) in zip(now, self._drawn))

    def refresh(self, tab: QWidget, redraw: Callable[[], None],
                refresh: Callable[[QWidget, PlotWidget, Callable[[], None]], None] = refresh_cached_plot) -> None:
        """``refresh(tab, plot, redraw)`` that also keeps scales and history.

        ``refresh`` is ``refresh_cached_plot`` unless the caller hands in its own.
        """
        plot = self._plot
        toolbar = plot.toolbar
        history = take_history(toolbar, plot.fig)
        user = self.user_scales()

        def redraw_in_the_users_scales() -> None:
            redraw()
            self._drawn = scales(plot.fig)
            axes: list[Axes] = plot.fig.axes
            if len(axes) != len(user):
                return  # another layout: the positions no longer say which axes is which
            for ax, (x, y) in zip(axes, user):
                if x is not None:
                    ax.set_xscale(x)
                if y is not None:
                    ax.set_yscale(y)

        refresh(tab, plot, redraw_in_the_users_scales)
        put_history(toolbar, plot.fig, history)
