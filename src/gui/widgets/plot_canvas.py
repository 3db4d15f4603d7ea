"""Plot widget of the S-parameter tabs: a matplotlib figure on Qt's canvas."""

from __future__ import annotations

from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
from matplotlib.figure import Figure


class PlotWidget(FigureCanvasQTAgg):
    """A Qt widget showing one matplotlib figure.

    ``fig`` is the figure; ``draw_idle()`` (from the canvas) schedules a
    repaint for when the event loop is next idle.
    """

    def __init__(self, parent=None, *, width: float = 6.4, height: float = 4.8, dpi: float = 100):
        self.fig = Figure(figsize=(width, height), dpi=dpi)
        super().__init__(self.fig)
        if parent is not None:
            self.setParent(parent)
