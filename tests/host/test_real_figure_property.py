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

With the keeper (the second half), the figures carry more kinds, the user
does more (down to dragging legends, a note and polar radial labels with the
mouse), and the whole view comes back; a table of one example per kind
runs beside the random draws, so that the default run meets each kind.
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
from matplotlib.colors import LogNorm, Normalize, PowerNorm, SymLogNorm
from matplotlib.figure import Figure
from matplotlib.text import Annotation, Text
from PySide6.QtCore import QCoreApplication, QEvent

from src.gui.widgets import view_state
from src.gui.widgets.view_keeper import ViewKeeper

from qt_tabs import STYLES, QtTab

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
    # Kinds that the figures "with the keeper" draw as well:
    kinds: tuple = ()  # per axes that carries traces, the kind of each ("line" where empty)
    mesh: int | None = None  # grid position with a pcolormesh and its colorbar
    inset: int | None = None  # grid position with an inset (child axes) and its zoom indicator
    secondary: int | None = None  # grid position with a secondary x axis
    three_d: bool = False  # a 3-D axes after the others
    placed: bool = False  # draggable legends (axes with traces, the figure) and a draggable annotation

    @property
    def grid(self):
        return self.rows * self.cols

    def roles(self):
        """What each entry of fig.axes is, in the figure's order."""
        roles = ["grid"] * self.grid
        roles += ["twinx"] * (self.twinx is not None) + ["twiny"] * (self.twiny is not None)
        roles += ["colorbar"] * (self.colorbar is not None) + ["polar"] * self.polar
        roles += ["3d"] * self.three_d + ["mesh_colorbar"] * (self.mesh is not None)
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
        # Square on the 4 x 3 canvas: its equal aspect leaves it where it is put.
        fig.add_axes((0.8, 0.75, 0.15, 0.2), projection="polar")
    if layout.three_d:
        fig.add_axes((0.02, 0.7, 0.25, 0.28), projection="3d")


COLORBARS = ("colorbar", "mesh_colorbar")


def draw_trace(ax, kind, k, j, label):
    """One trace; returns the artist the registry holds and all of its parts."""
    x = np.linspace(1.0, 10.0, 30) * (1 + k % 3)
    y = 1.5 + j + 0.5 * k + np.sin(x + j)
    if ax.name == "polar":
        theta = np.linspace(0.0, 2 * np.pi, 40)
        (line,) = ax.plot(theta, 1.0 + 0.3 * j + 0.2 * np.sin(3 * theta), label=label)
        return line, [line]
    if ax.name == "3d":
        (line,) = ax.plot(x, y, np.cos(x) + j, label=label)
        return line, [line]
    if kind == "errorbar":
        container = ax.errorbar(x, y, yerr=0.2, capsize=2, label=label)
        return container.lines[0], list(container.get_children())
    if kind == "stairs":
        patch = ax.stairs(y[:-1], x, baseline=0.5, label=label)
        return patch, [patch]
    if kind == "fill":
        collection = ax.fill_between(x, y, y + 0.5, label=label)
        return collection, [collection]
    if kind == "scatter":
        collection = ax.scatter(x, y, c=x, s=6, label=label)
        return collection, [collection]
    if kind == "bar":
        bars = ax.bar(x[::6], 0.5, bottom=y[::6], width=0.3, label=label)
        return bars.patches[0], list(bars.patches)
    (line,) = ax.plot(x, y, label=label)
    return line, [line]


def plot_traces(fig, layout, language, parts=None):
    """Plots every axes' traces (the same data in every language) and sets
    the log scales; returns label -> line. ``parts`` gets label -> every artist of the trace."""
    lines = {}
    parts = {} if parts is None else parts
    plotted = [ax for ax, role in zip(fig.axes, layout.roles()) if role not in COLORBARS]
    for k, (ax, count) in enumerate(zip(plotted, layout.traces)):
        kinds = layout.kinds[k] if layout.kinds else ("line",) * count
        for j, kind in enumerate(kinds):
            label = f"{WORDS[language]} {k}.{j}"
            lines[label], parts[label] = draw_trace(ax, kind, k, j, label)
        if k in layout.log:
            ax.set_yscale("log")
    if layout.inset is not None:
        parent = plotted[layout.inset]
        inset = parent.inset_axes([0.55, 0.55, 0.4, 0.4])
        for j, kind in enumerate(("line", "scatter")):
            label = f"{WORDS[language]} inset {j}"
            lines[label], parts[label] = draw_trace(inset, kind, layout.inset, j, label)
        parent.indicate_inset_zoom(inset)
    if layout.secondary is not None:
        plotted[layout.secondary].secondary_xaxis("top", functions=(lambda v: 2 * v, lambda v: v / 2))
    if layout.mesh is not None:
        mesh = plotted[layout.mesh].pcolormesh(
            np.linspace(1.0, 10.0, 7), np.linspace(0.5, 4.0, 6), np.arange(1.0, 31.0).reshape(5, 6), alpha=0.5)
        if len(fig.axes) < len(layout.roles()):
            fig.colorbar(mesh, ax=plotted[layout.mesh])
        else:
            # The colorbar stayed (its axes were not cleared): it is handed the new
            # mesh and listens to it, as fig.colorbar has it.
            colorbar = fig.axes[layout.roles().index("mesh_colorbar")]._colorbar
            colorbar.update_normal(mesh)
            mesh.callbacks.connect("changed", colorbar.update_normal)
    if layout.placed:
        place_legends(fig, plotted, language)
    return lines


def place_legends(fig, plotted, language):
    """What the user may drag: a legend on each 2-D axes with traces, a figure legend, a note."""
    flat = [ax for ax in plotted if ax.name != "3d"]
    for ax in flat:
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="upper left", fontsize="small").set_draggable(True)
    if flat and flat[0].name != "polar":
        flat[0].annotate(f"{WORDS[language]} note", (3.0, 2.0), xytext=(0.3, 0.2), textcoords="axes fraction",
                         arrowprops={"arrowstyle": "->"}).draggable(True)
    handles = [h for ax in flat for h in ax.get_legend_handles_labels()[0]][:1]
    if handles:
        fig.legend(handles, [f"{WORDS[language]} all"], loc="upper left", fontsize="small").set_draggable(True)


def build_layout(tab, fig, language):
    """The display-only redraw of the host (a QtTab): ``tab.figure``'s axes on a fresh figure,
    else the cleared ones (the colorbars' stay the colorbars'); ``tab.parts``: label -> every
    artist of the trace."""
    if tab.fresh:
        make_axes(fig, tab.figure)
    else:
        for legend in list(fig.legends):  # ax.clear() leaves the figure's own
            legend.remove()
    tab.parts = {}
    return plot_traces(fig, tab.figure, language, tab.parts)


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
    mouse_at(canvas, name, *ax.transAxes.transform((fx, fy)))


def mouse_at(canvas, name, x, y):
    """A mouse event of the left button at display point (x, y), as the canvas hands it on."""
    canvas.callbacks.process(name, MouseEvent(name, canvas, x, y, button=MouseButton.LEFT))


def drag_at(canvas, start, end):
    """A press at display point ``start``, a move and a release at ``end``."""
    mouse_at(canvas, "button_press_event", *start)
    mouse_at(canvas, "motion_notify_event", *end)
    mouse_at(canvas, "button_release_event", *end)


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
    ax, role = axes[index], tab.figure.roles()[index]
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
       style=st.sampled_from(STYLES))
def test_random_figures_keep_limits_flags_and_visibility_across_a_language_change(qapp, layout, actions, style):
    run_on_own_tab(check_language_change, layout, actions, style)


def check_language_change(tab, actions):
    plot, fig, layout, style = tab.plot, tab.plot.fig, tab.figure, tab.style
    toolbar = NavigationToolbar2(plot)
    toolbar.push_current()
    for action in actions:
        act(fig, toolbar, tab, action)
        note(f"after {action}: {view(fig)}")
    before, hidden = view(fig), visibility(fig)
    old_axes = list(fig.axes)

    assert tab.switch("de") is None  # the module alone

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


# --- with the keeper ------------------------------------------------------------------
#
# The same kind of figures, drawn with more kinds of artists (errorbars,
# stairs, fills, colour-mapped scatters, bars), a pcolormesh with its own
# colorbar, an inset with its zoom indicator, a secondary axis and a 3-D
# axes; the user also changes colour ranges (on the colorbar through the
# toolbar, or set_clim), norms, insets, the 3-D view, scales with their
# parameters, and hides and shows any data artist. The language changes
# through ViewKeeper, and everything the user sees must come back: after the
# switch and after one more draw. Figures may also carry draggable legends (on
# their 2-D axes and the figure) and a draggable note, which the user drags by
# mouse events, as the radial labels of a polar axes with the toolbar's Pan.

KINDS = ("line", "errorbar", "stairs", "fill", "scatter", "bar")


@st.composite
def kept_layouts(draw):
    rows, cols = draw(st.integers(1, 2)), draw(st.integers(1, 3))
    position = st.none() | st.integers(0, rows * cols - 1)
    twinx, twiny, colorbar, mesh, inset, secondary = (draw(position) for _ in range(6))
    polar, three_d = draw(st.booleans()), draw(st.booleans())
    cartesian = rows * cols + (twinx is not None) + (twiny is not None)
    kinds = tuple(draw(st.lists(st.lists(st.sampled_from(KINDS), max_size=3).map(tuple),
                                min_size=cartesian, max_size=cartesian)))
    kinds += (("line",) * draw(st.integers(0, 2)),) * polar + (("line",) * draw(st.integers(0, 2)),) * three_d
    log = draw(st.frozensets(st.integers(0, cartesian - 1), max_size=2)) if draw(st.booleans()) else frozenset()
    return Layout(rows, cols, draw(st.sampled_from(SHARING)), draw(st.sampled_from(SHARING)), twinx, twiny,
                  colorbar, polar, tuple(map(len, kinds)), log, kinds, mesh, inset, secondary, three_d,
                  draw(st.booleans()))


def user_axes(fig):
    """Every axes the user may act on, insets included: (key, axes)."""
    return list(view_state.positions(fig))


def mapped(fig):
    """Every mappable that maps data to colours, but a colorbar's own mesh: the user
    changes a colorbar's range through the toolbar (zoom, pan)."""
    return [m for _, ax in user_axes(fig) if not hasattr(ax, "_colorbar")
            for m in [*ax.images, *ax.collections] if m.get_array() is not None]


# Scales with parameters, each valid on any positive or negative data.
SCALES = {
    "log2": lambda: ("log", {"base": 2}),
    "symlog": lambda: ("symlog", {"linthresh": 0.3, "linscale": 0.5, "base": 3}),
    "asinh": lambda: ("asinh", {"linear_width": 0.4}),
    "function": lambda: ("function", {"functions": (np.arcsinh, np.sinh)}),
    "functionlog": lambda: ("functionlog", {"functions": (np.exp, np.log)}),
}
NORMS = {
    "log": lambda low, high: LogNorm(max(low, 0.1), high),
    "symlog": lambda low, high: SymLogNorm(0.7, linscale=0.4, vmin=low, vmax=high),
    "power": lambda low, high: PowerNorm(0.5, low, high),
}

KEPT_ACTIONS = st.one_of(
    ACTIONS,
    st.tuples(st.just("trace"), st.integers(0, 99), st.booleans()),
    st.tuples(st.just("clim"), st.integers(0, 99), fraction, fraction),
    st.tuples(st.just("norm"), st.integers(0, 99), st.sampled_from(sorted(NORMS))),
    st.tuples(st.just("scale"), st.integers(0, 99), st.sampled_from("xy"), st.sampled_from(sorted(SCALES))),
    st.tuples(st.just("inset"), st.sampled_from("xy"), fraction, fraction),
    st.tuples(st.just("inset_autoscale"), st.booleans(), st.sampled_from(["x", "y", "both"])),
    st.tuples(st.just("z"), fraction, fraction),
    st.tuples(st.just("angles"), st.floats(-90, 90), st.floats(-180, 180), st.floats(-45, 45)),
    st.tuples(st.just("autoscale_z"), st.booleans()),
    st.tuples(st.just("drag_legend"), st.integers(0, 99), st.floats(-0.3, 0.3), st.floats(-0.3, 0.3)),
    st.tuples(st.just("drag_annotation"), st.floats(-0.3, 0.3), st.floats(-0.3, 0.3)),
    st.tuples(st.just("drag_radial_labels"), st.floats(-2.0, 2.0)),
)


def narrowed(low, high, f0, f1):
    f0, f1 = sorted((f0, f1))
    f1 = max(f1, min(f0 + 0.05, 1.0))
    return low + f0 * (high - low), low + f1 * (high - low)


def legends(fig):
    """Every legend of the figure: those of its axes in their order, then the figure's."""
    return [*(ax.get_legend() for _, ax in user_axes(fig) if ax.get_legend() is not None), *fig.legends]


def drag_by_mouse(fig, toolbar, kind, args):
    """A legend, the note or a polar axes' radial labels dragged by mouse events."""
    canvas = fig.canvas
    canvas.draw()  # a pick finds what was drawn
    width, height = fig.bbox.width, fig.bbox.height
    if kind == "drag_legend" and legends(fig):
        every = legends(fig)
        box = every[args[0] % len(every)].get_window_extent()
        start = ((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2)
        drag_at(canvas, start, (start[0] + args[1] * width, start[1] + args[2] * height))
    elif kind == "drag_annotation":
        notes = [text for _, ax in user_axes(fig) for text in ax.texts if isinstance(text, Annotation)]
        if notes:
            box = Text.get_window_extent(notes[0])  # the text, not its arrow
            start = ((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2)
            drag_at(canvas, start, (start[0] + args[0] * width, start[1] + args[1] * height))
    elif kind == "drag_radial_labels":
        for ax in fig.axes:
            if ax.name == "polar":
                # The toolbar's Pan near the radial labels moves them.
                # Far out: events fall on whole pixels, the labels take a press within 4 degrees.
                angle, radius = np.deg2rad(ax.get_rlabel_position()), 0.9 * ax.get_ylim()[1]
                toolbar.pan()
                drag_at(canvas, ax.transData.transform((angle, radius)),
                        ax.transData.transform((angle + args[0], radius)))
                toolbar.pan()


def act_kept(fig, toolbar, tab, action):
    kind, *args = action
    if kind.startswith("drag_"):
        drag_by_mouse(fig, toolbar, kind, args)
        return
    three_d = [ax for ax in fig.axes if ax.name == "3d"]
    insets = [ax for key, ax in user_axes(fig) if len(key) > 1]
    if kind == "trace":
        labels = list(tab.parts)
        if labels:
            for artist in tab.parts[labels[args[0] % len(labels)]]:
                artist.set_visible(args[1])
    elif kind in ("clim", "norm"):
        mappables = mapped(fig)
        if not mappables:
            return
        mappable = mappables[args[0] % len(mappables)]
        low, high = mappable.get_clim()
        if kind == "clim":
            mappable.set_clim(*narrowed(low, high, *args[1:]))
        else:
            mappable.set_norm(NORMS[args[1]](low, high))
    elif kind == "scale":
        candidates = [ax for key, ax in user_axes(fig)
                      if ax.name == "rectilinear" and not hasattr(ax, "_colorbar")]
        ax = candidates[args[0] % len(candidates)]
        name, options = SCALES[args[2]]()
        low, high = ax.get_xlim() if args[1] == "x" else ax.get_ylim()
        if name == "log" and min(low, high) <= 0:
            return
        (ax.set_xscale if args[1] == "x" else ax.set_yscale)(name, **options)
    elif kind == "inset" and insets:
        which, f0, f1 = args
        low, high = insets[0].get_xlim() if which == "x" else insets[0].get_ylim()
        (insets[0].set_xlim if which == "x" else insets[0].set_ylim)(narrowed(low, high, f0, f1))
    elif kind == "inset_autoscale" and insets:
        insets[0].autoscale(args[0], axis=args[1])
    elif kind == "z" and three_d:
        three_d[0].set_zlim(narrowed(*three_d[0].get_zlim(), *args))
    elif kind == "angles" and three_d:
        three_d[0].view_init(*args)
    elif kind == "autoscale_z" and three_d:
        three_d[0].set_autoscalez_on(args[0])
    elif kind not in ("inset", "inset_autoscale", "z", "angles", "autoscale_z"):
        act(fig, toolbar, tab, action)


SAMPLES = np.array([-3.0, -0.2, 0.05, 0.4, 0.9, 2.5, 7.0, 40.0])


def mapping(transform, samples):
    """What a scale or a norm does to sample values, NaN where it is undefined: shows its
    kind and every parameter without asking for them."""
    with np.errstate(all="ignore"):
        values = np.ma.filled(np.ma.masked_invalid(np.asarray(transform(samples), dtype=float)), np.nan)
    return tuple("nan" if np.isnan(v) else round(float(v), 9) for v in np.ravel(values))


def seen(fig):
    """What the user sees, axes by axes and insets included, by position."""
    out = []
    for key, ax in user_axes(fig):
        axis_scales = [(axis.get_scale(), mapping(axis.get_transform().transform, SAMPLES[:, None]))
                       for axis in (ax.xaxis, ax.yaxis)]
        entry = [key, tuple(ax.get_xlim()), tuple(ax.get_ylim()), ax.get_autoscalex_on(),
                 ax.get_autoscaley_on(), axis_scales,
                 [[artist.get_visible() for artist in artists]
                  for artists in (ax.lines, ax.collections, ax.patches, ax.images)]]
        colours = []
        for mappable in [*ax.images, *ax.collections]:
            norm = mappable.norm
            limits = (norm.vmin, norm.vmax, norm.clip)
            shown = mapping(norm, SAMPLES) if None not in limits[:2] else None
            colours.append((type(norm), limits, shown))
        entry.append(colours)
        if ax.name == "3d":
            entry.append((tuple(ax.get_zlim()), ax.get_autoscalez_on(), ax.elev, ax.azim, ax.roll))
        colorbar = getattr(ax, "_colorbar", None)
        if colorbar is not None:
            # The colorbar shows its mappable's norm: the two agree.
            entry.append((colorbar.norm is colorbar.mappable.norm, type(colorbar.mappable.norm),
                          colorbar.mappable.get_clim()))
        out.append(entry)
    # Where the user sees each legend (the corner its place anchors: every legend is drawn at
    # its upper left or dragged), each annotation's text and the radial labels.
    out.append([tuple(round(float(v), 6) for v in legend.get_window_extent().p0) for legend in legends(fig)])
    out.append([(text.anncoords, tuple(map(float, text.xyann))) for _, ax in user_axes(fig) for text in ax.texts
                if isinstance(text, Annotation)])
    out.append([round(float(ax.get_rlabel_position()), 6) for ax in fig.axes if ax.name == "polar"])
    return out


def check_with_the_keeper(tab, actions, note=note):
    plot, fig = tab.plot, tab.plot.fig
    toolbar = NavigationToolbar2(plot)
    keeper = ViewKeeper(plot)
    fig.canvas.draw()  # as the user sees it before acting (a 3-D zoom needs a drawn view)
    toolbar.push_current()
    for action in actions:
        act_kept(fig, toolbar, tab, action)
        note(f"after {action}")
    fig.canvas.draw()
    before = seen(fig)
    note(f"before: {before}")

    tab.language = "de"
    keeper.refresh(tab, tab.redraw)

    assert seen(fig) == before
    assert tab.received == {label: artist.get_visible() for label, artist in tab._trace_lines.items()}
    fig.canvas.draw()
    assert seen(fig) == before


def run_on_own_tab(check, layout, actions, style, **kwargs):
    """``check(tab, actions)`` on a tab of its own for the example (the toolbar connects to its
    canvas): the figure of ``layout`` redrawn in ``style``, its hook recording, no panel."""
    tab = QtTab(build_layout, style=style, keeper=False, panel=False, refresh=False, toolbar=False,
                width=4.0, height=3.0, dpi=60, options={"figure": layout})
    try:
        check(tab, actions, **kwargs)
    finally:
        # No event loop runs here: the widgets are deleted now, or thousands of
        # examples would keep thousands of figures.
        tab.plot.fig.clear()
        tab.deleteLater()
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


@pytest.mark.filterwarnings("ignore:Attempt to set non-positive ylim on a log-scaled axis:UserWarning")
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@PROFILE
@given(layout=kept_layouts(), actions=st.lists(KEPT_ACTIONS, max_size=6),
       style=st.sampled_from(STYLES))
def test_random_figures_keep_their_whole_view_with_the_keeper(qapp, layout, actions, style):
    run_on_own_tab(check_with_the_keeper, layout, actions, style)


def plain(rows=1, cols=1, **kwargs):
    fields = dict(rows=rows, cols=cols, sharex=False, sharey=False, twinx=None, twiny=None, colorbar=None,
                  polar=False, traces=(), log=frozenset())
    fields.update(kwargs)
    if "kinds" in fields:
        fields["traces"] = tuple(map(len, fields["kinds"]))
    return Layout(**fields)


# One example per kind, so that the default run meets each of them.
EXAMPLES = {
    "colorbar_zoomed_by_the_toolbar": (plain(kinds=(("line",),), mesh=0), [("zoom", 1, 0.5, 0.2, 0.5, 0.7)]),
    "free_colorbar_zoomed": (plain(kinds=(("line",),), colorbar=0), [("zoom", 1, 0.5, 0.3, 0.5, 0.6)]),
    "clim_then_norm": (plain(kinds=(("scatter",),), mesh=0),
                       [("clim", 0, 0.2, 0.7), ("norm", 1, "log"), ("clim", 1, 0.1, 0.9)]),
    "symlog_norm": (plain(kinds=(("line",),), mesh=0), [("norm", 0, "symlog")]),
    "inset_and_secondary": (plain(kinds=(("line",),), inset=0, secondary=0),
                            [("inset", "x", 0.2, 0.5), ("inset", "y", 0.3, 0.9), ("trace", 1, False),
                             ("limits", 0, "x", 0.1, 0.8)]),
    "inset_autoscale_on": (plain(kinds=(("line",),), inset=0), [("inset", "x", 0.2, 0.5), ("inset", "y", 0.1, 0.4), ("inset_autoscale", True, "y")]),
    "three_d": (plain(kinds=(("line",), ("line", "line")), three_d=True),
                [("z", 0.2, 0.6), ("angles", 12.0, 40.0, 5.0), ("limits", 1, "x", 0.1, 0.5)]),
    "three_d_autoscale_z": (plain(kinds=(("line",), ("line",)), three_d=True),
                            [("angles", -20.0, 100.0, 0.0), ("z", 0.3, 0.4), ("autoscale_z", True)]),
    "errorbar_stairs_fill_scatter_bar_hidden_and_shown": (
        plain(1, 2, kinds=(("errorbar", "stairs", "fill"), ("scatter", "bar", "errorbar"))),
        [("trace", k, False) for k in range(6)] + [("trace", 2, True), ("trace", 4, True)]),
    "function_scale": (plain(kinds=(("line",),)), [("scale", 0, "x", "function"), ("limits", 0, "x", 0.2, 0.6)]),
    "functionlog_scale": (plain(kinds=(("line",),)), [("scale", 0, "y", "functionlog")]),
    "symlog_scale": (plain(kinds=(("bar",),)), [("scale", 0, "y", "symlog"), ("limits", 0, "y", 0.1, 0.7)]),
    "log_base_scale": (plain(kinds=(("stairs",),)), [("scale", 0, "y", "log2")]),
    "asinh_scale_on_a_twin": (plain(kinds=(("line",), ("fill",)), twinx=0), [("scale", 1, "y", "asinh")]),
    "redraws_log_set_back_to_linear": (plain(kinds=(("line",),), log=frozenset({0})),
                                       [("scale", 0, "y", "asinh"), ("pan", 0, 0.5, 0.5, 0.6, 0.4)]),
    "dragged_legends_and_note": (plain(1, 2, kinds=(("line", "scatter"), ("errorbar",)), placed=True),
                                 [("drag_legend", 0, 0.05, -0.2), ("drag_legend", 2, 0.25, -0.3),
                                  ("zoom", 1, 0.2, 0.2, 0.7, 0.6), ("drag_annotation", 0.1, 0.15)]),
    "polar_radial_labels": (plain(kinds=(("line",), ("line",)), polar=True, placed=True),
                            [("drag_radial_labels", 0.8), ("drag_legend", 1, -0.2, -0.1)]),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("layout, actions", EXAMPLES.values(), ids=EXAMPLES.keys())
def test_each_kind_keeps_its_whole_view_with_the_keeper(qapp, layout, actions, style):
    def check(tab, actions):
        check_with_the_keeper(tab, actions, note=lambda _: None)
        # The example did change what it is about: the redraw alone, on an empty figure, shows otherwise.
        kept = seen(tab.plot.fig)
        tab.language = "en"
        tab.plot.fig.clear()
        tab.redraw()
        assert seen(tab.plot.fig) != kept, "the example changes nothing that a redraw would lose"

    run_on_own_tab(check, layout, actions, style)
