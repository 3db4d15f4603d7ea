"""Plot widget of the S-parameter tabs: a matplotlib figure on Qt's canvas."""

from __future__ import annotations

from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
from matplotlib.figure import Figure
from PySide6.QtWidgets import QWidget


class PlotWidget(FigureCanvasQTAgg):
    """A Qt widget showing one matplotlib figure.

    ``fig`` is the figure; ``draw_idle()`` (from the canvas) schedules a
    repaint for when the event loop is next idle.
    """

    def __init__(self, parent: QWidget | None = None, *, width: float = 6.4, height: float = 4.8,
                 dpi: float = 100) -> None:
        self.fig = Figure(figsize=(width, height), dpi=dpi)
        # Named by its class, not through super(): the type checker then sees a call
        # into matplotlib's (untyped) Qt backend, which the project's settings allow.
        FigureCanvasQTAgg.__init__(self, self.fig)
        # True from a draw that left the figure clean until the figure next changes.
        self._drawn_unchanged = False
        self.fig.stale_callback = self._figure_changed
        if parent is not None:
            self.setParent(parent)

    def _figure_changed(self, _figure: object, _stale: bool) -> None:
        self._drawn_unchanged = False

    def draw(self) -> None:
        """Render the figure now and queue a Qt repaint (the canvas's own draw)."""
        FigureCanvasQTAgg.draw(self)
        self._drawn_unchanged = not self.fig.stale

    def draw_idle(self) -> None:
        """Ask for a repaint when the event loop is next idle (the canvas's own request).

        Nothing is asked for when the figure has not changed since it was last
        drawn: that draw has queued its repaint already. A language switch
        meets this case: the toggle panel paints the tab before the refresh
        asks for its repaint, and the canvas draws in that paint.
        """
        if (self._drawn_unchanged and self.figure is self.fig
                and self.fig.stale_callback == self._figure_changed):
            return
        FigureCanvasQTAgg.draw_idle(self)
