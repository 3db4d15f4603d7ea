"""refresh_cached_plot on recording host doubles: order of host operations,
structure changes, identity of restored values, list capture, iteration,
failures and reference counts."""

from __future__ import annotations

import builtins
import gc
import json
import re
import tracemalloc

import pytest

import src.gui.plot_language as plot_language
from contract import FAILURE_POINTS, SETTERS, STORED, STRUCTURES, TWO_AXES_CALL, expected_ops, lines_of
from doubles import (
    Axes, Figure, HostError, Line, Plot, Recorder, Redraw, Scene, Sized, Tab,
    allocated_blocks_growth, peek, refcounts,
)

refresh_cached_plot = plot_language.refresh_cached_plot


def call_quietly(args):
    """Call the refresh and swallow the failure, dropping its traceback so
    that the frames of the doubles do not keep host objects alive."""
    try:
        refresh_cached_plot(*args)
    except Exception as error:  # noqa: BLE001 - every failure is expected here
        error.__traceback__ = None
        error.__context__ = None


# --- order of host operations --------------------------------------------------


def test_successful_call_makes_host_operations_in_order():
    # The contract's order for this scene, written out (tests/module/contract.py).
    scene = Scene((2, 1))

    assert refresh_cached_plot(*scene.args) is None

    assert scene.rec.ops() == TWO_AXES_CALL


CAPTURE_ONE_AXES_TWO_LINES = [
    "plot.fig", "fig.axes",
    "A0.get_xlim()", "A0.get_ylim()", "A0.get_autoscalex_on()", "A0.get_autoscaley_on()",
    "A0.lines", "A0-0.get_visible()", "A0-1.get_visible()",
    "redraw()", "plot.fig", "fig.axes",
]
RESTORE_B0_VIEW = [
    "B0.set_xlim(A0.xlim)", "B0.set_ylim(A0.ylim)",
    "B0.set_autoscalex_on(A0.autox)", "B0.set_autoscaley_on(A0.autoy)",
]


@pytest.mark.parametrize("before, after", STRUCTURES.values(), ids=STRUCTURES.keys())
def test_structure_change_restores_only_what_matches_by_position(before, after):
    scene = Scene(before, after)
    expected = expected_ops(scene)

    assert refresh_cached_plot(*scene.args) is None

    assert scene.rec.ops() == expected


def test_lines_read_again_may_yield_other_than_their_length():
    # The second read of lines promises two lines but yields one: zip stops
    # at the shorter side, the other line keeps its visibility and the view
    # is restored.
    scene = Scene((2,))
    scene.new[0].t_lines_kind = lambda items: Sized(items[:1], len(items))

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == CAPTURE_ONE_AXES_TWO_LINES + [
        "B0.lines", "B0.lines", "B0-0.set_visible(A0-0.vis)",
        *RESTORE_B0_VIEW,
        "tab._rebuild_trace_toggles", "tab._trace_lines",
        "B0-0.get_visible()", "B0-1.get_visible()",
        "tab._rebuild_trace_toggles({'b0-0': A0-0.vis, 'b0-1': B0-1.vis})",
        "plot.draw_idle()",
    ]


# --- identity of the values handed back ------------------------------------------


class Untruthy:
    """A value whose truth must never be taken."""

    def __bool__(self):
        raise AssertionError("truth of a host value taken")

    def __eq__(self, other):
        raise AssertionError("host value compared")

    __hash__ = object.__hash__


def test_setters_get_the_very_objects_the_getters_returned():
    rec = Recorder()
    captured = {
        "xlim": [0.5, float("2.5")],
        "ylim": (float("-30.0"), float("3.0")),
        "autoscalex": Untruthy(),
        "autoscaley": int("1234567"),
    }
    visibles = [Untruthy(), [False]]
    old = Axes(rec, "A0", [Line(rec, f"A0-{j}", visible=v) for j, v in enumerate(visibles)],
               **captured)
    new = Axes(rec, "B0", [Line(rec, "B0-0"), Line(rec, "B0-1")])
    fig = Figure(rec, "fig", [old])
    plot = Plot(rec, "plot", fig)
    redraw = Redraw(rec, lambda: fig.t_axes.__setitem__(slice(None), [new]))
    tab = Tab(rec, hook=False)

    refresh_cached_plot(tab, plot, redraw)

    for setter, name in zip(SETTERS, captured):
        (args,) = rec.calls(f"B0.{setter}()")
        assert len(args) == 1 and args[0] is captured[name], setter
    for j, value in enumerate(visibles):
        (args,) = rec.calls(f"B0-{j}.set_visible()")
        assert len(args) == 1 and args[0] is value


# --- list capture ----------------------------------------------------------------


def test_fresh_unshared_axes_list_is_taken_over():
    # The figure's axes attribute builds a new list that nothing else holds,
    # so the call keeps that very list. Found again through the collector
    # while redraw runs and emptied there, it makes the call see no axes
    # before the redraw: nothing is restored and the hook is not called.
    scene = Scene((1, 1), axes_kind="fresh")
    found = []

    def empty_the_captured_list():
        ident = peek(scene.fig, "t_last_axes_id")
        found.extend(o for o in gc.get_objects() if id(o) == ident and type(o) is list)
        assert len(found) == 1 and all(x is y for x, y in zip(found[0], scene.old))
        found[0].clear()
        scene.replot()

    scene.redraw.t_action = empty_the_captured_list
    refresh_cached_plot(*scene.args)

    assert scene.rec.ops()[-5:] == [
        "redraw()", "plot.fig", "fig.axes", "tab._rebuild_trace_toggles", "plot.draw_idle()"]
    assert scene.hook.received == []


@pytest.mark.parametrize("kind", ["held", "subclass", "reversed", "tuple", "generator", "nolen", "stopsub"])
def test_other_axes_values_are_copied_before_the_redraw(kind):
    # The redraw clears the figure's own list and draws one axes instead of
    # two. A call that kept the figure's container would see one axes before
    # and after; a copy keeps two, so nothing is restored and the toggle
    # step still runs.
    scene = Scene((1, 1), (1,), axes_kind=kind)
    expected = expected_ops(scene)

    def clear_and_draw():
        scene.fig.t_axes.clear()
        scene.replot()

    scene.redraw.t_action = clear_and_draw
    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected
    assert not any(e.key.startswith("B0.set_") for e in scene.rec.events)
    assert scene.hook.received == [{"b0-0": peek(lines_of(scene.new[0])[0], "t_visible")}]


@pytest.mark.parametrize("kind", ["held", "fresh", "subclass", "reversed", "tuple", "generator"])
def test_new_axes_are_captured_before_any_setter_runs(kind):
    # A setter of the first new axes empties the figure's own list: the
    # second new axes is restored all the same.
    scene = Scene((1, 1), axes_kind=kind)
    expected = expected_ops(scene)
    scene.rec.on("B0.set_xlim()", scene.fig.t_axes.clear)

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected


@pytest.mark.parametrize("value, message", [
    (None, "'NoneType' object is not iterable"),
    (5, "'int' object is not iterable"),
])
@pytest.mark.parametrize("which", ["before redraw", "after redraw"])
def test_axes_value_that_is_not_iterable_fails_before_any_axes_is_used(value, message, which):
    scene = Scene((1,))
    if which == "before redraw":
        scene.fig.t_axes_kind = lambda items: value
        stop = ["plot.fig", "fig.axes"]
    else:
        def replot():
            scene.replot()
            scene.fig.t_axes_kind = lambda items: value
        scene.redraw.t_action = replot
        expected = expected_ops(scene)
        stop = expected[:expected.index("redraw()") + 3]

    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == stop


# --- iteration -------------------------------------------------------------------


# "reversed", "reversed tuple": subclasses with their own __iter__ are
# walked through it.
@pytest.mark.parametrize("kind", ["held", "fresh", "subclass", "reversed", "tuple", "reversed tuple",
                                  "generator", "nolen", "stopsub"])
def test_captured_lines_may_be_any_iterable(kind):
    scene = Scene((2, 1))
    for a in scene.old:
        a.t_lines_kind = kind
    expected = expected_ops(scene)

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected


@pytest.mark.parametrize("kind", ["held", "fresh", "subclass", "reversed", "tuple", "reversed tuple"])
def test_restored_lines_may_be_any_sized_iterable(kind):
    scene = Scene((2, 1))
    for b in scene.new:
        b.t_lines_kind = kind
    expected = expected_ops(scene)

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected


@pytest.mark.parametrize("kind", ["generator", "nolen", "stopsub"])
def test_restored_lines_without_length_fail_after_one_read(kind):
    scene = Scene((1,))
    scene.new[0].t_lines_kind = kind
    expected = expected_ops(scene)
    stop = expected.index("B0.lines") + 1

    with pytest.raises(TypeError, match=r"^object of type '\w+' has no len\(\)$"):
        refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected[:stop]


def test_stop_iteration_subclass_ends_the_axes_and_lines_iterations():
    scene = Scene((2, 1), axes_kind="stopsub", lines_kind="stopsub")
    for b in scene.new:
        b.t_lines_kind = "fresh"   # the restore needs a length
    expected = expected_ops(scene)

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected


def failing_iterator(items, error):
    yield from items
    raise error


@pytest.mark.parametrize("attribute", ["axes", "lines"])
def test_exception_from_iteration_propagates_and_stops_the_call(attribute):
    scene = Scene((2, 1))
    error = HostError("iteration")
    if attribute == "axes":
        scene.fig.t_axes_kind = lambda items: failing_iterator(items[:1], error)
        stop = ["plot.fig", "fig.axes"]
    else:
        scene.old[0].t_lines_kind = lambda items: failing_iterator(items[:1], error)
        stop = expected_ops(scene)[:12]
        assert stop[-2:] == ["A0.lines", "A0-0.get_visible()"]

    with pytest.raises(HostError) as raised:
        refresh_cached_plot(*scene.args)

    assert raised.value is error
    assert scene.rec.ops() == stop


def test_lines_iterator_ending_early_captures_fewer_values():
    # One value captured for an axes that is redrawn with two lines: the
    # counts differ, so only the view is restored.
    scene = Scene((2,))
    scene.old[0].t_lines_kind = lambda items: iter(items[:1])

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == [
        *CAPTURE_ONE_AXES_TWO_LINES[:7], "A0-0.get_visible()",
        "redraw()", "plot.fig", "fig.axes",
        "B0.lines",
        *RESTORE_B0_VIEW,
        "tab._rebuild_trace_toggles", "tab._trace_lines",
        "B0-0.get_visible()", "B0-1.get_visible()",
        "tab._rebuild_trace_toggles({'b0-0': B0-0.vis, 'b0-1': B0-1.vis})",
        "plot.draw_idle()",
    ]


# --- the callbacks -----------------------------------------------------------------


def test_redraw_that_cannot_be_called_fails_after_the_getters():
    scene = Scene((1,))
    stop = expected_ops(scene)[:8]
    assert stop[-1] == "A0-0.get_visible()"

    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        refresh_cached_plot(scene.tab, scene.plot, None)

    assert scene.rec.ops() == stop


def test_redraw_as_bound_method_is_called_with_no_arguments():
    scene = Scene((1,))
    expected = expected_ops(scene)

    class Host:
        def redraw(self, *args, **kwargs):
            scene.redraw(*args, **kwargs)

    refresh_cached_plot(scene.tab, scene.plot, Host().redraw)

    assert scene.rec.ops() == expected


def test_rebinding_zip_does_not_change_the_refresh(monkeypatch):
    calls = []

    def spy(*args):
        calls.append(args)
        return builtins_zip(*args)

    builtins_zip = builtins.zip
    scene = Scene((2, 1))
    expected = expected_ops(scene)
    monkeypatch.setattr(builtins, "zip", spy)
    monkeypatch.setattr(plot_language, "zip", spy, raising=False)

    refresh_cached_plot(*scene.args)

    assert scene.rec.ops() == expected
    assert calls == []


def test_redraw_may_refresh_another_plot_inside_the_call():
    outer, inner = Scene((2,)), Scene((1, 1))
    expected_outer, expected_inner = expected_ops(outer), expected_ops(inner)

    def nested():
        assert refresh_cached_plot(*inner.args) is None
        outer.replot()

    outer.redraw.t_action = nested
    refresh_cached_plot(*outer.args)

    assert outer.rec.ops() == expected_outer
    assert inner.rec.ops() == expected_inner


# --- failures ----------------------------------------------------------------------

# Every way a host operation of a successful call on Scene((2, 1)) can fail:
# (operation key, occurrence, line reported), from the contract. Method calls
# fail inside the method or at their lookup.
FAILURE_CASES = FAILURE_POINTS


def occurrences(keys):
    """(key, n) for each entry: the n-th time that key appears."""
    seen = {}
    out = []
    for key in keys:
        seen[key] = seen.get(key, 0) + 1
        out.append((key, seen[key]))
    return out


def successful_raw_keys():
    scene = Scene((2, 1))
    refresh_cached_plot(*scene.args)
    return scene.rec.raw_keys()


def test_failure_table_covers_every_host_operation():
    ops = occurrences(successful_raw_keys())
    assert sorted(ops) == sorted((key, nth) for key, nth, _ in FAILURE_CASES)


@pytest.mark.parametrize("key, nth, line", FAILURE_CASES,
                         ids=[f"{k}#{n}" for k, n, _ in FAILURE_CASES])
def test_host_failure_propagates_unchanged_and_stops_the_call(key, nth, line):
    success = occurrences(successful_raw_keys())
    stop = success.index((key, nth)) + 1
    scene = Scene((2, 1))
    error = HostError(key)
    scene.rec.fail(key, error, nth)

    with pytest.raises(HostError) as raised:
        refresh_cached_plot(*scene.args)

    assert raised.value is error
    assert raised.value.args == (key,)
    assert occurrences(scene.rec.raw_keys()) == success[:stop]


SETTER_FAILURES = {
    # failing setter: (what each of B0, B1, B2 holds afterwards, per STORED
    # field: "A" the captured value, "B" its own)
    "limit, first pass": ("B1.set_ylim()", ("AABB", "ABBB", "BBBB")),
    "flag, second pass": ("B1.set_autoscalex_on()", ("AAAA", "AABB", "AABB")),
}


@pytest.mark.parametrize("failing, held", SETTER_FAILURES.values(), ids=SETTER_FAILURES.keys())
def test_setter_failure_keeps_what_was_restored_before_it(failing, held):
    # A failure among the limits stops before any autoscale flag is restored;
    # one among the flags leaves every limit and the earlier flags in place.
    scene = Scene((1, 1, 1))
    expected = [[peek(a if kind == "A" else b, v) for kind, v in zip(kinds, STORED)]
                for a, b, kinds in zip(scene.old, scene.new, held)]
    scene.rec.fail(failing, HostError(failing))

    with pytest.raises(HostError):
        refresh_cached_plot(*scene.args)

    assert [[peek(b, v) for v in STORED] for b in scene.new] == expected
    assert scene.hook.received == []


# --- references --------------------------------------------------------------------


def steady_scene(key=None, nth=1):
    """A Scene((2, 1)), optionally failing at ``key``, that has been called
    once, so that every later call finds the same state."""
    scene = Scene((2, 1))
    if key is not None:
        scene.t_error = HostError(key)
        scene.rec.fail(key, scene.t_error, nth)

    def again():
        call_quietly(scene.args)
        scene.forget()
        scene.rewind()

    again()
    return scene, again


@pytest.mark.parametrize("case", [None, *FAILURE_CASES],
                         ids=["success", *(f"{k}#{n}" for k, n, _ in FAILURE_CASES)])
def test_call_leaves_reference_counts_of_host_objects_unchanged(case):
    scene, again = steady_scene(*case[:2]) if case else steady_scene()
    objects = scene.objects() + [getattr(scene, "t_error", None)]
    before = refcounts(objects)

    again()

    assert refcounts(objects) == before


@pytest.mark.parametrize("case", [None, *FAILURE_CASES[::4]],
                         ids=["success", *(f"{k}#{n}" for k, n, _ in FAILURE_CASES[::4])])
def test_repeated_calls_do_not_grow_memory(case):
    scene, again = steady_scene(*case[:2]) if case else steady_scene()
    assert allocated_blocks_growth(again, rounds=400, warmup=40) < 40




def test_host_values_are_released_as_soon_as_the_call_is_done_with_them():
    # As Python code would release them: the figure once its axes have
    # been read, an iterable once its iterator is taken, the redraw's result
    # at once. Every value here is made anew on each read and logs its end.
    log = []

    class Released:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            log.append(f"{self.name} released")

    class Iterable(Released):
        def __init__(self, name, items):
            super().__init__(name)
            self.items = items

        def __iter__(self):
            log.append(f"{self.name} iter()")
            return iter(self.items)

        def __len__(self):
            return len(self.items)

    class Line:
        def __init__(self, name):
            self.name = name

        def get_visible(self):
            log.append(f"{self.name}.get_visible()")
            return True

        def set_visible(self, value):
            log.append(f"{self.name}.set_visible()")

    class Axes:
        line_objects = [Line("L0"), Line("L1")]

        @property
        def lines(self):
            return Iterable("lines", self.line_objects)

        def get_xlim(self):
            return (0, 1)

        get_ylim = get_autoscalex_on = get_autoscaley_on = get_xlim

        def set_xlim(self, value):
            log.append("set_xlim()")

        set_ylim = set_autoscalex_on = set_autoscaley_on = lambda self, value: None

    class Figure(Released):
        @property
        def axes(self):
            log.append("fig.axes")
            return Iterable("axes value", [Axes()])

    class Plot:
        @property
        def fig(self):
            return Figure("figure")

        def draw_idle(self):
            log.append("draw_idle()")

    def redraw():
        log.append("redraw()")
        return Released("redraw result")

    capture = ["fig.axes", "figure released", "axes value iter()", "axes value released"]
    assert refresh_cached_plot(object(), Plot(), redraw) is None
    assert log == [
        *capture, "lines iter()", "lines released", "L0.get_visible()", "L1.get_visible()",
        "redraw()", "redraw result released",
        *capture, "lines released", "lines iter()", "lines released", "L0.set_visible()",
        "L1.set_visible()", "set_xlim()", "draw_idle()"]


# --- figures beyond the snapshot's in-place room -----------------------------------

# The snapshot keeps 64 values and the starts of 9 axes in place and grows on
# the heap beyond that: once, or again from the heap.
LARGE_FIGURES = {
    "nine axes": ((1,) * 9, "fresh"),
    "twenty axes": ((0, 1) * 10, "fresh"),
    "129 lines on one axes": ((129,), "fresh"),
    "three axes of 100 lines": ((100, 100, 100), "held"),
    "70 lines in a tuple": ((70, 3), "tuple"),
}


@pytest.mark.parametrize("shape, lines_kind", LARGE_FIGURES.values(), ids=LARGE_FIGURES.keys())
def test_large_figures_are_captured_and_restored_whole(shape, lines_kind):
    scene = Scene(shape, lines_kind=lines_kind)
    expected = expected_ops(scene)
    assert refresh_cached_plot(*scene.args) is None
    assert scene.rec.ops() == expected
    # Called again from the same state, the call keeps no reference.
    scene.forget()
    scene.rewind()
    objects = scene.objects()
    counts = refcounts(objects)
    assert refresh_cached_plot(*scene.args) is None
    scene.forget()
    scene.rewind()
    assert refcounts(objects) == counts


def call_watched(args):
    return refresh_cached_plot(*args)  # tracemalloc charges the module's own blocks to this line


@pytest.mark.parametrize("shape", [(100, 100, 100), (1,) * 20], ids=["lines", "axes"])
def test_snapshot_buffers_give_back_every_block_they_grow_into(shape):
    # Three axes of 100 lines grow the values from their in-place room to
    # the heap and then twice more from the heap; twenty axes grow the axis
    # starts. No block stays allocated after the calls.
    scene = Scene(shape, lines_kind="held")
    line = call_watched.__code__.co_firstlineno + 1
    call_watched(scene.args)
    scene.forget()
    scene.rewind()
    tracemalloc.start()
    try:
        for _ in range(10):
            assert call_watched(scene.args) is None
            scene.forget()
            scene.rewind()
        gc.collect()
        snapshot = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    left = snapshot.filter_traces([tracemalloc.Filter(True, __file__, lineno=line)])
    assert sum(stat.size for stat in left.statistics("lineno")) == 0


def private_lists_holding(obj, *not_these):
    """The lists that hold ``obj``, found as a host could find them."""
    return [r for r in gc.get_referrers(obj)
            if type(r) is list and not any(r is other for other in not_these)]


def test_lists_that_grow_during_the_restore_are_walked_to_the_captured_length():
    # A setter adds an axes to the call's own list of new axes, and a
    # set_visible() adds a line to the host's list being restored: both
    # walks stop where the captured values end.
    scene = Scene((2, 1), lines_kind="held")
    expected = expected_ops(scene)
    b0, b1 = scene.new
    extra_axes = Axes(scene.rec, "X", [Line(scene.rec, "X-0")])
    extra_line = Line(scene.rec, "B0-2")
    grown = []

    def grow_axes():
        lists = private_lists_holding(b0, scene.fig.t_axes, scene.new)
        grown.append(len(lists))
        for found in lists:
            found.append(extra_axes)

    scene.rec.on("B0.set_xlim()", grow_axes)
    scene.rec.on("B0-0.set_visible()", lambda: lines_of(b0).append(extra_line))
    assert refresh_cached_plot(*scene.args) is None
    assert grown == [1]
    assert scene.rec.ops() == expected
    assert peek(extra_line, "t_visible").name == "B0-2.vis"


# Host code that shrinks a list the call walks by index: the operation
# that does it, the list's first item (everything after it is deleted), and
# the operation at which that walk is over.
SHRINKING = {
    "captured axes, by a getter": ("A0.get_ylim()", "A0", "redraw()"),
    "captured axes, by a lines property": ("A0.lines", "A0", "redraw()"),
    "captured lines, by get_visible()": ("A0-0.get_visible()", "A0-0", "redraw()"),
    "new axes, by a setter": ("B0.set_xlim()", "B0", "tab._rebuild_trace_toggles"),
    "restored lines, by set_visible()": ("B0-0.set_visible()", "B0-0", "tab._rebuild_trace_toggles"),
}


@pytest.mark.parametrize("key, first, end", SHRINKING.values(), ids=SHRINKING.keys())
def test_lists_that_shrink_during_a_walk_end_it_where_they_end(key, first, end):
    # The figure and the axes hand out fresh lists, so the list is the
    # call's own; found through the collector, as any host could find it,
    # it is cut back to its first item. The length is read before every
    # step: nothing after the cut is reached.
    scene = Scene((2, 2))
    every = scene.old + scene.new
    named = {peek(o, "t_name"): o for axes in every for o in [axes, *lines_of(axes)]}
    owned = [every, scene.fig.t_axes, scene.old, scene.new, *(lines_of(axes) for axes in every)]
    cut = []

    def shrink():
        lists = private_lists_holding(named[first], *owned)
        cut.append([peek(o, "t_name") for found in lists for o in found[1:]])
        for found in lists:
            del found[1:]

    scene.rec.on(key, shrink)
    assert refresh_cached_plot(*scene.args) is None
    ((removed,),) = cut
    keys = scene.rec.raw_keys()
    walk = keys[keys.index(key) + 1:keys.index(end)]
    reached = [k for k in walk if k.split(".")[0] in (removed, f"{removed}-0", f"{removed}-1")]
    assert reached == []
    assert keys[-1] == "plot.draw_idle()"


# --- a replaced zip, cached at load -------------------------------------------------


def test_replaced_zip_may_hand_out_any_iterable_of_any_iterables(run_python):
    # Lists, iterators and generators instead of tuples: the same host
    # operations as with the built-in zip. A tuple subclass is unpacked
    # or list subclass is unpacked through its own __iter__, as Python
    # unpacks it (its stored items are placeholders).
    result = run_python("""
        import builtins, json, sys
        sys.path.insert(0, "tests/module")
        from tests.module.child import import_with_zip, use_stand_in_hosts
        use_stand_in_hosts()
        builtins_zip = builtins.zip

        class Shadowed(tuple):
            def __new__(cls, items):
                made = super().__new__(cls, [None] * len(items))
                made.items = items
                return made
            def __iter__(self):
                return iter(self.items)

        class ShadowedList(list):
            def __init__(self, items):
                super().__init__([None] * len(items))
                self.items = items
            def __iter__(self):
                return iter(self.items)

        shapes = {
            "builtin": builtins_zip,
            "tuple subclass items": lambda *its: iter([Shadowed(t) for t in builtins_zip(*its)]),
            "list items": lambda *its: iter([list(t) for t in builtins_zip(*its)]),
            "list subclass items": lambda *its: iter([ShadowedList(t) for t in builtins_zip(*its)]),
            "iterator items": lambda *its: iter([iter(t) for t in builtins_zip(*its)]),
            "generator": lambda *its: (t for t in builtins_zip(*its)),
        }
        chosen = ["builtin"]
        calls = []

        def replacement(*iterables):
            calls.append(len(iterables))
            return shapes[chosen[0]](*iterables)

        m = import_with_zip(replacement)
        from doubles import Scene
        from test_refresh import expected_ops
        differing = []
        for shape in shapes:
            chosen[0] = shape
            for figure in [(2, 1), (3, 0, 1), (100, 100)]:
                scene = Scene(figure)
                expected = expected_ops(scene)
                if m.refresh_cached_plot(*scene.args) is not None or scene.rec.ops() != expected:
                    differing.append([shape, figure])
        print(json.dumps({"differing": differing, "zip_calls": sorted(set(calls)), "count": len(calls)}))
    """)
    assert result.returncode == 0, result.stderr
    # Per call one three-way zip, and one two-way zip per axes whose line count held.
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "differing": [], "zip_calls": [2, 3], "count": 6 * (3 + 4 + 3)}


def test_replaced_zip_result_and_items_are_released_once_walked(run_python):
    # As a for statement does: the zip's result goes once its iterator is
    # taken, and each item once unpacked, before the restore of its axes.
    result = run_python("""
        import builtins, json, sys
        sys.path.insert(0, "tests/module")
        from tests.module.child import import_with_zip, use_stand_in_hosts
        use_stand_in_hosts()
        builtins_zip = builtins.zip
        scenes = []

        class Item(tuple):
            def __del__(self):
                scenes[0].rec.call(self.name, "released")

        def replacement(*iterables):
            items = list(builtins_zip(*iterables))
            if len(iterables) != 3:
                return items
            made = [Item(item) for item in items]
            for n, item in enumerate(made):
                item.name = f"item{n}"
            # Handed out one by one and kept nowhere else.
            return Zipped(made.pop(0) for _ in range(len(made)))

        class Zipped:
            def __init__(self, items):
                self.items = items
            def __iter__(self):
                return self.items
            def __del__(self):
                scenes[0].rec.call("zipped", "released")

        m = import_with_zip(replacement)
        from doubles import Scene
        from test_refresh import expected_ops
        scenes.append(Scene((2, 1)))
        expected = expected_ops(scenes[0])
        for n in (0, 1):
            expected.insert(expected.index(f"B{n}.lines"), f"item{n}.released()")
        expected.insert(expected.index("item0.released()"), "zipped.released()")
        assert m.refresh_cached_plot(*scenes[0].args) is None
        print(json.dumps(scenes[0].rec.ops() == expected))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "true"


def test_replaced_zip_restore_reports_the_line_of_each_failing_host_operation(run_python):
    # A replaced zip that hands out what the built-in one would: every host
    # operation of the restore fails at the line it fails at with the
    # built-in zip, and an axes whose line count changed keeps its lines.
    result = run_python("""
        import builtins, json, sys
        sys.path.insert(0, "tests/module")
        from tests.module.child import import_with_zip, use_stand_in_hosts
        use_stand_in_hosts()
        builtins_zip = builtins.zip
        m = import_with_zip(lambda *iterables: builtins_zip(*iterables))
        from doubles import HostError, Scene
        cases = {
            "lines, counted": ({}, ("B0.lines", 1)),
            "lines, zipped": ({}, ("B0.lines", 2)),
            "lines without a length": ({"lines_kind": "nolen"}, None),
            "set_xlim": ({}, ("B0.set_xlim()", 1)),
            "set_autoscaley_on": ({}, ("B1.set_autoscaley_on()", 1)),
            "line count changed": ({"after": (1, 1)}, None),
        }
        outcomes = {}
        for case, (shape, failing) in cases.items():
            scene = Scene((2, 1), **shape)
            if failing is not None:
                scene.rec.fail(failing[0], HostError("host"), nth=failing[1])
            try:
                m.refresh_cached_plot(*scene.args)
            except Exception as error:
                tb, lines = error.__traceback__, []
                while tb is not None:
                    if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                        lines.append(tb.tb_lineno)
                    tb = tb.tb_next
                outcomes[case] = [type(error).__name__, *lines]
            else:
                outcomes[case] = [op for op in scene.rec.ops() if op.startswith("B0-")]
        print(json.dumps(outcomes))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "lines, counted": ["HostError", 30],
        "lines, zipped": ["HostError", 31],
        "lines without a length": ["TypeError", 30],
        "set_xlim": ["HostError", 33],
        "set_autoscaley_on": ["HostError", 36],
        "line count changed": ["B0-0.get_visible()"],
    }


# A replaced zip whose items do not fit: which zip (by its number of
# iterables), what becomes of each item, and the failure with its line and
# the last host operation before it.
MISFITTING_ZIP_ITEMS = {
    "axes triples of two": (3, "item[:2]", ["ValueError", "need more than 2 values to unpack", 29, "fig.axes"]),
    "axes triples of four": (3, "item + (None,)",
                             ["ValueError", "too many values to unpack (expected 3)", 29, "fig.axes"]),
    "axes items not iterable": (3, "5", ["TypeError", "'int' object is not iterable", 29, "fig.axes"]),
    # After the first pass over an axes, the walk reports its own line
    # again; no flag has been restored yet.
    "second axes triple of two": (3, "item[:2] if n else item",
                                  ["ValueError", "need more than 2 values to unpack", 29, "B0.set_ylim(A0.ylim)"]),
    # The flags' elements are read in the second pass, after every limit.
    "views of two": (3, "(item[0], item[1], item[2][:2])",
                     ["IndexError", "tuple index out of range", 35, "B1.set_ylim(A1.ylim)"]),
    "line pairs of one": (2, "item[:1]", ["ValueError", "need more than 1 value to unpack", 31, "B0.lines"]),
    "line pairs not iterable": (2, "None", ["TypeError", "'NoneType' object is not iterable", 31, "B0.lines"]),
}


@pytest.mark.parametrize("width, change, failure", MISFITTING_ZIP_ITEMS.values(), ids=MISFITTING_ZIP_ITEMS.keys())
def test_replaced_zip_items_that_do_not_fit_fail_at_their_line(run_python, width, change, failure):
    result = run_python(f"""
        import builtins, json, sys
        sys.path.insert(0, "tests/module")
        from tests.module.child import import_with_zip, use_stand_in_hosts
        use_stand_in_hosts()
        builtins_zip = builtins.zip

        def replacement(*iterables):
            items = list(builtins_zip(*iterables))
            if len(iterables) != {width}:
                return items
            return [{change} for n, item in enumerate(items)]

        m = import_with_zip(replacement)
        from doubles import Scene
        scene = Scene((2, 1))
        try:
            m.refresh_cached_plot(*scene.args)
        except Exception as error:
            tb = error.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            print(json.dumps([type(error).__name__, str(error), tb.tb_lineno, scene.rec.ops()[-1]]))
    """)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == failure


# --- hostile hosts ---------------------------------------------------------------


@pytest.mark.parametrize("where", ["get_xlim", "lines", "set_xlim", "set_visible"])
def test_axes_freed_by_host_code_that_shrinks_the_call_s_list_are_never_read(run_python, where):
    # Every read of fig.axes makes new axes that only the handed-out list
    # holds. Host code finds the lists through the collector and cuts them
    # to their first axes, which frees the others: the walk must end there.
    # The debug allocator makes a read of a freed axes crash the child.
    result = run_python(f"""
        import gc
        from src.gui.plot_language import refresh_cached_plot

        handed = []

        def shrink():
            for obj in gc.get_objects():
                if type(obj) is list and id(obj) in handed:
                    del obj[1:]

        class Line:
            def get_visible(self):
                return True
            def set_visible(self, value):
                if {where!r} == "set_visible":
                    shrink()

        class Axes:
            def __init__(self):
                self.line = Line()
            @property
            def lines(self):
                if {where!r} == "lines":
                    shrink()
                return [self.line]
            def get_xlim(self):
                if {where!r} == "get_xlim":
                    shrink()
                return (0, 1)
            get_ylim = get_autoscalex_on = get_autoscaley_on = get_visible = lambda self: True
            def set_xlim(self, value):
                if {where!r} == "set_xlim":
                    shrink()
            set_ylim = set_autoscalex_on = set_autoscaley_on = lambda self, value: None

        class Figure:
            @property
            def axes(self):
                made = [Axes() for _ in range(4)]
                handed.append(id(made))
                return made

        class Plot:
            fig = Figure()
            def draw_idle(self):
                pass

        print(refresh_cached_plot(object(), Plot(), lambda: None))
    """, env={"PYTHONMALLOC": "debug"})
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "None\n"


def test_collector_never_hands_out_a_half_built_capture_list(run_python):
    # A getter that walks every object the collector tracks would crash on a
    # list with empty slots, so this runs in its own process.
    result = run_python("""
        import gc
        from src.gui.plot_language import refresh_cached_plot

        def scan():
            for obj in gc.get_objects():
                if type(obj) is list:
                    for item in obj:
                        type(item)

        class Line:
            def get_visible(self):
                scan()
                return True
            def set_visible(self, value):
                pass

        class Axes:
            def __init__(self):
                self.lines = [Line(), Line(), Line()]
            def get_xlim(self):
                scan()
                return (0, 1)
            get_ylim = get_autoscalex_on = get_autoscaley_on = get_xlim
            def set_xlim(self, value):
                pass
            set_ylim = set_autoscalex_on = set_autoscaley_on = set_xlim

        class Plot:
            class fig:
                axes = [Axes(), Axes(), Axes()]
            def draw_idle(self):
                pass

        print(refresh_cached_plot(object(), Plot(), scan))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n"
