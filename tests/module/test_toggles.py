"""The trace toggle step of refresh_cached_plot on recording doubles: the
hook test, the registry walk in each form, unpacking of pairs, the hook call,
and reference counts on every path."""

from __future__ import annotations

import re

import pytest

from contract import AFTER_TOGGLES
from doubles import (
    ABSENT, FreshRegistryTab, HostError, Line, PairIterator, RecordingDict, Registry,
    Scene, StopSubclass, StrictTuple, Tab, Token, allocated_blocks_growth,
    peek, refcounts, shape_pair,
)
from src.gui.plot_language import refresh_cached_plot


class Toggles:
    """A Scene whose redraw installs ``make(self)`` as the tab's registry
    (default: the exact dict {S11: L0, S21: L1}) and puts the tab's hook
    back, so that every call starts alike.

    ``ops()`` is the log from the hook test on: the toggle step and the
    repaint request."""

    def __init__(self, make=None, *, before=(1,), after=None, hook=True):
        self.scene = Scene(before, after, hook=hook)
        self.rec = rec = self.scene.rec
        self.tab = self.scene.tab
        self.hook = self.scene.hook
        self.s11, self.s21, self.extra = Token("S11"), Token("S21"), Token("extra")
        self.l0, self.l1 = Line(rec, "L0"), Line(rec, "L1")
        self.make = make or (lambda t: {t.s11: t.l0, t.s21: t.l1})
        self.registry = None
        self.planned = set()
        self.scene.redraw.t_action = self.replot

    def once(self, key, action):
        """Plan ``action`` at every ``key`` operation, once for all calls
        (a make() runs on every redraw)."""
        if key not in self.planned:
            self.planned.add(key)
            self.rec.on(key, action, nth=None)

    def replot(self):
        self.scene.fig.t_axes[:] = self.scene.new
        self.registry = self.make(self)
        if self.registry is ABSENT:
            if "_trace_lines" in peek(self.tab, "__dict__"):
                del self.tab._trace_lines
        else:
            self.tab._trace_lines = self.registry
        if self.hook is not None:
            self.tab._rebuild_trace_toggles = self.hook

    def call(self):
        return refresh_cached_plot(*self.scene.args)

    def ops(self):
        ops = self.rec.ops()
        return ops[ops.index("tab._rebuild_trace_toggles"):]

    def again(self):
        """Call, swallow any failure, and reset for the next call."""
        try:
            self.call()
        except Exception as error:  # noqa: BLE001 - failures are part of the case
            error.__traceback__ = None
            error.__context__ = None
        self.scene.forget()
        self.scene.rewind()
        self.registry = None

    def objects(self):
        return self.scene.objects() + [self.l0, self.l1, self.s11, self.s21, self.extra,
                                       peek(self.l0, "t_visible"), peek(self.l1, "t_visible")]


BOTH = "tab._rebuild_trace_toggles({S11: L0.vis, S21: L1.vis})"
BACKWARDS = "tab._rebuild_trace_toggles({S21: L1.vis, S11: L0.vis})"
GUARD = "tab._rebuild_trace_toggles"
READ = "tab._trace_lines"
REPAINT = AFTER_TOGGLES  # the repaint


def raising(error):
    def throw(*args):
        raise error
    return throw


def failing_iterator(items, error):
    yield from items
    raise error


class Untruthy:
    def __bool__(self):
        raise AssertionError("truth of the hook's result taken")


# --- the hook test ---------------------------------------------------------------


@pytest.mark.parametrize("lookup", [
    "absent",
    "raises AttributeError",
    "raises an AttributeError subclass",
])
def test_tab_without_hook_is_left_alone(lookup):
    t = Toggles(hook=False if lookup == "absent" else True)
    if lookup != "absent":
        error = AttributeError("no toggles") if lookup.endswith("AttributeError") else \
            type("NoToggles", (AttributeError,), {})("no toggles")
        t.rec.fail(GUARD, error, nth=None)

    assert t.call() is None

    assert t.ops() == [GUARD, *REPAINT]
    assert t.hook is None or t.hook.received == []


def test_hook_test_failing_otherwise_stops_the_refresh():
    t = Toggles()
    error = ValueError("broken property")
    t.rec.fail(GUARD, error)

    with pytest.raises(ValueError) as raised:
        t.call()

    assert raised.value is error
    assert t.ops() == [GUARD]


class PropertyTab(Tab):
    """A tab whose hook is a property: counts its reads in ``t_reads`` and
    returns (or raises) what ``t_behaviour()`` does."""

    def __init__(self, rec, behaviour, **kwargs):
        super().__init__(rec, hook=False, **kwargs)
        self.t_reads = 0
        self.t_behaviour = behaviour

    @property
    def _rebuild_trace_toggles(self):
        self.t_reads += 1
        return self.t_behaviour()


@pytest.mark.parametrize("behaviour, outcome", [
    (raising(AttributeError("gone")), None),
    (raising(KeyError("odd")), KeyError),
])
def test_hook_property_runs_for_the_test(behaviour, outcome):
    t = Toggles(hook=False)
    tab = PropertyTab(t.rec, behaviour, trace_lines={})

    if outcome is None:
        assert refresh_cached_plot(tab, t.scene.plot, t.scene.redraw) is None
    else:
        with pytest.raises(outcome):
            refresh_cached_plot(tab, t.scene.plot, t.scene.redraw)

    assert tab.t_reads == 1
    assert READ not in t.rec.ops()
    assert (t.rec.ops()[-len(REPAINT):] == REPAINT) == (outcome is None)


def test_hook_is_looked_up_again_for_the_call():
    t = Toggles(hook=False)
    received = []
    tab = PropertyTab(t.rec, lambda: received.append, trace_lines={t.s11: t.l0})

    refresh_cached_plot(tab, t.scene.plot, t.scene.redraw)

    assert tab.t_reads == 2
    assert received == [{t.s11: peek(t.l0, "t_visible")}]


@pytest.mark.parametrize("before, after, rebuilt", [
    pytest.param((), (), False, id="no axes"),
    pytest.param((), (1, 1), False, id="first axes gained"),
    pytest.param((1,), (), True, id="every axes lost"),
    pytest.param((1,), (1, 1), True, id="axes count changed"),
    pytest.param((2, 1), (1, 2), True, id="line counts changed"),
])
def test_rebuild_depends_on_the_axes_captured_before_the_redraw(before, after, rebuilt):
    t = Toggles(before=before, after=after)

    t.call()

    if rebuilt:
        assert t.ops() == [GUARD, READ, "L0.get_visible()", "L1.get_visible()", BOTH, *REPAINT]
        assert t.hook.received == [{t.s11: peek(t.l0, "t_visible"),
                                    t.s21: peek(t.l1, "t_visible")}]
    else:
        assert t.ops() == [GUARD, *REPAINT]
        assert t.hook.received == []


# --- the registry walk -------------------------------------------------------------


def pairs(t):
    return [(t.s11, t.l0), (t.s21, t.l1)]


def registry_of(pair_kind, items_kind="list"):
    def make(t):
        if pair_kind == "iterator":
            shape = lambda stored: [PairIterator(t.rec, f"pair{i}", p) for i, p in enumerate(stored)]
            return Registry(t.rec, pairs(t), items_kind=shape)
        return Registry(t.rec, [shape_pair(pair_kind, p) for p in pairs(t)], items_kind=items_kind)
    return make


GETS = ["L0.get_visible()", "L1.get_visible()"]
ITEMS = "registry.items()"
NEXTS = ["pair{}.next()"] * 3

REGISTRY_FORMS = {
    "exact dict": (lambda t: {t.s11: t.l0, t.s21: t.l1}, GETS, BOTH),
    "empty exact dict": (lambda t: {}, [], "tab._rebuild_trace_toggles({})"),
    "dict subclass": (lambda t: RecordingDict(t.rec, pairs(t)), [ITEMS, *GETS], BOTH),
    "dict subclass overriding items": (
        lambda t: RecordingDict(t.rec, {t.extra: Line(t.rec, "stale")}, items=pairs(t)),
        [ITEMS, *GETS], BOTH),
    "items list of tuples": (registry_of("tuple", "list"), [ITEMS, *GETS], BOTH),
    "items tuple of tuples": (registry_of("tuple", "tuple"), [ITEMS, *GETS], BOTH),
    "items list subclass": (registry_of("tuple", "subclass"), [ITEMS, *GETS], BOTH),
    "items iterator": (registry_of("tuple", "iterator"), [ITEMS, *GETS], BOTH),
    "items generator": (registry_of("tuple", "generator"), [ITEMS, *GETS], BOTH),
    # Subclasses with their own __iter__: walked through it.
    "items list subclass iterated backwards": (
        registry_of("tuple", "reversed"), [ITEMS, *GETS[::-1]], BACKWARDS),
    "items tuple subclass iterated backwards": (
        registry_of("tuple", "reversed tuple"), [ITEMS, *GETS[::-1]], BACKWARDS),
    "items empty": (lambda t: Registry(t.rec, []), [ITEMS], "tab._rebuild_trace_toggles({})"),
    "tuple subclass pairs": (registry_of("tuple_subclass"), [ITEMS, *GETS], BOTH),
    "list pairs": (registry_of("list"), [ITEMS, *GETS], BOTH),
    "iterator pairs": (
        registry_of("iterator"),
        [ITEMS, *(n.format(0) for n in NEXTS), GETS[0], *(n.format(1) for n in NEXTS), GETS[1]],
        BOTH),
}


@pytest.mark.parametrize("make, walk, hook_call", REGISTRY_FORMS.values(), ids=REGISTRY_FORMS.keys())
def test_registry_forms_are_walked_in_order(make, walk, hook_call):
    t = Toggles(make)

    assert t.call() is None

    assert t.ops() == [GUARD, READ, *walk, hook_call, *REPAINT]
    (mapping,) = t.hook.received
    assert type(mapping) is dict and mapping is not t.registry


def test_exact_dict_is_walked_in_place_by_position():
    # A same-size change (one entry deleted, another added) is not detected:
    # the walk goes on by position and reaches the new entry. Iterating
    # items() would fail with "dictionary keys changed during iteration".
    t = Toggles()
    late = Line(t.rec, "L2")
    label = Token("S12")

    def swap():
        del t.registry[t.s11]
        t.registry[label] = late

    t.rec.on("L0.get_visible()", swap)
    t.call()

    assert t.ops() == [GUARD, READ, "L0.get_visible()", "L1.get_visible()", "L2.get_visible()",
                       "tab._rebuild_trace_toggles({S11: L0.vis, S21: L1.vis, S12: L2.vis})",
                       *REPAINT]


@pytest.mark.parametrize("trigger, change", [
    ("L0.get_visible()", "delete the other entry"),
    ("L1.get_visible()", "delete an earlier entry"),   # found at the step that ends the walk
    ("L0.get_visible()", "add an entry"),
])
def test_exact_dict_changing_size_during_the_walk_fails(trigger, change):
    t = Toggles()

    def mutate():
        if change == "delete the other entry":
            del t.registry[t.s21]
        elif change == "delete an earlier entry":
            del t.registry[t.s11]
        else:
            t.registry[t.extra] = t.l0

    t.rec.on(trigger, mutate)

    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        t.call()

    walked = GETS[:GETS.index(trigger) + 1]
    assert t.ops() == [GUARD, READ, *walked]
    assert t.hook.received == []


FINALISER_DELETES_CURRENT_ENTRY = """
    import traceback, weakref
    from src.gui.plot_language import refresh_cached_plot
    from tests.module.child import Axes, Figure, Plot

    class Label:
        # Equal by a name that can change after the label is a key.
        def __init__(self, name, on_del=None):
            self.name, self.on_del = name, on_del
        def __hash__(self):
            return hash(self.name)
        def __eq__(self, other):
            return isinstance(other, Label) and self.name == other.name
        def __del__(self):
            if self.on_del:
                self.on_del()

    class Line:
        def __init__(self, action=None):
            self.action = action
        def get_visible(self):
            if self.action:
                self.action()
            return True

    class Tab:
        def _rebuild_trace_toggles(self, mapping):
            raise AssertionError("the walk must fail first")

    def build(tab):
        first = Label("A")
        # Equal to the first label once it is a key, so that the toggle
        # mapping keeps the first and this one is held by the walk alone.
        second = Label("B", on_del=lambda: tab._trace_lines.pop(third))
        third = Label("C")
        held = weakref.ref(second)

        def swap_out_second():
            # Same size: the second label leaves the registry, a new entry comes.
            label = held()
            label.name = "B"
            del tab._trace_lines[label]
            label.name = "A"
            tab._trace_lines[Label("D")] = Line()

        tab._trace_lines = {first: Line(), second: Line(swap_out_second), third: Line()}
        second.name = "A"

    tab = Tab()
    build(tab)
    try:
        refresh_cached_plot(tab, Plot(Figure([Axes()])), lambda: None)
    except RuntimeError as error:
        print(type(error).__name__, error, traceback.extract_tb(error.__traceback__)[-1].lineno)
    """


def test_finaliser_of_the_previous_label_deleting_the_current_entry_fails_cleanly(run_python):
    # Releasing the previous label runs its finaliser, which frees the entry
    # the walk has just read: both references are taken before either
    # replaces the previous pair. The debug allocator makes a read of freed
    # memory visible at once.
    result = run_python(FINALISER_DELETES_CURRENT_ENTRY, env={"PYTHONMALLOC": "debug"})
    assert (result.returncode, result.stdout.strip()) == (
        0, "RuntimeError dictionary changed size during iteration 39"), result.stderr[-2000:]


@pytest.mark.parametrize("kind, expected", [
    # The walk takes what it needs (an iterator, or the list or tuple itself)
    # before the registry is let go; a result walked by its iterator goes first.
    ("list", ["items()", "registry released", "get_visible()", "hook"]),
    ("tuple", ["items()", "registry released", "get_visible()", "hook"]),
    ("iterable", ["items()", "iter()", "result released", "registry released", "get_visible()", "hook"]),
    ("iterator", ["items()", "iter()", "registry released", "get_visible()", "result released", "hook"]),
    ("noniterable", ["items()", "result released", "registry released"]),
    # The next pair is unpacked in full and its element let go before the
    # previous pair is released, all before the line is asked.
    ("iterated pairs", ["items()", "registry released",
                        *["pair0.next()"] * 3, "pair0 released", "L0.get_visible()",
                        *["pair1.next()"] * 3, "pair1 released", "L0 released", "L1.get_visible()",
                        "L1 released", "hook"]),
])
def test_registry_and_previous_pairs_are_released_once_the_walk_holds_the_next(kind, expected):
    tab = FreshRegistryTab(kind)
    scene = Scene((1,))

    if kind == "noniterable":
        with pytest.raises(TypeError, match="object is not iterable"):
            refresh_cached_plot(tab, scene.plot, scene.redraw)
    else:
        refresh_cached_plot(tab, scene.plot, scene.redraw)

    assert tab.log == expected


class _Dies:
    """Logs its name when released."""

    def __init__(self, log, name):
        self.t_log, self.t_name = log, name

    def __del__(self):
        self.t_log.append(self.t_name)


class _SameLabel(_Dies):
    """Labels equal to one another: the mapping keeps the first one, so the
    walk holds the only reference to a later one."""

    def __eq__(self, other):
        return isinstance(other, _SameLabel)

    def __hash__(self):
        return 1


class _LastLine(_Dies):
    """A line whose get_visible() makes the exact dict registry let go of it
    (the value is replaced in place, so the size stays)."""

    t_registry = None

    def get_visible(self):
        registry, self.t_registry = self.t_registry, None
        if registry is not None:
            registry[next(reversed(registry))] = None
        return True


class _FreshPair(_Dies):
    """A pair that makes a new label and line each time it is iterated."""

    def __iter__(self):
        index = self.t_name[-1]
        yield _SameLabel(self.t_log, f"label{index}")
        yield _LastLine(self.t_log, f"line{index}")


class _FreshPairs(_Dies):
    """An iterator that makes each pair, its label and its line on demand."""

    def __init__(self, log, name):
        super().__init__(log, name)
        self.t_next = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.t_next == 2:
            raise StopIteration
        index, self.t_next = self.t_next, self.t_next + 1
        return (_SameLabel(self.t_log, f"label{index}"), _LastLine(self.t_log, f"line{index}"))


class _EndOfWalkTab:
    def __init__(self, kind):
        self.kind, self.log = kind, []

    @property
    def _trace_lines(self):
        log = self.log
        if self.kind == "exact dict":
            last = _LastLine(log, "line1")
            registry = {"S11": _LastLine(log, "line0"), "S21": last}
            last.t_registry = registry
            return registry
        if self.kind == "list":
            return type("Registry", (), {"items": lambda _: [_FreshPair(log, "pair0"),
                                                             _FreshPair(log, "pair1")]})()
        return type("Registry", (), {"items": lambda _: _FreshPairs(log, "iterator")})()

    def _rebuild_trace_toggles(self, mapping):
        self.log.append("hook")


@pytest.mark.parametrize("kind, expected", [
    # The registry itself is the walk's object; its labels stay in the
    # mapping. A first label goes with the mapping, after the hook.
    ("exact dict", ["line0", "line1", "hook"]),
    ("list", ["line0", "pair1", "pair0", "label1", "line1", "hook", "label0"]),
    ("iterator", ["line0", "iterator", "label1", "line1", "hook", "label0"]),
])
def test_end_of_walk_releases_walked_object_then_last_label_then_line(kind, expected):
    tab = _EndOfWalkTab(kind)
    scene = Scene((1,))

    refresh_cached_plot(tab, scene.plot, scene.redraw)

    assert tab.log == expected


def test_mapping_keys_are_the_label_objects_and_values_unconverted():
    values = [0, None, "", 2.5, [], Token("shown")]
    labels = [Token(f"T{i}") for i in range(len(values))]

    def make(t):
        return {label: Line(t.rec, f"N{i}", visible=v) for i, (label, v) in enumerate(zip(labels, values))}

    t = Toggles(make)
    t.call()

    (mapping,) = t.hook.received
    assert all(a is b for a, b in zip(mapping, labels))
    assert all(a is b for a, b in zip(mapping.values(), values))


def test_repeated_label_keeps_first_position_and_last_value():
    def make(t):
        t.l2 = Line(t.rec, "L2")
        return Registry(t.rec, [(t.s11, t.l0), (t.s21, t.l1), (t.s11, t.l2)])

    t = Toggles(make)
    t.call()

    assert t.ops() == [GUARD, READ, ITEMS, *GETS, "L2.get_visible()",
                       "tab._rebuild_trace_toggles({S11: L2.vis, S21: L1.vis})", *REPAINT]


def test_each_call_hands_the_hook_a_new_mapping():
    t = Toggles()
    t.call()
    t.scene.rewind()
    t.call()
    first, second = t.hook.received
    assert first == second and first is not second


# --- unpacking of pairs ------------------------------------------------------------

NEED_0 = "need more than 0 values to unpack"
NEED_1 = "need more than 1 value to unpack"
TOO_MANY = "too many values to unpack (expected 2)"

UNPACKING = {
    # id: (second element, message, log of unpacking it)
    "empty tuple": (lambda t: (), NEED_0, []),
    "tuple of one": (lambda t: (t.s21,), NEED_1, []),
    "tuple of three": (lambda t: (t.s21, t.l1, t.extra), TOO_MANY, []),
    "empty tuple subclass": (lambda t: StrictTuple(()), NEED_0, []),
    "tuple subclass of one": (lambda t: StrictTuple((t.s21,)), NEED_1, []),
    "tuple subclass of three": (lambda t: StrictTuple((t.s21, t.l1, t.extra)), TOO_MANY, []),
    "empty list": (lambda t: [], NEED_0, []),
    "list of one": (lambda t: [t.s21], NEED_1, []),
    "list of three": (lambda t: [t.s21, t.l1, t.extra], TOO_MANY, []),
    "empty iterator": (lambda t: PairIterator(t.rec, "pair", []), NEED_0, ["pair.next()"]),
    "iterator of one": (lambda t: PairIterator(t.rec, "pair", [t.s21]), NEED_1, ["pair.next()"] * 2),
    "iterator of three": (lambda t: PairIterator(t.rec, "pair", [t.s21, t.l1, t.extra]),
                          TOO_MANY, ["pair.next()"] * 3),
    "iterator of four": (lambda t: PairIterator(t.rec, "pair", [t.s21, t.l1, t.extra, t.extra]),
                         TOO_MANY, ["pair.next()"] * 3),
    "iterator ending with StopIteration subclass": (
        lambda t: PairIterator(t.rec, "pair", [t.s21], end=StopSubclass), NEED_1, ["pair.next()"] * 2),
}


@pytest.mark.parametrize("element, message, log", UNPACKING.values(), ids=UNPACKING.keys())
def test_pair_of_wrong_length_fails_with_unpacking_error(element, message, log):
    t = Toggles(lambda t: Registry(t.rec, [(t.s11, t.l0), element(t)]))

    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        t.call()

    assert t.ops() == [GUARD, READ, ITEMS, "L0.get_visible()", *log]
    assert t.hook.received == []


# --- other failures of the walk ------------------------------------------------------

ERROR = HostError("from the host")


def interpreter_message(operation):
    try:
        operation()
    except Exception as error:  # noqa: BLE001
        return str(error)
    raise AssertionError("operation did not fail")


def fail_at(key):
    """A make() that also plans ERROR at ``key``."""
    def make(t):
        t.once(key, raising(ERROR))
        return Registry(t.rec, pairs(t)) if key.startswith("registry") else {t.s11: t.l0, t.s21: t.l1}
    return make


WALK_FAILURES = {
    # id: (make, expected exception: the host's own object or (type, message), log after READ)
    "registry missing": (lambda t: ABSENT,
                         (AttributeError, "'Tab' object has no attribute '_trace_lines'"), []),
    "registry None": (lambda t: None,
                      (AttributeError, "'NoneType' object has no attribute 'items'"), []),
    "registry read raises": (fail_at(READ), ERROR, []),
    "registry without items": (lambda t: [(t.s11, t.l0)],
                               (AttributeError, "'list' object has no attribute 'items'"), []),
    "items raises": (fail_at(ITEMS), ERROR, [ITEMS]),
    "items result not iterable": (lambda t: Registry(t.rec, pairs(t), items_kind="noniterable"),
                                  (TypeError, "'object' object is not iterable"), [ITEMS]),
    "pairs iterator raises": (
        lambda t: Registry(t.rec, pairs(t), items_kind=lambda p: failing_iterator(p[:1], ERROR)),
        ERROR, [ITEMS, "L0.get_visible()"]),
    "element not iterable": (lambda t: Registry(t.rec, [(t.s11, t.l0), 5]),
                             (TypeError, "'int' object is not iterable"), [ITEMS, "L0.get_visible()"]),
    "element iterator raises": (
        lambda t: Registry(t.rec, [PairIterator(t.rec, "pair", [t.s11], end=ERROR)]),
        ERROR, [ITEMS, "pair.next()", "pair.next()"]),
    "get_visible raises": (fail_at("L1.get_visible()"), ERROR, GETS),
    "get_visible missing": (lambda t: {t.s11: t.l0, t.s21: object()},
                            (AttributeError, "'object' object has no attribute 'get_visible'"),
                            GETS[:1]),
    "label unhashable": (lambda t: Registry(t.rec, [([], t.l0)]),
                         (TypeError, interpreter_message(lambda: {}.__setitem__([], 1))),
                         [ITEMS, "L0.get_visible()"]),
}


def check_raised(raised, expected):
    if isinstance(expected, BaseException):
        assert raised.value is expected
    else:
        kind, message = expected
        assert type(raised.value) is kind
        assert str(raised.value) == message


@pytest.mark.parametrize("make, expected, log", WALK_FAILURES.values(), ids=WALK_FAILURES.keys())
def test_walk_failure_stops_before_the_hook_and_the_repaint(make, expected, log):
    t = Toggles(make)

    with pytest.raises(Exception) as raised:
        t.call()

    check_raised(raised, expected)
    assert t.ops() == [GUARD, READ, *log]
    assert t.hook.received == []


# --- the hook call -----------------------------------------------------------------


def test_hook_removed_during_the_walk_fails_at_the_call():
    t = Toggles()
    t.rec.on("L1.get_visible()", t.tab.t_remove_hook)

    with pytest.raises(AttributeError, match="^'Tab' object has no attribute '_rebuild_trace_toggles'$"):
        t.call()

    assert t.ops() == [GUARD, READ, *GETS, GUARD]
    assert t.hook.received == []


def test_hook_failure_propagates_and_skips_the_repaint():
    t = Toggles()
    error = HostError("hook")
    t.hook.action = raising(error)

    with pytest.raises(HostError) as raised:
        t.call()

    assert raised.value is error
    assert t.ops() == [GUARD, READ, *GETS, BOTH]


def test_hook_result_is_ignored():
    t = Toggles()
    t.hook.result = Untruthy()
    assert t.call() is None
    assert t.ops() == [GUARD, READ, *GETS, BOTH, *REPAINT]


def test_hook_defined_as_a_method_gets_the_mapping():
    class MethodTab(Tab):
        def _rebuild_trace_toggles(self, *args, **kwargs):
            self.t_rec.call("tab", "_rebuild_trace_toggles", args, kwargs)

    t = Toggles(hook=False)
    tab = MethodTab(t.rec, hook=False, trace_lines={t.s11: t.l0, t.s21: t.l1})

    refresh_cached_plot(tab, t.scene.plot, t.scene.redraw)

    assert t.ops() == [GUARD, READ, *GETS, BOTH, *REPAINT]


# --- references ----------------------------------------------------------------------


def remove_hook_during_walk(t):
    t.once("L1.get_visible()", t.tab.t_remove_hook)
    return {t.s11: t.l0, t.s21: t.l1}


def hook_raises(t):
    t.hook.action = raising(ERROR)
    return {t.s11: t.l0, t.s21: t.l1}


def dict_shrinks(t):
    t.once("L0.get_visible()", lambda: t.registry.pop(t.s21))
    return {t.s11: t.l0, t.s21: t.l1}


def guard_raises(t):
    t.once(GUARD, raising(ERROR))
    return {t.s11: t.l0}


PATHS = {
    **{f"form: {k}": v[0] for k, v in REGISTRY_FORMS.items()},
    **{f"unpacking: {k}": (lambda e: lambda t: Registry(t.rec, [(t.s11, t.l0), e(t)]))(v[0])
       for k, v in UNPACKING.items()},
    **{f"walk: {k}": v[0] for k, v in WALK_FAILURES.items()},
    "hook removed during the walk": remove_hook_during_walk,
    "hook raises": hook_raises,
    "dict changes size": dict_shrinks,
    "hook test raises": guard_raises,
}


@pytest.mark.parametrize("make", PATHS.values(), ids=PATHS.keys())
def test_toggle_step_leaves_reference_counts_unchanged(make):
    t = Toggles(make)
    t.again()
    objects = t.objects() + [ERROR]
    before = refcounts(objects)

    t.again()

    assert refcounts(objects) == before


@pytest.mark.parametrize("make", list(PATHS.values())[::3], ids=list(PATHS.keys())[::3])
def test_toggle_step_does_not_grow_memory(make):
    t = Toggles(make)
    assert allocated_blocks_growth(t.again, rounds=400, warmup=40) < 40

