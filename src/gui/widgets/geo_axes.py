"""Geographic axes that a language switch can refresh.

matplotlib's geographic axes (aitoff, hammer, lambert, mollweide) refuse
``set_xlim``/``set_ylim`` always, and the module restores the limits of every
axes: a figure with one fails every refresh. The projections registered
here ("refreshable_aitoff", "refreshable_hammer", "refreshable_lambert",
"refreshable_mollweide") are those axes, taking their own limits back and
refusing any other as matplotlib's do; draw with them, with or without a
``ViewKeeper``, e.g. ``fig.add_subplot(projection="refreshable_mollweide")``.
Importing this module (``view_keeper`` does) registers them.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from matplotlib.projections import register_projection
from matplotlib.projections.geo import AitoffAxes, GeoAxes, HammerAxes, LambertAxes, MollweideAxes


def _own(current: tuple[float, float], args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """Whether ``set_xlim(*args, **kwargs)`` asks for the limits ``current`` that the axes has."""
    if set(kwargs) - {"emit"} or not 1 <= len(args) <= 2:
        return False
    wanted = tuple(args[0]) if len(args) == 1 and np.iterable(args[0]) else args
    return len(wanted) == 2 and wanted == tuple(current)


class _OwnLimits(GeoAxes):
    """A geographic axes that takes its own, fixed limits back (as a refresh restores them)."""

    def set_xlim(self, *args: Any, **kwargs: Any) -> tuple[float, float]:
        if _own(self.get_xlim(), args, kwargs):
            return self.get_xlim()
        return super().set_xlim(*args, **kwargs)

    def set_ylim(self, *args: Any, **kwargs: Any) -> tuple[float, float]:
        if _own(self.get_ylim(), args, kwargs):
            return self.get_ylim()
        return super().set_ylim(*args, **kwargs)


class RefreshableAitoffAxes(_OwnLimits, AitoffAxes):
    name = "refreshable_aitoff"


class RefreshableHammerAxes(_OwnLimits, HammerAxes):
    name = "refreshable_hammer"


class RefreshableLambertAxes(_OwnLimits, LambertAxes):
    name = "refreshable_lambert"


class RefreshableMollweideAxes(_OwnLimits, MollweideAxes):
    name = "refreshable_mollweide"


for _projection in (RefreshableAitoffAxes, RefreshableHammerAxes, RefreshableLambertAxes, RefreshableMollweideAxes):
    register_projection(_projection)
