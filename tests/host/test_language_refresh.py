"""One language switch, one refresh, one draw: LanguageRefresh on real widgets in the widget
trees an application builds (tabs, stacked pages, docked and floating docks, hidden parents, a
canvas in its own window), driven by the project's LanguageSwitch and by the application's own
translator calls, offscreen here and under Xvfb in a child process; and a refresh that fails."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

from PySide6.QtCore import QCoreApplication, QEvent, QObject, Qt, QTranslator
from PySide6.QtWidgets import (QCheckBox, QDockWidget, QMainWindow, QStackedWidget, QTabWidget, QVBoxLayout,
                               QWidget)

import src.gui.widgets.language_refresh as refresh_module
from src.gui.tabs.sparameter_data import SAMPLE_S2P, compute_result, read_touchstone_2port
from src.gui.tabs.sparameter_tab import SParameterTab
from src.gui.translations import LanguageSwitch, qm_path, text_in, trace_label

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def result():
    return compute_result(read_touchstone_2port(SAMPLE_S2P))


class OwnTranslators:
    """An application that installs and removes its translators itself, as integration.md shows;
    going to "de" installs a second translator over the first once, to be sure."""

    def __init__(self):
        self.installed = []

    def switch(self, language):
        if self.installed:
            QCoreApplication.removeTranslator(self.installed.pop())
        if language != "en":
            translator = QTranslator()
            assert translator.load(qm_path(language))
            QCoreApplication.installTranslator(translator)
            self.installed.append(translator)
            if language == "de":
                again = QTranslator()
                assert again.load(qm_path(language))
                QCoreApplication.installTranslator(again)
                QCoreApplication.removeTranslator(translator)
                self.installed = [again]


@pytest.fixture(params=["LanguageSwitch", "own translator calls"])
def switch(request, qapp):
    """Something that puts the application into a language; English again after the test."""
    switch = LanguageSwitch() if request.param == "LanguageSwitch" else OwnTranslators()
    yield switch
    switch.switch("en")
    qapp.processEvents()


@pytest.fixture
def refreshes(monkeypatch):
    """The tabs that called refresh_cached_plot, one entry per call."""
    calls = []
    real = refresh_module.refresh_cached_plot

    def counting(tab, plot, redraw):
        calls.append(tab)
        real(tab, plot, redraw)

    monkeypatch.setattr(refresh_module, "refresh_cached_plot", counting)
    return calls


def switch_to(qtbot, switch, language):
    switch.switch(language)
    qtbot.wait(1)
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


class Frames(QObject):
    """What the first paint of the canvas and of the panel (and of each check box) shows.

    A canvas paint shows the figure of the Agg draw done inside it, or else that of the last
    draw before it; a panel paint shows its title, a box paint its label. Each is recorded
    as Qt paints (a grab() paints on its own and cannot see a split frame).
    """

    def __init__(self, tab):
        super().__init__()
        self.tab = tab
        self.canvas, self.panel, self.boxes = [], [], {}
        self.draws = []
        self._drawn = None
        plot = tab.plot
        draw = plot.draw

        def recording_draw():
            draw()
            title = plot.fig.axes[0].get_title()
            self.draws.append(title)
            self._drawn = title
            if plot.testAttribute(Qt.WidgetAttribute.WA_WState_InPaintEvent) and self.canvas:
                self.canvas[-1] = title  # drawn inside that paint, so shown by it

        plot.draw = recording_draw
        plot.installEventFilter(self)
        tab.trace_panel.installEventFilter(self)
        for box in tab.trace_panel.findChildren(QCheckBox):
            box.installEventFilter(self)

    def clear(self):
        self.canvas.clear(), self.panel.clear(), self.boxes.clear(), self.draws.clear()

    def eventFilter(self, watched, event):
        if event.type() == QEvent.Type.Paint:
            if watched is self.tab.plot:
                self.canvas.append(self._drawn)
            elif watched is self.tab.trace_panel:
                self.panel.append(watched.title())
            else:
                self.boxes.setdefault(watched, watched.text())
        return False

    def first_shown(self):
        """(canvas title, panel title, the labels of the boxes' first paints) since clear()."""
        return (self.canvas[0] if self.canvas else None, self.panel[0] if self.panel else None,
                set(self.boxes.values()))


def language_of(result, language):
    return (text_in("reflection", language), text_in("traces", language),
            {trace_label(group, t.ports, language) for group, traces in result.groups for t in traces})


def build(qtbot, result, tree):
    """(the top-level windows, the tab, reveal or None): the tab placed in ``tree``; ``reveal``
    makes a hidden canvas seen."""
    tab = SParameterTab(result)
    if tree in ("tab widget", "stacked widget"):
        pages = QTabWidget() if tree == "tab widget" else QStackedWidget()
        first = SParameterTab(result)
        pages.addTab(first, "1") if tree == "tab widget" else pages.addWidget(first)
        pages.addTab(tab, "2") if tree == "tab widget" else pages.addWidget(tab)
        return [pages], tab, lambda: pages.setCurrentIndex(1)
    if tree in ("docked", "floating dock"):
        window = QMainWindow()
        window.setCentralWidget(QWidget())
        dock = QDockWidget("plot", window)
        dock.setWidget(tab)
        window.addDockWidget(Qt.DockWidgetArea.LeftDockWidgetArea, dock)
        if tree == "floating dock":
            window.show()
            qtbot.waitExposed(window)
            dock.setFloating(True)
        return [window], tab, None
    if tree == "hidden parent":
        window, outer, inner = QWidget(), QWidget(), QWidget()
        QVBoxLayout(window).addWidget(outer)
        QVBoxLayout(outer).addWidget(inner)
        QVBoxLayout(inner).addWidget(tab)
        outer.hide()  # hidden two levels up; shown later
        return [window], tab, outer.show
    assert tree == "popped-out canvas"
    pages = QTabWidget()
    pages.addTab(SParameterTab(result), "1")
    pages.addTab(tab, "2")
    window = QWidget()  # the canvas alone in a window of its own; its tab stays hidden
    QVBoxLayout(window).addWidget(tab.plot)
    return [pages, window], tab, None


TREES = ["tab widget", "stacked widget", "docked", "floating dock", "hidden parent", "popped-out canvas"]


@pytest.mark.parametrize("tree", TREES)
def test_each_tree_refreshes_a_plot_once_per_switch_and_shows_the_new_language_when_seen(
        qtbot, result, switch, refreshes, tree):
    windows, tab, reveal = build(qtbot, result, tree)
    for window in windows:
        qtbot.addWidget(window)
        window.resize(1000, 600)
        window.show()
        qtbot.waitExposed(window)
    qtbot.wait(5)
    assert tab.plot.isVisible() == (reveal is None)
    frames = Frames(tab)

    for language in ["de", "fr", "es"]:
        frames.clear()
        refreshes.clear()
        switch_to(qtbot, switch, language)
        qtbot.wait(20)
        if reveal is None:
            assert refreshes.count(tab) == 1, language
            assert tab.plot.fig.axes[0].get_title() == text_in("reflection", language)
            assert frames.draws == [text_in("reflection", language)]
        else:
            assert tab not in refreshes and tab.language_refresh.out_of_date
            assert frames.draws == []
    if reveal is not None:
        frames.clear()
        refreshes.clear()
        reveal()
        assert refreshes == [tab] and not tab.language_refresh.out_of_date
        qtbot.waitUntil(lambda: bool(frames.canvas and frames.panel) and len(frames.boxes) == 4)
        qtbot.wait(20)
        assert frames.draws == [text_in("reflection", "es")]
        canvas, panel, boxes = frames.first_shown()
        title, panel_title, labels = language_of(result, "es")
        assert (canvas, panel, boxes) == (title, panel_title, labels)
    assert list(tab.toggles()) == [trace_label(g, t.ports, "es") for g, traces in result.groups for t in traces]
    assert tab.trace_panel.title() == text_in("traces", "es")


@pytest.mark.parametrize("tree", ["docked", "floating dock"])
def test_a_switch_draws_once_after_the_module_and_the_panel_paints_in_the_same_frame(
        qtbot, result, tree):
    switch = LanguageSwitch()
    windows, tab, _ = build(qtbot, result, tree)
    for window in windows:
        qtbot.addWidget(window)
        window.resize(1000, 600)
        window.show()
        qtbot.waitExposed(window)
    qtbot.wait(5)
    frames = Frames(tab)
    inside_hook = []
    hook = tab._rebuild_trace_toggles

    def watched_hook(mapping):
        before = (len(frames.draws), len(frames.canvas), len(frames.panel), len(frames.boxes))
        hook(mapping)
        inside_hook.append(before == (len(frames.draws), len(frames.canvas), len(frames.panel), len(frames.boxes)))

    tab._rebuild_trace_toggles = watched_hook
    try:
        for language in ["de", "fr", "en"]:
            frames.clear()
            inside_hook.clear()
            switch_to(qtbot, switch, language)
            qtbot.waitUntil(lambda: bool(frames.draws and frames.canvas and frames.panel) and len(frames.boxes) == 4)
            qtbot.wait(20)
            # Nothing drawn or painted inside the toggle hook; then one draw, and the first paint
            # of the canvas, of the panel and of every box is already in the new language.
            assert inside_hook == [True]
            assert frames.draws == [text_in("reflection", language)]
            canvas, panel, boxes = frames.first_shown()
            title, panel_title, labels = language_of(result, language)
            assert (canvas, panel) == (title, panel_title)
            assert boxes == labels
    finally:
        switch.switch("en")
        qtbot.wait(1)


class BrokenRedrawTab(SParameterTab):
    """A tab whose redraw raises while ``broken``, before it touches the figure."""

    broken = False

    def redraw(self):
        if self.broken:
            raise RuntimeError("redraw broken")
        super().redraw()


@pytest.mark.parametrize("seen", ["on show", "at once"])
def test_a_failed_refresh_stays_pending_is_reported_once_and_is_retried(qtbot, result, seen):
    switch = LanguageSwitch()
    pages = QTabWidget()
    qtbot.addWidget(pages)
    pages.addTab(SParameterTab(result), "1")
    tab = BrokenRedrawTab(result)
    pages.addTab(tab, "2")
    if seen == "at once":
        pages.setCurrentIndex(1)
    pages.resize(1000, 600)
    pages.show()
    qtbot.waitExposed(pages)
    reflection = tab.plot.fig.axes[0]
    reflection.set_xlim(2.0, 3.0)
    tab.toggles()[trace_label("reflection", (1, 1), "en")].click()
    before = (reflection.get_xlim(), [line.get_visible() for line in reflection.lines])
    tab.broken = True
    try:
        with qtbot.capture_exceptions() as errors:
            switch_to(qtbot, switch, "de")
            if seen == "on show":
                pages.setCurrentIndex(1)
            qtbot.wait(5)
        assert [str(error) for _, error, _ in errors] == ["redraw broken"]
        assert tab.language_refresh.out_of_date
        assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "en")
        tab.broken = False
        # The next show (or switch) tries again, and the view comes back whole.
        if seen == "on show":
            pages.setCurrentIndex(0)
            pages.setCurrentIndex(1)
        else:
            switch_to(qtbot, switch, "de")
        assert not tab.language_refresh.out_of_date
        reflection = tab.plot.fig.axes[0]
        assert reflection.get_title() == text_in("reflection", "de")
        assert (reflection.get_xlim(), [line.get_visible() for line in reflection.lines]) == before
        assert list(tab.toggles())[0] == trace_label("reflection", (1, 1), "de")
    finally:
        switch.switch("en")
        qtbot.wait(1)


class HalfwayRedrawTab(SParameterTab):
    """A tab whose redraw, while ``broken``, clears the first axes and then raises."""

    broken = False

    def redraw(self):
        if self.broken:
            self.plot.fig.axes[0].clear()
            raise RuntimeError("redraw broken half-way")
        super().redraw()


def test_a_redraw_that_failed_half_way_leaves_the_retry_what_it_had_done(qtbot, result):
    # What docs/integration.md says: the axes the broken redraw cleared come back as cleared
    # (autoscaled, every trace shown), the others keep the user's view.
    switch = LanguageSwitch()
    tab = HalfwayRedrawTab(result)
    qtbot.addWidget(tab)
    tab.resize(1000, 600)
    tab.show()
    qtbot.waitExposed(tab)
    first, second = tab.plot.fig.axes
    first.set_xlim(2.0, 3.0)
    second.set_ylim(-9.0, -1.0)
    tab.toggles()[trace_label("reflection", (1, 1), "en")].click()
    tab.toggles()[trace_label("transmission", (2, 1), "en")].click()
    tab.broken = True
    try:
        with qtbot.capture_exceptions() as errors:
            switch_to(qtbot, switch, "de")
        assert [str(error) for _, error, _ in errors] == ["redraw broken half-way"]
        assert tab.language_refresh.out_of_date
        tab.broken = False
        switch_to(qtbot, switch, "fr")
        assert not tab.language_refresh.out_of_date
        first, second = tab.plot.fig.axes
        assert (first.get_autoscalex_on(), first.get_autoscaley_on()) == (True, True)
        assert [line.get_visible() for line in first.lines] == [True, True]
        assert second.get_ylim() == (-9.0, -1.0) and not second.get_autoscaley_on()
        assert [line.get_visible() for line in second.lines] == [False, True]
        assert [box.isChecked() for box in tab.toggles().values()] == [True, True, False, True]
        assert list(tab.toggles())[0] == trace_label("reflection", (1, 1), "fr")
    finally:
        switch.switch("en")
        qtbot.wait(1)


def test_a_show_during_the_refresh_starts_no_second_one_and_a_failure_keeps_the_mark(qtbot, result, refreshes):
    switch = LanguageSwitch()
    pages = QTabWidget()
    qtbot.addWidget(pages)
    pages.addTab(SParameterTab(result), "1")
    tab = BrokenRedrawTab(result)
    pages.addTab(tab, "2")
    pages.resize(1000, 600)
    pages.show()
    qtbot.waitExposed(pages)
    redraw = tab.redraw

    def showing_redraw():  # the canvas is shown, and gets its show event, inside the refresh
        pages.setCurrentIndex(1)
        redraw()

    try:
        switch_to(qtbot, switch, "fr")
        tab.language_refresh._redraw = showing_redraw
        tab.broken = True
        refreshes.clear()
        with pytest.raises(RuntimeError, match="redraw broken"):
            tab.language_refresh.refresh()  # called directly: the error goes to the caller
        assert refreshes == [tab] and tab.language_refresh.out_of_date
        pages.setCurrentIndex(0)
        tab.broken = False
        refreshes.clear()
        assert tab.language_refresh.refresh_if_out_of_date() is True
        assert refreshes == [tab] and not tab.language_refresh.out_of_date
        assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "fr")
    finally:
        switch.switch("en")
        qtbot.wait(1)


@pytest.mark.skipif(shutil.which("xvfb-run") is None or shutil.which("Xvfb") is None,
                    reason="needs xvfb-run and the Xvfb server")
def test_the_widget_trees_under_xvfb(tmp_path):
    # The same tests on X11 (xcb), where windows are real and a floating dock is a window of the
    # window manager's kind; a child pytest on a private Xvfb display.
    environment = dict(os.environ, PYTHONPATH=str(REPO), QT_QPA_PLATFORM="xcb")
    environment.pop("DISPLAY", None)
    proc = subprocess.run(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24 -nolisten tcp", sys.executable, "-m", "pytest",
         "-p", "no:cacheprovider", "-p", "no:xdist", "-q", "-k", "not xvfb", str(Path(__file__))],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout and "skipped" not in proc.stdout.splitlines()[-1]
