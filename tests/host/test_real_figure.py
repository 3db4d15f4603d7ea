"""refresh_cached_plot on real matplotlib figures in the real PlotWidget
(offscreen): a redraw that clears the whole figure and plots again with new
labels keeps the zoom, the autoscale flags and the hidden traces, and the
tab's toggles show the restored visibility; and, figure kind by figure kind,
what is kept and what is not."""

from __future__ import annotations

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")

import matplotlib
import numpy as np
from PySide6.QtWidgets import QCheckBox, QVBoxLayout, QWidget

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget
from src.gui.widgets.trace_toggles import DIMMED_ALPHA, legend_entries

from qt_tabs import STYLES, QtTab, plain_axes

# Trace labels per language, in drawing order: two axes of two traces.
LABELS = {
    "en": (("Reflection |S11|", "Reflection |S22|"), ("Transmission |S21|", "Transmission |S12|")),
    "de": (("Reflexion |S11|", "Reflexion |S22|"), ("Übertragung |S21|", "Übertragung |S12|")),
}
FREQUENCY = np.linspace(1.0, 10.0, 200)
CURVES = (
    (-20 + 5 * np.sin(FREQUENCY), -25 + 4 * np.cos(FREQUENCY)),
    (-3 - 0.2 * FREQUENCY, -3.5 - 0.25 * FREQUENCY),
)


class ToggleTab(QWidget):
    """A small tab with one check box per trace, rebuilt from a mapping."""

    def __init__(self):
        super().__init__()
        self._layout = QVBoxLayout(self)
        self._boxes: list[QCheckBox] = []
        self._trace_lines: dict[str, object] = {}

    def _rebuild_trace_toggles(self, mapping):
        for box in self._boxes:
            self._layout.removeWidget(box)
            box.deleteLater()
        self._boxes = []
        for label, visible in mapping.items():
            box = QCheckBox(label, self)
            box.setChecked(bool(visible))
            self._layout.addWidget(box)
            self._boxes.append(box)

    def toggles(self):
        return [(box.text(), box.isChecked()) for box in self._boxes]


def draw(plot, tab, language):
    """Display only: clear the figure and plot the same data again."""
    plot.fig.clear()
    tab._trace_lines = {}
    for row, (labels, curves) in enumerate(zip(LABELS[language], CURVES)):
        ax = plot.fig.add_subplot(2, 1, row + 1)
        for label, curve in zip(labels, curves):
            (line,) = ax.plot(FREQUENCY, curve, label=label)
            tab._trace_lines[label] = line
        ax.legend()


def view(fig):
    return [(ax.get_xlim(), ax.get_ylim(), ax.get_autoscalex_on(), ax.get_autoscaley_on())
            for ax in fig.axes]


def shown(fig):
    return [[(line.get_label(), line.get_visible()) for line in ax.lines] for ax in fig.axes]


def test_zoom_and_hidden_traces_survive_a_relabelling_redraw(qtbot):
    plot = PlotWidget()
    tab = ToggleTab()
    qtbot.addWidget(plot)
    qtbot.addWidget(tab)
    draw(plot, tab, "en")
    tab._rebuild_trace_toggles({label: line.get_visible() for label, line in tab._trace_lines.items()})

    top, bottom = plot.fig.axes
    top.set_xlim(2.0, 4.5)          # zoom: both autoscale flags go off
    top.set_ylim(-30.0, -10.0)
    bottom.set_xlim(3.0, 7.0)       # pan in x only: y still autoscales
    tab._trace_lines["Reflection |S22|"].set_visible(False)
    tab._trace_lines["Transmission |S21|"].set_visible(False)
    kept = view(plot.fig)
    assert [(v[2], v[3]) for v in kept] == [(False, False), (False, True)]

    drawn = []
    plot.mpl_connect("draw_event", drawn.append)
    qtbot.wait(10)
    drawn.clear()

    assert refresh_cached_plot(tab, plot, lambda: draw(plot, tab, "de")) is None

    new_top, new_bottom = plot.fig.axes
    assert new_top is not top and new_bottom is not bottom
    assert view(plot.fig) == kept
    assert shown(plot.fig) == [
        [("Reflexion |S11|", True), ("Reflexion |S22|", False)],
        [("Übertragung |S21|", False), ("Übertragung |S12|", True)],
    ]
    assert tab.toggles() == [
        ("Reflexion |S11|", True), ("Reflexion |S22|", False),
        ("Übertragung |S21|", False), ("Übertragung |S12|", True),
    ]
    qtbot.waitUntil(lambda: len(drawn) > 0, timeout=2000)

    # The redraw on its own resets all of it: what survived was the refresh's doing.
    draw(plot, tab, "en")
    assert view(plot.fig) != kept
    assert all(visible for axes in shown(plot.fig) for _, visible in axes)


# --- what is kept on real figures of many kinds --------------------------------
#
# Each figure below is drawn by a display-only redraw that builds it again in
# the tab's language. The tab is the real host piece: TraceToggleHost with a
# TraceTogglePanel, so the hook's mapping shows up in its check boxes. The
# user's view is set, the language switched through refresh_cached_plot, and
# what came back is compared by position with what was set. docs/integration.md
# gives the table these tests measure.

WORDS = {
    "en": {"trace": "Trace", "second": "Second", "input": "Input", "output": "Output", "inset": "Inset"},
    "de": {"trace": "Kurve", "second": "Zweite", "input": "Eingang", "output": "Ausgang", "inset": "Einsatz"},
}
X = np.linspace(1.0, 10.0, 60)


def word(key, language, n=""):
    return f"{WORDS[language][key]}{n}"


@pytest.fixture
def open_tab(qtbot):
    """A tab, not shown, whose display-only redraw is ``build(tab, fig, language) -> label ->
    line`` (in ``style``), its check boxes its own (``TraceToggleHost``) unless ``panel`` is
    False; a switch calls the module alone. ``options`` as QtTab takes them."""
    def open_(build, style="rebuild", panel=True, **options):
        tab = QtTab(build, style=style, keeper=False, panel=panel, refresh=False, host_hook=panel,
                    toolbar=False, width=6.4, height=4.8, dpi=100, options=options)
        qtbot.addWidget(tab)
        return tab
    return open_


def two_lines(ax, language, offset=0):
    lines = {}
    for n, shift in ((1, 0.0), (2, 3.0)):
        label = word("trace", language, n + offset)
        (lines[label],) = ax.plot(X, np.sin(X + n) * (1 + shift) + shift, label=label)
    ax.legend()
    return lines


def build_subplots_2x2(tab, fig, language):
    lines = {}
    for k, ax in enumerate(fig.subplots(2, 2).flat):
        lines.update(two_lines(ax, language, 10 * k))
    return lines


def build_sharex(tab, fig, language):
    top, bottom = fig.subplots(2, 1, sharex=True)
    return {**two_lines(top, language), **two_lines(bottom, language, 10)}


def build_polar(tab, fig, language):
    ax = fig.add_subplot(projection="polar")
    lines = {}
    for n in (1, 2):
        label = word("trace", language, n)
        (lines[label],) = ax.plot(np.linspace(0, 2 * np.pi, 60), 1 + 0.5 * n + np.sin(3 * X), label=label)
    ax.legend()
    return lines


def build_twinx(tab, fig, language):
    ax = fig.add_subplot()
    twin = ax.twinx()
    return {**two_lines(ax, language), **two_lines(twin, language, 10)}


def build_image_colorbar(tab, fig, language):
    ax = fig.add_subplot()
    image = ax.imshow(np.outer(np.sin(X), np.cos(X)), extent=(1, 10, 1, 10), origin="lower")
    fig.colorbar(image, ax=ax, label=word("trace", language))
    return two_lines(ax, language)


def build_grid_inset(tab, fig, language):
    from mpl_toolkits.axes_grid1.inset_locator import inset_axes

    ax = fig.add_subplot()
    inset = inset_axes(ax, width="35%", height="35%", loc="upper right")
    return {**two_lines(ax, language), **two_lines(inset, language, 10)}


def build_smith(tab, fig, language):
    skrf = pytest.importorskip("skrf")
    ax = fig.add_subplot()
    network = skrf.data.ring_slot
    for m in (0, 1):
        network.plot_s_smith(m=m, n=m, ax=ax, label=word("trace", language, m + 1))
    return {line.get_label(): line for line in ax.lines if not line.get_label().startswith("_")}


def view(fig):
    """Limits and autoscale flags per axes, by position."""
    return [(tuple(ax.get_xlim()), tuple(ax.get_ylim()), ax.get_autoscalex_on(), ax.get_autoscaley_on())
            for ax in fig.axes]


def visibility(fig):
    return [[line.get_visible() for line in ax.lines] for ax in fig.axes]


def zoom_each(fig):
    """The user's view: every axes zoomed into the middle of its range; on the
    first only in x, so its y autoscale stays on."""
    for k, ax in enumerate(fig.axes):
        (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
        ax.set_xlim(x0 + 0.2 * (x1 - x0), x1 - 0.3 * (x1 - x0))
        if k:
            ax.set_ylim(y0 + 0.1 * (y1 - y0), y1 - 0.25 * (y1 - y0))


def hide(tab, *labels):
    for label in labels:
        tab.toggles()[label].click()


def boxes(tab):
    return [(label, box.isChecked()) for label, box in tab.toggles().items()]


def dimmed(line):
    entries = legend_entries(line)
    assert entries, f"{line.get_label()} has no legend entry"
    return all(text.get_alpha() == DIMMED_ALPHA for _, text in entries)


@pytest.mark.parametrize("build", [build_subplots_2x2, build_sharex, build_polar, build_twinx,
                                   build_image_colorbar, build_grid_inset, build_smith],
                         ids=lambda build: build.__name__.removeprefix("build_"))
def test_figures_kept_whole_across_a_relabelling_redraw(open_tab, build):
    tab = open_tab(build)
    fig = tab.plot.fig
    untouched = view(fig)
    zoom_each(fig)
    hide(tab, word("trace", "en", 1), list(tab.toggles())[-1])
    before, hidden = view(fig), visibility(fig)
    assert before != untouched and not all(all(v) for v in hidden)
    old_axes = list(fig.axes)

    assert tab.switch("de") is None

    assert not any(new is old for new, old in zip(fig.axes, old_axes)), "the redraw did not build again"
    assert list(tab.toggles()) == list(tab._trace_lines) and word("trace", "de", 1) in tab.toggles()
    assert view(fig) == before
    assert visibility(fig) == hidden
    assert boxes(tab) == [(label, line.get_visible()) for label, line in tab._trace_lines.items()]
    # The panel dims from the hook, after visibility is back.
    assert [dimmed(line) for line in tab._trace_lines.values()] == \
        [not line.get_visible() for line in tab._trace_lines.values()]
    # The redraw alone gives the untouched figure: what survived was the refresh's doing.
    tab.redraw()
    assert view(fig) == untouched and all(all(v) for v in visibility(fig))


def build_exponential(tab, fig, language):
    """Two lines of powers of ten; ``log_redraw``: the redraw sets the log y scale itself."""
    ax = fig.add_subplot()
    lines = two_lines(ax, language)
    for line in lines.values():
        line.set_ydata(10 ** line.get_ydata())
    ax.relim()
    ax.autoscale_view()
    if tab.log_redraw:
        ax.set_yscale("log")
    return lines


def test_a_log_scale_set_by_the_redraw_is_kept_with_its_limits(open_tab):
    tab = open_tab(build_exponential, log_redraw=True)
    ax = tab.plot.fig.axes[0]
    ax.set_ylim(2.0, 50.0)
    hide(tab, word("trace", "en", 2))
    before = view(tab.plot.fig)
    assert tab.switch("de") is None
    ax = tab.plot.fig.axes[0]
    assert ax.get_yscale() == "log"
    assert view(tab.plot.fig) == before and visibility(tab.plot.fig) == [[True, False]]


def test_a_scale_the_user_set_is_lost_when_the_redraw_does_not_set_it(open_tab):
    tab = open_tab(build_exponential, log_redraw=False)
    ax = tab.plot.fig.axes[0]
    ax.set_yscale("log")
    ax.set_ylim(2.0, 50.0)
    before = view(tab.plot.fig)
    assert tab.switch("de") is None
    ax = tab.plot.fig.axes[0]
    # The limits are numbers and come back; the scale is not captured.
    assert view(tab.plot.fig) == before
    assert ax.get_yscale() == "linear"


def build_3d(tab, fig, language):
    ax = fig.add_subplot(projection="3d")
    lines = {}
    for n in (1, 2):
        label = word("trace", language, n)
        (lines[label],) = ax.plot(X, np.sin(X) * n, np.cos(X) + n, label=label)
    ax.legend()
    return lines


def test_3d_axes_keep_x_and_y_but_lose_z_limits_and_the_view_angles(open_tab):
    tab = open_tab(build_3d)
    ax = tab.plot.fig.axes[0]
    default_z, default_angles = ax.get_zlim(), (ax.elev, ax.azim)
    ax.set_xlim(2.0, 6.0)
    ax.set_ylim(-1.0, 1.5)
    ax.set_zlim(0.5, 2.0)
    ax.view_init(elev=12.0, azim=40.0)
    hide(tab, word("trace", "en", 1))
    before = view(tab.plot.fig)
    assert not ax.get_autoscalez_on()

    assert tab.switch("de") is None

    ax = tab.plot.fig.axes[0]
    assert view(tab.plot.fig) == before and visibility(tab.plot.fig) == [[False, True]]
    assert ax.get_zlim() == pytest.approx(default_z) and ax.get_autoscalez_on()
    assert (ax.elev, ax.azim) == default_angles


def build_child_inset(tab, fig, language):
    ax = fig.add_subplot()
    lines = two_lines(ax, language)
    inset = ax.inset_axes([0.55, 0.55, 0.4, 0.4])
    label = word("inset", language)
    (lines[label],) = inset.plot(X, np.cos(X), label=label)
    inset.legend()
    return lines


def test_axes_inset_children_are_not_kept_and_reported_shown(open_tab):
    tab = open_tab(build_child_inset)
    (ax,) = tab.plot.fig.axes
    (inset,) = ax.child_axes
    fresh_inset = (inset.get_xlim(), inset.get_ylim())
    ax.set_xlim(3.0, 7.0)
    inset.set_xlim(4.0, 5.0)
    inset.set_ylim(-0.2, 0.2)
    hide(tab, word("inset", "en"))
    before = view(tab.plot.fig)

    assert tab.switch("de") is None

    (ax,) = tab.plot.fig.axes
    (inset,) = ax.child_axes
    assert view(tab.plot.fig) == before  # the parent axes
    assert (inset.get_xlim(), inset.get_ylim()) == fresh_inset
    assert inset.lines[0].get_visible()
    # The hook reads the line as the redraw left it: its box comes back checked.
    assert boxes(tab)[-1] == (word("inset", "de"), True)


def build_collections(tab, fig, language):
    ax = fig.add_subplot()
    lines = two_lines(ax, language)
    ax.scatter(X, np.cos(X), label=word("input", language))
    ax.fill_between(X, -1.0, np.cos(X) - 1.0, alpha=0.3, label=word("output", language))
    return lines


def test_scatter_and_fill_between_keep_limits_but_not_their_visibility(open_tab):
    tab = open_tab(build_collections)
    ax = tab.plot.fig.axes[0]
    ax.set_xlim(2.0, 8.0)
    for collection in ax.collections:
        collection.set_visible(False)
    hide(tab, word("trace", "en", 2))
    before = view(tab.plot.fig)

    assert tab.switch("de") is None

    ax = tab.plot.fig.axes[0]
    assert view(tab.plot.fig) == before
    assert visibility(tab.plot.fig) == [[True, False]]  # the lines
    assert len(ax.collections) == 2 and all(c.get_visible() for c in ax.collections)


def build_adding(tab, fig, language):
    """A redraw that clears the axes it has and adds a twin or a colorbar (``extra``) to them
    each time."""
    (ax, *_) = plain_axes(tab)
    lines = two_lines(ax, language)
    if tab.extra == "twin":
        ax.twinx()
    else:
        fig.colorbar(matplotlib.cm.ScalarMappable(), ax=ax)
    return lines


@pytest.mark.parametrize("extra", ["twin", "colorbar"])
def test_a_redraw_that_adds_axes_keeps_nothing_and_says_nothing(open_tab, extra):
    tab = open_tab(build_adding, "clear_each", extra=extra)
    fig = tab.plot.fig
    ax = fig.axes[0]
    fresh = view(fig)[0]
    ax.set_xlim(3.0, 6.0)
    ax.set_ylim(-1.0, 1.0)
    hide(tab, word("trace", "en", 1))
    count = len(fig.axes)
    requests = []
    repaint = tab.plot.draw_idle
    tab.plot.draw_idle = lambda: requests.append(repaint())

    assert tab.switch("de") is None  # returns None: no error, no warning

    assert len(fig.axes) == count + 1 and fig.axes[0] is ax
    assert view(fig)[0] == fresh
    assert visibility(fig)[0] == [True, True]
    # The hook and the repaint request still come, with the redrawn lines' visibility.
    assert boxes(tab) == [(word("trace", "de", 1), True), (word("trace", "de", 2), True)]
    assert requests == [None]


def build_sorted(tab, fig, language):
    """Traces plotted in the order of their translated labels."""
    ax = fig.add_subplot()
    lines = {}
    for key, curve in sorted(((word(k, language), c) for k, c in (("input", np.sin(X)), ("output", np.cos(X)))),
                             key=lambda pair: pair[0]):
        (lines[key],) = ax.plot(X, curve, label=key)
    ax.legend()
    return lines


def test_traces_sorted_by_translated_label_get_the_wrong_visibility(open_tab):
    tab = open_tab(build_sorted)
    assert list(tab._trace_lines) == ["Input", "Output"]
    ax = tab.plot.fig.axes[0]
    ax.set_xlim(2.0, 5.0)
    hide(tab, "Input")
    before = view(tab.plot.fig)

    assert tab.switch("de") is None

    assert list(tab._trace_lines) == ["Ausgang", "Eingang"]
    assert view(tab.plot.fig) == before
    # Position 0 was hidden, and position 0 is now the other trace.
    assert not tab._trace_lines["Ausgang"].get_visible() and tab._trace_lines["Eingang"].get_visible()
    assert boxes(tab) == [("Ausgang", False), ("Eingang", True)]


def build_dimming_legend(tab, fig, language):
    """A redraw that dims the legend entries of hidden traces itself."""
    ax = fig.add_subplot()
    lines = two_lines(ax, language)
    for line in lines.values():
        for handle, text in legend_entries(line):
            alpha = 1.0 if line.get_visible() else DIMMED_ALPHA
            handle.set_alpha(alpha)
            text.set_alpha(alpha)
    return lines


def test_legend_dimming_done_in_the_redraw_is_lost_and_done_in_the_hook_is_kept(open_tab):
    # Without the panel the redraw's own dimming is all there is.
    plain = open_tab(build_dimming_legend, panel=False)
    plain._trace_lines[word("trace", "en", 1)].set_visible(False)
    assert plain.switch("de") is None
    line = plain._trace_lines[word("trace", "de", 1)]
    assert not line.get_visible()
    assert not dimmed(line), "the redraw ran while every trace was still shown"

    toggled = open_tab(build_dimming_legend)
    hide(toggled, word("trace", "en", 1))
    assert toggled.switch("de") is None
    line = toggled._trace_lines[word("trace", "de", 1)]
    assert not line.get_visible() and dimmed(line)
    assert not dimmed(toggled._trace_lines[word("trace", "de", 2)])


# --- shared axes and twins ------------------------------------------------------
#
# A limit set on one axes of a shared group (sharex, sharey, "col", "row") or
# on one of a pair of twins sets it on every member, with their autoscale
# turned off. These figures are left untouched, zoomed everywhere, zoomed on
# one axes only, or zoomed and then autoscaled again in y; the redraw either
# builds the whole figure again or clears each existing axes and plots into
# it. Every axes must get back its limits and both of its autoscale flags.

SHARED_LAYOUTS = {
    "sharex": lambda fig: fig.subplots(2, 1, sharex=True).flat,
    "sharey": lambda fig: fig.subplots(1, 2, sharey=True).flat,
    "sharex_col": lambda fig: fig.subplots(2, 2, sharex="col").flat,
    "sharey_row": lambda fig: fig.subplots(2, 2, sharey="row").flat,
    "twinx": lambda fig: (ax := fig.add_subplot(), ax.twinx()),
    "twiny": lambda fig: (ax := fig.add_subplot(), ax.twiny()),
}


def build_shared(tab, fig, language):
    """The axes of ``SHARED_LAYOUTS[tab.shared]``, made on a fresh figure, else the cleared ones."""
    axes = list(SHARED_LAYOUTS[tab.shared](fig)) if tab.fresh else list(fig.axes)
    lines = {}
    for k, ax in enumerate(axes):
        # Each axes its own data range, so that a sibling's limits differ.
        for label, line in two_lines(ax, language, 10 * k).items():
            line.set_xdata(line.get_xdata() * (1 + k))
            line.set_ydata(line.get_ydata() - 4 * k)
            lines[label] = line
        ax.relim()
        ax.autoscale_view()
    return lines


def zoom_all(fig):
    for k, ax in enumerate(fig.axes):
        ax.set_xlim(2.0 + k, 6.0 + 2 * k)
        ax.set_ylim(-1.5 - k, 2.5 - k)


def zoom_one(fig):
    fig.axes[-1].set_xlim(3.0, 5.0)


def zoom_then_autoscale_y(fig):
    zoom_all(fig)
    fig.axes[0].autoscale(True, axis="y")


USER_VIEWS = {"untouched": lambda fig: None, "zoomed": zoom_all, "partly_zoomed": zoom_one,
              "autoscale_re_enabled": zoom_then_autoscale_y}


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("user_view", USER_VIEWS.values(), ids=USER_VIEWS.keys())
@pytest.mark.parametrize("layout", SHARED_LAYOUTS)
def test_shared_axes_and_twins_keep_limits_and_both_autoscale_flags(open_tab, layout, user_view, style):
    tab = open_tab(build_shared, style, shared=layout)
    fig = tab.plot.fig
    user_view(fig)
    hide(tab, list(tab.toggles())[-1])
    before, hidden = view(fig), visibility(fig)
    old_axes = list(fig.axes)

    assert tab.switch("de") is None

    assert [new is old for new, old in zip(fig.axes, old_axes)] == [style == "clear_each"] * len(old_axes)
    assert view(fig) == before
    assert visibility(fig) == hidden
    fig.canvas.draw()
    assert view(fig) == before
