"""Child process of tests/module/test_argument_lifetime.py: one call of
refresh_cached_plot whose caller lets go of its last reference to one
argument during one host step, and a JSON report of how the call went.

    python tests/module/lifetime_child.py ROUTE STEP ARGUMENT

The caller is a functools.partial whose state is replaced from inside the
call (``__setstate__``, then a collection), which frees the arguments it
held, as in the crash that a hostile host found. The other two arguments are
kept alive by this script, so only ARGUMENT goes. Run it under the debug
allocator (PYTHONMALLOC=debug), which overwrites a freed object at once.

Routes: the function's vectorcall entry with three positional arguments
(``partial(f, tab, plot, redraw)``) or called as a method with keywords
(``partial(methodcaller(name, plot=..., redraw=...), tab)``: the keyword
values and names then belong to the methodcaller, which the partial frees);
and the call slot (``type(f).__call__``), positional or with keywords.
"""

from __future__ import annotations

import functools
import gc
import operator
import sys
import weakref

from tests.module.child import import_with_zip, report, use_stand_in_hosts

ROUTE, STEP, ARGUMENT = sys.argv[1:4]
use_stand_in_hosts()
builtin_zip = zip
fired = []
events = []


def step(name):
    """Host step `name` is running: the caller lets go there, once."""
    if name == STEP and not fired:
        fired.append(name)
        holder["partial"].__setstate__((len, (), {}, None))
        gc.collect()


class Keyword(str):
    """A keyword name whose comparison is host code."""

    def __eq__(self, other):
        step("keyword-eq")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class SteppingZip:
    """The iterator of a replaced zip."""

    def __init__(self, iterables):
        self.items = builtin_zip(*iterables)

    def __iter__(self):
        return self

    def __next__(self):
        step("zip-iterator")
        return next(self.items)


if STEP == "zip-iterator":
    module = import_with_zip(lambda *iterables: SteppingZip(iterables))
else:
    import src.gui.plot_language as module

f = module.refresh_cached_plot


class Line:
    def __init__(self):
        self.visible = False

    def get_visible(self):
        return self.visible

    def set_visible(self, value):
        self.visible = value


class Axes:
    def __init__(self):
        self.xlim, self.autox, self.lines = (0.0, 1.0), False, [Line()]

    def get_xlim(self):
        step("getter")
        return self.xlim

    def get_ylim(self):
        return (2.0, 3.0)

    def get_autoscalex_on(self):
        return self.autox

    def get_autoscaley_on(self):
        return True

    def set_xlim(self, value):
        step("first-pass-setter")
        self.xlim = value

    def set_ylim(self, value):
        pass

    def set_autoscalex_on(self, value):
        step("second-pass-setter")
        self.autox = value

    def set_autoscaley_on(self, value):
        pass


class ToggleLine:
    def get_visible(self):
        step("toggle-walk")
        return "shown"


class Figure:
    def __init__(self, axes):
        self.axes = [axes]


class Plot:
    def __init__(self, fig):
        self.fig = fig

    def draw_idle(self):
        step("repaint")
        events.append("repaint")


class Tab:
    refresh_cached_plot = f

    def __init__(self):
        self._trace_lines = {"trace": ToggleLine()}

    def _rebuild_trace_toggles(self, mapping):
        step("hook")
        events.append(dict(mapping))


def make_redraw(axes):
    def redraw():
        step("redraw")
        # What the redraw does to the view, which the restore undoes.
        axes.xlim, axes.autox = (5.0, 6.0), True
        axes.lines[0].visible = "redrawn"
        events.append("redraw")

    return redraw


def keywords(plot, redraw):
    make = Keyword if STEP == "keyword-eq" else str
    return {make("plot"): plot, make("redraw"): redraw}


def caller(tab, plot, redraw):
    """The partial through which ROUTE calls the function."""
    if ROUTE == "vectorcall":
        return functools.partial(f, tab, plot, redraw)
    if ROUTE == "vectorcall-keywords":
        return functools.partial(operator.methodcaller(f.__name__, **keywords(plot, redraw)), tab)
    call = type(f).__call__
    if ROUTE == "call-slot":
        return functools.partial(call, f, tab, plot, redraw)
    assert ROUTE == "call-slot-keywords", ROUTE
    return functools.partial(call, f, tab, **keywords(plot, redraw))


axes = Axes()
arguments = {"tab": Tab(), "plot": Plot(Figure(axes)), "redraw": make_redraw(axes)}
target = weakref.ref(arguments[ARGUMENT])
kept = [value for name, value in arguments.items() if name != ARGUMENT]
holder = {"partial": caller(**arguments)}
del arguments
result = holder["partial"]()
gc.collect()
report(result=repr(result), fired=fired, events=events, xlim=axes.xlim, autox=axes.autox,
       visible=axes.lines[0].visible, released=target() is None)
