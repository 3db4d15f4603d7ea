"""A plot's answer to Qt's language switch: one object per plot decides whether and when it refreshes.

``LanguageRefresh`` watches the plot's canvas, not the tab around it, so the
answer is the same wherever the canvas sits: in a tab of a ``QTabWidget``, a
page of a ``QStackedWidget``, a docked or floating ``QDockWidget``, a hidden
parent, or a window of its own.

- One switch, one refresh. ``LanguageChange`` carries no identity, and a
  canvas may get it more than once per switch (a floating dock is a window of
  its own and a child of its main window). The first one that reaches the
  canvas counts; the object then posts a ``LanguageChange`` to itself, and
  until Qt delivers that one, which it does after every event it had queued
  before (and so after the rest of this switch), further ones are the same
  switch. Each ``installTranslator``/``removeTranslator`` of the application
  posts its events before that marker is posted or after it is delivered.
- Refreshed when seen. A canvas that is visible (its own ``isVisible()``)
  refreshes at once; a hidden one is marked out of date and refreshes in its
  show event, which Qt delivers before its first paint.
- Not under a held drag. While a mouse button is held on the canvas (a zoom,
  a pan, a legend being dragged) the refresh waits for its release, so the
  drag ends on the figure it began on and its result is kept
  (``navigation.HeldDrag``).
- Pending until done. The mark clears only when a refresh succeeds. A refresh
  that raises from an event (a switch, a show) leaves the plot out of date and
  hands the exception to ``sys.excepthook`` once; the next switch or show of
  the canvas tries again, from the view taken before the failed attempt
  (``PlotSwitch``). Called directly, ``refresh()`` raises to its caller.
- The last switch wins. A switch that arrives while the plot refreshes (a
  redraw that runs the event loop: a progress dialog) leads to one more
  refresh once that one returns, if the canvas is seen; else its show event
  refreshes it.

A refresh is one ``PlotSwitch.run()``, which calls ``refresh_cached_plot``;
the module's ``draw_idle()`` asks for the one canvas draw of the switch.
"""

from __future__ import annotations

import sys
from collections.abc import Callable

from PySide6.QtCore import QCoreApplication, QEvent, QObject
from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.navigation import HeldDrag
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.plot_switch import PlotSwitch
from src.gui.widgets.trace_toggles import TraceTogglePanel
from src.gui.widgets.view_keeper import ViewKeeper


class LanguageRefresh(QObject):
    """Refreshes ``plot`` through ``refresh_cached_plot`` once per language switch.

    ``tab`` owns ``_trace_lines``, the registry of the traces as last drawn;
    ``redraw`` draws the cached result again in the current language and
    nothing else. ``keeper`` is a ``ViewKeeper`` of ``plot``, or True to have
    one made here (``self.keeper``). ``panel``, a ``TraceTogglePanel``, gets
    its first check boxes now and is rebuilt by every refresh; a tab without
    one may have a toggle hook of its own (``TraceToggleHost``). The object
    filters the events of ``plot``; keep a reference to it (the tab's
    attribute).
    """

    def __init__(self, tab: QWidget, plot: PlotWidget, redraw: Callable[[], None], *,
                 keeper: ViewKeeper | bool | None = None, panel: TraceTogglePanel | None = None) -> None:
        # No parent: a widget passes LanguageChange on to every child object, which
        # would look like this object's own marker.
        super().__init__()
        self._plot = plot
        made = ViewKeeper(plot) if keeper is True else keeper if isinstance(keeper, ViewKeeper) else None
        self._switch = PlotSwitch(tab, plot, redraw, keeper=made, panel=panel, refresh=self._module)
        self._panel = panel
        self._out_of_date = False
        self._in_switch = False  # a switch was taken and its marker is not yet back
        self._refreshing = False
        self._switches = 0
        if panel is not None:
            self._switch.sync_toggles()
        plot.installEventFilter(self)
        self._held_drag = HeldDrag(plot)

    @staticmethod
    def _module(tab: object, plot: PlotWidget, redraw: Callable[[], None]) -> None:
        refresh_cached_plot(tab, plot, redraw)  # looked up at each call

    @property
    def out_of_date(self) -> bool:
        """True while the plot still shows a language that has changed since."""
        return self._out_of_date

    @property
    def keeper(self) -> ViewKeeper | None:
        """The plot's ``ViewKeeper``, if it has one."""
        return self._switch.keeper

    @property
    def panel(self) -> TraceTogglePanel | None:
        """The check boxes that the refresh rebuilds, if they were handed in."""
        return self._panel

    def drawn(self) -> None:
        """The application drew the plot anew outside a refresh (new data, a new layout).

        Tells every part that keeps something of the plot: the keeper takes the
        scales as drawn, a view kept aside by a failed refresh is dropped, and
        the check boxes are built from the traces now drawn.
        """
        self._switch.drawn()

    def refresh(self) -> None:
        """Refresh the plot now, seen or not; the mark clears only if it succeeds.

        Raises what the refresh raised. Does nothing when called from inside a
        refresh of the same plot (a show event that the refresh caused); a
        switch that arrives during it refreshes the plot once more when it
        returns, if the canvas is seen.
        """
        if self._refreshing:
            return
        self._refreshing = True
        try:
            while True:
                switches = self._switches
                self._switch.run()
                if self._switches == switches:  # no switch came in while it ran
                    self._out_of_date = False
                    return
                if not self._plot.isVisible():
                    return  # its show event refreshes it
        finally:
            self._refreshing = False

    def refresh_if_out_of_date(self) -> bool:
        """Refresh the plot if a language switch is still pending for it; True if it did."""
        if not self._out_of_date:
            return False
        self.refresh()
        return not self._out_of_date

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        kind = event.type()
        if kind == QEvent.Type.LanguageChange and watched is self._plot:
            self._switched()
        elif kind == QEvent.Type.Show and watched is self._plot and self._out_of_date:
            # Before the canvas's first paint: that frame is already in the new language.
            self._refresh_from_event()
        return False

    def event(self, event: QEvent) -> bool:
        if event.type() == QEvent.Type.LanguageChange:  # the marker: this switch is over
            self._in_switch = False
            return True
        return super().event(event)

    def _switched(self) -> None:
        if self._in_switch:
            return  # the same switch by another way through the widget tree
        self._in_switch = True
        QCoreApplication.postEvent(self, QEvent(QEvent.Type.LanguageChange))
        self._switches += 1
        self._out_of_date = True
        if self._plot.isVisible():
            if self._held_drag.held():  # the drag ends first, on the figure it began on
                self._held_drag.after_release(self._refresh_if_seen)
            else:
                self._refresh_from_event()

    def _refresh_if_seen(self) -> None:
        if self._out_of_date and self._plot.isVisible():
            self._refresh_from_event()

    def _refresh_from_event(self) -> None:
        try:
            self.refresh()
        except Exception as error:  # the plot stays out of date; the application hears of it once
            sys.excepthook(type(error), error, error.__traceback__)

