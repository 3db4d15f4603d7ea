"""One refresh of one plot, whole: the module's part and everything around it.

``PlotSwitch`` is made once per plot (by its ``LanguageRefresh``, or by a
``ViewKeeper`` refreshed on its own) and runs each refresh in one direction:

1. take what is kept outside the module: the visibility of every data artist
   that is not a line of ``figure.axes``, the keeper's part, and the
   module's own part too, for a retry;
2. call ``refresh_cached_plot`` with a ``SwitchTarget`` and a redraw that,
   right after the tab's redraw, puts back the keeper's part and the
   visibility (once, by position in each axes' lists, with or without the
   keeper);
3. once the module has returned, put back what it undid (the flags its limits
   turned off, the extend patches of a colorbar that its limits made anew),
   the toolbar's history and mode, and build the check boxes from the traces as drawn
   where the module did not call the hook (the figure had no axes before the
   redraw).

A refresh that raises anywhere keeps what step 1 took aside: the next one
puts that view back, not what the broken redraw left (a cleared axes, an
emptied figure), and takes nothing new until one succeeds.

The target is what the module sees of the tab: ``_trace_lines`` reads the
tab's registry, and ``_rebuild_trace_toggles`` drives the panel (or, for a
tab with a hook of its own, ``TraceToggleHost``, calls that), so nothing
of the switch calls into the tab but its redraw.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.trace_toggles import TraceTogglePanel
from src.gui.widgets.view_state import (Shown, Visibility, put_axes, put_remade_visibility, put_visibility,
                                        take_axes, take_visibility)

if TYPE_CHECKING:
    from src.gui.widgets.view_keeper import Kept, ViewKeeper

Refresh = Callable[[Any, PlotWidget, Callable[[], None]], None]


class SwitchTarget:
    """What ``refresh_cached_plot`` is handed for a tab.

    ``_trace_lines`` is the tab's registry as it is at each read. The hook
    ``_rebuild_trace_toggles`` exists where there are toggles (a panel, or a
    hook of the tab's own); during a switch it says so, once, with a warning,
    when the traces drawn are not as many as the boxes were.
    """

    def __init__(self, tab: Any, panel: TraceTogglePanel | None) -> None:
        self._tab = tab
        self._panel = panel
        self.rebuilt = False  # the hook ran since the flag was last cleared
        self.switching = False

    @property
    def tab(self) -> Any:
        """The tab this target stands for."""
        return self._tab

    @property
    def _trace_lines(self) -> Any:
        return self._tab._trace_lines

    @property
    def has_toggles(self) -> bool:
        return self._panel is not None or hasattr(self._tab, "_rebuild_trace_toggles")

    @property
    def _rebuild_trace_toggles(self) -> Callable[[Mapping[Any, object]], None]:
        if not self.has_toggles:
            raise AttributeError("_rebuild_trace_toggles")
        return self._rebuild

    def _rebuild(self, mapping: Mapping[Any, object]) -> None:
        self.rebuilt = True
        if self.switching:
            self._say_if_recounted(mapping)
        if self._panel is not None:
            self._panel.rebuild(mapping, self._tab._trace_lines)
        else:
            self._tab._rebuild_trace_toggles(mapping)

    def rebuild_from_traces(self) -> None:
        """The check boxes of the traces as drawn."""
        self._rebuild({label: trace.get_visible() for label, trace in self._trace_lines.items()})

    def _say_if_recounted(self, mapping: Mapping[Any, object]) -> None:
        panel = self._panel if self._panel is not None else getattr(self._tab, "trace_panel", None)
        if not isinstance(panel, TraceTogglePanel):
            return
        before = panel.texts()
        if before and len(before) != len(mapping):
            now = [str(label) for label in mapping]
            warnings.warn(f"the redraw drew {len(now)} traces where there were {len(before)} check boxes: "
                          f"{now} for {before}", RuntimeWarning, stacklevel=2)


@dataclass(frozen=True)
class Taken:
    """What one refresh took before its redraw."""

    shown: Shown  # the module's part, for a retry
    visibility: Visibility
    kept: Kept | None


class PlotSwitch:
    """Refreshes one plot through ``refresh`` (``refresh_cached_plot``), keeping the view that
    a failed refresh took for the next."""

    def __init__(self, tab: QWidget, plot: PlotWidget, redraw: Callable[[], None], *,
                 keeper: ViewKeeper | None = None, panel: TraceTogglePanel | None = None,
                 refresh: Refresh = refresh_cached_plot) -> None:
        if keeper is not None and keeper.plot is not plot:
            raise ValueError("the keeper keeps the view of another plot")
        self._tab = tab
        self._plot = plot
        self._redraw = redraw
        self._keeper = keeper
        self._refresh = refresh
        self.target = SwitchTarget(tab, panel)
        self._pending: Taken | None = None

    @property
    def keeper(self) -> ViewKeeper | None:
        return self._keeper

    @property
    def pending(self) -> bool:
        """True while a failed refresh's view waits for the next one."""
        return self._pending is not None

    def runs(self, tab: object, redraw: Callable[[], None], refresh: Refresh) -> bool:
        """Whether this is the switch of ``tab``'s ``redraw`` through ``refresh``."""
        return tab is self._tab and redraw == self._redraw and refresh == self._refresh

    def drawn(self) -> None:
        """The application drew new data: the view as drawn now is the one to keep, and the
        check boxes are those of the traces now drawn."""
        self._pending = None
        if self._keeper is not None:
            self._keeper.drawn()
        self.sync_toggles()

    def sync_toggles(self) -> None:
        """Build the check boxes from the traces as they are."""
        if self.target.has_toggles:
            self.target.rebuild_from_traces()

    def run(self) -> None:
        """One refresh; raises what it raised, keeping the view it took for the next."""
        figure = self._plot.fig
        retry = self._pending is not None
        taken = self._pending if self._pending is not None else self._take()
        self._pending = taken
        keeper, target = self._keeper, self.target
        if retry:  # so that the module takes the view of before, where it can read it
            put_axes(figure, taken.shown)

        def redraw_in_the_users_view() -> None:
            self._redraw()
            if keeper is not None and taken.kept is not None:
                keeper.put_drawn(taken.kept)
            if retry:  # where the broken figure was another one than the redraw's (fewer axes)
                put_axes(figure, taken.shown)
            put_visibility(figure, taken.visibility)

        target.rebuilt = False
        target.switching = True
        try:
            self._refresh(target, self._plot, redraw_in_the_users_view)
            if keeper is not None and taken.kept is not None:
                keeper.put_refreshed(taken.kept)
            put_remade_visibility(figure, taken.visibility)
            if not target.rebuilt:
                self.sync_toggles()  # the module calls no hook for a figure that had no axes
        finally:
            target.switching = False
        self._pending = None

    def _take(self) -> Taken:
        figure = self._plot.fig
        return Taken(take_axes(figure), take_visibility(figure),
                     self._keeper.take() if self._keeper is not None else None)
