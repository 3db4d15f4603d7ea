"""Fault injection over every host operation of large calls.

For each host graph below, a clean call is recorded first; then, for every
k, the k-th host operation of the call raises. The module must let the
host's exception object out unchanged, make no host operation after it,
report the failing line as the oracle does, and leave the reference counts
of every host object as they were; repeated over thousands of calls, the
number of allocated memory blocks must not grow."""

from __future__ import annotations

import array
import dataclasses
import gc
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings

import oracle
import src.gui.plot_language as plot_language
from contract import HOST_FAILURE_LINES
from doubles import HostError, other_threads_held
from oracle import (
    AxesSpec, Graph, GraphSpec, InjectedAttributeError, PairSpec, RegistrySpec,
    drop_traceback, graph_specs, run_module,
)

refresh_cached_plot = plot_language.refresh_cached_plot

LONG = os.environ.get("PLOT_LANGUAGE_LONG") == "1"


def _axes(lines, kind="recorded"):
    return AxesSpec(lines_kind=kind, visible=("token",) * lines)


def _pairs(count, form="tuple", where="new"):
    return tuple(PairSpec(label=("str", i), line=(where, i % 6, i), form=form)
                 for i in range(count))


SHAPE = (12, 0, 5, 12, 1, 7)
RECORDED = tuple(_axes(n) for n in SHAPE)
MIXED = tuple(_axes(n, kind) for n, kind in
              zip(SHAPE, ("recorded", "fresh", "held", "tuple", "subclass", "recorded")))

# Every host operation the module can make appears in at least one of these;
# "recorded" containers make lengths and iteration steps host operations too.
GRAPHS = {
    "dict registry": GraphSpec(
        before=RECORDED, after=RECORDED, axes_kind="recorded", after_axes_kind="recorded",
        registry=RegistrySpec(pairs=_pairs(14))),
    "registry of iterator pairs": GraphSpec(
        before=MIXED, after=MIXED, axes_kind="recorded", after_axes_kind="fresh",
        registry=RegistrySpec(form="registry", items_kind="iterator",
                              pairs=_pairs(10, "iterator"))),
    "dict subclass of tuple-subclass pairs, line counts changed": GraphSpec(
        before=RECORDED, after=tuple(_axes(n + (i % 2)) for i, n in enumerate(SHAPE)),
        axes_kind="held", redraw="method", reuse_axes=True,
        registry=RegistrySpec(form="dict_subclass", items_kind="generator",
                              pairs=_pairs(12, "tuple_subclass", "old"))),
    # Ten axes and one of 70 lines: the snapshot leaves its in-place room.
    "beyond the in-place room": GraphSpec(
        before=(_axes(70, "fresh"), *(_axes(1, "fresh") for _ in range(9))),
        after=(_axes(70, "fresh"), *(_axes(1, "fresh") for _ in range(9))),
        axes_kind="fresh", registry=RegistrySpec(pairs=_pairs(6))),
    "axes count changed, list pairs": GraphSpec(
        before=RECORDED, after=RECORDED[:4], axes_kind="recorded",
        registry=RegistrySpec(form="registry", items_kind="list", pairs=_pairs(8, "list"))),
}

# What the injected operation raises. A host error always propagates; an
# AttributeError means "absent" to the hook test and a StopIteration ends an
# iteration, so for those the oracle says where the call goes on.
ERRORS = {
    "host error": lambda k: HostError(f"op {k}"),
    "attribute error": lambda k: InjectedAttributeError(f"op {k}"),
    "stop iteration": lambda k: StopIteration(f"op {k}"),
}


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def clean_length(spec, must_succeed=True):
    """How many host operations a call on ``spec`` makes without injection."""
    graph = Graph(spec)
    outcome = run_module(refresh_cached_plot, *graph.args)
    drop_traceback(outcome.error)
    if must_succeed:
        assert outcome.error is None, outcome.error
    return len(graph.rec.events)


class Armed:
    """A graph whose k-th operation raises ``error`` (a fresh one per
    arming), restored to its first state after each call."""

    def __init__(self, spec):
        self.graph = Graph(spec)
        self.restore = self.graph.snapshot()
        self.error = None

    def arm(self, k, error):
        self.error = error
        self.graph.rec.clear()
        self.graph.rec.triggers = {("call", k): self._throw}

    def _throw(self):
        raise self.error

    def call(self):
        outcome = run_module(refresh_cached_plot, *self.graph.args)
        drop_traceback(outcome.error)
        return outcome

    def settle(self):
        """Drop the log and the frames kept by the injected error and by the
        host's own stored errors (a raising hook property reuses its error,
        which then holds the last traceback), and put the host back."""
        drop_traceback(self.error)
        for obj in self.graph._kept:
            if isinstance(obj, BaseException):
                drop_traceback(obj)
        self.graph.rec.clear()
        self.restore()


def oracle_outcome(spec, k, make_error):
    """What the oracle does when operation k raises make_error(k)."""
    twin = Armed(spec)
    twin.arm(k, make_error(k))
    outcome = oracle.run(*twin.graph.args)
    log = twin.graph.log()
    drop_traceback(outcome.error)
    return log, outcome, twin.error


def sweep(spec, make_error, must_succeed=True):
    """Inject at every operation of the call without injection (which may
    itself fail, after its last operation); return how many."""
    total = clean_length(spec, must_succeed)
    armed = Armed(spec)
    objects = armed.graph._kept
    gc.collect()
    before = refcounts(objects)
    for k in range(total):
        error = make_error(k)
        armed.arm(k, error)
        outcome = armed.call()
        log = armed.graph.log()
        want_log, want, twin_error = oracle_outcome(spec, k, make_error)

        assert log == want_log, f"operation {k}: the logs differ"
        if want.error is twin_error:
            # The oracle let the injected error out: so must the module,
            # the very object, right after the failing operation.
            assert outcome.error is error, f"operation {k}: {outcome.error!r}"
            assert error.args == (f"op {k}",)
            assert len(log) == k + 1
        else:
            assert type(outcome.error) is type(want.error)
            assert str(outcome.error) == str(want.error)
        assert outcome.line == want.line, f"operation {k}"

        armed.settle()
        del outcome
        counts = refcounts(objects)
        if counts != before:
            gc.collect()            # only cycles could still hold a reference
            counts = refcounts(objects)
        assert counts == before, f"operation {k}: reference counts changed"
    return total


@pytest.mark.parametrize("error", ERRORS.values(), ids=ERRORS.keys())
@pytest.mark.parametrize("spec", GRAPHS.values(), ids=GRAPHS.keys())
def test_every_operation_can_fail_without_leaking(spec, error):
    assert sweep(spec, error) > 100


def test_injections_cover_every_failure_line():
    """The sweeps above reach every line a host failure can report."""
    lines = set()
    for spec in GRAPHS.values():
        for k in range(clean_length(spec)):
            _, outcome, error = oracle_outcome(spec, k, ERRORS["host error"])
            assert outcome.error is error
            lines.add(outcome.line)
    assert lines == HOST_FAILURE_LINES


def block_trend(armed, ks, passes, error):
    """Allocated blocks after each pass of failing calls over ``ks``. (The
    array is allocated up front so that storing counts allocates nothing.)"""
    trend = array.array("q", bytes(8 * passes))
    for i in range(passes):
        for k in ks:
            armed.arm(k, error)
            armed.call()
            armed.settle()
        gc.collect()
        trend[i] = sys.getallocatedblocks()
    return list(trend)


@pytest.mark.parametrize("spec", GRAPHS.values(), ids=GRAPHS.keys())
def test_failing_calls_do_not_grow_memory(spec):
    total = clean_length(spec)
    armed = Armed(spec)
    error = HostError("repeated")
    # Every failing operation, plus the clean call (k = total never fires).
    ks = list(range(total + 1))
    passes = 40 if LONG else 8
    block_trend(armed, ks, 2, error)          # warm-up: caches, traceback code objects
    with other_threads_held():
        trend = block_trend(armed, ks, passes, error)
    # A leak of one block at any k would add one block per pass.
    growth = trend[-1] - trend[0]
    assert growth < passes // 2, trend
    assert error.args == ("repeated",)


# In the long run, random graphs of the property test are swept as well
# (without their own mid-call effects, which the sweep's state reset does not
# undo).
@pytest.mark.skipif(not LONG, reason="PLOT_LANGUAGE_LONG=1 only")
@settings(max_examples=60, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(spec=graph_specs())
def test_every_operation_of_random_graphs_can_fail(spec):
    spec = dataclasses.replace(spec, effects=())
    for make_error in ERRORS.values():
        sweep(spec, make_error, must_succeed=False)
