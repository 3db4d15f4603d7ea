"""The module against its plain-Python statement (tests/module/oracle.py) on random
host graphs: the same host operations in the same order on the same
objects, and the same ending (result, or exception type, message and
reported line)."""

from __future__ import annotations

import os

import pytest
from hypothesis import HealthCheck, given, settings

import oracle
import src.gui.plot_language as plot_language
from doubles import HostError, StrictTuple, Token
from oracle import AxesSpec, Graph, GraphSpec, PairSpec, RegistrySpec, drop_traceback, graph_specs, run_module

refresh_cached_plot = plot_language.refresh_cached_plot

LONG = os.environ.get("PLOT_LANGUAGE_LONG") == "1"

settings.register_profile(
    "plot-language-oracle", max_examples=400, derandomize=True, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    database=None)
settings.register_profile(
    "plot-language-oracle-long", parent=settings.get_profile("plot-language-oracle"),
    max_examples=20000)
PROFILE = settings.get_profile("plot-language-oracle-long" if LONG else "plot-language-oracle")


def differential_run(spec):
    """Run the module on one twin and the oracle on the other; return both
    logs and endings."""
    native, plain = Graph(spec), Graph(spec)
    assert native.rec.events == [] and plain.rec.events == []
    got = run_module(refresh_cached_plot, *native.args)
    want = oracle.run(*plain.args)
    result = (native.log(), native.ending(got), plain.log(), plain.ending(want))
    drop_traceback(got.error)
    drop_traceback(want.error)
    return result


def assert_same(spec):
    got_log, got_end, want_log, want_end = differential_run(spec)
    # Compare the first difference, not two walls of text.
    for index, (got, want) in enumerate(zip(got_log, want_log)):
        assert got == want, f"operation {index} differs"
    assert len(got_log) == len(want_log)
    assert got_end == want_end


@PROFILE
@given(spec=graph_specs())
def test_module_makes_the_oracles_operations_on_random_hosts(spec):
    assert_same(spec)


# Hand-picked graphs that the random search reaches only rarely, each
# checked against the oracle the same way.
def _axes(lines, kind="fresh", values=("token",) * 4):
    return AxesSpec(lines_kind=kind, values=values, visible=("token",) * lines)


def _pairs(count, **kw):
    return tuple(PairSpec(label=("str", i), line=("new", 0, i), **kw) for i in range(count))


LARGE = tuple(_axes(n) for n in (12, 0, 5, 12, 1, 7))

CASES = {
    "largest graph, dict registry": GraphSpec(
        before=LARGE, after=LARGE, registry=RegistrySpec(pairs=_pairs(12))),
    "largest graph, reused axes": GraphSpec(
        before=LARGE, after=LARGE, reuse_axes=True, registry=RegistrySpec(pairs=_pairs(12))),
    "axes lost in the redraw still rebuild the toggles": GraphSpec(
        before=(_axes(2),), after=(), registry=RegistrySpec(pairs=_pairs(2))),
    "axes gained in the redraw do not": GraphSpec(
        before=(), after=(_axes(2),), registry=RegistrySpec(pairs=_pairs(2))),
    "dict subclass with its own items view": GraphSpec(
        before=(_axes(3),), after=(_axes(3),),
        registry=RegistrySpec(form="dict_subclass", items_kind=None, pairs=_pairs(3))),
    "tuple-subclass pairs are not iterated": GraphSpec(
        before=(_axes(3),), after=(_axes(3),),
        registry=RegistrySpec(form="registry", pairs=_pairs(3, form="tuple_subclass"))),
    "iterator pairs ending with a StopIteration subclass": GraphSpec(
        before=(_axes(3),), after=(_axes(3),),
        registry=RegistrySpec(form="registry", items_kind="generator",
                              pairs=_pairs(3, form="iterator", end="stopsub"))),
    "one-item tuple pair": GraphSpec(
        before=(_axes(1),), after=(_axes(1),),
        registry=RegistrySpec(form="registry", pairs=_pairs(1, size=1))),
    "empty iterator pair": GraphSpec(
        before=(_axes(1),), after=(_axes(1),),
        registry=RegistrySpec(form="registry", pairs=_pairs(1, form="iterator", size=0))),
    "three-item tuple pair": GraphSpec(
        before=(_axes(1),), after=(_axes(1),),
        registry=RegistrySpec(form="registry", pairs=_pairs(1, size=3))),
    "three-item list pair": GraphSpec(
        before=(_axes(1),), after=(_axes(1),),
        registry=RegistrySpec(form="registry", pairs=_pairs(1, form="list", size=3))),
    "unhashable label": GraphSpec(
        before=(_axes(1),), after=(_axes(1),),
        registry=RegistrySpec(form="registry",
                              pairs=(PairSpec(label=("list", 0), line=("new", 0, 0)),))),
}


@pytest.mark.parametrize("spec", CASES.values(), ids=CASES.keys())
def test_module_makes_the_oracles_operations_on_chosen_hosts(spec):
    assert_same(spec)


@pytest.mark.parametrize("action, labels", [
    # The deleted first key is replaced by a new one at the end: the walk
    # goes on and visits it (Python's own dict iterator would raise).
    ("registry_replace_key", ["label-s0", "label-s1", "label-s2", "added"]),
    # A new value under the last key is read when the walk gets there.
    ("registry_set_value", ["label-s0", "label-s1", "label-s2"]),
    ("registry_add", None),
    ("registry_delete", None),
])
def test_dict_registry_changed_inside_the_walk(action, labels):
    base = GraphSpec(before=(_axes(3),), after=(_axes(3),),
                     registry=RegistrySpec(pairs=_pairs(3)))
    spec = GraphSpec(before=base.before, after=base.after, registry=base.registry,
                     # inside the first get_visible() of the walk
                     effects=(("walk", 2, action),))
    assert_same(spec)

    graph = Graph(spec)
    outcome = run_module(refresh_cached_plot, *graph.args)
    if labels is None:
        assert type(outcome.error) is RuntimeError
        assert str(outcome.error) == "dictionary changed size during iteration"
        assert outcome.line == 39
        assert graph.rec.calls("tab._rebuild_trace_toggles()") == []
        return
    assert outcome.error is None, outcome.error
    ((mapping,),) = graph.rec.calls("tab._rebuild_trace_toggles()")
    names = [graph.canon(k) for k in mapping]
    assert [n if n.startswith("label") else "added" for n in names] == labels
    if action == "registry_set_value":
        assert graph.canon(mapping[list(mapping)[-1]]).startswith("N")


# --- the oracle's own helpers against what they stand for ---------------------------


@pytest.mark.parametrize("element, message", [
    ((), "need more than 0 values to unpack"),
    (("a",), "need more than 1 value to unpack"),
    (("a", "b", "c"), "too many values to unpack (expected 2)"),
    (iter([]), "need more than 0 values to unpack"),
    (["a"], "need more than 1 value to unpack"),
    (iter("abc"), "too many values to unpack (expected 2)"),
])
def test_oracle_unpacking_messages(element, message):
    with pytest.raises(ValueError) as raised:
        oracle._unpack_pair(element)
    assert str(raised.value) == message


def test_oracle_unpacks_tuple_subclass_by_stored_items():
    label, line = Token("label"), Token("line")
    assert oracle._unpack_pair(StrictTuple((label, line))) == (label, line)


def test_oracle_propagates_errors_of_the_pair_iterator():
    error = HostError("pair")

    def pairs():
        yield "label"
        raise error

    with pytest.raises(HostError) as raised:
        oracle._unpack_pair(pairs())
    assert raised.value is error
