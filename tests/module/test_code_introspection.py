"""Hostile introspection of refresh_cached_plot's code object: dis, inspect,
its position tables and sys.monitoring. The code object describes native code;
its instructions only raise, so looking at it, instrumenting it or running a
function built on it must not crash either interpreter. Each check runs in a child process, under this
interpreter and under Debian's debug interpreter when it is installed (its
assertions check the instrumentation's invariants).
"""

from __future__ import annotations

import shutil
import sys

import pytest

import child

INTERPRETERS = [pytest.param(sys.executable, id="this-interpreter")]
# Debian's debug build of this interpreter's version.
_debug = shutil.which("python{}.{}d".format(*sys.version_info[:2]))
if _debug and not hasattr(sys, "gettotalrefcount"):
    INTERPRETERS.append(pytest.param(_debug, id="debug-interpreter"))

PRELUDE = """
import dis, inspect, io, json, sys
import src.gui.plot_language as m
f = m.refresh_cached_plot
code = f.__code__
CODE = code.co_code
"""


def probe(interpreter, code):
    # A negative exit code is the signal that ended the child (an assertion aborts).
    return child.probe(code, prelude=PRELUDE, python=interpreter, env={"PYTHONFAULTHANDLER": "1"})


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_dis_and_inspect_read_the_code_object(interpreter):
    facts = probe(interpreter, """
out = io.StringIO()
dis.dis(f, file=out)
dis.dis(code, file=out, show_caches=True, adaptive=True, show_positions=True)
instructions = list(dis.get_instructions(code))
starts = sorted({line for _, line in dis.findlinestarts(code)})
signature = inspect.signature(f)
try:
    inspect.getsource(code)
except (OSError, TypeError) as error:
    source = type(error).__name__
else:
    source = "found"
print(json.dumps({
    "last_offset": instructions[-1].offset,
    "first": [instructions[0].opname, instructions[0].positions[:4]],
    "starts": starts,
    "signature": str(signature),
    "source": source,
    "positions": len(list(code.co_positions())),
    "lines": [line for _, _, line in code.co_lines()][:2],
    "code_unchanged": code.co_code == CODE,
}))
""")
    assert facts == {
        # The last of the 306 code units; how many instructions they make
        # is the interpreter's layout.
        "last_offset": 610,
        "first": ["RESUME", [10, 10, 0, 29]],
        "starts": [10, *range(22, 41)],
        "signature": "(tab: 'QWidget', plot: 'PlotWidget', redraw: 'Callable[[], None]') -> 'None'",
        # The file name names no file: there is no source to show.
        "source": "OSError",
        "positions": 136,
        "lines": [10, 22],
        "code_unchanged": True,
    }


EVENTS = ["PY_START", "LINE", "INSTRUCTION", "CALL", "JUMP", "BRANCH_LEFT", "PY_RETURN"]


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_monitoring_instruments_the_code_object_and_a_copy_runs_under_it(interpreter):
    # Every event can be switched on for the code object; a function copied
    # from it then raises its AssertionError under instrumentation, and
    # switching the events off restores the instructions.
    facts = probe(interpreter, f"""
import types
mon = sys.monitoring
mon.use_tool_id(3, "probe")
seen = {{}}
outcome = {{}}
for name in {EVENTS!r}:
    event = getattr(mon.events, name)
    mon.register_callback(3, event, lambda *args, name=name: seen.__setitem__(name, seen.get(name, 0) + 1))
    mon.set_local_events(3, code, event)
    try:
        types.FunctionType(code, {{}})(1, 2, 3)
    except AssertionError as error:
        outcome[name] = error.__traceback__.tb_next.tb_lineno
    mon.set_local_events(3, code, 0)
out = io.StringIO()
dis.dis(code, file=out, adaptive=True)
print(json.dumps({{
    "outcome": outcome,
    "seen": sorted(seen),
    "events": mon.get_local_events(3, code),
    "adaptive_unchanged": "INSTRUMENTED" not in out.getvalue(),
    "code_unchanged": code.co_code == CODE,
}}))
""")
    assert {"PY_START", "INSTRUCTION"} <= set(facts.pop("seen"))
    assert facts == {
        "outcome": {name: 10 for name in EVENTS},
        "events": 0,
        "adaptive_unchanged": True,
        "code_unchanged": True,
    }
