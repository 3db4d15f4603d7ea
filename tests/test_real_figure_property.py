"""refresh_cached_plot on random real matplotlib figures, as a property.

A figure is a grid of 1 to 3 by 1 to 3 axes with any sharing of x and y
(True, "col", "row", "all"), perhaps a twin in x and one in y, a polar axes
and a colorbar, a log y scale that the redraw sets, and 0 to 4 traces per
axes. The user acts on it: sets limits on any axes, zooms and pans through
matplotlib's own toolbar code (NavigationToolbar2, driven by mouse events
on the canvas), goes back in the toolbar's history, turns autoscale on or
off, hides traces, sets a log scale of their own. Then the language changes, and the display-only redraw
either builds the whole figure again or clears each axes and plots into it.
Every axes must come back with the limits and both autoscale flags it had,
every trace with its visibility, and the figure must still draw. The one
thing these figures lose is documented (docs/integration.md): a scale the
user set is not captured, so each axes has the scale its redraw gives it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")

import numpy as np
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st
from matplotlib.backend_bases import MouseButton, MouseEvent, NavigationToolbar2
from matplotlib.cm import ScalarMappable
from matplotlib.colors import Normalize
from matplotlib.figure import Figure
from PySide6.QtCore import QCoreApplication, QEvent

from src.gui.plot_language import refresh_cached_plot
from src.gui.widgets.plot_canvas import PlotWidget

LONG = os.environ.get("PLOT_LANGUAGE_LONG") == "1"

settings.register_profile(
    "plot-language-figures", max_examples=12, derandomize=True, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "plot-language-figures-long", parent=settings.get_profile("plot-language-figures"),
    max_examples=2000)
PROFILE = settings.get_profile("plot-language-figures-long" if LONG else "plot-language-figures")

SHARING = [False, True, "col", "row", "all"]
WORDS = {"en": "Trace", "de": "Kurve"}


@dataclass(frozen=True)
class Layout:
    rows: int
    cols: int
    sharex: object
    sharey: object
    twinx: int | None  # grid position given a twin in x, or None
    twiny: int | None
    colorbar: int | None  # grid position the colorbar belongs to
    polar: bool
    traces: tuple  # per axes that carries traces, in the figure's order
    log: frozenset  # positions among those axes whose y scale the redraw sets to log

    @property
    def grid(self):
        return self.rows * self.cols

    def roles(self):
        """What each entry of fig.axes is, in the figure's order."""
        roles = ["grid"] * self.grid
        roles += ["twinx"] * (self.twinx is not None) + ["twiny"] * (self.twiny is not None)
        roles += ["colorbar"] * (self.colorbar is not None) + ["polar"] * self.polar
        return roles


@st.composite
def layouts(draw):
    rows, cols = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    position = st.none() | st.integers(0, rows * cols - 1)
    twinx, twiny, colorbar = draw(position), draw(position), draw(position)
    polar = draw(st.booleans())
    plotted = rows * cols + (twinx is not None) + (twiny is not None) + polar
    traces = tuple(draw(st.lists(st.integers(0, 4), min_size=plotted, max_size=plotted)))
    # The polar axes, if any, is the last plotted one; its radius keeps a linear scale.
    cartesian = plotted - polar
    log = draw(st.frozensets(st.integers(0, cartesian - 1), max_size=2)) if draw(st.booleans()) else frozenset()
    return Layout(rows, cols, draw(st.sampled_from(SHARING)), draw(st.sampled_from(SHARING)),
                  twinx, twiny, colorbar, polar, traces, log)


def make_axes(fig, layout):
    """The layout's axes on an empty figure, in the order fig.axes lists them."""
    grid = list(np.atleast_1d(fig.subplots(layout.rows, layout.cols, sharex=layout.sharex,
                                           sharey=layout.sharey, squeeze=False)).flat)
    if layout.twinx is not None:
        grid[layout.twinx].twinx()
    if layout.twiny is not None:
        grid[layout.twiny].twiny()
    if layout.colorbar is not None:
        fig.colorbar(ScalarMappable(norm=Normalize(0.0, 1.0)), ax=grid[layout.colorbar])
    if layout.polar:
        fig.add_axes((0.78, 0.78, 0.2, 0.2), projection="polar")


def plot_traces(fig, layout, language):
    """Plots every axes' traces (the same data in every language) and sets
    the log scales; returns label -> line."""
    lines = {}
    plotted = [ax for ax, role in zip(fig.axes, layout.roles()) if role != "colorbar"]
    for k, (ax, count) in enumerate(zip(plotted, layout.traces)):
        for j in range(count):
            label = f"{WORDS[language]} {k}.{j}"
            if ax.name == "polar":
                theta = np.linspace(0.0, 2 * np.pi, 40)
                (line,) = ax.plot(theta, 1.0 + 0.3 * j + 0.2 * np.sin(3 * theta), label=label)
            else:
                x = np.linspace(1.0, 10.0, 30) * (1 + k % 3)
                (line,) = ax.plot(x, 1.5 + j + 0.5 * k + np.sin(x + j), label=label)
            lines[label] = line
        if k in layout.log:
            ax.set_yscale("log")
    return lines


class Tab:
    """The host: its redraw is display only and draws in the tab's language."""

    def __init__(self, plot, layout, style):
        self.plot, self.layout, self.style = plot, layout, style
        self.language = "en"
        self._trace_lines = {}
        self.received = None
        self.plot.fig.clear()
        make_axes(self.plot.fig, layout)
        self._trace_lines = plot_traces(self.plot.fig, layout, self.language)

    def redraw(self):
        fig = self.plot.fig
        if self.style == "rebuild":
            fig.clear()
            make_axes(fig, self.layout)
        else:
            # The colorbar's axes belong to the colorbar, which stays.
            for ax, role in zip(fig.axes, self.layout.roles()):
                if role != "colorbar":
                    ax.clear()
        self._trace_lines = plot_traces(fig, self.layout, self.language)

    def _rebuild_trace_toggles(self, mapping):
        self.received = mapping


# --- the user's actions ----------------------------------------------------------

fraction = st.floats(0.05, 0.95)
ACTIONS = st.one_of(
    st.tuples(st.just("limits"), st.integers(0, 99), st.sampled_from("xy"), fraction, fraction),
    st.tuples(st.just("zoom"), st.integers(0, 99), fraction, fraction, fraction, fraction),
    st.tuples(st.just("pan"), st.integers(0, 99), fraction, fraction, fraction, fraction),
    st.tuples(st.just("autoscale"), st.integers(0, 99), st.booleans(), st.sampled_from(["x", "y", "both"])),
    st.tuples(st.just("hide"), st.integers(0, 99)),
    st.tuples(st.just("back"),),
    st.tuples(st.just("log_scale"), st.integers(0, 99)),
)


def mouse(canvas, name, ax, fx, fy):
    x, y = ax.transAxes.transform((fx, fy))
    event = MouseEvent(name, canvas, x, y, button=MouseButton.LEFT)
    canvas.callbacks.process(name, event)


def drag(toolbar, mode, ax, fx0, fy0, fx1, fy1):
    """A press, a move and a release, in the toolbar's zoom or pan mode."""
    canvas = toolbar.canvas
    mode()
    mouse(canvas, "button_press_event", ax, fx0, fy0)
    mouse(canvas, "motion_notify_event", ax, fx1, fy1)
    mouse(canvas, "button_release_event", ax, fx1, fy1)
    mode()  # leaves the mode


def act(fig, toolbar, tab, action):
    kind, *args = action
    axes = fig.axes
    if kind == "hide":
        lines = list(tab._trace_lines.values())
        if lines:
            lines[args[0] % len(lines)].set_visible(False)
        return
    if kind == "back":
        toolbar.back()
        return
    index, args = args[0] % len(axes), args[1:]
    ax, role = axes[index], tab.layout.roles()[index]
    if kind == "limits":
        which, f0, f1 = args
        low, high = ax.get_xlim() if which == "x" else ax.get_ylim()
        f0, f1 = sorted((f0, f1))
        if f1 - f0 < 0.05:
            f1 = min(f0 + 0.05, 1.0)
        limits = (low + f0 * (high - low), low + f1 * (high - low))
        (ax.set_xlim if which == "x" else ax.set_ylim)(limits)
    elif kind == "zoom":
        drag(toolbar, toolbar.zoom, ax, *args)
    elif kind == "pan":
        drag(toolbar, toolbar.pan, ax, *args)
    elif kind == "log_scale":
        # A scale of the user's own: documented as not kept (the limits are).
        if role not in ("polar", "colorbar") and min(ax.get_ylim()) > 0:
            ax.set_yscale("log")
    else:
        enable, axis = args
        ax.autoscale(enable, axis=axis)


# --- what is compared --------------------------------------------------------------


def scales(fig):
    return [(ax.get_xscale(), ax.get_yscale()) for ax in fig.axes]


def view(fig):
    return [(tuple(ax.get_xlim()), tuple(ax.get_ylim()), ax.get_autoscalex_on(), ax.get_autoscaley_on())
            for ax in fig.axes]


def visibility(fig):
    return [[line.get_visible() for line in ax.lines] for ax in fig.axes]


# Clearing an axes with a log scale sets its limits to (0, 1) on the way.
@pytest.mark.filterwarnings("ignore:Attempt to set non-positive ylim on a log-scaled axis:UserWarning")
@PROFILE
@given(layout=layouts(), actions=st.lists(ACTIONS, max_size=6),
       style=st.sampled_from(["rebuild", "clear_each"]))
def test_random_figures_keep_limits_flags_and_visibility_across_a_language_change(qapp, layout, actions, style):
    # A canvas of its own for each example: the toolbar connects to it.
    plot = PlotWidget(width=4.0, height=3.0, dpi=60)
    try:
        check_language_change(plot, layout, actions, style)
    finally:
        # No event loop runs here: the widget is deleted now, or thousands of
        # examples would keep thousands of figures.
        plot.fig.clear()
        plot.deleteLater()
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


def check_language_change(plot, layout, actions, style):
    tab = Tab(plot, layout, style)
    fig = plot.fig
    toolbar = NavigationToolbar2(plot)
    toolbar.push_current()
    for action in actions:
        act(fig, toolbar, tab, action)
        note(f"after {action}: {view(fig)}")
    before, hidden = view(fig), visibility(fig)
    old_axes = list(fig.axes)

    tab.language = "de"
    assert refresh_cached_plot(tab, plot, tab.redraw) is None

    assert [new is old for new, old in zip(fig.axes, old_axes, strict=True)] == [style == "clear_each"] * len(old_axes)
    assert view(fig) == before
    assert visibility(fig) == hidden
    # Scales are not captured: each axes has the one the redraw gives it.
    reference = Figure()
    make_axes(reference, layout)
    plot_traces(reference, layout, "de")
    assert scales(fig) == scales(reference)
    assert tab.received == {label: line.get_visible() for label, line in tab._trace_lines.items()}
    fig.canvas.draw()
    assert view(fig) == before
