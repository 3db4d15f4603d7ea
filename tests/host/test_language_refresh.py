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

import numpy as np
import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

from matplotlib.artist import Artist
from matplotlib.backends.backend_qt import NavigationToolbar2QT
from PySide6.QtCore import QCoreApplication, QEvent, QObject, Qt, QTranslator
from PySide6.QtWidgets import QCheckBox, QDockWidget, QMainWindow, QStackedWidget, QTabWidget, QVBoxLayout, QWidget

from src.gui.tabs.sparameter_data import SAMPLE_S2P, compute_result, read_touchstone_2port
from src.gui.tabs.sparameter_tab import SParameterTab
from src.gui.translations import LanguageSwitch, qm_path, text, text_in, trace_label
from src.gui.widgets.language_refresh import LanguageRefresh
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.view_keeper import ViewKeeper
from qt_tabs import (FAILURES, GROUPS, STYLES, Languages, boxes_drive_their_traces, build_groups, click,
                     drag_zoom, languages, mouse_drag, open_tab, plain_axes, refreshes, shown, view)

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
def switch(request, qtbot, qapp):
    """Something that puts the application into a language; English again after the test."""
    switch = Languages(qtbot, LanguageSwitch() if request.param == "LanguageSwitch" else OwnTranslators())
    yield switch
    switch.switch("en")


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


def show_all(qtbot, windows):
    for window in windows:
        shown(qtbot, window, (1000, 600))
    qtbot.wait(5)


@pytest.mark.parametrize("tree", TREES)
def test_each_tree_refreshes_a_plot_once_per_switch_and_shows_the_new_language_when_seen(
        qtbot, result, switch, refreshes, tree):
    windows, tab, reveal = build(qtbot, result, tree)
    show_all(qtbot, windows)
    assert tab.plot.isVisible() == (reveal is None)
    frames = Frames(tab)

    for language in ["de", "fr", "es"]:
        frames.clear()
        refreshes.clear()
        switch.switch(language)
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
        qtbot, result, languages, tree):
    windows, tab, _ = build(qtbot, result, tree)
    show_all(qtbot, windows)
    frames = Frames(tab)
    inside_hook = []
    rebuild = tab.trace_panel.rebuild

    def watched_rebuild(mapping, lines):  # what the toggle hook drives
        before = (len(frames.draws), len(frames.canvas), len(frames.panel), len(frames.boxes))
        rebuild(mapping, lines)
        inside_hook.append(before == (len(frames.draws), len(frames.canvas), len(frames.panel), len(frames.boxes)))

    tab.trace_panel.rebuild = watched_rebuild
    for language in ["de", "fr", "en"]:
        frames.clear()
        inside_hook.clear()
        languages.switch(language)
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


class BrokenRedrawTab(SParameterTab):
    """A tab whose redraw raises while ``broken``, before it touches the figure; ``before``
    runs first in every redraw."""

    broken = False
    before = None

    def redraw(self):
        if self.before is not None:
            self.before()
        if self.broken:
            raise RuntimeError("redraw broken")
        super().redraw()


def broken_second_page(qtbot, result, current=0):
    """(the pages, the broken tab): an S-parameter tab, and a BrokenRedrawTab behind it unless
    ``current`` is 1."""
    pages = QTabWidget()
    pages.addTab(SParameterTab(result), "1")
    tab = BrokenRedrawTab(result)
    pages.addTab(tab, "2")
    pages.setCurrentIndex(current)
    return shown(qtbot, pages, (1000, 600)), tab


@pytest.mark.parametrize("seen", ["on show", "at once"])
def test_a_failed_refresh_stays_pending_is_reported_once_and_is_retried(qtbot, result, languages, seen):
    pages, tab = broken_second_page(qtbot, result, 1 if seen == "at once" else 0)
    reflection = tab.plot.fig.axes[0]
    reflection.set_xlim(2.0, 3.0)
    tab.toggles()[trace_label("reflection", (1, 1), "en")].click()
    before = (reflection.get_xlim(), [line.get_visible() for line in reflection.lines])
    tab.broken = True
    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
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
        languages.switch("de")
    assert not tab.language_refresh.out_of_date
    reflection = tab.plot.fig.axes[0]
    assert reflection.get_title() == text_in("reflection", "de")
    assert (reflection.get_xlim(), [line.get_visible() for line in reflection.lines]) == before
    assert list(tab.toggles())[0] == trace_label("reflection", (1, 1), "de")


# --- a failed refresh, mended by the next one -------------------------------------------
#
# Each row breaks one refresh at one point, in one redraw style, with or without the keeper;
# the next good switch must give the view of a tab never switched (the control, hidden so
# that no switch reaches it), check boxes in the new language that drive the traces drawn,
# and, with the keeper, the toolbar history of before.

POINTS = [*FAILURES, "hook", "keeper_put"]
BROKEN = [pytest.param(point, style, keeper, id=f"{point}-{style}-{'keeper' if keeper else 'module'}")
          for point in POINTS for style in STYLES for keeper in (True, False)
          if keeper or point != "keeper_put"]


def once(owner, name, error):
    """``owner.name`` raises ``error`` at its next call, then is what it was."""
    def failing(*args):
        delattr(owner, name)
        raise error
    setattr(owner, name, failing)


def user_view(qtbot, tab):
    """What a user does: zooms both axes with the toolbar, hides a line and a scatter with
    their check boxes."""
    first, second = tab.plot.fig.axes
    drag_zoom(tab, first, (3.0, -0.5), (7.0, 1.0))
    drag_zoom(tab, second, (2.0, 9.0), (5.0, 12.0))
    boxes = list(tab.toggles().values())
    click(boxes[0])
    click(boxes[5])


@pytest.mark.parametrize("point,style,keeper", BROKEN)
def test_after_a_failed_refresh_the_next_switch_puts_back_the_view_of_before(qtbot, languages, point, style,
                                                                             keeper):
    tab = open_tab(qtbot, build_groups, style=style, keeper=keeper)
    control = open_tab(qtbot, build_groups, style=style, keeper=keeper)
    for each in (tab, control):
        user_view(qtbot, each)
    control.hide()
    before = view(control)
    assert view(tab) == before and before[1] == [False, True, True, True, True, False]
    if point in FAILURES:
        tab.fail = point
    elif point == "hook":
        once(tab.trace_panel, "rebuild", RuntimeError("toggle hook broken"))
    else:
        once(tab.keeper, "put_drawn", RuntimeError("keeper broken"))

    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
    assert len(errors) == 1 and tab.language_refresh.out_of_date
    languages.switch("fr")

    assert not tab.language_refresh.out_of_date
    assert [ax.get_title() for ax in tab.plot.fig.axes] == [text_in(group, "fr") for group in GROUPS]
    assert list(tab.toggles()) == [trace_label(group, ports, "fr") for group in GROUPS
                                   for ports in ((1, 1), (2, 2), (2, 1))]
    assert view(tab) == view(control) == before
    if keeper:  # the history of before: Back goes where it goes on the control
        for each in (tab, control):
            each.toolbar.back()
        assert view(tab) == view(control) != before
        for each in (tab, control):
            each.toolbar.forward()
    assert boxes_drive_their_traces(tab)


def test_switches_that_arrive_during_a_refresh_end_in_the_last_language_with_one_more_refresh(
        qtbot, languages, refreshes):
    tab = open_tab(qtbot, build_groups)
    arriving = ["fr", "es"]
    build = tab.build

    def pumping_build(tab_, fig, language):  # a progress dialog: the event loop runs inside the redraw
        while arriving:
            languages.translators.switch(arriving.pop(0))
            QCoreApplication.processEvents()
        return build(tab_, fig, language)

    tab.build = pumping_build
    first = tab.toggles()[trace_label("reflection", (1, 1), "en")]
    click(first)
    languages.switch("de")
    qtbot.wait(20)
    assert refreshes == [tab, tab] and not tab.language_refresh.out_of_date
    assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "es")
    assert list(tab.toggles())[0] == trace_label("reflection", (1, 1), "es")
    assert [box.isChecked() for box in tab.toggles().values()] == [False, True, True, True, True, True]
    assert boxes_drive_their_traces(tab)


def test_a_show_during_the_refresh_starts_no_second_one_and_a_failure_keeps_the_mark(qtbot, result, languages,
                                                                                    refreshes):
    pages, tab = broken_second_page(qtbot, result)

    def show():  # the canvas is shown, and gets its show event, inside the refresh
        pages.setCurrentIndex(1)

    languages.switch("fr")
    tab.before = show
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


def build_draggable_legends(tab, fig, language):
    """Two axes of one line each, titled in the installed language, with a draggable legend."""
    registry = {}
    for k, (ax, group) in enumerate(zip(plain_axes(tab, 2, stacked=True), GROUPS)):
        (registry[text(group)],) = ax.plot(np.linspace(1.0, 9.0, 50), np.sin(np.linspace(k, 9, 50)),
                                           label=text(group))
        ax.set_title(text(group))
        ax.legend(loc="lower left").set_draggable(True)
    return registry


class SParameterDragTab(QWidget):
    """The S-parameter tab under matplotlib's Qt toolbar (its redraw clears each axes)."""

    def __init__(self, result):
        super().__init__()
        self.inner = SParameterTab(result)
        self.plot, self.language_refresh = self.inner.plot, self.inner.language_refresh
        self.toolbar = NavigationToolbar2QT(self.plot, self)
        layout = QVBoxLayout(self)
        layout.addWidget(self.toolbar)
        layout.addWidget(self.inner, 1)


def held_view(plot, legend):
    """What a drag changes: every axes' limits, or where the first axes' legend is (in its axes:
    the axes of the S-parameter tab are laid out a little otherwise in German)."""
    axes = plot.fig.axes
    if not legend:
        return [(ax.get_xlim(), ax.get_ylim()) for ax in axes]
    return tuple(np.round(axes[0].transAxes.inverted().transform(axes[0].get_legend().get_window_extent().p0), 9))


@pytest.mark.parametrize("style", ["rebuild", "clear_each", "sparameter_tab"])
@pytest.mark.parametrize("mode", ["zoom", "pan", "legend"])
def test_a_switch_during_a_held_drag_keeps_the_drag_and_ends_in_the_new_language(qtbot, result, languages,
                                                                                style, mode):

    def drag(switch_while_held):
        """A drag on the first axes in the toolbar's mode, or of its legend:
        (the view before, after, after Back; the titles)."""
        if style == "sparameter_tab":
            tab = shown(qtbot, SParameterDragTab(result), (640, 520))
        else:  # a plot under the toolbar, refreshed by its LanguageRefresh with a keeper
            tab = open_tab(qtbot, build_draggable_legends, (640, 520), style=style, panel=False, keeper="handed")
        plot = tab.plot
        plot.draw()
        before = held_view(plot, mode == "legend")
        ax = plot.fig.axes[0]
        if mode == "legend":
            box = ax.get_legend().get_window_extent()
            x, y = (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2
            points = [(x, y), (x + 60, y + 40), (x + 150, y + 90)]
        else:
            getattr(tab.toolbar, mode)()
            points = ax.transAxes.transform([(0.2, 0.3), (0.4, 0.5), (0.7, 0.8)])
        # Qt delivers the switch under the held button.
        mouse_drag(plot, *points, held=(lambda: languages.switch("de")) if switch_while_held else None)
        qtbot.wait(1)
        plot.draw()
        after, titles = held_view(plot, mode == "legend"), [ax.get_title() for ax in plot.fig.axes]
        tab.toolbar.back()
        tab.hide()  # the next window's mouse events are its own
        return before, after, held_view(plot, mode == "legend"), titles

    control = drag(False)
    before, after, back, titles = drag(True)
    assert titles == [text_in("reflection", "de"), text_in("transmission", "de")]
    assert after == control[1] and after != before  # the whole drag, kept
    assert back == control[2]  # and Back goes to the view before it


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


def test_a_tab_written_to_the_older_guide_keeps_working(qtbot, languages):
    # The older guide: no toolbar, the toggle hook the tab's own (TraceToggleHost), the keeper
    # made by the tab and handed in, the first boxes from sync_trace_toggles().
    tab = open_tab(qtbot, build_groups, (800, 500), style="clear_each", toolbar=False, host_hook=True,
                   keeper="handed")
    tab.plot.fig.axes[0].set_xlim(2.0, 5.0)
    click(tab.toggles()[trace_label("reflection", (2, 1), "en")])
    before = view(tab)
    languages.switch("de")
    assert view(tab) == before and list(tab.toggles())[0] == trace_label("reflection", (1, 1), "de")
    tab.fail = "half_way"
    with qtbot.capture_exceptions() as errors:
        languages.switch("fr")
    assert len(errors) == 1 and tab.language_refresh.out_of_date
    languages.switch("es")
    assert view(tab) == before and list(tab.toggles())[0] == trace_label("reflection", (1, 1), "es")
    assert boxes_drive_their_traces(tab)


def walk_one_switch(tab, languages, language, monkeypatch):
    """One switch, followed with sys.setprofile: the functions of the tab's class called from
    outside it while the plot refreshes, and how often each artist's visibility was set."""
    tab_code = {function.__code__ for klass in type(tab).__mro__ if klass.__module__.startswith(("src.gui.tabs",
                                                                                                 "qt_tabs"))
                for function in vars(klass).values() if hasattr(function, "__code__")}
    refresh_code = LanguageRefresh.refresh.__code__
    into_tab, inside, puts = [], [], {}
    set_visible = Artist.set_visible

    def counting_set_visible(artist, visible):
        if inside:
            puts[id(artist)] = puts.get(id(artist), 0) + 1
        set_visible(artist, visible)

    def walk(frame, event, arg):
        if event == "call" and frame.f_code is refresh_code:
            inside.append(frame)
        elif event == "return" and inside and frame is inside[-1]:
            inside.pop()
        elif event == "call" and inside and frame.f_code in tab_code and frame.f_back.f_code not in tab_code:
            into_tab.append(frame.f_code.co_name)

    monkeypatch.setattr(Artist, "set_visible", counting_set_visible)
    sys.setprofile(walk)
    try:
        languages.switch(language)
    finally:
        sys.setprofile(None)
        monkeypatch.undo()
    return into_tab, puts


@pytest.mark.parametrize("keeper", [True, False], ids=["keeper", "module"])
def test_one_switch_calls_into_the_tab_only_for_its_redraw_and_puts_each_artist_back_once(
        qtbot, languages, monkeypatch, keeper):
    tab = open_tab(qtbot, build_groups, keeper=keeper)
    click(tab.toggles()[trace_label("reflection", (1, 1), "en")])
    click(tab.toggles()[trace_label("transmission", (2, 1), "en")])
    into_tab, puts = walk_one_switch(tab, languages, "de", monkeypatch)
    assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "de")
    assert into_tab == ["redraw"]
    data = [a for ax in tab.plot.fig.axes for a in (*ax.lines, *ax.collections)]
    assert [puts.get(id(a), 0) for a in data] == [1, 1, 1, 1, 1, 1]
    assert [a.get_visible() for a in data] == [False, True, True, True, True, False]


def test_a_switch_of_the_sparameter_tab_calls_into_its_class_only_for_its_redraw(qtbot, languages, result,
                                                                               monkeypatch):
    tab = shown(qtbot, SParameterTab(result))
    into_tab, puts = walk_one_switch(tab, languages, "fr", monkeypatch)
    assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "fr")
    assert into_tab == ["redraw"]
    assert all(puts.get(id(line), 0) == 1 for ax in tab.plot.fig.axes for line in ax.lines)


def test_new_data_drawn_after_a_failed_switch_is_told_in_one_call_and_the_next_switch_keeps_its_view(
        qtbot, languages):
    tab = open_tab(qtbot, build_groups)
    user_view(qtbot, tab)
    tab.fail = "after_clear"
    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
    assert len(errors) == 1 and tab.language_refresh.out_of_date
    tab.redraw()  # the application draws its new data, in the language now installed
    tab.language_refresh.drawn()
    assert list(tab.toggles()) == [trace_label(group, ports, "de") for group in GROUPS
                                   for ports in ((1, 1), (2, 2), (2, 1))]
    assert all(box.isChecked() for box in tab.toggles().values()) and boxes_drive_their_traces(tab)
    first, second = tab.plot.fig.axes
    first.set_xlim(4.0, 6.0)
    shown = view(tab)
    languages.switch("fr")
    assert not tab.language_refresh.out_of_date and view(tab) == shown  # not the view kept aside before
    assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "fr")


def test_the_plot_is_given_once_a_keeper_of_another_plot_is_refused_and_one_can_be_made(qtbot):
    tab = open_tab(qtbot, build_groups, keeper=False)
    other = PlotWidget()
    qtbot.addWidget(other)
    with pytest.raises(ValueError, match="the keeper keeps the view of another plot"):
        LanguageRefresh(tab, tab.plot, tab.redraw, keeper=ViewKeeper(other))
    made = LanguageRefresh(tab, tab.plot, tab.redraw, keeper=True)
    assert made.keeper is not None and made.keeper.plot is tab.plot and tab.language_refresh.keeper is None
