"""``refresh_cached_plot`` written as ordinary Python, for differential tests.

The function below makes the same host operations as the native module, in
the same order and with the same arguments, and fails the same way: same
exception type and message, reported at the same source line. It is a test
oracle, not the natural way to write the refresh; three places differ from
what plain Python would do, and each has its helper here:

* the toggle step unpacks registry pairs with the messages of the module
  ("need more than 1 value to unpack", not "not enough values to unpack");
* pairs of a type derived from ``tuple`` are unpacked by their stored items,
  so an overridden ``__iter__`` is not called;
* an exact ``dict`` registry is walked by position and only a change of its
  size is noticed; Python's own dict iterator also notices a change of keys
  that keeps the size.

The second half of the file builds twin host graphs for differential runs
(``Graph``, described by a ``GraphSpec``), reads how a call ended and draws
random graphs (``graph_specs``).
"""

from __future__ import annotations

import ctypes
import itertools
import types
from dataclasses import dataclass

from hypothesis import strategies as st

from doubles import (
    ABSENT, Axes, Figure, Hook, HostError, Line, PairIterator, Plot,
    Recorded, Recorder, RecordingDict, Redraw, Registry, StopSubclass,
    StrictTuple, Tab, Token, peek,
)

_NEED_MORE = "need more than {} value{} to unpack"
_TOO_MANY = "too many values to unpack (expected 2)"
_DICT_SIZE = "dictionary changed size during iteration"

_dict_next = ctypes.pythonapi.PyDict_Next
_dict_next.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t),
                       ctypes.POINTER(ctypes.py_object),
                       ctypes.POINTER(ctypes.py_object)]
_dict_next.restype = ctypes.c_int

_END = object()


class _Line:
    """The source line that a failure at this point reports."""

    __slots__ = ("number",)

    def __init__(self):
        self.number = 10


def _walk_dict(registry):
    """(key, value) of each entry of an exact dict by position, checking the
    size before every step, the one that finds the end included."""
    size = len(registry)
    position = ctypes.c_ssize_t(0)
    key, value = ctypes.py_object(), ctypes.py_object()
    while True:
        if len(registry) != size:
            raise RuntimeError(_DICT_SIZE)
        if not _dict_next(registry, ctypes.byref(position),
                          ctypes.byref(key), ctypes.byref(value)):
            return
        yield key.value, value.value


def _need_more(count):
    return ValueError(_NEED_MORE.format(count, "" if count == 1 else "s"))


def _unpack_pair(element):
    """(label, line) of one registry pair."""
    if issubclass(type(element), tuple):
        count = tuple.__len__(element)
        if count == 2:
            return tuple.__getitem__(element, 0), tuple.__getitem__(element, 1)
        raise _need_more(count) if count < 2 else ValueError(_TOO_MANY)
    items = iter(element)
    label = next(items, _END)
    if label is _END:
        raise _need_more(0)
    line = next(items, _END)
    if line is _END:
        raise _need_more(1)
    if next(items, _END) is not _END:
        raise ValueError(_TOO_MANY)
    return label, line


def _toggle_mapping(tab):
    toggles = {}
    registry = tab._trace_lines
    if registry is None:
        raise AttributeError("'NoneType' object has no attribute 'items'")
    if type(registry) is dict:
        for label, line in _walk_dict(registry):
            toggles[label] = line.get_visible()
        return toggles
    pairs = registry.items()
    walk = pairs if type(pairs) in (list, tuple) else iter(pairs)
    del pairs, registry  # the walk holds what it needs
    for element in walk:
        label, line = _unpack_pair(element)
        toggles[label] = line.get_visible()
    return toggles


def _refresh(tab, plot, redraw, at):
    at.number = 22
    axes = list(plot.fig.axes)
    limits = []
    for axis in axes:
        at.number = 23
        xlim = axis.get_xlim()
        ylim = axis.get_ylim()
        autoscalex = axis.get_autoscalex_on()
        at.number = 24
        autoscaley = axis.get_autoscaley_on()
        limits.append((xlim, ylim, autoscalex, autoscaley))
    at.number = 25
    visibility = [[line.get_visible() for line in axis.lines] for axis in axes]
    at.number = 26
    redraw()
    at.number = 27
    new_axes = list(plot.fig.axes)
    if len(new_axes) == len(axes):
        # Limits first, axes by axes; then the autoscale flags of the same
        # axes with the same views, so that a limit set on one axes of a
        # shared group cannot turn off a flag already restored on a sibling.
        restored = []
        for axis, visible, view in zip(new_axes, visibility, limits):
            restored.append((axis, view))
            at.number = 30
            if len(axis.lines) == len(visible):
                at.number = 31
                for line, selected in zip(axis.lines, visible):
                    at.number = 32
                    line.set_visible(selected)
                    at.number = 31
            at.number = 33
            axis.set_xlim(view[0])
            at.number = 34
            axis.set_ylim(view[1])
        for axis, view in restored:
            at.number = 35
            axis.set_autoscalex_on(view[2])
            at.number = 36
            axis.set_autoscaley_on(view[3])
        del restored
    at.number = 37
    if hasattr(tab, "_rebuild_trace_toggles") and axes:
        at.number = 39
        toggles = _toggle_mapping(tab)
        at.number = 38
        tab._rebuild_trace_toggles(toggles)
    at.number = 40
    plot.draw_idle()


@dataclass
class Outcome:
    """How a call ended: ``error`` is None on success."""

    result: object = None
    error: BaseException | None = None
    line: int | None = None


def run(tab, plot, redraw):
    """Call the oracle and report how it ended, with the failing line."""
    at = _Line()
    try:
        _refresh(tab, plot, redraw, at)
    except BaseException as exc:  # noqa: BLE001 - the outcome is the point
        return Outcome(error=exc, line=at.number)
    return Outcome()


def refresh_cached_plot(tab, plot, redraw):
    """The oracle with the module's signature: returns None or raises."""
    outcome = run(tab, plot, redraw)
    if outcome.error is not None:
        raise outcome.error
    return None


# --- twin host graphs ------------------------------------------------------------
#
# A differential run needs two hosts that behave identically: one for the
# module, one for the oracle. ``Graph`` builds a host of recording doubles
# from a plain description (``GraphSpec``), so building it twice gives twins.
# Every object the graph makes gets a name, and ``Graph.log()`` writes each
# recorded operation with its arguments replaced by those names, so that the
# logs of the two twins compare equal exactly when the same operations were
# made in the same order on the same (corresponding) objects.

SOURCE_FILE = "src/gui/plot_language"


@dataclass(frozen=True)
class AxesSpec:
    lines_kind: str = "fresh"               # see doubles.container, or "recorded"
    values: tuple = ("token",) * 4          # xlim, ylim, autoscalex, autoscaley
    visible: tuple = ()                     # one value kind per line


@dataclass(frozen=True)
class PairSpec:
    label: tuple = ("str", 0)               # (kind, number)
    line: tuple = ("new", 0, 0)             # ("old"|"new", axes, line) | ("stray"|"bare", n)
    form: str = "tuple"                     # tuple, tuple_subclass, list, iterator, noniterable
    size: int = 2                           # items in the pair
    end: str = "stop"                       # how an iterator pair ends: stop, stopsub


@dataclass(frozen=True)
class RegistrySpec:
    form: str = "dict"                      # dict, dict_subclass, registry, none, missing
    items_kind: str | None = "list"         # what items() returns (None: the dict's own view)
    pairs: tuple = ()


@dataclass(frozen=True)
class GraphSpec:
    before: tuple = ()
    after: tuple = ()
    reuse_axes: bool = False                # redraw keeps the old axes objects
    axes_kind: str = "fresh"
    after_axes_kind: str = "fresh"
    redraw: str = "callable"                # callable, method, uncallable
    hook: str = "present"                   # present, returns, raising, absent,
                                            # property_attribute_error, property_error
    registry: RegistrySpec = RegistrySpec()
    registry_on_redraw: bool = False        # the redraw installs the registry
    effects: tuple = ()                     # (phase, offset, action name), see TriggerRecorder


#: Where the offset of an effect is counted from: the call's first
#: operation, the redraw, the first read of the trace registry, or the call
#: of the toggle hook.
PHASES = {
    "call": lambda event: True,
    "redraw": lambda event: event.kind == "call" and event.name in ("", "replot"),
    "walk": lambda event: event.kind == "get" and event.name == "_trace_lines",
    "hook": lambda event: event.kind == "call" and event.name == "_rebuild_trace_toggles",
}


class TriggerRecorder(Recorder):
    """A Recorder that runs ``triggers[(phase, n)]()`` inside the n-th
    operation (from 0) of a phase, right after logging it. A phase starts
    at the first operation that matches its PHASES entry."""

    def __init__(self):
        super().__init__()
        self.triggers = {}
        self._starts = {}

    def clear(self):
        super().clear()
        self._starts.clear()

    def _note(self, event):
        super()._note(event)
        index = len(self.events) - 1
        for phase, match in PHASES.items():
            if phase not in self._starts and match(event):
                self._starts[phase] = index
            start = self._starts.get(phase)
            if start is not None:
                action = self.triggers.get((phase, index - start))
                if action is not None:
                    action()


class Bare(Recorded):
    """A host object with no methods at all."""


class _PropertyHookTab(Tab):
    """A tab whose ``_rebuild_trace_toggles`` is a property that raises."""

    @property
    def _rebuild_trace_toggles(self):
        raise self.t_hook_error


class _Canvas(Recorded):
    """Owner of a bound-method redraw."""

    def replot(self):
        self.t_called("replot")
        self.t_action()
        return self.t_result


class InjectedAttributeError(AttributeError):
    pass


#: What an ``effects`` entry can do inside an operation.
RAISES = ("raise_host", "raise_attribute", "raise_stop")
REGISTRY_ACTIONS = ("registry_delete", "registry_add", "registry_replace_key",
                    "registry_set_value", "registry_to_none", "hook_remove", "hook_add")
ACTIONS = RAISES + REGISTRY_ACTIONS + ("figure_append", "figure_pop", "lines_append", "lines_pop")


class RecordedSeq(Recorded):
    """A sized iterable over ``items`` (the double's own list, read lazily)
    whose length and iteration are host operations: records ``len()``,
    ``iter()`` and each ``next()`` of its iterator."""

    def __init__(self, rec, name, items):
        super().__init__(rec, name)
        self.t_items = items

    def __len__(self):
        self.t_called("len")
        return len(self.t_items)

    def __iter__(self):
        self.t_called("iter")
        return _SeqIterator(self.t_rec, self.t_name + "-it", self.t_items)


class _SeqIterator(Recorded):
    def __init__(self, rec, name, items):
        super().__init__(rec, name)
        self.t_items = items
        self.t_position = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.t_called("next")
        if self.t_position >= len(self.t_items):
            raise StopIteration
        self.t_position += 1
        return self.t_items[self.t_position - 1]


class Graph:
    """One host built from a GraphSpec (see the section comment)."""

    def __init__(self, spec):
        self.spec = spec
        self.rec = TriggerRecorder()
        self.names = {}
        self._by_name = {}
        self._kept = []
        self._serial = itertools.count()
        self.old = [self._axes(f"A{i}", a) for i, a in enumerate(spec.before)]
        self.new = []
        self.new_lines = []
        for i, a in enumerate(spec.after):
            lines = [Line(self.rec, f"B{i}-{j}", self.value(v, f"B{i}-{j}.vis"))
                     for j, v in enumerate(a.visible)]
            for line in lines:
                self.name(line, peek(line, "t_name"))
            self.new_lines.append(lines)
            if spec.reuse_axes and i < len(self.old):
                self.new.append(self.old[i])
            else:
                self.new.append(self._axes(f"B{i}", a, lines))
        self.fig = self.name(Figure(self.rec, "fig", self.old,
                                    axes_kind=self._kind(spec.axes_kind, "fig.axes")), "fig")
        self.plot = self.name(Plot(self.rec, "plot", self.fig), "plot")
        self.tab = self._tab()
        self.registry = self._registry(spec.registry)
        if not spec.registry_on_redraw:
            self._install_registry()
        self.redraw = self._redraw()
        for phase, offset, action in spec.effects:
            self.rec.triggers.setdefault((phase, offset), getattr(self, "_do_" + action))

    # naming
    def name(self, obj, name):
        self.names[id(obj)] = name
        self._by_name.setdefault(name, obj)
        self._kept.append(obj)
        return obj

    def fresh(self, prefix):
        return f"{prefix}{next(self._serial)}"

    def value(self, kind, name):
        """A getter result of ``kind``: a new object named ``name``, or a
        shared constant (None, True, small ints), which keeps no name."""
        match kind:
            case "token":
                return self.name(Token(name), name)
            case "none":
                return None
            case "true":
                return True
            case "zero":
                return 0
            case "float":
                return self.name(float(len(name)) + 0.5, name)
            case "bigint":
                return self.name(10 ** 30 + len(name), name)
            case "str":
                return self.name("".join(["v:", name]), name)
            case "tuple":
                return self.name((self.value("token", name + "[0]"), 1.0 * len(name)), name)
            case "list":
                return self.name([self.value("token", name + "[0]")], name)
            case "object":
                return self.name(object(), name)
        raise ValueError(kind)

    # building
    def _axes(self, name, a, lines=None):
        if lines is None:
            lines = [self.name(Line(self.rec, f"{name}-{j}", self.value(v, f"{name}-{j}.vis")),
                               f"{name}-{j}")
                     for j, v in enumerate(a.visible)]
        xlim, ylim, autox, autoy = (self.value(v, f"{name}.{field}") for v, field in
                                    zip(a.values, ("xlim", "ylim", "autox", "autoy")))
        axes = Axes(self.rec, name, lines, lines_kind=self._kind(a.lines_kind, name + ".lines"),
                    xlim=xlim, ylim=ylim,
                    autoscalex=autox, autoscaley=autoy)
        # A getter result of None must stay None, not become a Token.
        for attr, v in zip(("t_xlim", "t_ylim", "t_autoscalex", "t_autoscaley"),
                           (xlim, ylim, autox, autoy)):
            object.__setattr__(axes, attr, v)
        return self.name(axes, name)

    def _kind(self, kind, name):
        """A container kind for doubles.container; "recorded" hands out a
        new RecordedSeq on each read, named ``name#n`` after the number n of
        operations logged before it."""
        if kind != "recorded":
            return kind
        return lambda items: RecordedSeq(self.rec, f"{name}#{len(self.rec.events)}", items)

    def _tab(self):
        hook = self.spec.hook
        if hook.startswith("property"):
            tab = _PropertyHookTab(self.rec, hook=False)
            error = (InjectedAttributeError("hook property") if hook == "property_attribute_error"
                     else HostError("hook property"))
            tab.t_hook_error = self.name(error, "hook-property-error")
        elif hook == "absent":
            tab = Tab(self.rec, hook=False)
        else:
            kwargs = {}
            if hook == "returns":
                kwargs["result"] = self.value("token", "hook-result")
            elif hook == "raising":
                error = self.name(HostError("hook"), "hook-error")

                def throw(_mapping):
                    raise error
                kwargs["action"] = throw
            tab = Tab(self.rec, hook=self.name(Hook(self.rec, "tab", **kwargs), "hook"))
        return self.name(tab, "tab")

    def _line(self, ref):
        kind = ref[0]
        if kind in ("old", "new"):
            pool = ([peek(a, "t_lines") for a in self.old] if kind == "old" else self.new_lines)
            pool = [lines for lines in pool if lines]
            if pool:
                lines = pool[ref[1] % len(pool)]
                return lines[ref[2] % len(lines)]
            ref = ("stray", ref[1])
        if ref[0] == "stray":
            name = f"S{ref[1]}"
            line = self.names_get(name)
            if line is None:
                line = self.name(Line(self.rec, name, self.value("token", name + ".vis")), name)
            return line
        name = f"X{ref[1]}"
        line = self.names_get(name)
        return line if line is not None else self.name(Bare(self.rec, name), name)

    def names_get(self, name):
        return self._by_name.get(name)

    def _label(self, spec, hashable):
        """A trace label. Strings and tuples are made anew each time (equal,
        not identical, when repeated); tokens repeat as the same object."""
        kind, number = spec
        match kind:
            case "str":
                return self.name("".join(["t", str(number)]), f"label-s{number}")
            case "int":
                return number
            case "tuple":
                return self.name(("t", number), f"label-t{number}")
            case "token":
                label = self.names_get(f"label-k{number}")
                if label is None:
                    label = self.name(Token(f"label-k{number}"), f"label-k{number}")
                return label
            case "list":
                if hashable:
                    return self._label(("str", number), True)
                return self.name(["t", number], f"label-l{number}")
        raise ValueError(kind)

    def _pair(self, p):
        label = self._label(p.label, hashable=False)
        line = self._line(p.line)
        extra = self.value("token", self.fresh("extra"))
        items = [label, line, extra][:p.size]
        name = self.fresh("pair")
        match p.form:
            case "tuple":
                pair = tuple(items)
            case "tuple_subclass":
                pair = StrictTuple(items)
            case "list":
                pair = items
            case "iterator":
                pair = PairIterator(self.rec, name, items,
                                    end=StopSubclass if p.end == "stopsub" else StopIteration)
            case "noniterable":
                pair = Token(name)
            case _:
                raise ValueError(p.form)
        return self.name(pair, name)

    def _registry(self, r):
        if r.form == "none":
            return None
        if r.form == "missing":
            return ABSENT
        if r.form in ("dict", "dict_subclass"):
            entries = [(self._label(p.label, hashable=True), self._line(p.line)) for p in r.pairs]
            if r.form == "dict":
                return self.name(dict(entries), "registry")
            items = None if r.items_kind is None else [self._pair(p) for p in r.pairs]
            return self.name(RecordingDict(self.rec, entries, items=items,
                                           items_kind=r.items_kind or "list"), "registry")
        return self.name(Registry(self.rec, [self._pair(p) for p in r.pairs],
                                  items_kind=r.items_kind), "registry")

    def _install_registry(self):
        if self.registry is not ABSENT:
            self.tab._trace_lines = self.registry

    def _redraw(self):
        if self.spec.redraw == "uncallable":
            return self.value("token", "uncallable-redraw")
        if self.spec.redraw == "method":
            canvas = self.name(_Canvas(self.rec, "canvas"), "canvas")
            canvas.t_action = self._replot
            canvas.t_result = self.value("token", "redraw-result")
            return self.name(object.__getattribute__(canvas, "replot"), "canvas.replot")
        redraw = Redraw(self.rec, self._replot)
        redraw.t_result = self.value("token", "redraw-result")
        return self.name(redraw, "redraw")

    def _replot(self):
        for i, axes in enumerate(self.new):
            if axes in self.old:
                object.__setattr__(axes, "t_lines", list(self.new_lines[i]))
                object.__setattr__(axes, "t_lines_kind",
                                   self._kind(self.spec.after[i].lines_kind, f"{axes}.lines"))
        self.fig.t_axes[:] = self.new
        self.fig.t_axes_kind = self._kind(self.spec.after_axes_kind, "fig.axes")
        if self.spec.registry_on_redraw:
            self._install_registry()

    @property
    def args(self):
        return self.tab, self.plot, self.redraw

    # effects: host code that runs inside an operation
    def _raise(self, exc):
        self.name(exc, self.fresh("injected"))
        raise exc

    def _do_raise_host(self):
        self._raise(HostError("injected"))

    def _do_raise_attribute(self):
        self._raise(InjectedAttributeError("injected"))

    def _do_raise_stop(self):
        self._raise(StopIteration("injected"))

    def _current_registry(self):
        try:
            return object.__getattribute__(self.tab, "_trace_lines")
        except AttributeError:
            return None

    def _stray_line(self):
        name = self.fresh("N")
        return self.name(Line(self.rec, name, self.value("token", name + ".vis")), name)

    def _do_registry_delete(self):
        reg = self._current_registry()
        if isinstance(reg, dict) and reg:
            dict.__delitem__(reg, next(iter(dict.keys(reg))))

    def _do_registry_add(self):
        reg = self._current_registry()
        if isinstance(reg, dict):
            name = self.fresh("added")
            dict.__setitem__(reg, self.name("".join(["+", name]), name), self._stray_line())

    def _do_registry_replace_key(self):
        reg = self._current_registry()
        if isinstance(reg, dict) and reg:
            self._do_registry_delete()
            self._do_registry_add()

    def _do_registry_set_value(self):
        reg = self._current_registry()
        if isinstance(reg, dict) and reg:
            dict.__setitem__(reg, list(dict.keys(reg))[-1], self._stray_line())

    def _do_figure_append(self):
        name = self.fresh("F")
        self.fig.t_axes.append(self._axes(name, AxesSpec(visible=("token",))))

    def _do_figure_pop(self):
        if self.fig.t_axes:
            self.fig.t_axes.pop()

    def _do_lines_append(self):
        if self.fig.t_axes:
            peek(self.fig.t_axes[0], "t_lines").append(self._stray_line())

    def _do_lines_pop(self):
        if self.fig.t_axes and peek(self.fig.t_axes[0], "t_lines"):
            peek(self.fig.t_axes[0], "t_lines").pop()

    def _do_hook_remove(self):
        if "_rebuild_trace_toggles" in object.__getattribute__(self.tab, "__dict__"):
            self.tab.t_remove_hook()

    def _do_hook_add(self):
        if not isinstance(self.tab, _PropertyHookTab):
            self.tab._rebuild_trace_toggles = self.name(Hook(self.rec, "tab"), self.fresh("hook"))

    def _do_registry_to_none(self):
        self.tab._trace_lines = None

    def snapshot(self):
        """A function that puts every named double back as it is now: its
        attributes, and the contents of the lists among them (lines of an
        axes, a hook's received mappings, the items of a pair iterator)."""
        saved = []
        for obj in self._kept:
            state = getattr(obj, "__dict__", None)
            if state is None or isinstance(obj, types.MethodType):
                continue
            state = object.__getattribute__(obj, "__dict__")
            saved.append((obj, dict(state),
                          [(v, list(v)) for v in state.values() if type(v) is list]))
        dicts = [(d, dict(d)) for d in self._kept if type(d) is dict]

        def restore():
            for obj, state, lists in saved:
                current = object.__getattribute__(obj, "__dict__")
                current.clear()
                current.update(state)
                for target, items in lists:
                    target[:] = items
            for d, items in dicts:
                d.clear()
                d.update(items)
        return restore

    # reading
    def canon(self, obj):
        """``obj`` as a comparable value: its name if the graph made it."""
        name = self.names.get(id(obj))
        if name is not None:
            return name
        if type(obj) is dict:
            return ("dict", tuple((self.canon(k), self.canon(v)) for k, v in dict.items(obj)))
        if obj is None or type(obj) in (bool, int):
            return obj
        return ("unnamed", type(obj).__qualname__)

    def log(self):
        """The recorded operations with canonical arguments."""
        return [(e.kind, e.owner, e.name, tuple(self.canon(a) for a in e.args),
                 tuple((k, self.canon(v)) for k, v in e.kwargs.items()))
                for e in self.rec.events]

    def ending(self, outcome):
        """An Outcome as a comparable value."""
        if outcome.error is None:
            return ("returned", self.canon(outcome.result))
        exc = outcome.error
        return ("raised", type(exc), str(exc), outcome.line, self.names.get(id(exc)))


def module_line(exc):
    """The line of the module's traceback entry for ``exc`` (the outermost
    one when nested calls added several), or None."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_FILE:
            return tb.tb_lineno
        tb = tb.tb_next
    return None


def run_module(function, tab, plot, redraw):
    """Call the native function and report how it ended, like ``run``."""
    try:
        result = function(tab, plot, redraw)
    except BaseException as exc:  # noqa: BLE001 - the outcome is the point
        return Outcome(error=exc, line=module_line(exc))
    return Outcome(result=result)


def drop_traceback(exc):
    """Cut an exception from the frames it kept alive."""
    if exc is not None:
        exc.__traceback__ = None
        exc.__context__ = None
        exc.__cause__ = None
        if isinstance(exc, AttributeError):
            # The interpreter fills these in when an attribute lookup fails.
            exc.obj = exc.name = None


# --- random host graphs (hypothesis), for the differential and fault tests ---------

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
