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
from matplotlib.colors import AsinhNorm, FuncNorm, LogNorm, Normalize, PowerNorm, SymLogNorm
from matplotlib.scale import LinearScale, ScaleBase, register_scale
from matplotlib.text import Text
from matplotlib.transforms import Bbox, IdentityTransform
from PySide6.QtCore import QPoint, Qt
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QWidget

from src.gui.tabs.sparameter_data import compute_result, load_network
from src.gui.tabs.sparameter_tab import SParameterTab
from src.gui.translations import text, text_in
from src.gui.widgets import hand_placed, view_state
from src.gui.widgets.nav_history import history_is_reachable, put_history, take_history

import qt_tabs
from qt_tabs import STYLES, centre, drag_zoom, languages, mouse_drag, plain_axes, press_key, shown, widget_point

X = np.linspace(1.0, 10.0, 100)


def build_twin(tab, fig, language):
    """Two axes and a twin; ``log_twin``: the redraw itself puts the twin on a log y scale."""
    if tab.fresh:
        top, bottom = fig.subplots(2, 1)
        bottom.twinx()
    for k, ax in enumerate(fig.axes):
        ax.plot(X, np.exp(X / (k + 2)) + k, label=f"{language} {k}")
        ax.set_title(f"{language} axes {k}")
    if tab.log_twin:
        fig.axes[2].set_yscale("log")


@pytest.fixture
def open_tab(qtbot):
    """A plot with matplotlib's toolbar and key handler, two axes and a twin, refreshed by a
    direct call. With ``rebuild`` the redraw clears the whole figure and builds every axes
    anew (the twin included); without it, it clears the axes it has."""
    def open_tab(rebuild=True, log_twin=False):
        return qt_tabs.open_tab(qtbot, build_twin, size=(640, 600), style="rebuild" if rebuild else "clear_each",
                                panel=False, refresh=False, width=6.4, height=4.8, dpi=100,
                                options={"log_twin": log_twin})
    return open_tab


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


def test_the_demo_window_takes_matplotlibs_keys_and_keeps_their_scale_and_its_history(qtbot, languages):
    from src.gui.demo_window import DemoWindow

    window = shown(qtbot, DemoWindow(languages.translators, SParameterTab(compute_result(load_network()))),
                   (1000, 650))
    tab, toolbar = window.tab, window.tab.plot.toolbar
    axes = tab.plot.fig.axes
    home = limits(tab)
    press_key(tab, axes[0], Qt.Key.Key_K)  # frequency to log
    corner = axes[1].transData.inverted().transform(axes[1].transAxes.transform([(0.2, 0.3), (0.7, 0.9)]))
    drag_zoom(tab, axes[1], corner[0], corner[1])
    zoomed = limits(tab)
    assert zoomed != home and axes[0].get_xscale() == "log"
    languages.switch("de")
    assert [ax.get_xscale() for ax in tab.plot.fig.axes] == ["log", "linear"]
    assert limits(tab) == zoomed and tab.plot.fig.axes[0].get_title() == "Reflexion"
    toolbar.back()
    assert limits(tab)[1] == home[1]


@pytest.fixture
def sparameter_tab(qtbot):
    """An S-parameter tab, shown."""
    return shown(qtbot, SParameterTab(compute_result(load_network())), (900, 560))


def test_the_sparameter_tab_keeps_a_log_scale_the_user_set_through_a_language_switch(sparameter_tab, languages):
    tab = sparameter_tab
    axes = tab.plot.fig.axes
    axes[1].set_xscale("log")  # as an application's menu does it
    tab.plot.draw()
    before = limits(tab)
    languages.switch("de")
    assert [ax.get_xscale() for ax in tab.plot.fig.axes] == ["linear", "log"]
    assert limits(tab) == before
    assert tab.plot.fig.axes[0].get_title() == "Reflexion"


# --- the rest of the view, kept by the keeper on real figures ------------------------
#
# Each figure below is drawn by a display-only redraw in one of two styles:
# "rebuild" clears the figure and builds every axes anew, "clear_each" clears
# the axes it has (a colorbar's axes stay the colorbar's) and plots into them.
# The user changes the view, the language switches through the keeper, and
# what the user sees is compared with what it was; "module alone" rows show
# what refresh_cached_plot keeps without the keeper.

@pytest.fixture
def figure_tab(qtbot):
    """A plot with matplotlib's Qt toolbar whose redraw is ``build(tab, fig, language)``, refreshed
    by a direct call; ``tab.fresh`` tells the build whether it draws on an empty figure, and
    ``tab.received`` is the mapping the module hands the toggle hook."""
    def open_(build, style, **options):
        return qt_tabs.open_tab(qtbot, build, size=(640, 520), style=style, panel=False, refresh=False,
                                options=options)
    return open_


def clims(fig):
    return [tuple(map(float, m.get_clim())) for ax in fig.axes for m in [*ax.images, *ax.collections]]


def build_mesh_colorbar(tab, fig, language):
    """A mesh of -25 to 0 and its colorbar; ``extended``: the colours span -20 to -5 and the
    colorbar has both extend triangles."""
    (ax,) = plain_axes(tab)
    extended = getattr(tab, "extended", False)
    mesh = ax.pcolormesh(np.outer(np.linspace(-25.0, 0.0, 20), np.ones(20)),
                         **({"vmin": -20.0, "vmax": -5.0} if extended else {"vmin": -25.0, "vmax": 0.0}))
    if tab.fresh:
        tab.colorbar = fig.colorbar(mesh, ax=ax, label=f"{language} dB", extend="both" if extended else "neither")
    else:
        # The colorbar stays: it is handed the new mesh and listens to it, as fig.colorbar has it.
        tab.colorbar.update_normal(mesh)
        mesh.callbacks.connect("changed", tab.colorbar.update_normal)
    ax.set_title(language)


@pytest.mark.parametrize("style", STYLES)
def test_a_colour_range_zoomed_on_the_colorbar_comes_back_on_image_and_colorbar(figure_tab, style):
    for keeper in (False, True):
        tab = figure_tab(build_mesh_colorbar, style)
        ax, cax = tab.plot.fig.axes
        drag_zoom(tab, cax, (0.5, -17.5), (0.5, -10.0))  # the toolbar's zoom, by Qt mouse events
        zoomed = cax.get_ylim()
        assert ax.collections[0].get_clim() == pytest.approx(zoomed) and zoomed[0] > -25.0
        tab.switch("de", keeper=keeper)
        ax, cax = tab.plot.fig.axes
        assert cax.get_ylim() == pytest.approx(zoomed) and ax.get_title() == "de"
        if not keeper:
            # The module alone: the colorbar's axes come back, the image's colours do not.
            assert ax.collections[0].get_clim() == (-25.0, 0.0)
            continue
        for _ in range(2):  # after the switch and after one more draw
            assert ax.collections[0].get_clim() == pytest.approx(zoomed)
            assert tab.colorbar.mappable is ax.collections[0]
            assert cax.get_ylim() == pytest.approx(zoomed)
            tab.plot.draw()
        # Back goes to the full range on the image and the colorbar alike.
        tab.toolbar.back()
        assert ax.collections[0].get_clim() == pytest.approx((-25.0, 0.0))
        assert cax.get_ylim() == pytest.approx((-25.0, 0.0))


def build_two_images(tab, fig, language):
    left, right = plain_axes(tab, 2)
    data = np.outer(np.linspace(0.1, 100.0, 16), np.ones(16))
    images = [left.imshow(data), right.imshow(data[::-1])]
    if tab.fresh:
        fig.colorbar(images[1], ax=right)
    else:
        tab.plot.fig.axes[2]._colorbar.update_normal(images[1])
    left.set_title(language)


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("norm", [
    lambda: LogNorm(1.0, 50.0), lambda: SymLogNorm(0.5, linscale=0.3, vmin=0.2, vmax=80.0),
    lambda: PowerNorm(0.4, 2.0, 60.0), lambda: Normalize(5.0, 40.0, clip=True)],
    ids=["log", "symlog", "power", "clipped"])
def test_a_norm_the_user_set_comes_back_with_its_kind_parameters_and_sharing(figure_tab, style, norm):
    tab = figure_tab(build_two_images, style)
    left, right, cax = tab.plot.fig.axes
    shared = norm()
    left.images[0].set_norm(shared)
    right.images[0].set_norm(shared)  # one norm for both images: the colorbar shows both

    def seen():
        left, right, cax = tab.plot.fig.axes
        norms = [left.images[0].norm, right.images[0].norm, cax._colorbar.norm]
        assert norms[0] is norms[1] is norms[2]
        return (type(norms[0]), view_state._norm_shape(norms[0]), norms[0].vmin, norms[0].vmax, norms[0].clip)

    before = seen()
    tab.switch("de")
    assert seen() == before and tab.plot.fig.axes[0].get_title() == "de"
    tab.plot.draw()
    assert seen() == before


def build_artists(tab, fig, language):
    (ax,) = plain_axes(tab)
    errorbar = ax.errorbar(X, np.sin(X), yerr=0.2, capsize=3, label=f"{language} errorbar")
    stairs = ax.stairs(np.cos(X[:-1]) + 3, X, label=f"{language} stairs")
    fill = ax.fill_between(X, -2.0, np.sin(X) - 2.0, label=f"{language} fill")
    scatter = ax.scatter(X, np.cos(X) + 1, c=X, label=f"{language} scatter")
    bars = ax.bar(X[::8], 0.5, bottom=-3.0, label=f"{language} bars")
    ax.imshow([[0.0, 1.0], [1.0, 0.0]], extent=(8.0, 10.0, 2.0, 4.0), aspect="auto")
    ax.legend()
    return {errorbar.get_label(): errorbar.lines[0], stairs.get_label(): stairs,
            fill.get_label(): fill, scatter.get_label(): scatter, bars.get_label(): bars.patches[0]}


def data_artists(fig):
    """Visibility of every data artist of every axes and inset, list by list."""
    return [[[artist.get_visible() for artist in artists] for artists in (ax.lines, ax.collections, ax.patches,
                                                                           ax.images)]
            for _, ax in view_state.positions(fig)]


@pytest.mark.parametrize("style", STYLES)
def test_every_data_artist_keeps_its_visibility_and_the_hook_reads_it(figure_tab, style):
    tab = figure_tab(build_artists, style)
    (ax,) = tab.plot.fig.axes
    errorbar, bars = ax.containers
    for artist in [*errorbar.get_children(), ax.patches[0], ax.collections[1], ax.collections[2], *bars[1:]]:
        artist.set_visible(False)  # errorbar whole, stairs, fill, scatter, all bars but the first
    before = data_artists(tab.plot.fig)

    tab.switch("de", keeper=False)
    assert data_artists(tab.plot.fig) != before  # the module alone keeps the lines only
    tab.redraw()
    (ax,) = tab.plot.fig.axes
    errorbar, bars = ax.containers
    for artist in [*errorbar.get_children(), ax.patches[0], ax.collections[1], ax.collections[2], *bars[1:]]:
        artist.set_visible(False)
    ax.images[0].set_visible(False)
    before = data_artists(tab.plot.fig)

    tab.switch("fr")
    assert data_artists(tab.plot.fig) == before
    assert tab.received == {"fr errorbar": False, "fr stairs": False, "fr fill": False,
                            "fr scatter": False, "fr bars": True}
    tab.plot.draw()
    assert data_artists(tab.plot.fig) == before


def test_a_list_whose_length_the_redraw_changed_keeps_what_the_redraw_made(figure_tab):
    def build(tab, fig, language):
        (ax,) = plain_axes(tab)
        for k in range(tab.scatters):
            ax.scatter(X, np.sin(X) + k)
        ax.stairs(np.cos(X[:-1]), X)
        ax.set_title(language)

    tab = figure_tab(build, "rebuild", scatters=2)
    ax = tab.plot.fig.axes[0]
    ax.collections[0].set_visible(False)
    ax.patches[0].set_visible(False)
    tab.scatters = 3
    tab.switch("de")
    ax = tab.plot.fig.axes[0]
    assert [c.get_visible() for c in ax.collections] == [True, True, True]
    assert [p.get_visible() for p in ax.patches] == [False]


def build_inset(tab, fig, language):
    (ax,) = plain_axes(tab)
    ax.plot(X, np.sin(X), label=f"{language} main")
    inset = ax.inset_axes([0.6, 0.6, 0.35, 0.35])
    (line,) = inset.plot(X, np.sin(X), label=f"{language} inset")
    ax.indicate_inset_zoom(inset)
    # Shares x with its parent; autoscales y on its own.
    ax.inset_axes([0.1, 0.6, 0.3, 0.3], sharex=ax).plot(X, np.cos(X))
    ax.secondary_xaxis("top", functions=(lambda x: 2 * x, lambda x: x / 2))
    return {f"{language} main": ax.lines[0], f"{language} inset": line}


def inset_views(fig):
    (ax,) = fig.axes
    return [(tuple(map(float, inset.get_xlim())), tuple(map(float, inset.get_ylim())),
             inset.get_autoscalex_on(), inset.get_autoscaley_on()) for inset in ax.child_axes[:2]]


@pytest.mark.parametrize("style", STYLES)
def test_inset_views_are_kept_and_secondary_axes_follow_their_parent(figure_tab, style):
    tab = figure_tab(build_inset, style)
    (ax,) = tab.plot.fig.axes
    zoomed, shared, secondary = ax.child_axes
    fresh = inset_views(tab.plot.fig)
    zoomed.set_xlim(3.0, 5.0)
    zoomed.set_ylim(-0.5, 0.5)
    zoomed.lines[0].set_visible(False)
    ax.set_xlim(2.0, 8.0)  # the shared inset's x too, with its flag off
    shared.autoscale(True, axis="x")
    before = inset_views(tab.plot.fig)

    tab.switch("de", keeper=False)
    # The module alone: insets are not in figure.axes; the shared one loses its x autoscale
    # to the limit restored on its parent.
    assert inset_views(tab.plot.fig) == [fresh[0], (*before[1][:2], False, True)]
    tab.redraw()
    (ax,) = tab.plot.fig.axes
    zoomed, shared, secondary = ax.child_axes
    zoomed.set_xlim(3.0, 5.0)
    zoomed.set_ylim(-0.5, 0.5)
    zoomed.lines[0].set_visible(False)
    ax.set_xlim(2.0, 8.0)
    shared.autoscale(True, axis="x")
    assert inset_views(tab.plot.fig) == before

    tab.switch("fr")
    assert tab.received == {"fr main": True, "fr inset": False}
    for _ in range(2):
        assert inset_views(tab.plot.fig) == before
        tab.plot.draw()
    (ax,) = tab.plot.fig.axes
    assert ax.child_axes[2].get_xlim() == pytest.approx(tuple(2 * v for v in ax.get_xlim()))


def build_3d(tab, fig, language):
    (ax,) = plain_axes(tab, projection="3d")
    ax.plot(X, np.sin(X), np.cos(X), label=language)


def depth(fig):
    (ax,) = fig.axes
    return (tuple(map(float, ax.get_xlim())), tuple(map(float, ax.get_zlim())), ax.get_autoscalez_on(),
            ax.elev, ax.azim, ax.roll)


@pytest.mark.parametrize("style", STYLES)
def test_3d_z_view_and_view_angles_are_kept(figure_tab, style):
    tab = figure_tab(build_3d, style)
    (ax,) = tab.plot.fig.axes
    ax.set_xlim(2.0, 6.0)
    ax.set_zlim(-0.5, 0.5)
    ax.view_init(elev=12.0, azim=40.0, roll=5.0)
    before = depth(tab.plot.fig)
    tab.switch("de")
    assert depth(tab.plot.fig) == before
    tab.plot.draw()
    assert depth(tab.plot.fig) == before
    # z autoscale turned back on stays on.
    tab.plot.fig.axes[0].set_autoscalez_on(True)
    tab.switch("fr")
    assert tab.plot.fig.axes[0].get_autoscalez_on()


# --- what the user placed with the mouse ---------------------------------------------
#
# Legends made draggable by the redraw (on an axes, on a subfigure, on the figure), a
# draggable annotation and a polar axes' radial labels, each dragged by Qt mouse events at
# its window extent; the redraw builds the figure anew or clears each axes, and then
# removes itself what it made outside the axes (ax.clear() leaves it).


def build_placed(tab, fig, language):
    """An axes with its legend and an annotation in one subfigure, with that subfigure's
    legend; a polar axes in the other; a figure legend."""
    if tab.fresh:
        left, right = fig.subfigures(1, 2)
        ax, polar = left.add_subplot(), right.add_subplot(projection="polar")
    else:
        left, right = fig.subfigs
        ax, polar = fig.axes
        if getattr(tab, "removes_its_own", True):
            for legend in [*fig.legends, *left.legends]:  # made by the last redraw
                legend.remove()
    (line,) = ax.plot(X, np.sin(X), label=f"{language} gain")
    ax.plot(X, np.cos(X), label=f"{language} loss")
    ax.legend(loc=getattr(tab, "legend_loc", "upper left")).set_draggable(True)
    for _ in range(getattr(tab, "annotations", 1)):
        ax.annotate(f"{language} peak", (np.pi / 2, 1.0), xytext=(2.0, -0.5),
                    arrowprops={"arrowstyle": "->"}).draggable(True)
    left.legend([line], [f"{language} sub"], loc="lower left").set_draggable(True)
    fig.legend([line], [f"{language} figure"], loc="upper left").set_draggable(True)
    polar.plot(np.linspace(0, 2 * np.pi, 50), 1.5 + np.sin(3 * np.linspace(0, 2 * np.pi, 50)))
    ax.set_title(language)


def places(fig):
    """Where the user sees each legend (its box's corner), the annotation's text, the radial labels."""
    ax, polar = fig.axes
    legends = [ax.get_legend(), *fig.subfigs[0].legends, *fig.legends]
    corners = [tuple(round(float(v), 6) for v in legend.get_window_extent().p0) for legend in legends]
    return corners, [tuple(map(float, a.xyann)) for a in ax.texts], round(float(polar.get_rlabel_position()), 6)


def drag_everything(tab):
    """Each legend, the annotation and the radial labels, dragged as the user does it."""
    plot, fig = tab.plot, tab.plot.fig
    ax, polar = fig.axes
    for legend, by in ((ax.get_legend(), (60, -90)), (fig.subfigs[0].legends[0], (40, 120)),
                       (fig.legends[0], (150, -60))):
        plot.draw()
        start = centre(legend.get_window_extent())
        mouse_drag(plot, start, (start[0] + by[0], start[1] + by[1]))
    annotation = ax.texts[0]
    plot.draw()
    start = centre(Text.get_window_extent(annotation))  # the text, not its arrow
    mouse_drag(plot, start, (start[0] + 70, start[1] + 50))
    # The toolbar's Pan near the radial labels moves them.
    tab.toolbar.pan()
    plot.draw()
    radius = np.mean(polar.get_ylim())
    angle = np.deg2rad(polar.get_rlabel_position())
    mouse_drag(plot, polar.transData.transform((angle, radius)), polar.transData.transform((angle + 0.8, radius)))
    tab.toolbar.pan()


@pytest.mark.parametrize("style", STYLES)
def test_legends_annotations_and_radial_labels_stay_where_the_user_dragged_them(figure_tab, style):
    for keeper in (False, True):
        tab = figure_tab(build_placed, style)
        fig = tab.plot.fig
        drawn = places(fig)
        tab.toolbar.push_current()
        fig.axes[0].set_xlim(2.0, 6.0)
        tab.toolbar.push_current()
        drag_everything(tab)
        dragged = places(fig)
        assert all(a != b for a, b in zip([*dragged[0], *dragged[1], dragged[2]], [*drawn[0], *drawn[1], drawn[2]]))
        tab.switch("de", keeper=keeper)
        assert fig.axes[0].get_title() == "de"
        if not keeper:
            # The module alone: everything where the redraw puts it (clearing a polar axes
            # leaves its radial labels).
            assert places(fig)[:2] == drawn[:2]
            assert places(fig)[2] == (dragged[2] if style == "clear_each" else drawn[2])
            continue
        for _ in range(2):  # after the switch and after one more draw
            assert places(fig) == dragged
            tab.plot.draw()
        # Back and Home still move the axes, and nothing of the rest.
        tab.toolbar.back()
        assert fig.axes[0].get_xlim() == pytest.approx((2.0, 6.0))
        tab.toolbar.home()
        assert fig.axes[0].get_xlim() != pytest.approx((2.0, 6.0))
        assert places(fig) == dragged
        # The redrawn legend is the redraw's draggable one: dragged again, it stays there.
        legend = fig.axes[0].get_legend()
        start = centre(legend.get_window_extent())
        mouse_drag(tab.plot, start, (start[0] - 30, start[1] + 40))
        again = places(fig)
        assert again[0][0] != dragged[0][0]
        tab.switch("fr")
        assert places(fig) == again


def test_the_sparameter_tabs_legend_stays_where_the_user_dragged_it_through_a_switch(sparameter_tab, languages):
    tab = sparameter_tab
    reflection = tab.plot.fig.axes[0]
    tab.plot.draw()  # the layout engine places the axes as it draws
    start = centre(reflection.get_legend().get_window_extent())
    mouse_drag(tab.plot, start, (start[0] + 120, start[1] + 60))  # off the traces
    def corner(ax):  # in the axes' coordinates: the layout moves the axes a little in German
        return tuple(ax.transAxes.inverted().transform(ax.get_legend().get_window_extent().p0))

    dragged = corner(reflection)
    assert dragged[0] > 0.1 and dragged[1] > 0.1  # the redraw's is its lower left
    languages.switch("de")
    reflection = tab.plot.fig.axes[0]
    assert reflection.get_title() == "Reflexion"
    for _ in range(2):  # after the switch and after one more draw
        assert corner(reflection) == pytest.approx(dragged)
        tab.plot.draw()


@pytest.mark.parametrize("style", STYLES)
def test_a_redraw_that_moves_its_own_legend_or_draws_another_count_is_left_as_drawn(figure_tab, style):
    tab = figure_tab(build_placed, style)
    fig = tab.plot.fig
    ax, _ = fig.axes
    # Only the annotation is dragged; the redraw then puts its legend elsewhere and draws
    # one more annotation.
    tab.plot.draw()
    start = centre(Text.get_window_extent(ax.texts[0]))
    mouse_drag(tab.plot, start, (start[0] + 70, start[1] + 50))
    tab.legend_loc, tab.annotations = "lower right", 2
    tab.switch("de")
    ax, _ = fig.axes
    assert [tuple(map(float, a.xyann)) for a in ax.texts] == [(2.0, -0.5)] * 2
    for _ in range(2):  # the redraw's lower right, after one more draw too
        box, frame = ax.get_legend().get_window_extent(), ax.bbox
        assert frame.x1 - 20 < box.x1 < frame.x1 and frame.y0 < box.y0 < frame.y0 + 20
        tab.plot.draw()


# --- the toolbar's mode across a switch ------------------------------------------------


def build_flat_and_3d(tab, fig, language):
    flat, deep = plain_axes(tab) + [None] if tab.fresh else fig.axes
    if tab.fresh:
        deep = fig.add_subplot(1, 2, 2, projection="3d")
        flat.set_subplotspec(fig.add_gridspec(1, 2)[0])
    flat.plot(X, np.sin(X), label=f"{language} flat")
    deep.plot(X, np.sin(X), np.cos(X), label=f"{language} deep")
    flat.set_title(language)


def axes_point(ax, fx, fy):
    return ax.transAxes.transform((fx, fy))


def what_the_mouse_did(tab):
    """Per axes: its limits (and the view angles of the 3-D one)."""
    flat, deep = tab.plot.fig.axes
    return [tuple(map(float, (*flat.get_xlim(), *flat.get_ylim()))),
            tuple(round(float(v), 9) for v in (*deep.get_xlim(), *deep.get_ylim(), *deep.get_zlim())),
            (deep.elev, deep.azim, deep.roll)]


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("mode, cursor", [("zoom", Qt.CursorShape.CrossCursor), ("pan", Qt.CursorShape.SizeAllCursor)])
def test_zoom_or_pan_left_on_across_a_switch_acts_on_the_new_axes_as_on_the_old(figure_tab, style, mode, cursor):
    def drags(switched, keeper=True):
        """The mode turned on, perhaps a switch, then a drag on each axes: what they did."""
        tab = figure_tab(build_flat_and_3d, style)
        getattr(tab.toolbar, mode)()  # the toolbar's button
        untouched = what_the_mouse_did(tab)
        if switched:
            tab.switch("de", keeper=keeper)
            assert tab.plot.fig.axes[0].get_title() == "de" and tab.toolbar.mode.name == mode.upper()
        plot = tab.plot
        plot.draw()
        flat, deep = plot.fig.axes
        QTest.mouseMove(plot, QPoint(2, 2))  # off the axes: the ordinary pointer
        assert plot.cursor().shape() == Qt.CursorShape.ArrowCursor
        QTest.mouseMove(plot, widget_point(plot, axes_point(flat, 0.5, 0.5)))
        assert plot.cursor().shape() == cursor
        mouse_drag(plot, axes_point(flat, 0.2, 0.3), axes_point(flat, 0.6, 0.7))
        mouse_drag(plot, axes_point(deep, 0.3, 0.3), axes_point(deep, 0.7, 0.6))
        tab.hide()  # the next window's mouse events are its own
        return untouched, what_the_mouse_did(tab)

    untouched, switched = drags(True)
    assert switched == drags(False)[1]  # as on a tab never switched
    assert switched[0] != untouched[0] and switched[1] != untouched[1]  # each drag moved its axes
    assert switched[2] == untouched[2]  # and rotated nothing
    # The module alone: new axes do not know the mode, and the drag also rotates the 3-D one.
    alone = drags(True, keeper=False)[1]
    assert (alone[2] == untouched[2]) is (style == "clear_each")


def build_dated_note(tab, fig, language):
    (ax,) = plain_axes(tab)
    days = np.arange("2026-01-01", "2026-01-11", dtype="datetime64[D]")
    ax.plot(days, np.sin(np.arange(10)), label=language)
    ax.annotate(f"{language} peak", (days[2], 0.9), xytext=(days[5], -0.5),
                arrowprops={"arrowstyle": "->"}).draggable(True)
    ax.set_title(language)


@pytest.mark.parametrize("style", STYLES)
def test_a_note_placed_at_a_date_is_the_redraws_until_dragged_and_then_kept(figure_tab, style):
    tab = figure_tab(build_dated_note, style)
    tab.switch("de")  # not dragged: the redraw's place, its date as it was
    (ax,) = tab.plot.fig.axes
    assert ax.texts[0].xyann == (np.datetime64("2026-01-06"), -0.5)
    tab.plot.draw()
    start = centre(Text.get_window_extent(ax.texts[0]))
    mouse_drag(tab.plot, start, (start[0] + 60, start[1] + 40))
    dragged = tuple(map(float, ax.texts[0].xyann))  # a drag leaves numbers (days)
    tab.switch("fr")
    (ax,) = tab.plot.fig.axes
    assert tuple(map(float, ax.texts[0].xyann)) == dragged and ax.get_title() == "fr"


def test_clearing_each_axes_leaves_the_figure_and_subfigure_legends_to_the_redraw(figure_tab):
    def texts(fig):
        return [[t.get_text() for t in legend.get_texts()] for legend in [*fig.subfigs[0].legends, *fig.legends]]

    for removes in (False, True):
        tab = figure_tab(build_placed, "clear_each")
        tab.removes_its_own = removes
        tab.switch("de")
        if not removes:
            # ax.clear() leaves what the figure holds: the old language's legends stay under the new.
            assert texts(tab.plot.fig) == [["en sub"], ["de sub"], ["en figure"], ["de figure"]]
        else:
            assert texts(tab.plot.fig) == [["de sub"], ["de figure"]]


def test_matplotlib_keeps_what_hand_placed_reads_where_it_reads_it():
    """Fails when matplotlib changes the private attributes that hand_placed reads."""
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.add_subplot()
    legend = ax.legend([ax.plot([1, 2])[0]], ["a"], loc="upper left")
    assert legend._loc == 2 and hand_placed._legend_loc(legend) == 2
    legend.set_loc((0.25, 0.5))
    assert hand_placed._legend_loc(legend) == (0.25, 0.5)
    annotation = ax.annotate("a", (1, 1), xytext=(0.5, 0.5))
    assert not hand_placed._is_draggable(annotation)
    annotation.draggable(True)
    assert hand_placed._is_draggable(annotation)
    # What a drag writes (DraggableLegend's own finalisation) is where _legend_loc reads it.
    legend.set_draggable(True)
    fig.canvas.draw()
    dragging = legend._draggable
    dragging.save_offset()
    dragging.update_offset(10.0, 20.0)
    dragging.finalize_offset()
    assert hand_placed._legend_loc(legend) == tuple(map(float, legend._loc)) != (0.25, 0.5)


class NeedsAnArgument(ScaleBase):
    """A scale of an application's own, made only with an argument: the keeper cannot make it again."""

    name = "needs_an_argument"

    def __init__(self, axis, factor):
        super().__init__(axis)
        self.factor = factor

    def get_transform(self):
        return IdentityTransform()

    def set_default_locators_and_formatters(self, axis):
        LinearScale(axis).set_default_locators_and_formatters(axis)


register_scale(NeedsAnArgument)

SCALES = {
    "function": ("x", lambda ax: ax.set_xscale("function", functions=(np.sqrt, np.square))),
    "functionlog": ("x", lambda ax: ax.set_xscale("functionlog", functions=(np.sqrt, np.square), base=2)),
    "symlog": ("y", lambda ax: ax.set_yscale("symlog", linthresh=0.5, linscale=0.3, base=2)),
    "log_base_2": ("y", lambda ax: ax.set_yscale("log", base=2, nonpositive="mask", subs=(1.5,))),
    "asinh": ("y", lambda ax: ax.set_yscale("asinh", linear_width=0.2, base=2)),
    "logit": ("x", lambda ax: ax.set_xscale("logit", nonpositive="clip", use_overline=True)),
}


def build_scaled(tab, fig, language):
    (ax,) = plain_axes(tab)
    ax.plot(np.linspace(0.05, 0.95, 30), np.linspace(0.5, 90.0, 30), label=language)
    ax.set_title(language)


def scale_view(fig):
    (ax,) = fig.axes
    return (view_state.scale_of(ax.xaxis), view_state.scale_of(ax.yaxis),
            tuple(map(float, ax.get_xlim())), tuple(map(float, ax.get_ylim())))


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("kind", SCALES)
def test_a_scale_the_user_set_comes_back_with_its_parameters(figure_tab, style, kind):
    which, set_scale = SCALES[kind]
    tab = figure_tab(build_scaled, style)
    (ax,) = tab.plot.fig.axes
    set_scale(ax)
    (ax.set_xlim if which == "x" else ax.set_ylim)(0.2, 0.8)
    before = scale_view(tab.plot.fig)
    assert before[0 if which == "x" else 1].options is not None
    tab.switch("de")
    assert scale_view(tab.plot.fig) == before and tab.plot.fig.axes[0].get_title() == "de"
    tab.plot.draw()
    assert scale_view(tab.plot.fig) == before


@pytest.mark.parametrize("style", STYLES)
def test_a_scale_the_keeper_cannot_make_again_leaves_the_redraws_and_keeps_the_limits(figure_tab, style):
    tab = figure_tab(build_scaled, style)
    (ax,) = tab.plot.fig.axes
    ax.set_yscale("needs_an_argument", factor=3)
    ax.set_ylim(10.0, 20.0)
    assert view_state.scale_of(ax.yaxis).options is None
    tab.switch("de")
    (ax,) = tab.plot.fig.axes
    assert ax.get_yscale() == "linear" and ax.get_ylim() == (10.0, 20.0) and ax.get_title() == "de"


GEOGRAPHIC = ["aitoff", "hammer", "lambert", "mollweide"]


def build_geographic(tab, fig, language):
    if tab.fresh:
        ax = fig.add_subplot(1, 2, 1)
        globe = fig.add_subplot(1, 2, 2, projection=tab.projection)
    else:
        ax, globe = fig.axes
        ax.clear()
        globe.clear()
    ax.plot(X, np.sin(X), label=f"{language} cut")
    theta = np.linspace(-3.0, 3.0, 60)
    globe.plot(theta, 0.5 * np.cos(theta), label=f"{language} pattern")
    for a in (ax, globe):
        a.set_title(language)
    return {f"{language} cut": ax.lines[0], f"{language} pattern": globe.lines[0]}


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("projection", GEOGRAPHIC)
def test_a_figure_with_a_geographic_axes_refreshes_with_the_refreshable_projection(figure_tab, style, projection):
    tab = figure_tab(build_geographic, style, projection=projection)
    with pytest.raises(TypeError, match="geographic projection") as failure:
        tab.switch("de", keeper=False)
    entry = failure.tb
    while entry.tb_frame.f_code.co_filename != "src/gui/plot_language":
        entry = entry.tb_next
    assert entry.tb_lineno == 33  # matplotlib's own axes refuse their limits back

    tab.projection = f"refreshable_{projection}"
    tab.style = "rebuild"
    tab.redraw()
    tab.style = style
    tab.keeper.drawn()
    ax, globe = tab.plot.fig.axes
    assert globe.name == f"refreshable_{projection}"
    ax.set_xlim(3.0, 5.0)
    globe.lines[0].set_visible(False)
    limits = (globe.get_xlim(), globe.get_ylim())
    for language, keeper in (("fr", False), ("es", True)):
        tab.switch(language, keeper=keeper)
        ax, globe = tab.plot.fig.axes
        assert ax.get_xlim() == (3.0, 5.0) and (globe.get_xlim(), globe.get_ylim()) == limits
        assert [a.get_title() for a in (ax, globe)] == [language, language]
        assert tab.received == {f"{language} cut": True, f"{language} pattern": False}
    # Any other limits are refused as matplotlib refuses them.
    with pytest.raises(TypeError, match="geographic projection"):
        globe.set_xlim(0.0, 1.0)
    with pytest.raises(TypeError, match="geographic projection"):
        globe.set_ylim(limits[1], emit=False, auto=True)
    tab.plot.draw()


def test_matplotlib_keeps_what_view_state_reads_where_it_reads_it():
    """Fails when matplotlib changes the private attributes that view_state reads."""
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.add_subplot()
    forward, inverse = np.sqrt, np.square
    expected = {
        ("function", ("functions", (forward, inverse))): {"functions": (forward, inverse)},
        ("functionlog", ("functions", (forward, inverse)), ("base", 3)): {"functions": (forward, inverse), "base": 3},
        ("log", ("base", 2), ("nonpositive", "mask"), ("subs", (2.0, 5.0))):
            {"base": 2, "nonpositive": "mask", "subs": (2.0, 5.0)},
        ("symlog", ("base", 4), ("linthresh", 0.5), ("linscale", 0.3)):
            {"base": 4, "linthresh": 0.5, "linscale": 0.3, "subs": None},
        ("asinh", ("linear_width", 0.2), ("base", 4), ("subs", (2,))): {"linear_width": 0.2, "base": 4, "subs": (2,)},
        ("logit", ("nonpositive", "clip"), ("one_half", "1/2"), ("use_overline", True)):
            {"nonpositive": "clip", "one_half": "1/2", "use_overline": True},
        ("linear",): {},
    }
    for (name, *options), read in expected.items():
        ax.set_xscale(name, **dict(options))
        assert isinstance(ax.xaxis._scale, ScaleBase)
        shown = view_state.scale_of(ax.xaxis)
        assert shown.name == name and dict(shown.options) == read, name
        # What is read makes the same scale again.
        ax.set_yscale(name, **dict(shown.options))
        assert view_state.scale_of(ax.yaxis) == shown
        assert type(ax.yaxis._scale) is type(ax.xaxis._scale)
    for norm in (LogNorm(), SymLogNorm(0.5), AsinhNorm(0.3), FuncNorm((forward, inverse))):
        assert isinstance(norm._scale, ScaleBase) and view_state._norm_shape(norm)[2] is not None
    assert view_state._norm_shape(SymLogNorm(0.5)) != view_state._norm_shape(SymLogNorm(0.6))
    image = ax.imshow([[1.0, 2.0]])
    colorbar = fig.colorbar(image)
    assert colorbar.ax._colorbar is colorbar and view_state._mappables(colorbar.ax) == [image]


# --- what the keeper cannot keep is left as drawn, and the switch succeeds ----------------
#
# On the shared real-widget tab (qt_tabs), switched through the real translators.


class Scaler(QWidget):
    """A widget whose bound methods are a norm's functions: such a norm cannot be deep-copied."""

    def forward(self, values):
        return np.sqrt(values)

    def inverse(self, values):
        return np.square(values)


def build_image(tab, fig, language):
    (ax,) = plain_axes(tab)
    ax.imshow(np.outer(np.linspace(1.0, 100.0, 16), np.ones(16)), extent=(0.0, 10.0, 0.0, 10.0))
    (line,) = ax.plot(X, X, label=text("reflection"))
    ax.set_title(text("reflection"))
    return {line.get_label(): line}


@pytest.mark.parametrize("style", STYLES)
def test_a_norm_that_cannot_be_copied_is_left_as_drawn_and_the_zoom_is_kept(qtbot, languages, style):
    tab = qt_tabs.open_tab(qtbot, build_image, style=style)
    scaler = Scaler()
    (ax,) = tab.plot.fig.axes
    ax.images[0].set_norm(FuncNorm((scaler.forward, scaler.inverse), vmin=1.0, vmax=50.0))
    drag_zoom(tab, ax, (2.0, 2.0), (6.0, 7.0))
    zoomed = limits(tab)
    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
    assert errors == [] and not tab.language_refresh.out_of_date
    (ax,) = tab.plot.fig.axes
    assert ax.get_title() == text_in("reflection", "de") and limits(tab) == zoomed
    assert type(ax.images[0].norm) is Normalize  # the redraw's
    tab.toolbar.back()
    assert limits(tab) != zoomed


def build_emptied_colorbar(tab, fig, language):
    """A colorbar made once; the clear_each redraw clears its axes too and draws only the mesh."""
    (ax,) = plain_axes(tab)
    mesh = ax.pcolormesh(np.outer(np.linspace(1.0, 100.0, 20), np.ones(20)))
    if tab.fresh:
        fig.colorbar(mesh, ax=ax, extend="both")
    else:
        for other in fig.axes:
            if other is not ax:
                other.clear()
    ax.set_title(text("reflection"))


def test_a_norm_put_onto_a_colorbar_whose_axes_the_redraw_emptied_is_left_and_the_rest_comes_back(
        qtbot, languages, capfd):
    tab = qt_tabs.open_tab(qtbot, build_emptied_colorbar, style="clear_each")
    ax, cax = tab.plot.fig.axes
    ax.collections[0].set_norm(LogNorm(2.0, 60.0))
    tab.plot.draw()
    ax.set_xlim(3.0, 9.0)
    capfd.readouterr()
    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
    # Under Qt, matplotlib prints what a colorbar's callback raises instead of raising it.
    assert errors == [] and "Traceback" not in capfd.readouterr().err and not tab.language_refresh.out_of_date
    ax = tab.plot.fig.axes[0]
    assert ax.get_xlim() == (3.0, 9.0) and ax.get_title() == text_in("reflection", "de")
    assert (type(ax.collections[0].norm), ax.collections[0].norm.vmin) == (LogNorm, 2.0)


def build_projected(tab, fig, language):
    fig.clear()
    ax = fig.add_subplot(projection=tab.projection)
    theta = np.linspace(0.0, 6.0, 40)
    ax.plot(theta, 1.0 + np.cos(theta), *([np.sin(theta)] if tab.projection == "3d" else []),
            label=text("reflection"))
    ax.set_title(text("reflection"))


@pytest.mark.parametrize("before,after", [("3d", None), ("polar", None), (None, "3d"), (None, "polar")])
def test_history_of_an_axes_of_another_kind_is_dropped_and_back_forward_home_raise_nothing(
        qtbot, languages, before, after):
    tab = qt_tabs.open_tab(qtbot, build_projected, options={"projection": before})
    toolbar, (ax,) = tab.toolbar, tab.plot.fig.axes
    toolbar.push_current()
    ax.set_xlim(*[v / 2 for v in ax.get_xlim()])
    toolbar.push_current()
    tab.projection = after
    with qtbot.capture_exceptions() as errors:
        languages.switch("de")
    assert errors == [] and not tab.language_refresh.out_of_date
    (ax,) = tab.plot.fig.axes
    assert ax.name == (after or "rectilinear") and ax.get_title() == text_in("reflection", "de")
    drawn = limits(tab)
    for step in (toolbar.back, toolbar.forward, toolbar.home, toolbar.back):
        step()
        assert limits(tab) == drawn  # none of the old entries lands on the new axes


@pytest.mark.parametrize("keeper", [True, False], ids=["keeper", "module"])
@pytest.mark.parametrize("style", STYLES)
def test_a_hidden_extend_triangle_of_a_colorbar_stays_hidden(qtbot, languages, style, keeper):
    tab = qt_tabs.open_tab(qtbot, build_mesh_colorbar, style=style, keeper=keeper, options={"extended": True})
    ax, cax = tab.plot.fig.axes
    drag_zoom(tab, cax, (0.5, -17.0), (0.5, -8.0))
    assert len(cax.patches) == 2
    cax.patches[0].set_visible(False)
    languages.switch("de")
    ax, cax = tab.plot.fig.axes
    assert ax.get_title() == "de"  # drawn in the language installed
    assert [patch.get_visible() for patch in cax.patches] == [False, True]
    tab.plot.draw()
    assert [patch.get_visible() for patch in cax.patches] == [False, True]
