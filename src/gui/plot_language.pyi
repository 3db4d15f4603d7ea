"""Refresh cached S-parameter plots when their display language changes."""

from collections.abc import Callable

from PySide6.QtWidgets import QWidget

from src.gui.widgets.plot_canvas import PlotWidget

# doctest's table of extra tests; the module binds it empty.
__test__: dict[str, object]

def refresh_cached_plot(tab: QWidget, plot: PlotWidget, redraw: Callable[[], None]) -> None:
    """Translate a plot without recalculating results or resetting its view.

    Plot labels contain translated group names, so label strings cannot identify
    a hidden trace across languages. Plotting the same cached result preserves
    trace order; retain visibility by position, then rebuild translated toggles.

    Args:
        tab: S-parameter tab owning the cached result and optional trace toggles.
        plot: Existing plot widget.
        redraw: Display-only callback that draws the current cached result.
    """
