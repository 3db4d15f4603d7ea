"""The reusable trace-toggle panel and its tab mixin on real widgets and a real
matplotlib figure (offscreen)."""

from __future__ import annotations

import warnings

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

import numpy as np
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QCheckBox

from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.translations import text, text_in
from src.gui.widgets.trace_toggles import DIMMED_ALPHA, TraceTogglePanel, dim_legend_entries, legend_entries
from src.gui.widgets.traces import Trace

from qt_tabs import QtTab, boxes_drive_their_traces, click, languages, open_tab, plain_axes, shown

X = np.linspace(0.0, 6.0, 50)
# (handle, text) alpha of an entry shown as the legend drew it: no alpha of its own.
AS_DRAWN = (None, None)


def build_with_figure_legend(tab, fig, language):
    """Two axes with a legend each, one figure legend, labels per ``language``."""
    registry = {}
    axes = plain_axes(tab, 2, stacked=True)
    for k, ax in enumerate(axes):
        for n in (1, 2):
            label = f"{language} {k}{n}"
            (registry[label],) = ax.plot(X, np.sin(X * n + k), label=label)
        ax.legend()
    for legend in fig.legends:  # ax.clear() leaves the figure's own
        legend.remove()
    fig.legend(handles=axes[0].lines)
    return registry


def mixin_tab():
    """A tab that uses the mixin: no toolbar, its panel's title names the tab's language; its
    redraw clears each axes; a switch calls the module alone."""
    return QtTab(build_with_figure_legend, style="clear_each", keeper=False, refresh=False, host_hook=True,
                 toolbar=False, title=lambda tab: f"traces ({tab.language})")


@pytest.fixture
def tab(qtbot):
    tab = mixin_tab()
    qtbot.addWidget(tab)
    return tab


def alphas(line):
    return [(handle.get_alpha(), text.get_alpha()) for handle, text in legend_entries(line)]


def test_legend_entries_are_found_in_the_axes_and_the_figure_legend(tab):
    top, bottom = tab.plot.fig.axes
    assert len(legend_entries(top.lines[0])) == 2  # axes legend and figure legend
    assert len(legend_entries(bottom.lines[1])) == 1
    assert [text.get_text() for _, text in legend_entries(bottom.lines[1])] == ["en 12"]


def test_legend_entries_are_found_wherever_a_figure_holds_a_legend(qtbot):
    """A second legend kept with add_artist, an inset's legend, a subfigure's and the
    figure's: the same legends as a walk over every artist of the figure finds."""
    from matplotlib.legend import Legend

    plot = PlotWidget()
    qtbot.addWidget(plot)
    left, right = plot.fig.subfigures(1, 2)
    ax = left.subplots()
    (line,) = ax.plot(X, X, label="trace")
    (other,) = ax.plot(X, -X, label="other")
    kept = ax.legend(handles=[line], loc="upper left")
    ax.add_artist(kept)
    ax.legend(handles=[line, other], loc="lower right")
    inset = ax.inset_axes([0.5, 0.5, 0.4, 0.4])
    inset.plot(X, X)
    inset.legend(handles=[line])
    right.subplots().plot(X, X * 2, label="elsewhere")
    right.legend(handles=[line])
    plot.fig.legend(handles=[line, other])
    legends = set(plot.fig.findobj(Legend))
    assert len(legends) == 5
    owners = {id(text): legend for legend in legends for text in legend.get_texts()}
    found = [owners[id(text)] for _, text in legend_entries(line)]
    assert len(found) == 5 and set(found) == legends
    assert len(legend_entries(other)) == 2


def test_hiding_a_line_dims_it_in_every_legend_that_lists_it_and_nowhere_else(qtbot):
    """A dB axes whose legend also lists the phase line of its twin, a figure legend, and
    a line of another axes with the same label but its own style."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    db, other = plot.fig.subplots(2, 1)
    twin = db.twinx()
    (magnitude,) = db.plot(X, -3 * X, label="|S21|")
    (phase,) = twin.plot(X, np.sin(X), "--", color="C1", label="phase")
    db.legend(handles=[magnitude, phase])
    (namesake,) = other.plot(X, np.cos(X), color="C2", label="phase")
    other.legend()
    plot.fig.legend(handles=[phase, namesake])
    panel = TraceTogglePanel()
    qtbot.addWidget(panel)
    panel.rebuild({"|S21|": True, "phase": True}, {"|S21|": magnitude, "phase": phase})
    owners = {id(text): legend for legend in (db.get_legend(), other.get_legend(), plot.fig.legends[0])
              for text in legend.get_texts()}
    assert [owners[id(text)] for _, text in legend_entries(phase)] == [db.get_legend(), plot.fig.legends[0]]
    assert [owners[id(text)] for _, text in legend_entries(namesake)] == [other.get_legend(), plot.fig.legends[0]]

    panel.boxes()["phase"].click()
    assert not phase.get_visible()
    assert alphas(phase) == [(DIMMED_ALPHA, DIMMED_ALPHA)] * 2
    assert all(alpha != DIMMED_ALPHA for pair in alphas(namesake) + alphas(magnitude) for alpha in pair)
    plot.draw()  # the dimmed legends draw
    panel.boxes()["phase"].click()
    assert alphas(phase) == [AS_DRAWN] * 2


def test_a_check_box_shows_and_hides_its_line_dims_its_legend_and_asks_for_a_repaint(qtbot, tab):
    drawn = []
    tab.plot.mpl_connect("draw_event", drawn.append)
    line = tab._trace_lines["en 01"]
    box = tab.toggles()["en 01"]
    qtbot.wait(10)
    drawn.clear()

    box.click()
    assert not line.get_visible() and not box.isChecked()
    assert alphas(line) == [(DIMMED_ALPHA, DIMMED_ALPHA)] * 2
    qtbot.waitUntil(lambda: len(drawn) > 0, timeout=2000)
    assert all(other.get_visible() and alphas(other)[0] != (DIMMED_ALPHA, DIMMED_ALPHA)
               for label, other in tab._trace_lines.items() if label != "en 01")

    box.click()
    assert line.get_visible() and alphas(line) == [AS_DRAWN] * 2


@pytest.mark.parametrize("value,checked", [(True, True), (False, False), (0, False), (None, False),
                                           (1, True), ("no", True)])
def test_boxes_follow_the_mapping_in_its_order_and_by_truth(qtbot, value, checked):
    panel = TraceTogglePanel()
    qtbot.addWidget(panel)
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    (a,) = ax.plot(X, X, label="a")
    (b,) = ax.plot(X, -X, label="b")
    panel.rebuild({"b": value, "a": True, "orphan": False}, {"a": a, "b": b})
    assert [(label, box.isChecked()) for label, box in panel.boxes().items()] == \
        [("b", checked), ("a", True), ("orphan", False)]
    # A label without a line gets a box that cannot be used.
    assert [box.isEnabled() for box in panel.boxes().values()] == [True, True, False]
    # The boxes are laid out in the mapping's order, before the stretch.
    layout = panel.layout()
    assert [layout.itemAt(i).widget() for i in range(3)] == list(panel.boxes().values())


def test_a_rebuild_of_the_same_traces_keeps_the_boxes_and_wires_only_the_new_lines(qtbot, tab):
    old_lines = dict(tab._trace_lines)
    old_boxes = list(tab.toggles().values())
    tab.toggles()["en 02"].click()
    tab.switch("de")
    qtbot.wait(1)
    assert list(tab.toggles().values()) == old_boxes  # relabelled in place, not made again
    assert sorted(b.text() for b in tab.findChildren(QCheckBox)) == sorted(tab._trace_lines)
    assert list(tab.toggles()) == ["de 01", "de 02", "de 11", "de 12"]
    assert [box.isChecked() for box in tab.toggles().values()] == [True, False, True, True]
    # The hook runs after visibility is back, so the new legends are dimmed where it is hidden.
    assert alphas(tab._trace_lines["de 02"]) == [(DIMMED_ALPHA, DIMMED_ALPHA)] * 2
    assert alphas(tab._trace_lines["de 11"]) == [AS_DRAWN]

    tab.toggles()["de 11"].click()
    assert not tab._trace_lines["de 11"].get_visible()
    assert all(line.get_visible() for label, line in old_lines.items() if label != "en 02")


def test_a_rebuild_of_other_traces_replaces_the_boxes_and_the_old_ones_drive_nothing(qtbot, tab):
    old_boxes = list(tab.toggles().values())
    lines = list(tab._trace_lines.values())
    tab.trace_panel.rebuild({"only": True, "orphan": False}, {"only": lines[3]})
    boxes = tab.toggles()
    assert list(boxes) == ["only", "orphan"] and not set(boxes.values()) & set(old_boxes)
    assert [(b.isChecked(), b.isEnabled()) for b in boxes.values()] == [(True, True), (False, False)]
    old_boxes[0].setChecked(False)  # a box let go, before Qt deletes it: its position is a new box's
    assert lines[3].get_visible()
    boxes["only"].click()
    assert not lines[3].get_visible() and all(line.get_visible() for line in lines[:3])
    qtbot.wait(1)
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    assert sorted(b.text() for b in tab.findChildren(QCheckBox)) == ["only", "orphan"]


def test_dimming_follows_the_lines_as_they_are(tab):
    lines = list(tab._trace_lines.values())
    lines[0].set_visible(False)
    lines[3].set_visible(False)
    dim_legend_entries(lines)
    assert [alphas(line)[0][1] for line in lines] == [DIMMED_ALPHA, None, None, DIMMED_ALPHA]


def test_the_boxes_are_laid_out_when_the_hook_returns(qtbot):
    tab = shown(qtbot, mixin_tab(), (700, 500))
    qtbot.wait(1)
    tab.switch("a language with much longer labels")  # the hook runs inside; no event-loop pass after it
    panel, boxes = tab.trace_panel, list(tab.toggles().values())
    panel_now, tab_now = panel.grab().toImage(), tab.grab().toImage()
    assert all(box.isVisible() and panel.rect().contains(box.geometry()) for box in boxes)
    assert all(box.width() >= box.sizeHint().width() for box in boxes)  # the panel grew to the new labels
    tops = [box.geometry().top() for box in boxes]
    assert tops == sorted(tops) and len(set(tops)) == len(tops)
    qtbot.wait(20)  # what the event loop would still do changes nothing
    assert panel.grab().toImage() == panel_now and tab.grab().toImage() == tab_now


def test_the_panel_title_is_asked_for_again_on_a_language_change(tab):
    assert tab.trace_panel.title() == "traces (en)"
    tab.language = "fr"
    QCoreApplication.sendEvent(tab, QEvent(QEvent.Type.LanguageChange))
    assert tab.trace_panel.title() == "traces (fr)"
    untitled = TraceTogglePanel()
    untitled.setTitle("fixed")
    QCoreApplication.sendEvent(untitled, QEvent(QEvent.Type.LanguageChange))
    assert untitled.title() == "fixed"
    untitled.deleteLater()


# --- labels, on the shared real-widget tab switched through the real translators ----------


def build_odd_labels(tab, fig, language):
    """Traces under labels that are not strings (the module takes any key)."""
    (ax,) = plain_axes(tab)
    lines = [ax.plot(X, np.sin(X + k), label=str(k))[0] for k in range(3)]
    ax.set_title(text("reflection"))
    ax.legend()
    return {1: lines[0], ("S", 2): lines[1], 2.5: Trace(lines[2])}


def test_a_label_that_is_not_a_string_is_shown_as_its_str_and_its_box_drives_its_trace(qtbot, languages):
    tab = open_tab(qtbot, build_odd_labels)
    assert list(tab.toggles()) == ["1", "('S', 2)", "2.5"]
    click(tab.toggles()["('S', 2)"])
    languages.switch("de")
    assert not tab.language_refresh.out_of_date
    assert tab.plot.fig.axes[0].get_title() == text_in("reflection", "de")
    assert [box.isChecked() for box in tab.toggles().values()] == [True, False, True]
    assert boxes_drive_their_traces(tab)


def build_merging_labels(tab, fig, language):
    """Two traces whose labels translate to one text in every language but English."""
    (ax,) = plain_axes(tab)
    registry = {}
    for k, suffix in enumerate(("a", "a" if text("reflection") != text_in("reflection", "en") else "b")):
        label = f"{text('reflection')} {suffix}"
        (registry[label],) = ax.plot(X, np.sin(X + k), label=label)
    return registry


def test_a_switch_that_draws_another_number_of_traces_than_boxes_says_so_once_naming_them(qtbot, languages):
    tab = open_tab(qtbot, build_merging_labels)
    assert len(tab.toggles()) == 2
    with pytest.warns(RuntimeWarning) as warned:
        languages.switch("de")
    german = f"{text_in('reflection', 'de')} a"
    assert [str(w.message) for w in warned] == [
        f"the redraw drew 1 traces where there were 2 check boxes: {[german]!r} for "
        f"{['Reflection a', 'Reflection b']!r}"]
    assert list(tab.toggles()) == [german] and boxes_drive_their_traces(tab)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        languages.switch("fr")  # one trace, one box: nothing to say
    assert list(tab.toggles()) == [f"{text_in('reflection', 'fr')} a"]


def test_two_labels_shown_alike_get_a_box_each_and_the_next_rebuild_lets_both_go(qtbot):
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    (one,), (other,) = ax.plot(X, X), ax.plot(X, -X)
    panel = TraceTogglePanel()
    qtbot.addWidget(panel)
    panel.show()
    qtbot.waitExposed(panel)
    panel.rebuild({1: True, "1": True}, {1: one, "1": other})
    assert panel.texts() == ["1", "1"]
    first, second = [box for box in panel.findChildren(QCheckBox) if box.isVisible()]
    click(second)
    assert (one.get_visible(), other.get_visible()) == (True, False)
    click(first)
    assert (one.get_visible(), other.get_visible()) == (False, False)
    panel.rebuild({"x": True}, {"x": one})
    assert panel.texts() == ["x"] and not first.isVisible() and not second.isVisible()
