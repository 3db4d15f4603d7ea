"""Recording stand-ins for the host objects that ``refresh_cached_plot`` uses.

Every double writes to one ``Recorder``: each attribute lookup (method
lookups included) and each method call, in order, with the call's argument
objects. Tests then compare the log with the sequence they expect
(``Recorder.ops()`` gives readable strings such as ``"A0.get_xlim()"``,
``"B0-1.set_visible(A0-1.vis)"`` or ``"fig.axes"``), inject a failure or a
side effect at any operation (``Recorder.fail``, ``Recorder.on``), and choose
the container types that the doubles hand out (``kind=`` arguments, see
``container``).

Naming rules:

* A double's own state lives in attributes whose names start with ``t_``;
  those lookups, and dunder lookups, are not recorded. Read any other
  attribute from test code with ``peek(obj, name)`` so that the log stays
  clean.
* Operation keys: ``"owner.name"`` for an attribute lookup, and
  ``"owner.name()"`` for a call (``"redraw()"`` for calling an object
  itself). ``ops()`` folds a method lookup immediately followed by the call
  of that method into the call's entry; ``raw()`` keeps both.
* Getters return ``Token`` objects by default, named after the double and the
  value (``A0.xlim``, ``A0-1.vis``), so the log shows which captured object
  reached which setter.
"""

from __future__ import annotations

import contextlib
import gc
import sys
from dataclasses import dataclass, field

__all__ = [
    "ABSENT", "RESULT", "Axes", "Event", "Figure", "Hook", "HostError",
    "Line", "ListSubclass", "NoLen", "PairIterator", "Plot", "Recorded",
    "Recorder", "Redraw", "Registry", "RecordingDict", "ReversedList", "ReversedTuple", "Scene", "Sized",
    "StopSubclass", "StrictTuple", "Tab", "Token", "TupleSubclass",
    "allocated_blocks_growth", "container", "make_axes", "other_threads_held", "peek",
    "refcounts", "shape_items", "shape_pair",
]


class HostError(Exception):
    """An exception raised by host code on purpose."""


class StopSubclass(StopIteration):
    """Ends an iteration like StopIteration does."""


class Token:
    """A unique named value; compared and hashed by identity."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


# What every double's setter, callback and hook returns unless told
# otherwise: a value the caller must ignore.
RESULT = Token("result")


class _Absent:
    __slots__ = ()

    def __repr__(self):
        return "ABSENT"


#: Marks an attribute that a double does not have.
ABSENT = _Absent()


def peek(obj, name):
    """Read an attribute of a double without recording it."""
    return object.__getattribute__(obj, name)


# --- the log -----------------------------------------------------------------


@dataclass(frozen=True, eq=False)
class Event:
    kind: str          # "get" or "call"
    owner: str         # name of the double
    name: str          # attribute or method name; "" for calling the double
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)

    @property
    def key(self):
        base = f"{self.owner}.{self.name}" if self.name else self.owner
        return base + "()" if self.kind == "call" else base

    @property
    def text(self):
        if self.kind == "get":
            return self.key
        shown = [repr(a) for a in self.args]
        shown += [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.key[:-2]}({', '.join(shown)})"

    def __repr__(self):
        return self.text


class _Plan:
    __slots__ = ("nth", "action")

    def __init__(self, nth, action):
        self.nth = nth
        self.action = action


class Recorder:
    """The ordered log of every operation on the doubles that share it."""

    def __init__(self):
        self.events = []
        self._counts = {}
        self._plans = {}

    # recording, used by the doubles
    def get(self, owner, name):
        self._note(Event("get", owner, name))

    def call(self, owner, name, args=(), kwargs=None):
        self._note(Event("call", owner, name, tuple(args), dict(kwargs or {})))

    def _note(self, event):
        self.events.append(event)
        key = event.key
        count = self._counts.get(key, 0) + 1
        self._counts[key] = count
        for plan in self._plans.get(key, ()):
            if plan.nth is None or plan.nth == count:
                plan.action()

    # plans, used by tests
    def on(self, key, action, nth=1):
        """Run ``action()`` inside the ``nth`` operation with ``key``
        (every one when ``nth`` is None), right after it is logged."""
        self._plans.setdefault(key, []).append(_Plan(nth, action))

    def fail(self, key, exc, nth=1):
        """Make the ``nth`` operation with ``key`` raise ``exc``.

        A lookup key (``"A0.get_xlim"``) fails the lookup, as a missing
        method or a raising property would; a call key (``"A0.get_xlim()"``)
        fails inside the method."""
        def throw():
            raise exc
        self.on(key, throw, nth)

    def clear(self):
        """Forget the log and the occurrence counts (plans stay), so that
        the next call is counted from its first operation again."""
        self.events.clear()
        self._counts.clear()

    # reading, used by tests
    def raw(self):
        """Every event as text, lookups and calls separately."""
        return [e.text for e in self.events]

    def raw_keys(self):
        """Every event's key (no arguments), lookups and calls separately."""
        return [e.key for e in self.events]

    def ops(self):
        """The log as text, each method lookup folded into its call."""
        out = []
        events = self.events
        for i, e in enumerate(events):
            if e.kind == "get" and i + 1 < len(events):
                nxt = events[i + 1]
                if nxt.kind == "call" and nxt.owner == e.owner and nxt.name == e.name:
                    continue
            out.append(e.text)
        return out

    def calls(self, key):
        """The argument tuples of every call with ``key`` (e.g. "B0.set_xlim()")."""
        return [e.args for e in self.events if e.kind == "call" and e.key == key]


# --- containers ---------------------------------------------------------------


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class ReversedList(list):
    """A list subclass whose own ``__iter__`` walks it backwards: shows
    whether a caller iterates it or reads its items by index."""

    def __iter__(self):
        return reversed(self)


class ReversedTuple(tuple):
    """A tuple subclass iterated backwards, as ReversedList."""

    def __iter__(self):
        return reversed(self)


class StrictTuple(tuple):
    """A tuple subclass that refuses to be iterated: shows that a caller
    reads its stored items instead."""

    def __iter__(self):
        raise AssertionError("tuple subclass iterated")


class NoLen:
    """Iterable with no length."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


class Sized(NoLen):
    """Iterable whose length claims ``length`` whatever it yields."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


class _StopSubclassIterator:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise StopSubclass


def container(kind, items):
    """What a double hands out for a container attribute holding ``items``
    (the double's own list).

    ``"held"``      the double's own list itself (shared with the double)
    ``"fresh"``     a new exact list on each read (nothing else holds it)
    ``"subclass"``  a new list subclass
    ``"reversed"``  a new ReversedList (iterated backwards, indexed forwards)
    ``"reversed tuple"`` a new ReversedTuple
    ``"tuple"``     a new tuple
    ``"generator"`` a generator walking the double's own list lazily
    ``"nolen"``     an iterable without a length
    ``"stopsub"``   an iterator that ends with a StopIteration subclass
    ``"none"``      None
    a callable      ``kind(items)``
    """
    if callable(kind):
        return kind(items)
    match kind:
        case "held":
            return items
        case "fresh":
            return list(items)
        case "subclass":
            return ListSubclass(items)
        case "reversed":
            return ReversedList(items)
        case "reversed tuple":
            return ReversedTuple(items)
        case "tuple":
            return tuple(items)
        case "generator":
            return (x for x in items)
        case "nolen":
            return NoLen(items)
        case "stopsub":
            return _StopSubclassIterator(items)
        case "none":
            return None
    raise ValueError(f"unknown container kind {kind!r}")


# --- the doubles ---------------------------------------------------------------


class Recorded:
    """Base of the doubles: records every lookup of a non-dunder name that
    does not start with ``t_``."""

    def __init__(self, rec, name):
        self.t_rec = rec
        self.t_name = name

    def __getattribute__(self, name):
        if not name.startswith(("__", "t_")):
            object.__getattribute__(self, "t_rec").get(
                object.__getattribute__(self, "t_name"), name)
        return object.__getattribute__(self, name)

    def t_called(self, name, *args):
        self.t_rec.call(self.t_name, name, args)

    def __repr__(self):
        return self.t_name


def recorded_accessors(*rows):
    """A class decorator: for each row (stored attribute, getter, setter), a
    getter that records its call and hands out the stored value, and a
    setter that records its call with the value, stores it and returns
    ``t_result``."""
    def getter(method, stored):
        def get(self):
            self.t_called(method)
            return getattr(self, stored)
        return get

    def setter(method, stored):
        def set_(self, value):
            self.t_called(method, value)
            setattr(self, stored, value)
            return self.t_result
        return set_

    def add(cls):
        for stored, get_name, set_name in rows:
            for method, function in ((get_name, getter(get_name, stored)),
                                     (set_name, setter(set_name, stored))):
                function.__name__ = method
                function.__qualname__ = f"{cls.__qualname__}.{method}"
                setattr(cls, method, function)
        return cls
    return add


@recorded_accessors(("t_visible", "get_visible", "set_visible"))
class Line(Recorded):
    def __init__(self, rec, name, visible=ABSENT):
        super().__init__(rec, name)
        self.t_visible = Token(f"{name}.vis") if visible is ABSENT else visible
        self.t_result = RESULT


@recorded_accessors(
    ("t_xlim", "get_xlim", "set_xlim"),
    ("t_ylim", "get_ylim", "set_ylim"),
    ("t_autoscalex", "get_autoscalex_on", "set_autoscalex_on"),
    ("t_autoscaley", "get_autoscaley_on", "set_autoscaley_on"),
)
class Axes(Recorded):
    """An axes with limits, autoscale flags and lines.

    Getters return the stored values (Tokens unless given; None is a value
    like any other); setters store what they get. ``lines_kind`` shapes the ``lines`` attribute (see
    ``container``)."""

    def __init__(self, rec, name, lines=(), *, lines_kind="fresh",
                 xlim=ABSENT, ylim=ABSENT, autoscalex=ABSENT, autoscaley=ABSENT):
        super().__init__(rec, name)
        self.t_lines = list(lines)
        self.t_lines_kind = lines_kind

        def default(value, what):
            return Token(f"{name}.{what}") if value is ABSENT else value

        self.t_xlim = default(xlim, "xlim")
        self.t_ylim = default(ylim, "ylim")
        self.t_autoscalex = default(autoscalex, "autox")
        self.t_autoscaley = default(autoscaley, "autoy")
        self.t_result = RESULT

    @property
    def lines(self):
        return container(self.t_lines_kind, self.t_lines)


class Figure(Recorded):
    """A figure whose ``axes`` attribute is shaped by ``axes_kind``; its own
    list is ``t_axes``."""

    def __init__(self, rec, name, axes=(), *, axes_kind="fresh"):
        super().__init__(rec, name)
        self.t_axes = list(axes)
        self.t_axes_kind = axes_kind
        self.t_last_axes_id = None

    @property
    def axes(self):
        value = container(self.t_axes_kind, self.t_axes)
        # Remember which object went out without keeping it alive.
        self.t_last_axes_id = id(value)
        return value


class Plot(Recorded):
    """The plot widget: ``fig`` and ``draw_idle()``."""

    def __init__(self, rec, name, fig):
        super().__init__(rec, name)
        self.t_fig = fig
        self.t_result = RESULT

    @property
    def fig(self):
        return self.t_fig

    def draw_idle(self):
        self.t_called("draw_idle")
        return self.t_result


class Redraw:
    """A callable that records its call (with any arguments) as ``name()``
    and then runs ``action()``."""

    def __init__(self, rec, action=None, name="redraw"):
        self.t_rec = rec
        self.t_action = action
        self.t_name = name
        self.t_result = RESULT

    def __call__(self, *args, **kwargs):
        self.t_rec.call(self.t_name, "", args, kwargs)
        if self.t_action is not None:
            self.t_action()
        return self.t_result

    def __repr__(self):
        return self.t_name


class Hook:
    """The tab's ``_rebuild_trace_toggles``, stored on the tab instance so
    that removing it leaves the interpreter's own AttributeError. Records
    ``tab._rebuild_trace_toggles(mapping)``, keeps each mapping it receives
    in ``received``, runs ``action(mapping)`` if given, returns ``result``."""

    def __init__(self, rec, owner="tab", *, action=None, result=RESULT):
        self.rec = rec
        self.owner = owner
        self.action = action
        self.result = result
        self.received = []

    def __call__(self, *args, **kwargs):
        self.rec.call(self.owner, "_rebuild_trace_toggles", args, kwargs)
        self.received.extend(args)
        if self.action is not None:
            self.action(*args)
        return self.result

    def __repr__(self):
        return f"{self.owner}._rebuild_trace_toggles"


class Tab(Recorded):
    """An S-parameter tab: optional ``_trace_lines`` and optional hook.

    ``trace_lines=ABSENT`` leaves the registry attribute out; ``hook`` is a
    ``Hook``, True for a fresh one, or ABSENT/False for none. The hook in use
    is ``t_hook``. A hook lookup that raises, as a property would, is
    ``rec.fail("tab._rebuild_trace_toggles", exc, nth)`` (nth 1: the
    presence test; nth 2: the lookup for the call)."""

    def __init__(self, rec, name="tab", *, trace_lines=ABSENT, hook=True):
        super().__init__(rec, name)
        if trace_lines is not ABSENT:
            self._trace_lines = trace_lines
        if hook is True:
            hook = Hook(rec, name)
        self.t_hook = hook if isinstance(hook, Hook) else None
        if self.t_hook is not None:
            self._rebuild_trace_toggles = self.t_hook

    def t_remove_hook(self):
        del self._rebuild_trace_toggles


# --- trace registries ----------------------------------------------------------


class PairIterator(Recorded):
    """An iterator over ``items`` recording each step as ``name.next()``;
    after the items it raises ``end`` (StopIteration by default)."""

    def __init__(self, rec, name, items, end=StopIteration):
        super().__init__(rec, name)
        self.t_items = list(items)
        self.t_end = end

    def __iter__(self):
        return self

    def __next__(self):
        self.t_called("next")
        if self.t_items:
            return self.t_items.pop(0)
        raise self.t_end() if isinstance(self.t_end, type) else self.t_end


def shape_pair(kind, items, rec=None, name="pair"):
    """A registry element holding ``items`` (normally label and line) in the
    form ``kind``: "tuple", "tuple_subclass" (a StrictTuple, never iterated),
    "list", or "iterator" (a recording PairIterator, which needs ``rec``)."""
    match kind:
        case "tuple":
            return tuple(items)
        case "tuple_subclass":
            return StrictTuple(items)
        case "list":
            return list(items)
        case "iterator":
            return PairIterator(rec, name, items)
    raise ValueError(f"unknown pair kind {kind!r}")


def shape_items(kind, pairs):
    """What ``items()`` returns for ``pairs``: "list", "tuple", "subclass"
    (a list subclass, iterated), "reversed" (a ReversedList), "reversed tuple", "iterator", "generator", "noniterable", or a
    callable ``kind(pairs)``."""
    if callable(kind):
        return kind(pairs)
    match kind:
        case "list":
            return list(pairs)
        case "tuple":
            return tuple(pairs)
        case "subclass":
            return ListSubclass(pairs)
        case "reversed":
            return ReversedList(pairs)
        case "reversed tuple":
            return ReversedTuple(pairs)
        case "iterator":
            return iter(list(pairs))
        case "generator":
            return (p for p in list(pairs))
        case "noniterable":
            return object()
    raise ValueError(f"unknown items kind {kind!r}")


class Registry(Recorded):
    """A registry that is not a dict: ``items()`` returns ``t_pairs`` (the
    elements exactly as given) shaped by ``items_kind``."""

    def __init__(self, rec, pairs, *, items_kind="list", name="registry"):
        super().__init__(rec, name)
        self.t_pairs = list(pairs)
        self.t_items_kind = items_kind

    def items(self):
        self.t_called("items")
        return shape_items(self.t_items_kind, self.t_pairs)


class RecordingDict(Recorded, dict):
    """A dict subclass whose ``items()`` is overridden: records the call and
    returns ``t_items`` shaped by ``items_kind`` if given, else the dict's
    own items."""

    def __init__(self, rec, data=(), *, items=None, items_kind="list", name="registry"):
        Recorded.__init__(self, rec, name)
        dict.update(self, data)
        self.t_items = items
        self.t_items_kind = items_kind

    def items(self):
        self.t_called("items")
        if self.t_items is None:
            return dict.items(self)
        return shape_items(self.t_items_kind, self.t_items)



class FreshRegistryTab:
    """A tab whose ``_trace_lines`` property makes a new registry on every
    read; the registry's ``items()`` makes a new result of ``kind`` ("list",
    "tuple", "iterable": a new iterable whose ``__iter__`` makes an iterator,
    "iterator": an iterator that is its own iterable, "noniterable"), over
    the pairs ("S11", line). Kind "iterated pairs" is a generator of two
    pairs that are iterated (``pairN.next()``), each holding the only
    reference to its line ``LN``. ``log`` records items(), iter(), the
    releases of the registry, of the results, of those pairs and of the lines
    that can be watched, get_visible() and the hook call, in order."""

    def __init__(self, kind):
        self.kind = kind
        self.log = []
        self.line = _LoggingLine(self.log)

    @property
    def _trace_lines(self):
        return _FreshRegistry(self)

    def _rebuild_trace_toggles(self, mapping):
        self.log.append("hook")


class _Released:
    def __init__(self, log, name):
        self.t_log, self.t_name = log, name

    def __del__(self):
        self.t_log.append(f"{self.t_name} released")


class _LoggingLine:
    def __init__(self, log):
        self.t_log = log

    def get_visible(self):
        self.t_log.append("get_visible()")
        return True


class _ReleasedLine(_Released):
    def get_visible(self):
        self.t_log.append(f"{self.t_name}.get_visible()")
        return True


class _IteratedPair(_Released):
    def __init__(self, log, name, items):
        super().__init__(log, name)
        self.t_items = list(items)

    def __iter__(self):
        for item in self.t_items:
            self.t_log.append(f"{self.t_name}.next()")
            yield item
        self.t_log.append(f"{self.t_name}.next()")


class _FreshRegistry(_Released):
    def __init__(self, tab):
        super().__init__(tab.log, "registry")
        self.t_tab = tab

    def items(self):
        log, tab = self.t_log, self.t_tab
        log.append("items()")
        pairs = [("S11", tab.line)]
        match tab.kind:
            case "list":
                return pairs
            case "tuple":
                return tuple(pairs)
            case "iterable":
                return _Iterable(log, pairs)
            case "iterator":
                return _Iterator(log, pairs)
            case "noniterable":
                return _Released(log, "result")
            case "iterated pairs":
                return (_IteratedPair(log, f"pair{i}", (f"S{i}", _ReleasedLine(log, f"L{i}")))
                        for i in range(2))
        raise ValueError(f"unknown items kind {tab.kind!r}")


class _Iterable(_Released):
    def __init__(self, log, pairs):
        super().__init__(log, "result")
        self.t_pairs = pairs

    def __iter__(self):
        self.t_log.append("iter()")
        return iter(self.t_pairs)


class _Iterator(_Iterable):
    def __iter__(self):
        self.t_log.append("iter()")
        self.t_items = iter(self.t_pairs)
        return self

    def __next__(self):
        return next(self.t_items)


# --- a whole plot --------------------------------------------------------------


def make_axes(rec, prefix, shape, *, lines_kind="fresh"):
    """Axes ``{prefix}0``, ``{prefix}1``... with ``shape[i]`` lines each,
    lines named ``{prefix}{i}-{j}``."""
    return [
        Axes(rec, f"{prefix}{i}",
             [Line(rec, f"{prefix}{i}-{j}") for j in range(count)],
             lines_kind=lines_kind)
        for i, count in enumerate(shape)
    ]


class Scene:
    """A plot, its redraw and its tab, all recording to ``rec``.

    The figure starts with axes A0.. shaped ``before`` (line counts per
    axes). The redraw puts axes B0.. shaped ``after`` (default: ``before``)
    into the figure's own list in place, and gives the tab a new registry
    mapping label ``b{i}-{j}`` to each new line: an exact dict, or what
    ``registry(rec, pairs)`` builds from the (label, line) pairs.
    Redrawing again puts the same B objects back, so repeated calls reach a
    steady state."""

    def __init__(self, before=(2, 1), after=None, *, axes_kind="fresh",
                 lines_kind="fresh", hook=True, registry=None):
        self.rec = rec = Recorder()
        self.old = make_axes(rec, "A", before, lines_kind=lines_kind)
        self.new = make_axes(rec, "B", before if after is None else after,
                             lines_kind=lines_kind)
        self.fig = Figure(rec, "fig", self.old, axes_kind=axes_kind)
        self.plot = Plot(rec, "plot", self.fig)
        if registry is None:
            registry = lambda rec, pairs: dict(pairs)
        self.old_registry = registry(rec, self.pairs(self.old))
        self.new_registry = registry(rec, self.pairs(self.new))
        self.tab = Tab(rec, trace_lines=self.old_registry, hook=hook)
        self.hook = peek(self.tab, "t_hook")
        self.redraw = Redraw(rec, self.replot)

    @staticmethod
    def pairs(axes_list):
        return [(peek(line, "t_name").lower(), line)
                for axes in axes_list for line in peek(axes, "t_lines")]

    def replot(self):
        self.fig.t_axes[:] = self.new
        self.tab._trace_lines = self.new_registry

    def rewind(self):
        """Put the figure's axes and the tab's registry back as before the
        first redraw (the redrawn objects keep what was restored on them)."""
        self.fig.t_axes[:] = self.old
        self.tab._trace_lines = self.old_registry

    @property
    def args(self):
        return self.tab, self.plot, self.redraw

    def forget(self):
        """Drop the log and what the hook received (between calls)."""
        self.rec.clear()
        if self.hook is not None:
            self.hook.received.clear()

    def objects(self):
        """Every host object and value of the scene (for reference counts)."""
        objs = [self.rec, self.plot, self.fig, self.tab, self.redraw,
                self.old_registry, self.new_registry]
        if self.hook is not None:
            objs.append(self.hook)
        for axes in self.old + self.new:
            objs.append(axes)
            objs += [peek(axes, n) for n in ("t_xlim", "t_ylim", "t_autoscalex", "t_autoscaley")]
            for line in peek(axes, "t_lines"):
                objs += [line, peek(line, "t_visible")]
        objs += list(self.new_registry) if isinstance(self.new_registry, dict) else []
        return objs


# --- leak checks ---------------------------------------------------------------


def refcounts(objects):
    """sys.getrefcount of each object, for comparing before and after;
    collects garbage first so that stale cycles do not blur the counts."""
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


@contextlib.contextmanager
def other_threads_held():
    """Keeps the process's other Python threads (pytest-xdist's I/O thread,
    which allocates as messages arrive) from running while the body holds
    the GIL, so that a count of allocated blocks is the body's own."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def allocated_blocks_growth(fn, rounds=400, warmup=50):
    """How many memory blocks stay allocated after ``rounds`` calls of
    ``fn`` that were not allocated before them (after ``warmup`` calls)."""
    for _ in range(warmup):
        fn()
    with other_threads_held():
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            fn()
        gc.collect()
        return sys.getallocatedblocks() - before
