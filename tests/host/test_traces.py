"""Traces that are not single lines (an errorbar, stairs, a fill, a scatter, bars) on
real matplotlib figures and real Qt widgets (offscreen): their check box hides all of
them, a language switch keeps them hidden with and without ViewKeeper, and their legend
entries are dimmed, whatever artist the legend draws for them."""

from __future__ import annotations

import contextlib
import gc

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

import numpy as np
from matplotlib.artist import Artist
from matplotlib.collections import LineCollection
from matplotlib.container import BarContainer, ErrorbarContainer
from matplotlib.legend_handler import HandlerBase, HandlerLine2D
from matplotlib.lines import Line2D
from matplotlib.patches import Rectangle, StepPatch
from matplotlib.text import Text
from PySide6.QtCore import QCoreApplication, QEvent

from src.gui.widgets import legend_parts
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.trace_toggles import DIMMED_ALPHA, TraceTogglePanel, dim_legend_entries, legend_entries
from src.gui.widgets.traces import Trace

from qt_tabs import QtTab, plain_axes

X = np.linspace(0.0, 6.0, 13)


def y(offset):
    return np.sin(X + offset) + 2 * offset


# One example of each kind a trace may be: (ax, label, offset) -> the value for _trace_lines.
KINDS = {
    "line": lambda ax, label, k: ax.plot(X, y(k), "o-", label=label)[0],
    "errorbar": lambda ax, label, k: Trace(ax.errorbar(X, y(k), yerr=0.2, capsize=3, label=label)),
    "stairs": lambda ax, label, k: Trace(ax.stairs(y(k)[:-1], X, label=label)),  # a Line2D in the legend
    "stairs_filled": lambda ax, label, k: Trace(ax.stairs(y(k)[:-1], X, fill=True, label=label)),
    "stairs_plain": lambda ax, label, k: ax.stairs(y(k)[:-1], X, label=label),  # the StepPatch itself
    "fill_between": lambda ax, label, k: Trace(ax.fill_between(X, y(k) - 0.3, y(k) + 0.3, alpha=0.4,
                                                               label=label)),
    "scatter": lambda ax, label, k: Trace(ax.scatter(X, y(k), label=label)),
    "bar": lambda ax, label, k: Trace(ax.bar(X + 0.1 * k, y(k), width=0.1, label=label)),
    "bar_hatched": lambda ax, label, k: Trace(ax.bar(X + 0.1 * k, y(k), width=0.1, hatch="//", label=label)),
    "span": lambda ax, label, k: ax.axvspan(k, k + 0.5, color=f"C{k % 2}", alpha=0.2, label=label),  # a Rectangle
    "hist": lambda ax, label, k: Trace(ax.hist(y(k), bins=5, label=label)[2]),  # the label is on its first bar
    "line_and_band": lambda ax, label, k: Trace(
        ax.plot(X, y(k), label=label)[0], ax.fill_between(X, y(k) - 0.3, y(k) + 0.3, alpha=0.2)),
}


def parts(value):
    return value.artists if isinstance(value, Trace) else (value,)


def build_kinds(tab, fig, language):
    """Two axes of two traces of the tab's ``kind``, a legend on each axes and one for the figure.

    With a ``change``, the German drawing has one trace more ("count"), another kind at a
    position ("kind"), or a reference line that is no trace ("reference_line").
    """
    registry = {}
    for k, ax in enumerate(plain_axes(tab, 2)):
        for n in (1, 2):
            label = f"{language} {k}{n}"
            registry[label] = KINDS[tab.kind](ax, label, k + n)
        ax.legend(loc="upper left")
    for legend in fig.legends:
        legend.remove()
    fig.legend(loc="lower right")  # every trace, from the axes
    if tab.change is not None and language == "de":
        ax = fig.axes[0]
        if tab.change == "count":
            registry["de extra"] = KINDS["fill_between"](ax, "de extra", 3)
        elif tab.change == "kind":
            registry["de 01"] = KINDS["bar"](ax, "de 01", 1)
        else:
            ax.axhline(0.0, color="k")
    return registry


@pytest.fixture
def open_tab(qtbot):
    """A tab of ``build_kinds``, not shown, whose check boxes are its own (``TraceToggleHost``):
    the redraw clears each axes or builds the figure anew; a switch is a direct refresh
    through its ``LanguageRefresh``, with or without a ViewKeeper."""
    made = []

    def open_tab(kind, style="clear_each", keeper=False, change=None):
        made.append(tab := QtTab(build_kinds, style=style, keeper=keeper, host_hook=True, width=6.4, height=4.8,
                                 dpi=100, options={"kind": kind, "change": change}))
        return tab
    yield open_tab
    # A switch leaves the canvas's idle draw queued: it runs while the tab is alive, and
    # the tab's cycles go now, not at a garbage collection in the middle of a later draw.
    for tab in made:
        tab.close()
    qtbot.wait(1)
    made.clear()
    gc.collect()


def drawn_parts(tab):
    """Every data artist of the figure, by axes: what the user sees drawn."""
    return [[a.get_visible() for a in (*ax.lines, *ax.collections, *ax.patches)] for ax in tab.plot.fig.axes]


def entry_alphas(value):
    """The alpha of every artist and the text of each legend entry that shows ``value``."""
    found = []
    for legend in legends(value):
        for entry in legend_parts.entries(legend):
            if (entry.handle, entry.text) in legend_entries(value):
                found.append({a.get_alpha() for a in (*entry.parts, entry.text)})
    return found


def legends(value):
    fig = parts(value)[0].get_figure(root=True)
    return [legend for legend in [ax.get_legend() for ax in fig.axes] + fig.legends if legend is not None]


@pytest.mark.parametrize("keeper", [False, True], ids=["module", "keeper"])
@pytest.mark.parametrize("style", ["clear_each", "rebuild"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_trace_hidden_by_its_box_stays_hidden_and_dimmed_through_a_switch(open_tab, kind, style, keeper):
    tab = open_tab(kind, style, keeper)
    shown = drawn_parts(tab)
    as_drawn = entry_alphas(tab._trace_lines["en 02"])  # the legends' own alphas, which no click touched
    assert len(as_drawn) == 2
    tab.toggles()["en 01"].click()  # the first trace of the first axes
    tab.toggles()["en 12"].click()  # the second of the second
    hidden = {"en 01", "en 12"}
    for label, value in tab._trace_lines.items():
        assert all(a.get_visible() == (label not in hidden) for a in parts(value)), label
    # In the axes legend and the figure legend, every artist the entry draws and its text.
    assert all(entry_alphas(tab._trace_lines[label]) == [{DIMMED_ALPHA}] * 2 for label in hidden)
    assert all(entry_alphas(value) == as_drawn for label, value in tab._trace_lines.items()
               if label not in hidden)
    before = drawn_parts(tab)
    old = {id(a) for value in tab._trace_lines.values() for a in parts(value)}

    tab.switch("de")

    traces = tab._trace_lines
    assert list(traces) == ["de 01", "de 02", "de 11", "de 12"]
    assert not old & {id(a) for value in traces.values() for a in parts(value)}, "the redraw drew nothing new"
    assert drawn_parts(tab) == before != shown
    assert [box.isChecked() for box in tab.toggles().values()] == [False, True, True, False]
    assert entry_alphas(traces["de 01"]) == entry_alphas(traces["de 12"]) == [{DIMMED_ALPHA}] * 2
    assert entry_alphas(traces["de 02"]) == entry_alphas(traces["de 11"]) == as_drawn

    # The new boxes drive the new traces; one more switch keeps what they did.
    tab.toggles()["de 01"].click()
    assert all(a.get_visible() for a in parts(traces["de 01"])) and entry_alphas(traces["de 01"]) == as_drawn
    tab.switch("fr")
    assert [box.isChecked() for box in tab.toggles().values()] == [True, True, True, False]
    assert drawn_parts(tab)[0] == shown[0] and drawn_parts(tab)[1] == before[1]
    tab.plot.draw()


def legend_pixels(plot, legend):
    plot.draw()
    box = legend.get_window_extent(plot.get_renderer())
    image = np.asarray(plot.buffer_rgba())
    height = image.shape[0]
    return image[int(height - box.y1) + 2:int(height - box.y0) - 2, int(box.x0) + 2:int(box.x1) - 2].copy()


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_legend_entry_is_dimmed_and_drawn_again_as_the_legend_drew_it(qtbot, kind):
    """A figure legend beside the axes: what it shows depends on the dimming alone."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_axes((0.05, 0.1, 0.5, 0.8))
    traces = {label: KINDS[kind](ax, label, k) for k, label in enumerate(("first", "second"))}
    legend = plot.fig.legend(loc="center right")
    panel = TraceTogglePanel()
    qtbot.addWidget(panel)
    panel.rebuild({label: True for label in traces}, traces)
    untouched, as_drawn = legend_pixels(plot, legend), entry_alphas(traces["second"])

    panel.boxes()["first"].click()
    dimmed = legend_pixels(plot, legend)
    assert not np.array_equal(dimmed, untouched)
    assert entry_alphas(traces["first"]) == [{DIMMED_ALPHA}] and entry_alphas(traces["second"]) == as_drawn

    panel.boxes()["first"].click()
    assert np.array_equal(legend_pixels(plot, legend), untouched)
    assert entry_alphas(traces["first"]) == as_drawn


@pytest.mark.parametrize("kind", list(KINDS))
def test_entries_are_matched_by_what_they_draw_not_by_label_alone(qtbot, kind):
    """Two traces of one label, one kind and two colours; and a dotted line of that label
    in the first trace's colour, in the same legend."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    first = KINDS[kind](ax, "S21", 1)
    second = KINDS[kind](ax, "S21", 2)
    (line,) = ax.plot(X, -X, ":", color="C0", label="S21")
    entries = legend_parts.entries(ax.legend())
    assert len(entries) == 3
    found = [[entries.index(next(e for e in entries if e.text is text)) for _, text in legend_entries(value)]
             for value in (first, second, line)]
    assert sorted(found) == [[0], [1], [2]]

    def alphas():
        return [{a.get_alpha() for a in (*entries[i].parts, entries[i].text)} for (i,) in found]

    as_drawn = alphas()
    first.set_visible(False)
    dim_legend_entries((first, second, line))
    assert alphas() == [{DIMMED_ALPHA}, *as_drawn[1:]]


def test_an_errorbar_entry_is_told_by_its_line_where_the_bars_look_alike(qtbot):
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    first, second = (Trace(ax.errorbar(X, y(k), yerr=0.2, ecolor="k", color=f"C{k}", label="S21"))
                     for k in (1, 2))
    entries = legend_parts.entries(ax.legend())
    assert [[text for _, text in legend_entries(trace)] for trace in (first, second)] == \
        [[entries[0].text], [entries[1].text]]


def test_an_entry_that_draws_the_artists_of_a_trace_side_by_side_is_its_entry(qtbot):
    """matplotlib draws a tuple of handles as one entry."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    trace = KINDS["line_and_band"](ax, "S11", 1)
    other = KINDS["line_and_band"](ax, "S11", 2)
    legend = ax.legend([trace.sources, other.sources], ["S11", "S11"])
    trace.set_visible(False)
    dim_legend_entries((trace, other))
    assert [{a.get_alpha() for a in (*entry.parts, entry.text)} for entry in legend_parts.entries(legend)] == \
        [{DIMMED_ALPHA}, {None}]


def test_a_legend_keeps_every_artist_of_an_entry_where_this_module_reads_it(qtbot):
    """matplotlib's private legend boxes as legend_parts reads them: if this fails, the
    installed matplotlib builds legends otherwise and only the public handle is dimmed."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    ax.errorbar(X, y(1), yerr=0.2, xerr=0.1, capsize=3, label="errorbar")
    ax.stairs(y(2)[:-1], X, label="stairs")
    ax.fill_between(X, y(3), y(3) + 1, label="fill")
    for markerfirst in (True, False):
        legend = ax.legend(markerfirst=markerfirst, ncols=2)
        assert legend_parts.parts_are_reachable(legend)
        entries = legend_parts.entries(legend)
        assert [entry.text for entry in entries] == legend.get_texts()
        assert [entry.handle for entry in entries] == legend.legend_handles
        assert all(entry.complete for entry in entries)
        drawn = {entry.text.get_text(): [type(a).__name__ for a in entry.parts] for entry in entries}
        # The errorbar's entry: both bars, four caps, the line and its markers; one artist for the others.
        assert drawn == {"errorbar": ["LineCollection"] * 2 + ["Line2D"] * 6, "stairs": ["Line2D"],
                         "fill": ["Rectangle"]}


def test_where_the_boxes_are_not_as_expected_the_public_handles_are_dimmed(qtbot, monkeypatch):
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    trace = Trace(ax.errorbar(X, y(1), yerr=0.2, capsize=3, label="errorbar"))
    legend = ax.legend()
    monkeypatch.setattr(legend, "_legend_handle_box", legend._legend_box)
    assert not legend_parts.parts_are_reachable(legend)
    (entry,) = legend_parts.entries(legend)
    assert entry.parts == (legend.legend_handles[0],) and not entry.complete
    trace.set_visible(False)
    dim_legend_entries((trace,))
    assert entry.handle.get_alpha() == entry.text.get_alpha() == DIMMED_ALPHA


def test_an_entry_the_legend_has_no_handler_for_leaves_the_other_texts_in_place(qtbot):
    """matplotlib gives such an entry no text: the texts after it belong to the entries after it."""
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    image = ax.imshow(np.eye(3), extent=(0, 6, 0, 6))
    (line,) = ax.plot(X, y(1), label="line")
    with pytest.warns(UserWarning, match="does not support handles for AxesImage"):
        legend = ax.legend(handles=[image, line], labels=["image", "line"])
    assert legend.legend_handles[0] is None
    line.set_visible(False)
    dim_legend_entries((line, Trace(image, label="image")))
    assert [text.get_alpha() for text in legend.get_texts()] == [DIMMED_ALPHA]
    assert legend.legend_handles[1].get_alpha() == DIMMED_ALPHA


class Badge(Artist):
    """An artist of the application's own, which no legend handler knows."""

    def draw(self, renderer):
        pass


class HandlerBadge(HandlerBase):
    """The application's handler for it: draws a Text and a Badge."""

    def create_artists(self, legend, orig_handle, xdescent, ydescent, width, height, fontsize, trans):
        return [Text(0, 0, "*", transform=trans), Badge()]


def test_artists_of_kinds_the_panel_does_not_know_are_toggled_and_never_raise(qtbot):
    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    badge = Badge()
    badge.set_label("badge")
    ax.add_artist(badge)
    traces = {
        "image": Trace(ax.imshow(np.eye(3), extent=(0, 6, 0, 6)), label="image"),
        "note": Trace(ax.text(1, 1, "note", label="note"), ax.annotate("peak", (2, 2), label="_peak")),
        "badge": badge,  # a plain artist of its own kind
        "stem": Trace(ax.stem(X, y(1), label="stem")),
        "empty": Trace(label="empty"),
    }
    ax.legend(handles=[badge, traces["stem"].sources[0]], labels=["badge", "stem"],
              handler_map={Badge: HandlerBadge()})
    panel = TraceTogglePanel()
    qtbot.addWidget(panel)
    panel.rebuild({label: True for label in traces}, traces)
    for label, trace in traces.items():
        panel.boxes()[label].click()
        assert not trace.get_visible() and not any(a.get_visible() for a in parts(trace))
    assert [{a.get_alpha() for a in (*entry.parts, entry.text)} for entry in legend_parts.entries(ax.get_legend())] \
        == [{DIMMED_ALPHA}] * 2
    plot.draw()
    for box in panel.boxes().values():
        box.click()
    assert all(a.get_visible() for trace in traces.values() for a in parts(trace))
    assert traces["empty"].get_visible()


def test_an_error_of_the_application_is_not_swallowed(qtbot):
    """The application's legend handler that fails once the legend is made: the dimming
    passes its error on."""
    class Failing(HandlerLine2D):
        fail = False

        def create_artists(self, *args):
            if self.fail:
                raise ValueError("the application's handler")
            return super().create_artists(*args)

    plot = PlotWidget()
    qtbot.addWidget(plot)
    ax = plot.fig.add_subplot()
    (line,) = ax.plot(X, y(1), label="line")
    handler = Failing()
    ax.legend(handler_map={Line2D: handler})
    handler.fail = True
    line.set_visible(False)  # a hidden line's entry is looked up and dimmed
    with pytest.raises(ValueError, match="the application's handler"):
        dim_legend_entries((line,))


@pytest.mark.parametrize("kind,change,kept", [
    ("fill_between", "count", False), ("fill_between", "kind", False),
    # The lines of an axes whose number of lines changed are the refresh's, which leaves
    # them as drawn; the trace registry still matches for the rest.
    ("line", "reference_line", False), ("fill_between", "reference_line", True)])
def test_traces_are_left_as_drawn_when_the_positions_no_longer_match(open_tab, kind, change, kept):
    tab = open_tab(kind, change=change)
    tab.toggles()["en 01"].click()
    with pytest.warns(RuntimeWarning, match=r"drew 5 traces where there were 4 check boxes") \
            if change == "count" else contextlib.nullcontext():
        tab.switch("de")
    assert [all(a.get_visible() for a in parts(value)) for value in tab._trace_lines.values()] == \
        [box.isChecked() for box in tab.toggles().values()] == [not kept] + [True] * (len(tab._trace_lines) - 1)


def test_new_data_drawn_by_the_application_is_shown_as_drawn(open_tab):
    """Outside a switch the application draws anew and syncs: nothing is carried over."""
    tab = open_tab("scatter")
    tab.toggles()["en 01"].click()
    tab.redraw()
    tab.sync_trace_toggles()
    assert all(value.get_visible() for value in tab._trace_lines.values())
    assert all(box.isChecked() for box in tab.toggles().values())


def test_a_hidden_tab_keeps_its_hidden_bars_when_it_refreshes_on_show(open_tab):
    """Qt's language change reaches a hidden tab, which refreshes in its show event."""
    tab = open_tab("bar")
    tab.toggles()["en 11"].click()
    tab.language = "de"
    QCoreApplication.sendEvent(tab, QEvent(QEvent.Type.LanguageChange))
    assert tab.language_refresh.out_of_date and list(tab.toggles())[0] == "en 01"
    tab.show()
    assert not tab.language_refresh.out_of_date
    assert [(label, box.isChecked()) for label, box in tab.toggles().items()] == \
        [("de 01", True), ("de 02", True), ("de 11", False), ("de 12", True)]
    assert not any(bar.get_visible() for bar in tab._trace_lines["de 11"].artists)


@pytest.mark.parametrize("visible,expected", [((True, True), True), ((False, True), True), ((True, False), True),
                                               ((False, False), False)])
def test_a_trace_answers_shown_while_any_of_it_is_drawn(visible, expected):
    container = ErrorbarContainer((Line2D(X, X), (), (LineCollection([]),)), has_yerr=True, label="e")
    trace = Trace(container)
    for artist, shown in zip(trace.artists, visible):
        artist.set_visible(shown)
    assert trace.get_visible() is expected
    trace.set_visible(not expected)
    assert [a.get_visible() for a in trace.artists] == [not expected] * 2


def test_a_trace_takes_its_artists_once_and_its_label_from_the_first_that_has_one():
    step = StepPatch(X[:-1], X, label="_hidden")
    bar = Rectangle((0, 0), 1, 1, label="bar")
    trace = Trace(step, bar, step)
    assert trace.artists == (step, bar) and trace.get_label() == "bar"
    # A container without a label of its own, whose first bar has one (what hist draws).
    bars = BarContainer([Rectangle((0, 0), 1, 1, label="first"), bar], label="_nolegend_")
    assert Trace(bars).get_label() == "first"
    assert Trace(step, label="mine").get_label() == "mine" and Trace(step).get_label() == ""
    with pytest.raises(TypeError, match="not ndarray"):
        Trace(X)
