"""Cycles back into refresh_cached_plot made only of native callables.

No level of such a cycle runs bytecode, so only the function's own call
routes can notice the depth. Each scenario runs in a child process, so that a
stack overflow fails the test instead of ending the suite.
"""

from __future__ import annotations

import os
import textwrap

import pytest

from child import probe

# Stand-ins for the host modules, a small host whose figure has no axes or
# one axes with one line (WITH_AXES), and a C-level redraw whose references
# can be counted.
PRELUDE = r'''
import functools, gc, sys
from tests.module.child import Axes, Figure, Line, Plot, report, use_stand_in_hosts
use_stand_in_hosts()
from src.gui.plot_language import refresh_cached_plot as f

FILE = "src/gui/plot_language"

tab = object()
plot = Plot(Figure([Axes(lines=[Line()])] if WITH_AXES else []))
redraw = functools.partial(int)
'''

# Each cycle: how it is closed, what starts it, and the one line at which
# the module's entries report the failure of the level below.
CYCLES = {
    "draw_idle is the function": ("""
        plot.draw_idle = functools.partial(f, tab, plot, redraw)
        start = functools.partial(f, tab, plot, redraw)
        """, 40),
    "redraw is the function with itself as redraw": ("""
        start = functools.partial(f)
        start.__setstate__((f, (tab, plot, start), {}, None))
        """, 26),
    "draw_idle is the call slot": ("""
        plot.draw_idle = functools.partial(type(f).__call__, f, tab, plot, redraw)
        start = functools.partial(f, tab, plot, redraw)
        """, 40),
    "draw_idle is the call slot with a keyword": ("""
        plot.draw_idle = functools.partial(type(f).__call__, f, tab, plot=plot, redraw=redraw)
        start = functools.partial(f, tab, plot, redraw)
        """, 40),
}

CYCLE_RUN = r'''
def attempt():
    try:
        start()
    except RecursionError as error:
        entries = []
        tb = error.__traceback__.tb_next
        while tb is not None:
            code = tb.tb_frame.f_code
            entries.append(tb.tb_lineno if code.co_filename == FILE else code.co_name)
            tb = tb.tb_next
        return {"message": str(error), "depth": len(entries), "entries": sorted(set(entries))}
    return "no error"

def counts():
    gc.collect()
    return [sys.getrefcount(o) for o in (tab, plot, redraw, f)]

before = counts()
first, second = attempt(), attempt()
after = counts()
# Broken up, the host works again: one plain call refreshes and repaints.
start = None
vars(plot).pop("draw_idle", None)
plot.draws = 0
usable = f(tab, plot, redraw) is None and plot.draws == 1
report(first=first, second=second, released=before == after, usable=usable)
'''


def child_env():
    # Freed memory is filled, so a read after a release misbehaves at once;
    # the sanitizer run keeps its own allocator setting.
    return {} if "PYTHONMALLOC" in os.environ else {"PYTHONMALLOC": "debug"}


def run_child(code):
    return probe(code, env=child_env(), timeout=300)


@pytest.mark.parametrize("with_axes", [False, True], ids=["native host", "python host"])
@pytest.mark.parametrize("cycle", CYCLES.values(), ids=CYCLES.keys())
def test_native_cycle_raises_recursion_error_and_unwinds(cycle, with_axes):
    build, line = cycle
    code = f"WITH_AXES = {with_axes}\n" + PRELUDE + textwrap.dedent(build) + CYCLE_RUN
    facts = run_child(code)
    for attempt in (facts["first"], facts["second"]):
        assert attempt != "no error"
        assert attempt["depth"] > 100
        if with_axes:
            # The host's own methods run bytecode, so the interpreter's check
            # may fire first, at any host call of the deepest level.
            assert line in attempt["entries"]
            assert set(attempt["entries"]) <= set(range(22, 41))
        else:
            # Nothing but the call routes checks the depth here. Every level
            # above the refused call failed at the line that called into the
            # cycle; the refused call itself adds no entry at line 10.
            assert attempt["message"].endswith(" while calling a Python object")
            assert attempt["entries"] == [line]
    assert facts["released"] and facts["usable"]


NESTING = "WITH_AXES = True\n" + PRELUDE + r'''
DEPTH = 1500
inner = redraw
for _ in range(DEPTH):
    inner = functools.partial(f, tab, plot, inner)
assert sys.getrecursionlimit() < DEPTH
report(result=repr(inner()), repaints=plot.draws)
'''


def test_deep_finite_native_nesting_succeeds():
    # 1500 levels of partials, each the next level's redraw: deeper than
    # the interpreter's recursion limit, far from the end of the C stack.
    facts = run_child(NESTING)
    assert facts == {"result": "None", "repaints": 1500}
