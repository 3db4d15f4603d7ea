"""The module against its plain-Python statement (tests/oracle.py) on random
host graphs: the same host operations in the same order on the same
objects, and the same ending (result, or exception type, message and
reported line)."""

from __future__ import annotations

import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import oracle
import src.gui.plot_language as plot_language
from doubles import HostError, StrictTuple, Token
from oracle import (
    ACTIONS, REGISTRY_ACTIONS, AxesSpec, Graph, GraphSpec, PairSpec, RegistrySpec, drop_traceback,
    run_module,
)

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

# Each choice has common kinds, which keep the call going, and rare ones,
# which end it (a host without a needed operation, a malformed pair...). Each
# graph draws how hostile it is: the percentage of draws that pick a rare
# kind, 0 for half of the graphs, so that large graphs also reach the end of
# the call.
VALUE_KINDS = ["token", "none", "true", "zero", "float", "bigint", "str", "tuple", "list", "object"]
SIZED_KINDS = ["fresh", "held", "tuple", "subclass", "recorded"]
UNSIZED_KINDS = ["generator", "nolen", "stopsub"]
PAIR_FORMS = ["tuple", "tuple_subclass", "list", "iterator"]
ITEMS_KINDS = ["list", "tuple", "iterator", "generator", "subclass"]
HOOKS = ["present", "present", "present", "returns", "absent", "property_attribute_error"]
FAILING_HOOKS = ["raising", "property_error"]
LABELS = ["str", "int", "token", "tuple"]

values = st.sampled_from(VALUE_KINDS)


@st.composite
def visible_values(draw, count):
    """Value kinds for ``count`` lines: a short drawn pattern, repeated
    (drawing one per line would spend hypothesis' buffer on large graphs)."""
    pattern = draw(st.lists(values, min_size=1, max_size=3))
    return tuple(pattern[j % len(pattern)] for j in range(count))


def mostly(common, rare, hostile):
    """A choice from ``common``, or from ``rare`` in ``hostile`` percent of
    the draws. Shrinks towards the common kinds."""
    if not hostile:
        return st.sampled_from(common)
    return st.sampled_from([False] * (100 - hostile) + [True] * hostile).flatmap(
        lambda pick_rare: st.sampled_from(rare if pick_rare else common))


@st.composite
def axes_specs(draw, hostile, restored):
    """One axes. Lines captured before the redraw may be any iterable; lines
    of the axes after it need a length, else the call ends at line 30."""
    count = draw(st.integers(0, 12))
    kinds = (mostly(SIZED_KINDS, UNSIZED_KINDS, hostile // 3) if restored
             else st.sampled_from(SIZED_KINDS + UNSIZED_KINDS))
    return AxesSpec(
        lines_kind=draw(kinds),
        values=tuple(draw(st.lists(values, min_size=4, max_size=4))),
        visible=draw(visible_values(count)),
    )


@st.composite
def redrawn(draw, before, hostile):
    """Axes after the redraw: the same structure (line counts), or a changed
    one (axes added or removed, or line counts changed)."""
    change = draw(st.sampled_from(["keep", "lines", "axes"]))
    if change == "axes":
        return tuple(draw(st.lists(axes_specs(hostile, True), max_size=6)))
    after = []
    for a in before:
        spec = draw(axes_specs(hostile, True))
        count = len(a.visible)
        if change == "lines" and draw(st.booleans()):
            count = len(spec.visible)
        after.append(AxesSpec(spec.lines_kind, spec.values, draw(visible_values(count))))
    return tuple(after)


@st.composite
def pair_specs(draw, hostile):
    where = draw(mostly(["new", "new", "old", "stray"], ["bare"], hostile))
    if where in ("new", "old"):
        line = (where, draw(st.integers(0, 6)), draw(st.integers(0, 12)))
    else:
        line = (where, draw(st.integers(0, 2)))
    return PairSpec(
        label=(draw(mostly(LABELS, ["list"], hostile)), draw(st.integers(0, 8))),
        line=line,
        form=draw(mostly(PAIR_FORMS, ["noniterable"], hostile)),
        size=draw(mostly([2], [0, 1, 3], hostile)),
        end=draw(st.sampled_from(["stop", "stopsub"])),
    )


@st.composite
def registry_specs(draw, hostile):
    form = draw(mostly(["dict", "dict_subclass", "registry"], ["none", "missing"], hostile // 2))
    items_kind = draw(mostly(ITEMS_KINDS, ["noniterable"], hostile))
    if form == "dict_subclass" and draw(st.booleans()):
        items_kind = None
    return RegistrySpec(form=form, items_kind=items_kind,
                        pairs=tuple(draw(st.lists(pair_specs(hostile), max_size=14))))


@st.composite
def graph_specs(draw):
    hostile = draw(st.sampled_from([0, 0, 3, 10, 30]))
    registry = draw(registry_specs(hostile))
    hook = draw(mostly(HOOKS, FAILING_HOOKS, hostile // 2))
    # Host code run inside an operation: anywhere in the call, just after
    # the redraw, or inside the walk of the trace registry.
    effects = draw(st.lists(st.one_of(
        st.tuples(st.just("call"), st.integers(0, 300), st.sampled_from(ACTIONS)),
        st.tuples(st.just("redraw"), st.integers(0, 40), st.sampled_from(ACTIONS)),
        st.tuples(st.just("walk"), st.integers(0, 12), st.sampled_from(REGISTRY_ACTIONS)),
    ), max_size=4)) if hostile else []
    if hostile and draw(st.booleans()):
        effects.append(("walk", draw(st.integers(0, 8)), draw(st.sampled_from(REGISTRY_ACTIONS))))
    before = tuple(draw(st.lists(axes_specs(hostile, False), max_size=6)))
    return GraphSpec(
        before=before,
        after=draw(redrawn(before, hostile)),
        reuse_axes=draw(st.booleans()),
        axes_kind=draw(st.sampled_from(SIZED_KINDS + UNSIZED_KINDS)),
        after_axes_kind=draw(st.sampled_from(SIZED_KINDS + UNSIZED_KINDS)),
        redraw=draw(mostly(["callable", "method"], ["uncallable"], hostile // 3)),
        hook=hook,
        registry=registry,
        registry_on_redraw=draw(st.booleans()),
        effects=tuple(effects),
    )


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
