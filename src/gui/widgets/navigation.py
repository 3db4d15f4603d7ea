"""The mouse's part of a switch: the toolbar's mode on the redrawn axes, and a drag held through it.

matplotlib's toolbar keeps its Zoom or Pan mode on itself (``mode``) and tells
each axes of the figure when the mode is chosen (``set_navigate_mode``): a 3-D
axes does not rotate under a zoom drag, for one. Axes that a redraw makes
afterwards do not know the mode, so ``put_mode`` tells them, as the toolbar's
own ``zoom()`` and ``pan()`` do.

A switch that arrives while a mouse button is held on the canvas (a zoom or
pan drag, a legend being dragged) would redraw under the drag: its release
then acts on axes and legends that the redraw replaced, and the drag is lost.
``HeldDrag`` says whether a button is held, and runs what waits for the
release once the canvas has handled it, so the drag's result is part of the
view that the refresh keeps.
"""

from __future__ import annotations

from collections.abc import Callable
from enum import Enum
from typing import Literal

from matplotlib.backend_bases import NavigationToolbar2
from matplotlib.figure import Figure
from PySide6.QtCore import QEvent, QObject, Qt, QTimer
from PySide6.QtGui import QGuiApplication, QMouseEvent
from PySide6.QtWidgets import QWidget


def put_mode(toolbar: NavigationToolbar2 | None, figure: Figure) -> None:
    """Tell every axes of ``figure`` the toolbar's mode (None: no mode), as the toolbar does."""
    mode = getattr(toolbar, "mode", None)
    if not isinstance(mode, Enum):
        return
    navigate: Literal["PAN", "ZOOM"] | None = "PAN" if mode.name == "PAN" else "ZOOM" if mode.name == "ZOOM" else None
    for ax in figure.get_axes():
        ax.set_navigate_mode(navigate)


class HeldDrag(QObject):
    """Whether a mouse button is held on ``canvas``, and what waits for its release.

    Filters the canvas's events; keep a reference to it.
    """

    _BUTTONS = (QEvent.Type.MouseButtonPress, QEvent.Type.MouseButtonDblClick, QEvent.Type.MouseButtonRelease)

    def __init__(self, canvas: QWidget) -> None:
        super().__init__()
        self._canvas = canvas
        self._held = False
        self._waiting: Callable[[], None] | None = None
        canvas.installEventFilter(self)

    def held(self) -> bool:
        """True while a button pressed on the canvas is not yet released.

        Qt's own button state must agree: a release that never reached the
        canvas (its grab lost to another window) holds nothing back.
        """
        return self._held and QGuiApplication.mouseButtons() != Qt.MouseButton.NoButton

    def after_release(self, then: Callable[[], None]) -> None:
        """Run ``then`` once the buttons are released and the canvas has handled the release."""
        self._waiting = then

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        if watched is self._canvas and event.type() in self._BUTTONS and isinstance(event, QMouseEvent):
            # At a release, buttons() no longer has the released one.
            self._held = event.buttons() != Qt.MouseButton.NoButton
            if not self._held and self._waiting is not None:
                # The filter runs before the canvas: the toolbar ends its drag first.
                QTimer.singleShot(0, self, self._released)
        return False

    def _released(self) -> None:
        if self._waiting is None or self.held():
            return  # pressed again before this ran: the next release runs it
        then, self._waiting = self._waiting, None
        then()
