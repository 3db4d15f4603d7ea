"""Refresh cached S-parameter plots when their display language changes."""

from collections.abc import Callable, Iterable
from typing import Protocol, type_check_only

# doctest's table of extra tests; the module binds it empty.
__test__: dict[str, object]

# What the function uses of its arguments, as the documentation states it:
# the plot is anything with a figure and a repaint request (PlotWidget, or a
# composite widget that forwards both), the tab any object (its hook is
# looked up), the redraw any callable taking no arguments (its result is
# ignored). The function's own annotations name the host's types.
@type_check_only
class _Figure(Protocol):
    @property
    def axes(self) -> Iterable[object]: ...

@type_check_only
class _Plot(Protocol):
    @property
    def fig(self) -> _Figure: ...
    def draw_idle(self) -> object: ...

def refresh_cached_plot(tab: object, plot: _Plot, redraw: Callable[[], object]) -> None:
    """Translate a plot without recalculating results or resetting its view.

    Plot labels contain translated group names, so label strings cannot identify
    a hidden trace across languages. Plotting the same cached result preserves
    trace order; retain visibility by position, then rebuild translated toggles.

    Args:
        tab: S-parameter tab owning the cached result and optional trace toggles.
        plot: Existing plot widget.
        redraw: Display-only callback that draws the current cached result.
    """
