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
        if parent is not None:
            self.setParent(parent)

    def draw_idle(self) -> None:
        """Ask for one draw when the event loop is next idle (the canvas's own request).

        Requests made before that draw join it, so a resize in a language
        switch's toggle rebuild, before the refresh asks at its end, adds no
        draw; a resize that reaches the canvas after that draw draws it again
        (``TraceTogglePanel.reserve_width`` keeps the panel's width). Restated
        here so that the host layer offers it with a type.
        """
        FigureCanvasQTAgg.draw_idle(self)
