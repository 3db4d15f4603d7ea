"""Real-widget tabs for the host layer's tests, as ``doubles.py`` is for the module's.

``QtTab`` is a plot as an application builds one: a ``PlotWidget`` with
matplotlib's Qt toolbar and key handler, optionally a ``TraceTogglePanel``,
and a ``LanguageRefresh`` (with or without a ``ViewKeeper``) that refreshes it
when the application's translator changes. Its redraw is
``build(tab, fig, language)`` (returning the trace registry) in one of two ``STYLES``: "rebuild" clears the figure and builds every axes
anew, "clear_each" clears the axes it has (a colorbar's axes stay the
colorbar's) and plots into them; ``tab.fresh`` tells the build which.
Builds read their texts from the installed translator (``tab.language``
names it), so ``Languages.switch()`` drives the tab through the real
translators and Qt's own events.

``refresh=False`` leaves ``LanguageRefresh`` out, for the rows that call the
module (or a ``ViewKeeper``) directly, as an application without it would:
``tab.switch(language, keeper=None)`` then sets ``tab.language`` and refreshes
through the keeper (by default where the tab has one) or the module alone
(with ``LanguageRefresh``, ``switch`` calls its ``refresh()``). The tab's
toggle hook records the mapping it gets (``received``) and hands it to the
panel, if any.

``options`` become attributes of the tab before its first drawing (what a
build reads of it). ``fail`` makes the next redraw fail once at one of
``FAILURES``. ``toolbar=False`` leaves the toolbar out, ``title`` names the
panel (``title(tab)``), ``keeper="handed"``: the tab makes its keeper and hands
it to ``LanguageRefresh``.

The mouse: ``widget_point`` turns a display point (matplotlib's, in pixels from
the bottom left) into Qt's widget point (device pixel ratio, y from the top);
``mouse_drag`` presses, moves and releases at display points; ``drag_zoom`` and
``press_key`` use the toolbar and the key handler at data points.
"""

from __future__ import annotations

import numpy as np
import pytest
from matplotlib.backend_bases import key_press_handler
from matplotlib.backends.backend_qt import NavigationToolbar2QT
from PySide6.QtCore import QCoreApplication, QEvent, QPoint, Qt
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QHBoxLayout, QStyle, QStyleOptionButton, QVBoxLayout, QWidget

import src.gui.widgets.language_refresh as language_refresh
from src.gui.plot_language import refresh_cached_plot
from src.gui.translations import LANGUAGES, LanguageSwitch, text, text_in, trace_label
from src.gui.widgets.language_refresh import LanguageRefresh
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.trace_toggles import TraceToggleHost, TraceTogglePanel
from src.gui.widgets.traces import Trace
from src.gui.widgets.view_keeper import ViewKeeper

X = np.linspace(1.0, 10.0, 100)
STYLES = ["rebuild", "clear_each"]
# Where a redraw can fail: before it touches the figure; right after it cleared it (every
# axes, in the clear_each style); half-way (the first axes drawn, the second cleared).
FAILURES = ["before", "after_clear", "half_way"]


class Languages:
    """The application's language, switched through ``translators`` (a ``LanguageSwitch`` unless
    given another object with ``switch(language)``) and Qt's event loop."""

    def __init__(self, qtbot, translators=None):
        self.qtbot = qtbot
        self.translators = LanguageSwitch() if translators is None else translators

    def switch(self, language):
        """Install ``language``'s translator and let Qt deliver the language change."""
        self.translators.switch(language)
        self.qtbot.wait(1)
        # A loaded machine can end the wait before the boxes a rebuild let go are deleted;
        # deliver those deletions before the test looks.
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


def installed_language():
    """The code of the language whose translator is installed."""
    shown = text("reflection")
    return next(code for code in LANGUAGES if text_in("reflection", code) == shown)


@pytest.fixture
def languages(qtbot, qapp):
    """The application's language (import the fixture by name); English again after the test."""
    languages = Languages(qtbot)
    yield languages
    languages.switch("en")


@pytest.fixture
def refreshes(monkeypatch):
    """The tabs whose plots called refresh_cached_plot, one entry per call (import by name)."""
    calls = []
    real = language_refresh.refresh_cached_plot

    def counting(target, plot, redraw):
        calls.append(target.tab)  # the target the refresh hands the module stands for the tab
        real(target, plot, redraw)

    monkeypatch.setattr(language_refresh, "refresh_cached_plot", counting)
    return calls


class QtTab(TraceToggleHost, QWidget):
    """A plot, its toolbar, optionally its check boxes, and its ``LanguageRefresh``.

    ``host_hook``: the panel is the tab's own, through ``TraceToggleHost`` (the older
    guide), and not handed to ``LanguageRefresh``.
    """

    def __init__(self, build, *, style="rebuild", keeper=True, panel=True, refresh=True, host_hook=False,
                 toolbar=True, title=None, width=6.0, height=4.5, dpi=80, options=None):
        super().__init__()
        self.__dict__.update(options or {})  # what the build reads of the tab, from its first drawing on
        self.build, self.style = build, style
        self._language = None if refresh else "en"
        self.received = None
        self.fail = self.failing = None
        self.fresh = True
        self.plot = PlotWidget(self, width=width, height=height, dpi=dpi)
        column = QVBoxLayout()
        self.toolbar = None
        if toolbar:
            self.toolbar = NavigationToolbar2QT(self.plot, self)
            self.plot.mpl_connect("key_press_event",
                                  lambda event: key_press_handler(event, self.plot, self.toolbar))
            column.addWidget(self.toolbar)
        column.addWidget(self.plot, 1)
        row = QHBoxLayout(self)
        row.addLayout(column, 1)
        named = (lambda: text("traces")) if title is None else (lambda: title(self))
        self.trace_panel = TraceTogglePanel(self, title=named) if panel else None
        if self.trace_panel is not None:
            row.addWidget(self.trace_panel)
        self._trace_lines = {}
        self.redraw()
        if host_hook:
            self.sync_trace_toggles()
        if keeper == "handed":
            keeper = ViewKeeper(self.plot)
        if refresh:
            self.language_refresh = LanguageRefresh(self, self.plot, self.redraw, keeper=keeper,
                                                    panel=None if host_hook else self.trace_panel)
            self.keeper = self.language_refresh.keeper
        else:
            self.keeper = keeper if isinstance(keeper, ViewKeeper) else ViewKeeper(self.plot) if keeper else None

    @property
    def language(self):
        """The language the build draws in: as set (a direct switch), else the installed one."""
        return self._language if self._language is not None else installed_language()

    @language.setter
    def language(self, language):
        self._language = language

    def switch(self, language, keeper=None):
        """A direct refresh in ``language``, the translators left alone: through the tab's
        ``LanguageRefresh``; without one, through the keeper (by default where the tab has
        one) or the module alone. Returns what the refresh returned."""
        self._language = language
        if hasattr(self, "language_refresh"):
            return self.language_refresh.refresh()
        if self.keeper is not None if keeper is None else keeper:
            return self.keeper.refresh(self, self.redraw)
        return refresh_cached_plot(self, self.plot, self.redraw)

    def _rebuild_trace_toggles(self, mapping):
        self.received = mapping
        if self.trace_panel is not None:
            self.trace_panel.rebuild(mapping, self._trace_lines)

    def redraw(self):
        fig = self.plot.fig
        fail, self.fail = self.fail, None
        if fail == "before":
            raise RuntimeError("redraw broken before")
        self.fresh = self.style == "rebuild" or not fig.axes
        if self.fresh:
            fig.clear()
        else:
            for ax in fig.axes:
                if not hasattr(ax, "_colorbar"):
                    ax.clear()
        if fail == "after_clear":
            raise RuntimeError("redraw broken after clearing")
        self.failing = fail
        self._trace_lines = self.build(self, fig, self.language) or {}


def shown(qtbot, widget, size=None):
    """``widget`` as a window of ``size`` (else its own), shown and exposed; closed after the test."""
    qtbot.addWidget(widget)
    if size is not None:
        widget.resize(*size)
    widget.show()
    qtbot.waitExposed(widget)
    return widget


def open_tab(qtbot, build, size=(760, 520), **kwargs):
    """A ``QtTab`` (``kwargs`` as it takes them) shown and drawn."""
    tab = shown(qtbot, QtTab(build, **kwargs), size)
    tab.plot.draw()
    return tab


def plain_axes(tab, count=1, *, stacked=False, **kwargs):
    """The tab's ordinary axes: made on a fresh figure (side by side, or ``stacked``), else the
    ones that were cleared."""
    fig = tab.plot.fig
    if tab.fresh:
        rows, columns = (count, 1) if stacked else (1, count)
        return [fig.add_subplot(rows, columns, k + 1, **kwargs) for k in range(count)]
    return [ax for ax in fig.axes if not hasattr(ax, "_colorbar")]


GROUPS = ("reflection", "transmission")


def build_groups(tab, fig, language):
    """Two axes of two lines and a scatter each, titled and labelled in the installed language;
    a redraw told to fail half-way draws the first axes and leaves the second cleared."""
    registry = {}
    axes = plain_axes(tab, 2, stacked=True)
    for k, (ax, group) in enumerate(zip(axes, GROUPS)):
        if tab.failing == "half_way" and k == 1:
            raise RuntimeError("redraw broken half-way")
        for n, ports in enumerate(((1, 1), (2, 2))):
            label = trace_label(group, ports)
            (registry[label],) = ax.plot(X, np.sin(X + n) * (k + 1) + 10 * k, label=label)
        label = trace_label(group, (2, 1))
        registry[label] = Trace(ax.scatter(X[::10], np.cos(X[::10]) + 10 * k, label=label))
        ax.set_title(text(group))
        ax.legend(loc="upper left")
    return registry


def widget_point(plot, xy):
    """The widget point of display point ``xy`` (Qt counts logical pixels, y from the top)."""
    ratio = plot.devicePixelRatioF()
    return QPoint(round(xy[0] / ratio), round(plot.height() - xy[1] / ratio))


def at(plot, ax, x, y):
    """The widget point of data point (x, y) of ``ax``."""
    return widget_point(plot, ax.transData.transform((x, y)))


def centre(bbox):
    """The middle of a display box (a window extent)."""
    return ((bbox.x0 + bbox.x1) / 2, (bbox.y0 + bbox.y1) / 2)


def mouse_drag(plot, *points, button=Qt.MouseButton.LeftButton, held=None):
    """A press at the first display point, a move to each next one and a release at the last;
    ``held()`` runs under the held button after the first move."""
    plot.draw()
    first, *rest = [widget_point(plot, xy) for xy in points]
    QTest.mousePress(plot, button, Qt.KeyboardModifier.NoModifier, first)
    for k, point in enumerate(rest):
        QTest.mouseMove(plot, point)
        if k == 0 and held is not None:
            held()
    QTest.mouseRelease(plot, button, Qt.KeyboardModifier.NoModifier, rest[-1])


def drag_zoom(tab, ax, start, end):
    """A rubber-band zoom with the toolbar's zoom tool, by mouse events on the canvas."""
    plot = tab.plot
    plot.draw()
    if plot.toolbar.mode.name != "ZOOM":
        plot.toolbar.zoom()
    mouse_drag(plot, ax.transData.transform(start), ax.transData.transform(end))


def press_key(tab, ax, key):
    """A key press with the mouse over ``ax``, as matplotlib's key handler takes it."""
    plot = tab.plot
    plot.draw()
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    QTest.mouseMove(plot, at(plot, ax, (x0 + x1) / 2, (y0 + y1) / 2))
    QTest.keyClick(plot, key)


def click(box):
    """A user's click on a check box, inside the part that takes it (indicator and text)."""
    option = QStyleOptionButton()
    box.initStyleOption(option)
    area = box.style().subElementRect(QStyle.SubElement.SE_CheckBoxClickRect, option, box)
    QTest.mouseClick(box, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, area.center())


def view(tab):
    """What the user sees of the plot: per axes its limits, autoscale flags and the visibility
    of its lines, collections and patches; and the check boxes' states in order."""
    axes = [(tuple(map(float, ax.get_xlim())), tuple(map(float, ax.get_ylim())), ax.get_autoscalex_on(),
             ax.get_autoscaley_on(), [a.get_visible() for a in (*ax.lines, *ax.collections, *ax.patches)])
            for ax in tab.plot.fig.axes]
    boxes = [box.isChecked() for box in tab.toggles().values()] if tab.trace_panel is not None else None
    return axes, boxes


def boxes_drive_their_traces(tab):
    """Each check box, clicked, hides or shows the trace of the registry under its label, which
    is drawn in the figure; clicked again, puts it back."""
    registry = tab._trace_lines
    figure_artists = {id(a) for ax in tab.plot.fig.axes for a in (*ax.lines, *ax.collections, *ax.patches)}
    assert list(tab.toggles()) == [str(label) for label in registry]
    for (label, box), trace in zip(tab.toggles().items(), registry.values()):
        parts = trace.artists if isinstance(trace, Trace) else (trace,)
        assert all(id(a) in figure_artists for a in parts), label
        assert box.isEnabled() and box.isChecked() == trace.get_visible(), label
        before = trace.get_visible()
        click(box)
        assert trace.get_visible() is (not before) and box.isChecked() is (not before), label
        click(box)
        assert trace.get_visible() is before, label
    return True
