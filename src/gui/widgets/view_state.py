"""What a figure shows beyond the module's limits, flags and lines, kept by position.

``refresh_cached_plot`` keeps the limits, both autoscale flags and the
visibility of the lines of every axes in ``figure.axes``. This module reads
the rest of what a user can change and gives it to the figure that a redraw
built, matched as the module matches: by the position of an axes in
``figure.axes``, then of an inset among its parent's child axes, then of an
artist within each list of its axes. A list whose length the redraw changed
keeps what the redraw made; so does every inset of a parent whose number of
insets changed.

- ``take_visibility``/``put_visibility``: the visibility of every data
  artist (lines, collections, patches, images: the parts of errorbar and bar
  containers too; the lines of ``figure.axes`` are the module's), put back
  right after the redraw; ``put_remade_visibility`` puts that of a
  colorbar's axes again once the module has restored its limits, whose
  callback makes the colorbar's extend patches anew.
- ``take_view``/``put_view``: the colour limits and the norm of every
  mappable (a colorbar's axes stand for the mappable the colorbar shows, so
  image and colorbar keep agreeing), the limits and both autoscale flags of
  inset axes, and of 3-D axes the z limits, the z autoscale flag and the
  view angles. Secondary axes take their view from their parent and are
  left to it.
- ``take_axes``/``put_axes``: the module's own part (limits, autoscale flags
  and line visibility of ``figure.axes``), for a refresh that must put back
  a view that a failed one took.
- ``take_scales``/``put_scales``: the x and y scale of every axes with its
  parameters (``Scale``), for ``ViewKeeper`` to tell the user's from the
  redraw's.

matplotlib keeps some of this only in private attributes: the functions of
``"function"`` and ``"functionlog"`` scales, the options of log, asinh and
logit scales, the scale behind a norm, the colorbar of a colorbar's axes.
The functions under "private matplotlib attributes" below are the one place
that reads them, each answering None where the shape is not what they
expect, so that a changed matplotlib costs the user's scale (the redraw's
stays) and never the switch. ``tests/host/test_view_keeper.py`` checks those
shapes against the installed matplotlib and fails loudly when they change.

What cannot be put back is left as the redraw drew it, and the rest still
comes back: each part is put through ``leave_as_drawn``, the one place that
decides so (a norm that cannot be copied, a colorbar whose axes the redraw
emptied, a scale or limits that the redrawn axes refuse).
"""

from __future__ import annotations

import copy
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from functools import partial
from typing import Any

import numpy as np
from matplotlib import colors, scale
from matplotlib.axes import Axes
from matplotlib.axis import Axis
from matplotlib.colorbar import Colorbar
from matplotlib.figure import Figure

# Position of an axes: per level (figure.axes, then child axes), its index and
# the length of that list, so that a list whose length changed matches nothing.
Key = tuple[tuple[int, int], ...]
Limits = tuple[Any, Any, Any, Any]  # xlim, ylim, autoscalex, autoscaley, as the getters gave them


def positions(figure: Figure) -> Iterator[tuple[Key, Axes]]:
    """Every axes of ``figure`` with its position: ``figure.axes``, each followed by its insets."""
    axes: list[Axes] = figure.axes
    for index, ax in enumerate(axes):
        yield from _with_insets(ax, ((index, len(axes)),))


def _with_insets(ax: Axes, key: Key) -> Iterator[tuple[Key, Axes]]:
    yield key, ax
    # Secondary axes are child axes too, but not Axes: they follow their parent.
    insets = [child for child in ax.child_axes if isinstance(child, Axes)]
    for index, inset in enumerate(insets):
        yield from _with_insets(inset, (*key, (index, len(insets))))


def leave_as_drawn(put: Callable[[], object]) -> bool:
    """Put one part of a view back; False where it cannot be, leaving it as the redraw drew it.

    A part of the user's view is never worth the switch: the module has the
    limits and the traces still to restore, the toggles to rebuild.
    """
    try:
        put()
    except Exception:
        return False
    return True


# --- scales --------------------------------------------------------------------------


@dataclass(frozen=True)
class Scale:
    """An axis' scale: its name and the options that make it again.

    ``options`` is None for a scale this module cannot make again (one it
    does not know, or whose parameters it cannot read).
    """

    name: str
    options: tuple[tuple[str, Any], ...] | None

    def put(self, ax: Axes, which: str) -> bool:
        """Set this scale on ``ax``'s x or y axis; False, touching nothing, if it cannot be made."""
        if self.options is None:
            return False
        (ax.set_xscale if which == "x" else ax.set_yscale)(self.name, **dict(self.options))
        return True


def scale_of(axis: Axis) -> Scale:
    """The scale that ``axis`` shows, with its parameters."""
    shown = _axis_scale(axis)
    options = None if shown is None else _scale_options(shown)
    return Scale(axis.get_scale(), None if options is None else tuple(sorted(options.items())))


Scales = dict[Key, tuple[Scale, Scale]]


def take_scales(figure: Figure) -> Scales:
    """(x scale, y scale) of every axes of ``figure``, by position."""
    return {key: (scale_of(ax.xaxis), scale_of(ax.yaxis)) for key, ax in positions(figure)}


def put_scales(figure: Figure, wanted: dict[Key, tuple[Scale | None, Scale | None]]) -> None:
    """Set the scales of ``wanted`` (None: leave that axis as it is) on the axes at their positions."""
    for key, ax in positions(figure):
        x, y = wanted.get(key, (None, None))
        if x is not None:
            leave_as_drawn(partial(x.put, ax, "x"))
        if y is not None:
            leave_as_drawn(partial(y.put, ax, "y"))


# --- everything else ---------------------------------------------------------------


@dataclass(frozen=True)
class Colour:
    """A mappable's norm as it was: the object, its kind and parameters, its limits."""

    norm: colors.Normalize
    shape: tuple[Any, ...]
    vmin: float | None
    vmax: float | None
    clip: bool


@dataclass(frozen=True)
class Depth:
    """A 3-D axes' z view and its view angles."""

    zlim: Any
    autoscalez: bool
    elev: float
    azim: float
    roll: float


@dataclass(frozen=True)
class AxesView:
    """What one axes shows beyond the module's part, as ``put_view`` gives it back."""

    limits: Limits | None  # insets only: those of figure.axes are the module's
    colours: tuple[Colour, ...]
    depth: Depth | None


View = dict[Key, AxesView]


def _artist_lists(key: Key, ax: Axes) -> tuple[Sequence[Any], ...]:
    """The axes' data artists whose visibility is kept here, list by list (ticks, texts and
    legends are not among them): the lines of ``figure.axes`` are the module's."""
    lists = (ax.collections, ax.patches, ax.images)
    return lists if len(key) == 1 else (ax.lines, *lists)


def _mappables(ax: Axes) -> list[Any]:
    """What carries a norm on ``ax``: for a colorbar's axes, the mappable the colorbar shows
    (its own mesh follows that one); else the images and the collections."""
    colorbar = _colorbar_of(ax)
    if colorbar is not None:
        return [colorbar.mappable] if _still_drawn(colorbar) else []
    return [*ax.images, *ax.collections]


def _still_drawn(colorbar: Colorbar) -> bool:
    """Whether a colorbar and its mappable are still drawn: a redraw that cleared their axes
    left a colorbar whose next update removes artists that are gone."""
    mappable = colorbar.mappable
    holder = getattr(mappable, "axes", None)
    if holder is not None and mappable not in holder.get_children():
        return False
    patches = _extend_patches(colorbar)
    return patches is None or all(patch in colorbar.ax.patches for patch in patches)


def _colour(mappable: Any) -> Colour:
    norm: colors.Normalize = mappable.norm
    return Colour(norm, _norm_shape(norm), norm.vmin, norm.vmax, norm.clip)


def _norm_shape(norm: colors.Normalize) -> tuple[Any, ...]:
    """A norm's kind and parameters, its limits left out."""
    if isinstance(norm, colors.BoundaryNorm):
        parameters: tuple[Any, ...] = (tuple(np.asarray(norm.boundaries).tolist()), norm.Ncmap, norm.extend)
    elif isinstance(norm, colors.PowerNorm):
        parameters = (norm.gamma,)
    elif isinstance(norm, colors.TwoSlopeNorm):
        parameters = (norm.vcenter,)
    elif isinstance(norm, colors.CenteredNorm):
        parameters = (norm.vcenter,)  # its half range is its limits
    else:
        parameters = ()
    behind = _norm_scale(norm)  # LogNorm, SymLogNorm, AsinhNorm, FuncNorm
    return type(norm), parameters, None if behind is None else _scale_options(behind)


def _depth(ax: Axes) -> Depth | None:
    if ax.name != "3d":
        return None
    three: Any = ax
    return Depth(three.get_zlim(), three.get_autoscalez_on(), three.elev, three.azim, three.roll)


def take_view(figure: Figure) -> View:
    """What ``put_view`` gives back, for every axes of ``figure`` by position."""
    view: View = {}
    for key, ax in positions(figure):
        limits = None if len(key) == 1 else (
            ax.get_xlim(), ax.get_ylim(), ax.get_autoscalex_on(), ax.get_autoscaley_on())
        view[key] = AxesView(limits, tuple(_colour(mappable) for mappable in _mappables(ax)), _depth(ax))
    return view


def _matched(figure: Figure, view: View) -> list[tuple[Key, Axes, AxesView]]:
    return [(key, ax, view[key]) for key, ax in positions(figure) if key in view]


def put_view(figure: Figure, view: View) -> None:
    """Give the axes of the redrawn ``figure`` what ``view`` holds for their positions.

    Norms go first (a colorbar redraws its own artists when its norm
    changes), then every limit. The autoscale flags are ``put_flags``'s,
    once the module has set the limits of ``figure.axes``: a limit set on one
    axes of a shared group turns the flags of the others off.
    """
    matched = _matched(figure, view)
    _put_colours(matched)
    for _, ax, kept in matched:
        if kept.limits is not None:
            leave_as_drawn(partial(_put_limits, ax, kept.limits))
        if kept.depth is not None and ax.name == "3d":
            leave_as_drawn(partial(_put_depth, ax, kept.depth))


def _put_limits(ax: Axes, limits: Limits) -> None:
    ax.set_xlim(limits[0])
    ax.set_ylim(limits[1])


def _put_depth(ax: Axes, depth: Depth) -> None:
    three: Any = ax
    three.set_zlim(depth.zlim)
    # As matplotlib's own view history sets them back.
    three.elev, three.azim, three.roll = depth.elev, depth.azim, depth.roll


def put_flags(figure: Figure, view: View) -> None:
    """The autoscale flags of what ``put_view`` puts back, after the module has set the limits of
    ``figure.axes`` (which turn the flags of an inset that shares an axis with one off)."""
    for _, ax, kept in _matched(figure, view):
        if kept.limits is not None:
            ax.set_autoscalex_on(kept.limits[2])
            ax.set_autoscaley_on(kept.limits[3])
        if kept.depth is not None and ax.name == "3d":
            three: Any = ax
            three.set_autoscalez_on(kept.depth.autoscalez)


# --- visibility ------------------------------------------------------------------

Visibility = dict[Key, tuple[tuple[bool, ...], ...]]  # per axes, per list of _artist_lists


def take_visibility(figure: Figure) -> Visibility:
    """The visibility of every data artist that ``put_visibility`` gives back, by position."""
    return {key: tuple(tuple(artist.get_visible() for artist in artists) for artists in _artist_lists(key, ax))
            for key, ax in positions(figure)}


def put_visibility(figure: Figure, visibility: Visibility, *, colorbars_only: bool = False) -> None:
    """Give the artists of the redrawn ``figure`` the visibility their positions had; a list
    whose length changed keeps what the redraw made."""
    for key, ax in positions(figure):
        kept = visibility.get(key)
        if kept is None or (colorbars_only and _colorbar_of(ax) is None):
            continue
        for artists, visible in zip(_artist_lists(key, ax), kept):
            if len(artists) == len(visible):
                for artist, shown in zip(list(artists), visible):
                    artist.set_visible(shown)


def put_remade_visibility(figure: Figure, visibility: Visibility) -> None:
    """``put_visibility`` again for the axes of colorbars, whose limits (restored by the module
    after the redraw) make their extend patches anew."""
    put_visibility(figure, visibility, colorbars_only=True)


# --- the module's part ----------------------------------------------------------------

Shown = tuple[tuple[Limits, tuple[bool, ...]], ...]  # per axes of figure.axes: its limits and lines


def take_axes(figure: Figure) -> Shown:
    """What the module takes of ``figure``: per axes of ``figure.axes`` its limits, autoscale
    flags and the visibility of its lines."""
    axes: list[Axes] = figure.axes
    return tuple(((ax.get_xlim(), ax.get_ylim(), ax.get_autoscalex_on(), ax.get_autoscaley_on()),
                  tuple(line.get_visible() for line in ax.lines)) for ax in axes)


def put_axes(figure: Figure, shown: Shown) -> None:
    """Give ``figure.axes`` what ``take_axes`` took, as the module restores it: nothing when the
    number of axes changed, lines only where their number did not; every limit, then every flag."""
    axes: list[Axes] = figure.axes
    if len(axes) != len(shown):
        return
    for ax, (limits, _) in zip(axes, shown):
        leave_as_drawn(partial(_put_limits, ax, limits))
    for ax, (limits, lines) in zip(axes, shown):
        ax.set_autoscalex_on(limits[2])
        ax.set_autoscaley_on(limits[3])
        if len(ax.lines) == len(lines):
            for line, visible in zip(list(ax.lines), lines):
                line.set_visible(visible)


def _put_colours(matched: list[tuple[Key, Axes, AxesView]]) -> None:
    # By old norm: the mappables that shared it share one again. Where the redraw
    # gave them one norm of the same kind and parameters, its limits come back in
    # place; else they all get one copy of the old norm.
    groups: dict[int, tuple[Colour, list[Any]]] = {}
    for _, ax, kept in matched:
        mappables = _mappables(ax)
        if len(mappables) == len(kept.colours):
            for mappable, colour in zip(mappables, kept.colours):
                groups.setdefault(id(colour.norm), (colour, []))[1].append(mappable)
    for colour, mappables in groups.values():
        leave_as_drawn(partial(_put_colour, colour, mappables))
    # A colorbar that the redraw handed another mappable (update_normal) does not
    # hear of that mappable's new norm: it is told, so that the two agree.
    for _, ax, _ in matched:
        colorbar = _colorbar_of(ax)
        if colorbar is not None and colorbar.norm is not colorbar.mappable.norm:
            leave_as_drawn(partial(colorbar.update_normal, colorbar.mappable))


def _put_colour(colour: Colour, mappables: list[Any]) -> None:
    norms = {id(mappable.norm): mappable.norm for mappable in mappables}
    (norm, *others) = norms.values()
    if not others and _norm_shape(norm) == colour.shape:
        mappables[0].set_clim(colour.vmin, colour.vmax)
        if norm.clip != colour.clip:
            norm.clip = colour.clip
    else:
        made = _copy_of(colour)
        for mappable in mappables:
            mappable.set_norm(made)


def _copy_of(colour: Colour) -> colors.Normalize:
    # A deep copy leaves the old norm's callbacks (its old mappables) behind.
    norm = copy.deepcopy(colour.norm)
    with norm.callbacks.blocked():
        norm.vmin, norm.vmax, norm.clip = colour.vmin, colour.vmax, colour.clip
    return norm


# --- private matplotlib attributes -------------------------------------------------
#
# Each reader answers None where matplotlib does not have what it expects.


def _axis_scale(axis: Axis) -> scale.ScaleBase | None:
    shown = getattr(axis, "_scale", None)
    return shown if isinstance(shown, scale.ScaleBase) else None


def _norm_scale(norm: colors.Normalize) -> scale.ScaleBase | None:
    behind = getattr(norm, "_scale", None)
    return behind if isinstance(behind, scale.ScaleBase) else None


def _extend_patches(colorbar: Colorbar) -> list[Any] | None:
    patches = getattr(colorbar, "_extend_patches", None)
    return patches if isinstance(patches, list) else None


def _colorbar_of(ax: Axes) -> Colorbar | None:
    colorbar = getattr(ax, "_colorbar", None)
    return colorbar if isinstance(colorbar, Colorbar) else None


def _functions(transform: object) -> tuple[Any, Any] | None:
    """The (forward, inverse) pair of a ``FuncTransform``."""
    if not isinstance(transform, scale.FuncTransform):
        return None
    forward, inverse = getattr(transform, "_forward", None), getattr(transform, "_inverse", None)
    return (forward, inverse) if callable(forward) and callable(inverse) else None


def _nonpositive(transform: object) -> str | None:
    clip = getattr(transform, "_clip", None)
    return None if not isinstance(clip, bool) else "clip" if clip else "mask"


def _sequence(value: Any) -> Any:
    # Tick multiples may be arrays, which compare element by element.
    return tuple(np.asarray(value).tolist()) if isinstance(value, np.ndarray) else value


def _scale_options(shown: scale.ScaleBase) -> dict[str, Any] | None:
    """The keywords that make ``shown`` again through ``set_xscale(name, **options)``.

    Only matplotlib's own scales, by exact type: a subclass may take other
    keywords.
    """
    kind = type(shown)
    transform: Any = getattr(shown, "_transform", None)
    options: dict[str, Any]
    if kind is scale.LinearScale:
        options = {}
    elif kind is scale.LogScale:
        options = {"base": getattr(transform, "base", None), "subs": _sequence(getattr(shown, "subs", None)),
                   "nonpositive": _nonpositive(transform)}
    elif kind is scale.SymmetricalLogScale:
        options = {name: getattr(transform, name, None) for name in ("base", "linthresh", "linscale")}
        options["subs"] = _sequence(getattr(shown, "subs", None))
    elif kind is scale.AsinhScale:
        options = {"linear_width": getattr(transform, "linear_width", None), "base": getattr(shown, "_base", None),
                   "subs": _sequence(getattr(shown, "_subs", None))}
    elif kind is scale.LogitScale:
        options = {"nonpositive": getattr(transform, "_nonpositive", None),
                   "one_half": getattr(shown, "_one_half", None),
                   "use_overline": getattr(shown, "_use_overline", None)}
        if not isinstance(options["nonpositive"], str) or not isinstance(options["one_half"], str) \
                or not isinstance(options["use_overline"], bool):
            return None
    elif kind is scale.FuncScale:
        options = {"functions": _functions(transform)}
    elif kind is scale.FuncScaleLog:
        # A FuncTransform followed by a LogTransform.
        first, then = getattr(transform, "_a", None), getattr(transform, "_b", None)
        options = {"functions": _functions(first),
                   "base": then.base if isinstance(then, scale.LogTransform) else None}
    else:
        return None
    return None if any(value is None for name, value in options.items() if name != "subs") else options
