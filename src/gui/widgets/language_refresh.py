"""A plot tab's answer to Qt's language switch, paid for by the tabs that are seen.

Qt sends ``QEvent.LanguageChange`` to every widget, hidden ones included: an
application with twenty tabs would draw twenty figures again on every
switch, although the user sees one. ``LanguageRefreshHost`` gives a tab
the reaction: a visible tab calls ``refresh_cached_plot`` at once; a hidden
tab only marks its plot out of date and refreshes once when it is next
shown, however many switches happened meanwhile. The show event reaches a
widget before its first paint, so the plot is never seen in the old
language; and as nothing touched the figure in between, the refresh keeps
the view, the autoscale state and the hidden traces exactly as an
immediate one would.
"""

from __future__ import annotations

from collections.abc import Callable

from PySide6.QtCore import QEvent
from PySide6.QtGui import QShowEvent
from PySide6.QtWidgets import QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget


class LanguageRefreshHost(QWidget):
    """Base of a tab with a ``plot`` and a display-only ``redraw()``.

    On a language change the plot is drawn again through
    ``refresh_cached_plot(self, self.plot, self.redraw)``: at once when the
    tab is visible, else when it is next shown. A subclass that handles
    ``changeEvent`` itself passes the event on to this class.
    """

    plot: PlotWidget
    _plot_out_of_date = False

    def redraw(self) -> None:
        """Display only: draw the cached result again in the current language (the tab's own)."""
        raise NotImplementedError

    @property
    def plot_out_of_date(self) -> bool:
        """True while the plot still shows a language that has changed since (the tab was hidden)."""
        return self._plot_out_of_date

    def refresh_plot_language(self) -> None:
        """Refresh the plot now, visible or not, and clear the out-of-date mark."""
        self._plot_out_of_date = False
        self._refresh_through(refresh_cached_plot)

    def _refresh_through(self, refresh: Callable[[QWidget, PlotWidget, Callable[[], None]], None]) -> None:
        """Calls ``refresh(self, self.plot, self.redraw)``; a tab that keeps more
        of its view across the refresh (a ``ViewKeeper``) wraps the call here."""
        refresh(self, self.plot, self.redraw)

    def refresh_if_out_of_date(self) -> bool:
        """Refresh the plot if a language change is still pending for it; True if it did."""
        if not self._plot_out_of_date:
            return False
        self.refresh_plot_language()
        return True

    def changeEvent(self, event: QEvent) -> None:
        if event.type() == QEvent.Type.LanguageChange:
            if self.isVisible():
                self.refresh_plot_language()
            else:
                self._plot_out_of_date = True
        super().changeEvent(event)

    def showEvent(self, event: QShowEvent) -> None:
        # Before the first paint: the frame that follows is already in the new language.
        self.refresh_if_out_of_date()
        super().showEvent(event)
