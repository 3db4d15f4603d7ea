"""refresh_cached_plot called again from inside a call, from several
threads, and with host callbacks that change the figure, the registry or
the tab while a call is running."""

from __future__ import annotations

import sys
import threading

import pytest

import oracle
import src.gui.plot_language as plot_language
from contract import AFTER_TOGGLES
from doubles import Axes, HostError, Line, RecordingDict, Scene, peek
from oracle import (
    AxesSpec, Graph, GraphSpec, PairSpec, RegistrySpec, SOURCE_FILE, drop_traceback,
    run_module,
)

refresh_cached_plot = plot_language.refresh_cached_plot


def _axes(lines, kind="fresh"):
    return AxesSpec(lines_kind=kind, visible=("token",) * lines)


OUTER = GraphSpec(before=(_axes(3), _axes(2, "held")), after=(_axes(3), _axes(2)),
                  registry=RegistrySpec(pairs=tuple(
                      PairSpec(label=("str", i), line=("new", i % 2, i)) for i in range(5))))
INNER = GraphSpec(before=(_axes(1), _axes(4, "tuple")), after=(_axes(1), _axes(4)),
                  redraw="method",
                  registry=RegistrySpec(form="registry", items_kind="iterator", pairs=tuple(
                      PairSpec(label=("token", i), line=("new", 1, i), form="iterator")
                      for i in range(4))))
FAILING_INNER = GraphSpec(**{**INNER.__dict__, "effects": (("call", 3, "raise_host"),)})

# Where the nested call is made: (phase, offset) of the host operation that
# makes it (see oracle.PHASES).
NESTING_POINTS = {
    "getter": ("call", 3),               # inside A0.get_xlim()
    "redraw": ("redraw", 0),
    "setter": ("redraw", 6),             # inside B0-0.set_visible()
    "registry walk": ("walk", 2),        # inside the walk's first get_visible()
    "hook": ("hook", 0),
}


def nested(function, point, inner_spec, *, swallow=True):
    """Run ``function`` (the module or the oracle) on an outer graph whose
    operation at ``point`` calls it again on an inner graph (None: on the
    outer graph itself). Returns the logs and endings of both."""
    outer = Graph(OUTER)
    inner = outer if inner_spec is None else Graph(inner_spec)
    endings = []

    def call_again():
        if swallow:
            outcome = (run_module(function, *inner.args) if function is refresh_cached_plot
                       else oracle.run(*inner.args))
            endings.append(inner.ending(outcome))
            drop_traceback(outcome.error)
        else:
            function(*inner.args)

    outer.rec.triggers[point] = call_again
    if function is refresh_cached_plot:
        outcome = run_module(function, *outer.args)
    else:
        outcome = oracle.run(*outer.args)
    result = (outer.log(), outer.ending(outcome), inner.log(), endings)
    return result, outcome


@pytest.mark.parametrize("inner", [INNER, FAILING_INNER, None],
                         ids=["other host", "other host failing", "same host"])
@pytest.mark.parametrize("point", NESTING_POINTS.values(), ids=NESTING_POINTS.keys())
def test_nested_call_does_not_disturb_the_outer_one(point, inner):
    (got, got_outcome), (want, want_outcome) = (
        nested(refresh_cached_plot, point, inner), nested(oracle.refresh_cached_plot, point, inner))
    drop_traceback(got_outcome.error)
    drop_traceback(want_outcome.error)
    assert got == want
    outer_log, outer_end, inner_log, inner_ends = got
    assert len(inner_ends) == 1
    if inner is not None:
        # Both calls ran to their own end: the outer one as if alone.
        alone = Graph(OUTER)
        assert outer_end == alone.ending(run_module(refresh_cached_plot, *alone.args))
        assert outer_log == alone.log()
        twin = Graph(inner)
        assert inner_ends == [twin.ending(run_module(refresh_cached_plot, *twin.args))]
        assert inner_log == twin.log()


@pytest.mark.parametrize("point", NESTING_POINTS.values(), ids=NESTING_POINTS.keys())
def test_failure_of_nested_call_leaves_through_both_calls(point):
    (log, ending, _, _), outcome = nested(refresh_cached_plot, point, FAILING_INNER,
                                          swallow=False)
    (want_log, want_ending, _, _), want = nested(oracle.refresh_cached_plot, point,
                                                 FAILING_INNER, swallow=False)
    assert log == want_log
    assert ending == want_ending
    assert isinstance(outcome.error, HostError)
    # One entry per call: the outer call's line first, then the inner one's.
    lines = []
    tb = outcome.error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_FILE:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    assert lines == [want.line, 23]
    drop_traceback(outcome.error)
    drop_traceback(want.error)


# --- threads --------------------------------------------------------------------------


THREAD_SPECS = [
    OUTER,
    INNER,
    GraphSpec(before=(_axes(6, "recorded"),) * 3, after=(_axes(6),) * 3, axes_kind="held",
              registry=RegistrySpec(form="dict_subclass", items_kind=None, pairs=tuple(
                  PairSpec(label=("int", i), line=("new", i, i)) for i in range(9)))),
    # fails at line 24 every time
    GraphSpec(**{**OUTER.__dict__, "effects": (("call", 9, "raise_host"),)}),
    # the axes count changes: nothing restored
    GraphSpec(before=(_axes(2),) * 2, after=(_axes(2),) * 3, registry=OUTER.registry),
]


def same_ending(ending):
    """An ending without the serial name of an injected error, keeping
    whether the error came from the host."""
    return ending[:4] + (ending[4] is not None,) if ending[0] == "raised" else ending


def test_threads_calling_on_their_own_hosts_do_not_see_each_other():
    rounds = 150
    expected = []
    for spec in THREAD_SPECS:
        twin = Graph(spec)
        outcome = oracle.run(*twin.args)
        expected.append((twin.log(), same_ending(twin.ending(outcome))))
        drop_traceback(outcome.error)
    start = threading.Barrier(len(THREAD_SPECS))
    problems = []

    def work(index):
        graph = Graph(THREAD_SPECS[index])
        restore = graph.snapshot()
        start.wait()
        for round_ in range(rounds):
            outcome = run_module(refresh_cached_plot, *graph.args)
            seen = (graph.log(), same_ending(graph.ending(outcome)))
            if seen != expected[index]:
                problems.append((index, round_, seen[1]))
            drop_traceback(outcome.error)
            graph.rec.clear()
            restore()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)          # switch threads inside the calls
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(THREAD_SPECS))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert problems == []


# --- host callbacks that change things mid-call -----------------------------------------
#
# The captured lists are private to the call; what the call reads afresh
# (the figure's axes after the redraw, the lines of each new axes, the
# registry and the hook after the restore) shows the change.


def ops_of(scene, *args):
    refresh_cached_plot(*(args or scene.args))
    return scene.rec.ops()


@pytest.mark.parametrize("axes_kind", ["held", "fresh", "tuple"])
def test_axes_added_during_capture_get_no_getters(axes_kind):
    scene = Scene((1, 1), axes_kind=axes_kind)
    extra = Axes(scene.rec, "X", [Line(scene.rec, "X-0")])
    scene.rec.on("A0.get_xlim()", lambda: scene.fig.t_axes.append(extra))
    ops = ops_of(scene)
    assert not [op for op in ops if op.startswith("X")]
    # The redraw put B0, B1 in place of A0, A1, X: both restored by position.
    assert "B1.set_autoscaley_on(A1.autoy)" in ops
    assert ops[-len(AFTER_TOGGLES):] == AFTER_TOGGLES


def test_axes_added_before_the_fresh_read_stop_the_restore():
    scene = Scene((1, 1), axes_kind="held")
    extra = Axes(scene.rec, "X", [Line(scene.rec, "X-0")])
    scene.rec.on("plot.fig", lambda: scene.fig.t_axes.append(extra), nth=2)
    ops = ops_of(scene)
    after = ops[ops.index("redraw()"):]
    assert not [op for op in after if ".set_" in op or op.endswith(".lines")]
    # The toggle step still runs: the captured axes were not empty.
    assert "tab._rebuild_trace_toggles({'b0-0': B0-0.vis, 'b1-0': B1-0.vis})" in ops


def test_line_added_to_the_axes_being_captured_is_captured_too():
    scene = Scene((2,), lines_kind="held")
    a0 = scene.old[0]
    extra = Line(scene.rec, "X")
    scene.rec.on("A0-0.get_visible()", lambda: peek(a0, "t_lines").append(extra))
    ops = ops_of(scene)
    assert ops[ops.index("A0.lines"):ops.index("redraw()")] == [
        "A0.lines", "A0-0.get_visible()", "A0-1.get_visible()", "X.get_visible()"]
    # Three values captured for two redrawn lines: no line is touched, the
    # limits are restored.
    assert not [op for op in ops if "set_visible" in op]
    assert "B0.set_xlim(A0.xlim)" in ops


def test_line_removed_during_the_visibility_restore_ends_that_axes_lines():
    scene = Scene((3, 1), lines_kind="held")
    b0 = scene.new[0]
    scene.rec.on("B0-0.set_visible()", lambda: peek(b0, "t_lines").pop())
    ops = ops_of(scene)
    assert [op for op in ops if "set_visible" in op] == [
        "B0-0.set_visible(A0-0.vis)", "B0-1.set_visible(A0-1.vis)", "B1-0.set_visible(A1-0.vis)"]
    assert "B0.set_autoscaley_on(A0.autoy)" in ops


def test_figure_emptied_by_a_setter_does_not_stop_the_restore():
    scene = Scene((1, 1), axes_kind="held")
    scene.rec.on("B0.set_xlim()", lambda: scene.fig.t_axes.clear())
    ops = ops_of(scene)
    assert ops.index("B1.set_autoscaley_on(A1.autoy)") < ops.index("plot.draw_idle()")


def test_hook_removed_during_the_walk_fails_at_the_call():
    scene = Scene((2,))
    scene.rec.on("B0-0.get_visible()", scene.tab.t_remove_hook, nth=1)
    with pytest.raises(AttributeError) as raised:
        refresh_cached_plot(*scene.args)
    assert str(raised.value) == "'Tab' object has no attribute '_rebuild_trace_toggles'"
    assert oracle.module_line(raised.value) == 38
    assert scene.rec.ops()[-1] == "tab._rebuild_trace_toggles"
    drop_traceback(raised.value)


def test_registry_replaced_during_the_walk_is_walked_to_its_end():
    scene = Scene((3,))
    other = {"other": Line(scene.rec, "X")}

    def replace():
        scene.tab._trace_lines = other
    # get_visible() of B0-0 runs first in the restore, then in the walk.
    scene.rec.on("B0-0.get_visible()", replace)
    refresh_cached_plot(*scene.args)
    (mapping,) = scene.hook.received
    assert list(mapping) == ["b0-0", "b0-1", "b0-2"]


@pytest.mark.parametrize("change", ["delete", "add"])
def test_dict_subclass_view_changed_during_the_walk_fails_as_its_iterator_does(change):
    scene = Scene((2,), registry=lambda rec, pairs: RecordingDict(rec, pairs))
    registry = scene.new_registry

    def mutate():
        if change == "delete":
            dict.__delitem__(registry, "b0-1")
        else:
            dict.__setitem__(registry, "new", Line(scene.rec, "X"))
    scene.rec.on("B0-0.get_visible()", mutate)
    with pytest.raises(RuntimeError) as raised:
        refresh_cached_plot(*scene.args)
    assert str(raised.value) == "dictionary changed size during iteration"
    assert oracle.module_line(raised.value) == 39
    assert scene.hook.received == []
    drop_traceback(raised.value)


def test_hook_added_by_the_redraw_is_called():
    scene = Scene((1,), hook=False)
    scene.rec.on("redraw()", lambda: setattr(scene.tab, "_rebuild_trace_toggles",
                                             received.append))
    received = []
    ops_of(scene)
    assert [list(m) for m in received] == [["b0-0"]]


def test_each_call_hands_the_hook_a_new_mapping():
    """The hook may keep and change what it got; the next call does not see it."""
    scene = Scene((2,))
    seen = []

    def spoil(mapping):
        seen.append(list(mapping))
        mapping.clear()
        mapping["spoiled"] = True
    scene.hook.action = spoil
    refresh_cached_plot(*scene.args)
    scene.rewind()
    refresh_cached_plot(*scene.args)
    first, second = scene.hook.received
    assert first is not second
    assert seen == [["b0-0", "b0-1"], ["b0-0", "b0-1"]]
