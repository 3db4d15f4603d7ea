"""The toolbar's history and the scales the user set, kept across a language switch
by ViewKeeper, on real widgets and real figures (offscreen), driven through Qt's
mouse and key events and matplotlib's own toolbar and key handler."""

from __future__ import annotations

from weakref import WeakKeyDictionary

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

import numpy as np
from matplotlib import cbook
from matplotlib.backend_bases import key_press_handler
from matplotlib.backends.backend_qt import NavigationToolbar2QT
from matplotlib.transforms import Bbox
from PySide6.QtCore import QPoint, Qt
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QVBoxLayout, QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.tabs.sparameter_data import compute_result, load_network
from src.gui.tabs.sparameter_tab import SParameterTab
from src.gui.translations import LanguageSwitch
from src.gui.widgets.nav_history import history_is_reachable, put_history, take_history
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.view_keeper import ViewKeeper

X = np.linspace(1.0, 10.0, 100)


class Tab(QWidget):
    """A plot with matplotlib's toolbar and key handler; two axes and a twin.

    With ``rebuild`` the redraw clears the whole figure and builds every axes
    anew (the twin included); without it, it clears the axes it has.
    ``log_twin``: the redraw itself puts the twin on a log y scale.
    """

    def __init__(self, rebuild=True, log_twin=False):
        super().__init__()
        self.rebuild, self.log_twin, self.language = rebuild, log_twin, "en"
        self.plot = PlotWidget(self)
        self.toolbar = NavigationToolbar2QT(self.plot, self)
        layout = QVBoxLayout(self)
        layout.addWidget(self.toolbar)
        layout.addWidget(self.plot, 1)
        self.plot.mpl_connect("key_press_event", lambda event: key_press_handler(event, self.plot, self.toolbar))
        self.redraw()
        self.keeper = ViewKeeper(self.plot)

    def redraw(self):
        fig = self.plot.fig
        if self.rebuild or not fig.axes:
            fig.clear()
            top, bottom = fig.subplots(2, 1)
            bottom.twinx()
        for k, ax in enumerate(fig.axes):
            ax.clear()
            ax.plot(X, np.exp(X / (k + 2)) + k, label=f"{self.language} {k}")
            ax.set_title(f"{self.language} axes {k}")
        if self.log_twin:
            fig.axes[2].set_yscale("log")

    def switch(self, language, keeper=True):
        self.language = language
        if keeper:
            self.keeper.refresh(self, self.redraw)
        else:
            refresh_cached_plot(self, self.plot, self.redraw)


@pytest.fixture
def open_tab(qtbot):
    def open_tab(**kwargs):
        tab = Tab(**kwargs)
        qtbot.addWidget(tab)
        tab.resize(640, 600)
        tab.show()
        qtbot.waitExposed(tab)
        tab.plot.draw()
        return tab
    return open_tab


def at(plot, ax, x, y):
    """The widget point of data point (x, y) of ``ax``."""
    px, py = ax.transData.transform((x, y))
    ratio = plot.devicePixelRatioF()
    return QPoint(round(px / ratio), round(plot.height() - py / ratio))


def drag_zoom(tab, ax, start, end):
    """A rubber-band zoom with the toolbar's zoom tool, by mouse events on the canvas."""
    plot = tab.plot
    plot.draw()
    if plot.toolbar.mode.name != "ZOOM":
        plot.toolbar.zoom()
    a, b = at(plot, ax, *start), at(plot, ax, *end)
    QTest.mousePress(plot, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, a)
    QTest.mouseMove(plot, b)
    QTest.mouseRelease(plot, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, b)


def press_key(tab, ax, key):
    """A key press with the mouse over ``ax``, as matplotlib's key handler takes it."""
    plot = tab.plot
    plot.draw()
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    QTest.mouseMove(plot, at(plot, ax, (x0 + x1) / 2, (y0 + y1) / 2))
    QTest.keyClick(plot, key)


def limits(tab):
    return [(tuple(map(float, ax.get_xlim())), tuple(map(float, ax.get_ylim()))) for ax in tab.plot.fig.axes]


def test_matplotlib_keeps_the_toolbar_history_where_nav_history_reads_it(open_tab):
    """Fails when matplotlib changes the toolbar's private stack that nav_history depends on."""
    tab = open_tab()
    toolbar, axes = tab.toolbar, tab.plot.fig.axes
    toolbar.push_current()
    axes[0].set_xlim(2, 3)
    toolbar.push_current()
    assert history_is_reachable(toolbar)
    stack = toolbar._nav_stack
    assert isinstance(stack, cbook._Stack) and stack._pos == 1 and len(stack._elements) == 2
    for entry in stack._elements:
        assert isinstance(entry, WeakKeyDictionary) and list(entry) == axes
        for ax, (view, (original, active)) in entry.items():
            assert view.keys() == ax._get_view().keys()
            assert isinstance(original, Bbox) and isinstance(active, Bbox)
    # What put_history writes is what Back and Forward apply.
    history = take_history(toolbar, tab.plot.fig)
    stack.clear()
    put_history(toolbar, tab.plot.fig, history)
    toolbar.back()
    assert axes[0].get_xlim() != (2, 3)
    toolbar.forward()
    assert axes[0].get_xlim() == (2, 3)


@pytest.mark.parametrize("rebuild", [True, False], ids=["figure_rebuilt", "axes_cleared"])
def test_home_back_and_forward_after_a_switch_go_to_the_views_of_before(open_tab, rebuild):
    tab = open_tab(rebuild=rebuild)
    toolbar = tab.toolbar
    home = limits(tab)
    drag_zoom(tab, tab.plot.fig.axes[0], (3, 20), (8, 100))
    first = limits(tab)
    drag_zoom(tab, tab.plot.fig.axes[2], (4, 5), (6, 10))
    second = limits(tab)
    assert len({tuple(home), tuple(first), tuple(second)}) == 3
    tab.switch("de")
    assert limits(tab) == second and tab.plot.fig.axes[0].get_title() == "de axes 0"
    toolbar.back()
    assert limits(tab) == first
    toolbar.back()
    assert limits(tab) == home
    toolbar.forward()
    toolbar.forward()
    assert limits(tab) == second
    tab.switch("fr")
    toolbar.home()
    assert limits(tab) == home
    toolbar.back()  # Home is one more step of the history, as in matplotlib
    assert limits(tab) == second


def test_without_the_keeper_a_rebuilt_figure_loses_the_history(open_tab):
    tab = open_tab()
    drag_zoom(tab, tab.plot.fig.axes[0], (3, 20), (8, 100))
    zoomed = limits(tab)
    tab.switch("de", keeper=False)
    tab.toolbar.back()
    tab.toolbar.home()
    assert limits(tab) == zoomed  # the entries name axes that are gone: nothing moves


@pytest.mark.parametrize("rebuild", [True, False], ids=["figure_rebuilt", "axes_cleared"])
def test_scales_the_user_set_with_l_and_k_are_kept_and_only_those(open_tab, rebuild):
    tab = open_tab(rebuild=rebuild, log_twin=True)
    top, bottom, twin = tab.plot.fig.axes
    press_key(tab, top, Qt.Key.Key_L)  # y to log
    press_key(tab, top, Qt.Key.Key_K)  # x to log
    press_key(tab, twin, Qt.Key.Key_L)  # the redraw's log y back to linear
    assert [(ax.get_xscale(), ax.get_yscale()) for ax in (top, bottom, twin)] == [
        ("log", "log"), ("linear", "linear"), ("linear", "linear")]
    before = limits(tab)
    tab.switch("de")
    axes = tab.plot.fig.axes
    assert [(ax.get_xscale(), ax.get_yscale()) for ax in axes] == [
        ("log", "log"), ("linear", "linear"), ("linear", "linear")]
    assert limits(tab) == before and axes[0].get_title() == "de axes 0"
    # Back to the redraw's own scales: nothing of the user's is put back any more,
    # and a scale that the redraw now sets otherwise is the redraw's to set.
    press_key(tab, axes[0], Qt.Key.Key_L)
    press_key(tab, axes[0], Qt.Key.Key_K)
    press_key(tab, axes[2], Qt.Key.Key_L)
    tab.switch("fr")
    assert [(ax.get_xscale(), ax.get_yscale()) for ax in tab.plot.fig.axes] == [
        ("linear", "linear"), ("linear", "linear"), ("linear", "log")]
    tab.log_twin = False
    tab.switch("es")
    assert [ax.get_yscale() for ax in tab.plot.fig.axes] == ["linear", "linear", "linear"]


def test_the_demo_window_takes_matplotlibs_keys_and_keeps_their_scale_and_its_history(qtbot):
    from src.gui.demo import DemoWindow

    switch = LanguageSwitch()
    window = DemoWindow(switch, SParameterTab(compute_result(load_network())))
    qtbot.addWidget(window)
    window.resize(1000, 650)
    window.show()
    qtbot.waitExposed(window)
    tab, toolbar = window.tab, window.tab.plot.toolbar
    try:
        axes = tab.plot.fig.axes
        home = limits(tab)
        press_key(tab, axes[0], Qt.Key.Key_K)  # frequency to log
        corner = axes[1].transData.inverted().transform(axes[1].transAxes.transform([(0.2, 0.3), (0.7, 0.9)]))
        drag_zoom(tab, axes[1], corner[0], corner[1])
        zoomed = limits(tab)
        assert zoomed != home and axes[0].get_xscale() == "log"
        switch.switch("de")
        qtbot.wait(1)
        assert [ax.get_xscale() for ax in tab.plot.fig.axes] == ["log", "linear"]
        assert limits(tab) == zoomed and tab.plot.fig.axes[0].get_title() == "Reflexion"
        toolbar.back()
        assert limits(tab)[1] == home[1]
    finally:
        switch.switch("en")
        qtbot.wait(1)


def test_the_sparameter_tab_keeps_a_log_scale_the_user_set_through_a_language_switch(qtbot):
    switch = LanguageSwitch()
    tab = SParameterTab(compute_result(load_network()))
    qtbot.addWidget(tab)
    tab.resize(900, 560)
    tab.show()
    qtbot.waitExposed(tab)
    axes = tab.plot.fig.axes
    axes[1].set_xscale("log")  # as an application's menu does it
    tab.plot.draw()
    before = limits(tab)
    try:
        switch.switch("de")
        qtbot.wait(1)
        assert [ax.get_xscale() for ax in tab.plot.fig.axes] == ["linear", "log"]
        assert limits(tab) == before
        assert tab.plot.fig.axes[0].get_title() == "Reflexion"
    finally:
        switch.switch("en")
        qtbot.wait(1)
